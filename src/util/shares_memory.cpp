// Overlap of a destination with the caller memory a graph reads.
#include "src/util/shares_memory.hpp"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "qel/src/storage/plain.hpp"

namespace qelpy::util {

namespace {

// [lo, hi) of the bytes an array of these extents and byte strides touches; empty when any extent is 0.
struct Span {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    bool empty() const { return lo >= hi; }
};

template <class Stride>
Span byte_span(const void* data, std::span<const std::uint64_t> shape, std::span<const Stride> strides,
               std::size_t itemsize) {
    auto base = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t lo = base;
    std::uintptr_t hi = base + itemsize;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 0) return {};
        const auto reach = static_cast<std::intptr_t>(shape[d] - 1) * static_cast<std::intptr_t>(strides[d]);
        if (reach < 0) {
            lo += static_cast<std::uintptr_t>(reach);
        } else {
            hi += static_cast<std::uintptr_t>(reach);
        }
    }
    return {lo, hi};
}

}  // namespace

bool graph_may_share_memory(const qel::storage::any::ArrayStorageAny& root, PyArrayObject* dest) {
    const int ndim = PyArray_NDIM(dest);
    std::vector<std::uint64_t> dest_shape(static_cast<std::size_t>(ndim));
    for (int d = 0; d < ndim; ++d)
        dest_shape[static_cast<std::size_t>(d)] = static_cast<std::uint64_t>(PyArray_DIM(dest, d));
    const Span out =
        byte_span<npy_intp>(PyArray_DATA(dest), dest_shape,
                            std::span<const npy_intp>(PyArray_STRIDES(dest), static_cast<std::size_t>(ndim)),
                            static_cast<std::size_t>(PyArray_ITEMSIZE(dest)));
    if (out.empty()) return false;

    // Shared sub-graphs are visited once.
    std::unordered_set<const qel::storage::ArrayStorage*> seen;
    std::vector<const qel::storage::ArrayStorage*> pending{&root};
    while (!pending.empty()) {
        const qel::storage::ArrayStorage* node = pending.back();
        pending.pop_back();
        if (!seen.insert(node).second) continue;
        if (const auto* plain = dynamic_cast<const qel::storage::plain::Plain*>(node)) {
            const Span in =
                byte_span<std::size_t>(plain->data(), plain->shape(), plain->strides(), plain->dtype().itemsize());
            if (!in.empty() && in.lo < out.hi && out.lo < in.hi) return true;
            continue;
        }
        for (const qel::storage::ArrayStorage* child : node->info().children) pending.push_back(child);
    }
    return false;
}

}  // namespace qelpy::util
