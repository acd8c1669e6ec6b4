// Helpers for the element-wise engine tests: strided arrays in test-owned memory, a naive reference
// evaluation, and a dispatcher that records every chunk it is handed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/src/element_type.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/util/buf_pool.hpp"
#include "tests/cpp/storage/engine_kernels.hpp"

namespace qel_test::engine {

namespace ep = qel::storage::elementwise_pipeline;
using ep::InnerLoopFlags;
using ep::Operand;
using qel::Range;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;

using Shape = std::vector<std::size_t>;
using ElemStrides = std::vector<std::ptrdiff_t>;

inline std::vector<Range> ranges_of(const Shape& shape) {
    std::vector<Range> r;
    for (std::size_t e : shape) r.push_back(Range{0, e});
    return r;
}

// Calls f(index) for every multi-index of the shape, last dimension fastest.
inline void for_each_index(const Shape& shape, const std::function<void(const Shape&)>& f) {
    for (std::size_t e : shape) {
        if (e == 0) return;
    }
    Shape idx(shape.size(), 0);
    while (true) {
        f(idx);
        std::size_t d = shape.size();
        while (d > 0) {
            --d;
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
            if (d == 0) return;
        }
        if (shape.empty()) return;
    }
}

inline Strides byte_strides(const ElemStrides& strides, std::size_t itemsize) {
    Strides s;
    for (std::ptrdiff_t x : strides) s.push(x * static_cast<std::ptrdiff_t>(itemsize));
    return s;
}

// A strided array over memory the test owns: the region's element (i0, ...) is mem[first + Σ ik × sk]. The
// memory spans exactly what the strides address (one element for an empty region).
template <class T>
struct StridedArray {
    Shape shape;
    ElemStrides strides;
    std::vector<T> mem;
    std::size_t first = 0;

    StridedArray(Shape shape_, ElemStrides strides_) : shape(std::move(shape_)), strides(std::move(strides_)) {
        std::ptrdiff_t lo = 0, hi = 0;
        bool empty = false;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] == 0) {
                empty = true;
                continue;
            }
            const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(shape[d] - 1) * strides[d];
            (reach < 0 ? lo : hi) += reach;
        }
        if (empty) lo = hi = 0;
        mem.assign(static_cast<std::size_t>(hi - lo + 1), T{});
        first = static_cast<std::size_t>(-lo);
    }

    std::size_t offset(const Shape& idx) const {
        std::ptrdiff_t o = static_cast<std::ptrdiff_t>(first);
        for (std::size_t d = 0; d < idx.size(); ++d) o += static_cast<std::ptrdiff_t>(idx[d]) * strides[d];
        return static_cast<std::size_t>(o);
    }
    T& at(const Shape& idx) { return mem[offset(idx)]; }
    const T& at(const Shape& idx) const { return mem[offset(idx)]; }

    // Sets every element of the region from f(flat index in row-major order).
    template <class F>
    StridedArray& fill(F f) {
        std::size_t flat = 0;
        for_each_index(shape, [&](const Shape& idx) { at(idx) = f(flat++); });
        return *this;
    }

    StridedBuf read_only() const {
        return StridedBuf::read_only(mem.data() + first, (mem.size() - first) * sizeof(T),
                                     byte_strides(strides, sizeof(T)));
    }
    StridedBuf writable() {
        return StridedBuf::writable(mem.data() + first, (mem.size() - first) * sizeof(T),
                                    byte_strides(strides, sizeof(T)));
    }
    Operand operand() const { return Operand::new_input(read_only(), qel::element_type::dtype_of<T>()); }
};

// A leaf whose cursor the test sets by hand (the inner loops read nothing else of it).
template <class T>
OperandTyped<T> cursor_leaf() {
    static const T dummy{};
    return {Operand::new_input(StridedBuf::read_only(&dummy, sizeof(T), Strides{}), qel::element_type::dtype_of<T>())};
}

// Element idx of an evaluation's result.
template <class T>
T result_at(const StridedBuf& dest, const Shape& idx) {
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(dest.data().data());
    for (std::size_t d = 0; d < idx.size(); ++d) a += idx[d] * static_cast<std::size_t>(dest.strides()[d]);
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof(T));
    return v;
}

template <class T>
bool same_bytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Values that differ from element to element and fit every test type.
template <class T>
T test_value(std::size_t i, std::size_t salt = 0) {
    const std::size_t v = (i * 2654435761u + salt * 40503u) % 1000;
    if constexpr (std::is_same_v<T, qel::f16>) {
        return qel::f16::from_f32(static_cast<float>(v) / 8.0f);
    } else if constexpr (std::is_same_v<T, qel::Bool>) {
        return qel::Bool{static_cast<std::uint8_t>(v % 3)};
    } else if constexpr (qel::element_type::is_complex_v<T>) {
        using F = decltype(T{}.re);
        return T{static_cast<F>(v) * F(0.5), -static_cast<F>(v % 17)};
    } else {
        return static_cast<T>(v);
    }
}

// One dispatcher call as the driver made it, with the input cursors at that moment.
struct Chunk {
    std::uint8_t* out;
    std::size_t span;
    std::size_t out_stride;
    std::size_t len;
    InnerLoopFlags flags;
    std::vector<std::uint8_t*> cursors;
    std::vector<std::ptrdiff_t> cursor_strides;
};

// Records the chunks of an evaluation over the given input operands; `on_chunk` may look at each one.
struct RecordingDispatcher {
    std::vector<const Operand*> inputs;
    mutable std::vector<Chunk> chunks;
    std::function<void(const Chunk&)> on_chunk;

    void operator()(qel::util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride, std::size_t len,
                    InnerLoopFlags flags) const {
        Chunk c{out.addr, out.span, out_stride, len, flags, {}, {}};
        for (const Operand* in : inputs) {
            c.cursors.push_back(in->cursor_ptr());
            c.cursor_strides.push_back(in->cursor_stride());
        }
        chunks.push_back(c);
        if (on_chunk) on_chunk(chunks.back());
    }
};

inline std::vector<std::ptrdiff_t> strides_of(const StridedBuf& b) { return {b.strides().begin(), b.strides().end()}; }

// Regions and layouts that an evaluation must get right: orders, slices, reversals, broadcasts, zero
// dimensions, empty regions, caller destinations, long lines around the chunk size, and 1 to 6 dimensions
// that do not merge.
struct EvalCase {
    std::string name;
    Shape shape;
    ElemStrides a, b;
    std::optional<ElemStrides> out;  // a caller destination with these strides
};

inline std::vector<EvalCase> eval_cases() {
    std::vector<EvalCase> cases = {
        {"C order", {7, 9}, {9, 1}, {9, 1}, {}},
        {"F order", {7, 9}, {1, 7}, {1, 7}, {}},
        {"large F order", {64, 70}, {1, 64}, {1, 64}, {}},
        {"transposed", {7, 9}, {1, 7}, {9, 1}, {}},
        {"sliced", {7, 9}, {40, 2}, {30, 3}, {}},
        {"reversed", {7, 9}, {-9, -1}, {9, -1}, {}},
        {"broadcast rows and columns", {7, 9}, {0, 1}, {1, 0}, {}},
        {"one scalar", {7, 9}, {0, 0}, {0, 0}, {}},
        {"broadcast along long lines", {3, 100}, {1, 0}, {100, 1}, {}},
        {"broadcast both along long lines", {3, 100}, {1, 0}, {0, 0}, {}},
        {"zero dims", {}, {}, {}, {}},
        {"empty", {3, 0, 5}, {0, 5, 1}, {1, 3, 0}, {}},
        {"into an F-order caller buffer", {7, 9}, {9, 1}, {0, 1}, ElemStrides{1, 7}},
        {"into a strided caller buffer", {5, 40}, {40, 1}, {1, 0}, ElemStrides{100, 2}},
        {"into a reversed caller buffer", {7, 9}, {9, 1}, {9, 1}, ElemStrides{-9, -1}},
        {"into a caller buffer with a repeated dim", {4, 9}, {0, 1}, {0, 1}, ElemStrides{0, 1}},
    };
    for (std::size_t len : {1u, 8192u, 8193u, 16384u, 20000u}) {
        cases.push_back({fmt::format("line of {}", len), {len}, {1}, {1}, {}});
        cases.push_back({fmt::format("strided line of {}", len), {len}, {2}, {-1}, {}});
    }
    for (std::size_t k = 1; k <= 6; ++k) {
        Shape shape(k, 3);
        ElemStrides dense(k), padded(k);
        for (std::size_t d = k; d-- > 0;) {
            dense[d] = d + 1 == k ? 1 : dense[d + 1] * 3;
            padded[d] = d + 1 == k ? 1 : padded[d + 1] * 4;
        }
        cases.push_back({fmt::format("{} merged dims", k), shape, padded, dense, {}});
    }
    return cases;
}

// Evaluates copy(a) and add(a, b) through to_buf and compares every element with the kernel applied to the
// inputs' elements; a caller destination keeps every byte outside the region.
template <class T>
void check_case(const EvalCase& c) {
    SCOPED_TRACE(c.name);
    StridedArray<T> a(c.shape, c.a), b(c.shape, c.b);
    a.fill([](std::size_t i) { return test_value<T>(i, 1); });
    b.fill([](std::size_t i) { return test_value<T>(i, 2); });
    qel::util::buf_pool::BufferPool pool;
    const AddKernel add;
    const CopyKernel copy;
    for (bool binary : {false, true}) {
        std::optional<StridedArray<T>> out;
        std::optional<StridedBuf> out_buf;
        if (c.out) {
            out.emplace(c.shape, *c.out);
            std::fill(out->mem.begin(), out->mem.end(), test_value<T>(999, 9));
            out_buf.emplace(out->writable());
        }
        StridedBuf* caller = out_buf ? &*out_buf : nullptr;
        std::optional<StridedBuf> dest;
        if (binary) {
            const AddPipeline<T> p{{a.operand()}, {b.operand()}, add};
            dest.emplace(p.to_buf(ranges_of(c.shape), pool, caller));
        } else {
            const CopyPipeline<T> p{{a.operand()}, copy};
            dest.emplace(p.to_buf(ranges_of(c.shape), pool, caller));
        }
        for_each_index(c.shape, [&](const Shape& idx) {
            const T want = binary ? add_values(a.at(idx), b.at(idx)) : a.at(idx);
            ASSERT_TRUE(same_bytes(result_at<T>(*dest, idx), want))
                << (binary ? "add" : "copy") << " at [" << fmt::format("{}", fmt::join(idx, ", ")) << "]";
        });
        if (out) {
            EXPECT_FALSE(dest->is_owned());
            EXPECT_EQ(dest->data().data(), reinterpret_cast<const std::uint8_t*>(&out->mem[out->first]));
            const Strides caller_strides = byte_strides(*c.out, sizeof(T));
            EXPECT_EQ(strides_of(*dest), std::vector<std::ptrdiff_t>(caller_strides.begin(), caller_strides.end()));
            std::vector<bool> in_region(out->mem.size(), false);
            for_each_index(c.shape, [&](const Shape& idx) { in_region[out->offset(idx)] = true; });
            for (std::size_t k = 0; k < out->mem.size(); ++k) {
                if (!in_region[k]) { EXPECT_TRUE(same_bytes(out->mem[k], test_value<T>(999, 9))) << "wrote at " << k; }
            }
        } else {
            EXPECT_TRUE(dest->is_owned());
        }
        dest.reset();
        EXPECT_EQ(pool.lent_count(), 0u);
    }
}

}  // namespace qel_test::engine
