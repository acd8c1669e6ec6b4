// The core library's array value: a thin wrapper that owns exactly one node, as a rule a shared handle.
#pragma once

#include <utility>

#include "qel/src/storage/any.hpp"

namespace qel::array {

template <class S = storage::any::ArrayStorageAny>
class Array {
public:
    using Storage = S;

    explicit Array(S storage) : storage_(std::move(storage)) {}

    const S& storage() const& { return storage_; }
    S into_storage() && { return std::move(storage_); }

private:
    S storage_;
};

}  // namespace qel::array
