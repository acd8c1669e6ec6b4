// Test helper: runs a callable and gives the message of the fatal stop it raised, or "<no panic>".
#pragma once

#include <string>

#include "qel/src/error.hpp"

namespace qel_test {

template <class F>
std::string panic_message(F&& f) {
    try {
        f();
    } catch (const qel::Panic& p) { return p.message; }
    return "<no panic>";
}

}  // namespace qel_test
