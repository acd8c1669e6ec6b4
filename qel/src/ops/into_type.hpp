// A shared handle whose element type has been checked once to be T: the typed input of op nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel/src/checks.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::into_type {

template <class S, class M>
class IntoType;

template <element_type::Element T>
class IntoType<storage::any::ArrayStorageAny, element_type::Ty<T>> final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;
    using Element = T;

    // Checks the handle's cached dtype against T's plain scalar description. On failure the handle
    // has been released with the call.
    static Result<IntoType> create(Handle handle) {
        QEL_TRY(error::check_dtype(element_type::dtype_of<T>(), handle.meta().dtype));
        return IntoType(std::move(handle));
    }

    const Handle& handle() const& { return handle_; }
    Handle into_handle() && { return std::move(handle_); }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override {
        return handle_.read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return handle_.shape(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<T>(); }
    storage::params::ArraySpec spec() const override { return handle_.spec(); }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&handle_}, "IntoType"}; }
    std::optional<storage::compact::CompactBorrowed> as_compact() const override {
        return handle_.storage().as_compact();
    }
    std::optional<std::span<const std::size_t>> in_place_strides() const override {
        return handle_.storage().in_place_strides();
    }
    // The handle's, read through it.
    storage::BoxWork box_work() const override { return handle_.box_work(); }
    // The handle's, one node further from its end.
    storage::ReadReach read_reach() const override {
        if (handle_.box_work() == storage::BoxWork::Memory) return {1, true};
        return storage::inputs_reach({handle_.read_reach()});
    }
    // Every read is the handle's, unchanged.
    const storage::ArrayStorage& read_target() const override { return handle_.read_target(); }

private:
    explicit IntoType(Handle handle) : handle_(std::move(handle)) {}

    Handle handle_;
};

// Op nodes read a typed input through its handle, whose cached dtype the operand refers to; into the destination
// offered, where the handle's read can fill it.
template <element_type::Element T>
Result<storage::elementwise_pipeline::OperandTyped<T>> read_as_elementwise_pipeline(
    const IntoType<storage::any::ArrayStorageAny, element_type::Ty<T>>& node, std::span<const dimension::Range> ranges,
    storage::ReadContext& ctx, storage::elementwise_pipeline::ReadInto into = {}) {
    return storage::core_trait::read_as_elementwise_pipeline<T>(node.handle(), ranges, ctx, into);
}

}  // namespace qel::ops::into_type
