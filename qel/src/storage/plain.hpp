// The plain leaf node: an array that already lies in memory (a NumPy array), read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::storage::plain {

// Keeps the memory a plain node reads alive; the core library knows nothing else about it, so it needs no
// Python headers. The Python layer derives one that holds a reference to the NumPy array object.
//
// The node owns exactly one owner and destroys it when the node is destroyed, or at once when `Plain::create`
// fails. That may happen on any thread, with or without the interpreter lock held (nodes are dropped inside
// sections that release it, and on worker threads): an implementation holding a Python reference must release
// it safely from such a thread, by taking the lock for the decref or by deferring the decref to a point that
// holds it. Reads never touch the owner, so they may run without the lock.
class PlainOwner {
public:
    virtual ~PlainOwner() = default;

protected:
    PlainOwner() = default;
    PlainOwner(const PlainOwner&) = default;
    PlainOwner& operator=(const PlainOwner&) = default;
};

using Strides = ArrayVec<std::size_t, NDIM_MAX>;

// Reads without a destination are views straight into the memory; reads with one copy the region into it.
// The data address, extents and strides are captured at construction; element values are read at read time.
class Plain final : public ArrayStorage {
public:
    // `data` is the address of the element whose indices are all 0 and `strides` its non-negative byte strides,
    // one per extent (the caller refuses negative strides); every element they address must stay valid while
    // `owner` lives. More than 8 extents is TooManyDimensions, a strides list of another length
    // InvalidArgument; parameter errors are those of `ArrayParams::into_spec`. On failure `owner` is destroyed.
    // The layout order follows the strides, so Fortran-ordered and transposed arrays are read in memory order.
    static Result<Plain> create(std::unique_ptr<PlainOwner> owner, const void* data,
                                std::span<const std::uint64_t> shape, std::span<const std::size_t> strides,
                                dtype::Dtype dtype, params::ArrayParams params);

    const PlainOwner* owner() const { return owner_.get(); }
    const std::uint8_t* data() const { return data_; }
    const Strides& strides() const { return strides_; }
    std::optional<std::span<const std::size_t>> in_place_strides() const override { return strides_.as_span(); }

    Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                      buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return dtype_; }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    info::ArrayStorageInfo info() const override { return {{}, "Plain"}; }

private:
    Plain(std::unique_ptr<PlainOwner> owner, const std::uint8_t* data, DimDyn shape, Strides strides,
          dtype::Dtype dtype, params::ArraySpecOwned spec)
        : owner_(std::move(owner)),
          data_(data),
          shape_(shape),
          strides_(strides),
          dtype_(std::move(dtype)),
          spec_(std::move(spec)) {}

    std::unique_ptr<PlainOwner> owner_;
    const std::uint8_t* data_;
    DimDyn shape_;
    Strides strides_;
    dtype::Dtype dtype_;
    params::ArraySpecOwned spec_;
};

// The layout order (outermost first) of an array with these extents and byte strides: broadcast dimensions
// first, then the others by decreasing stride (equal strides in index order), dimensions of extent 0 or 1
// placed where they disturb nothing.
params::DimOrder layout_order_from_strides(std::span<const std::uint64_t> shape, std::span<const std::size_t> strides);

}  // namespace qel::storage::plain
