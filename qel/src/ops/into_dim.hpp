// A borrowed handle whose number of dimensions has been checked to be N (or is left run-time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::into_dim {

Error fail_into_dim(std::span<const std::uint64_t> shape, std::size_t ndim);

template <class S, class D>
class IntoDim;

// Common reading surface: everything goes to the borrowed handle.
class IntoDimBase {
public:
    using Handle = storage::any::ArrayStorageAny;

    const storage::View<Handle>& view() const { return view_; }
    const Handle& handle() const { return view_.get(); }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const {
        return view_.read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape_dyn() const { return view_.shape(); }
    const dtype::Dtype& dtype() const { return view_.dtype(); }
    storage::params::ArraySpec spec() const { return view_.spec(); }

protected:
    explicit IntoDimBase(storage::View<Handle> view) : view_(view) {}

    storage::View<Handle> view_;
};

template <std::size_t N>
class IntoDim<storage::View<storage::any::ArrayStorageAny>, Dim<N>> : public IntoDimBase {
public:
    // Only the cached number of dimensions counts; the handle is borrowed and never released.
    static Result<IntoDim> create(storage::View<Handle> view) {
        std::span<const std::uint64_t> shape = view.get().meta().shape.extents();
        if (shape.size() != N) [[unlikely]]
            return std::unexpected(fail_into_dim(shape, N));
        return IntoDim(view);
    }

    Dim<N> shape() const {
        Dim<N> d;
        std::span<const std::uint64_t> s = shape_dyn();
        for (std::size_t i = 0; i < N; ++i) d[i] = s[i];
        return d;
    }

private:
    explicit IntoDim(storage::View<Handle> view) : IntoDimBase(view) {}
};

template <>
class IntoDim<storage::View<storage::any::ArrayStorageAny>, DimDyn> : public IntoDimBase {
public:
    // Any number of dimensions fits the run-time form: no check.
    static IntoDim from_view(storage::View<Handle> view) { return IntoDim(view); }

    std::span<const std::uint64_t> shape() const { return shape_dyn(); }

private:
    explicit IntoDim(storage::View<Handle> view) : IntoDimBase(view) {}
};

}  // namespace qel::ops::into_dim
