// Small pointer types shared across the library.
#pragma once

#include <cstddef>

namespace qel::util {

// A writable pointer with the extent of the memory it designates, promised not to overlap the memory of
// any other operand of the same call: the receiver may assume nothing else reads or writes it meanwhile.
template <class T>
struct PtrMutNoalias {
    T* addr = nullptr;
    // Number of T from addr to the end of the designated memory.
    std::size_t span = 0;
};

}  // namespace qel::util
