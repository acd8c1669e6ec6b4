// Element-wise pipelines: the operand record the evaluation walks, the leaf pipeline over one input
// read, and the interface every typed pipeline offers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::storage::elementwise_pipeline {

// One strided operand of an evaluation. Only its cursor changes while the evaluation runs, chunk by
// chunk, through a pipeline that is otherwise only read: hence the mutable cursor.
class Operand {
public:
    // An input's own read result, owned by the operand; a pooled buffer returns to its pool with it.
    struct OwnedBuf {
        buf::StridedBuf buf;
    };
    using OperandView = std::variant<OwnedBuf>;

    // Takes over an input's read result; `dtype` is borrowed and must outlive the operand.
    static Operand new_input(buf::StridedBuf buf, const dtype::Dtype& dtype) {
        return Operand(OwnedBuf{std::move(buf)}, dtype);
    }

    Operand(Operand&&) noexcept = default;
    Operand& operator=(Operand&&) noexcept = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    const OperandView& view() const { return view_; }
    const dtype::Dtype& dtype() const { return *dtype_; }

    // One byte stride per dimension of the evaluated region.
    std::span<const std::ptrdiff_t> strides() const {
        return std::get<OwnedBuf>(view_).buf.strides().as_span();
    }
    // The element at the region's first index.
    const std::uint8_t* data_start() const { return std::get<OwnedBuf>(view_).buf.data().data(); }

    std::uint8_t* cursor_ptr() const { return cursor_ptr_; }
    std::ptrdiff_t cursor_stride() const { return cursor_stride_; }
    void set_cursor(std::uint8_t* ptr, std::ptrdiff_t stride) const {
        cursor_ptr_ = ptr;
        cursor_stride_ = stride;
    }

private:
    Operand(OperandView view, const dtype::Dtype& dtype) : view_(std::move(view)), dtype_(&dtype) {}

    OperandView view_;
    const dtype::Dtype* dtype_;
    mutable std::uint8_t* cursor_ptr_ = nullptr;
    mutable std::ptrdiff_t cursor_stride_ = 0;
};

// The leaf pipeline: one input operand whose elements are read as T.
template <element_type::Element T>
struct OperandTyped {
    using Output = T;

    Operand operand;
};

// The interface of a pipeline P yielding elements of T, bound at compile time: `to_buf` evaluates it
// over a region into the caller's destination or a buffer lent from the pool.
template <class P, class T>
concept ElementwisePipelineImpl =
    std::same_as<typename P::Output, T> &&
    requires(const P& pipeline, std::span<const dimension::Range> ranges, util::buf_pool::BufferPool& pool,
             buf::StridedBuf* out) {
        { pipeline.to_buf(ranges, pool, out) } -> std::same_as<buf::StridedBuf>;
    };

}  // namespace qel::storage::elementwise_pipeline
