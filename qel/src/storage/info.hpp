// The display record of a node: its name and its input nodes, for storage trees and `info`.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace qel::storage::core_trait {
class ArrayStorage;
}

namespace qel::storage::info {

// Non-owning references to a node's inputs in input order; up to two are kept inline.
class ChildList {
public:
    using Child = const core_trait::ArrayStorage*;

    ChildList() = default;
    ChildList(std::initializer_list<Child> children) {
        for (Child c : children) push(c);
    }

    void push(Child child) {
        if (len_ < INLINE) {
            inline_[len_++] = child;
            return;
        }
        if (len_ == INLINE) heap_.assign(inline_.begin(), inline_.end());
        heap_.push_back(child);
        ++len_;
    }

    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    bool spilled() const { return len_ > INLINE; }
    std::span<const Child> as_span() const {
        return spilled() ? std::span<const Child>(heap_) : std::span<const Child>(inline_.data(), len_);
    }
    Child operator[](std::size_t i) const { return as_span()[i]; }
    const Child* begin() const { return as_span().data(); }
    const Child* end() const { return as_span().data() + len_; }

private:
    static constexpr std::size_t INLINE = 2;
    std::array<Child, INLINE> inline_{};
    std::vector<Child> heap_;
    std::size_t len_ = 0;
};

// Borrows the node it describes and lives no longer than it.
struct ArrayStorageInfo {
    ChildList children;
    // Static text: "Any", "Plain", "Scalar", "IntoType", ...
    std::string_view name;
};

}  // namespace qel::storage::info
