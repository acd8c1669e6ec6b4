// Test helper: a fresh read context (a test that cannot make one has nothing to test).
#pragma once

#include "qel/src/codec/read_context.hpp"

namespace qel_test {

qel::codec::ReadContext make_ctx();

}  // namespace qel_test
