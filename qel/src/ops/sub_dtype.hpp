// The struct-field view `SubDtype`: one named field of an array of struct elements seen as an array of its
// own, of the same shape. Reads without a destination hand on the input's result with its start moved to
// the field; reads into a destination copy the field's bytes out of each element.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::sub_dtype {

class SubDtype final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // The first field whose name equals `name` byte for byte. Refused, in this order: an input dtype with a
    // sub-array shape, no such field (always so for a scalar dtype), a field of itemsize 0. On failure the
    // input has been released.
    static Result<SubDtype> create(Handle input, std::string_view name);

    const Handle& input() const { return input_; }
    std::uint16_t field_offset() const { return offset_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    // The input's shape: a field's own sub-array shape stays in its dtype.
    std::span<const std::uint64_t> shape() const override { return input_.meta().shape.extents(); }
    const dtype::Dtype& dtype() const override { return dtype_; }
    storage::params::ArraySpec spec() const override {
        const storage::params::ArraySpecOwned& in = input_.meta().spec;
        return storage::params::ArraySpec(in.shared(), in.dynamic(), storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "SubDtype"}; }

private:
    SubDtype(Handle input, std::uint16_t offset, dtype::Dtype dtype)
        : input_(std::move(input)), offset_(offset), dtype_(std::move(dtype)) {}

    Handle input_;
    std::uint16_t offset_;
    dtype::Dtype dtype_;
};

}  // namespace qel::ops::sub_dtype
