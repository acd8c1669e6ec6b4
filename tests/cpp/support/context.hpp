// Test helper: a fresh read context (a test that cannot make one has nothing to test).
#pragma once

#include "qel/src/storage/read_context.hpp"

namespace qel_test {

qel::storage::ReadContext make_ctx();

}  // namespace qel_test
