// A source node for compaction and region-read tests: every byte is a fixed function of its position, so
// arrays of any size need no memory and any read can be checked element by element. It writes into a
// caller's destination at its strides, records its reads and can be told to fail one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/src/checks.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/iter.hpp"

namespace qel_test {

// The byte k of element i (row-major) of an array with the given seed.
inline std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t i, std::uint64_t k) {
    // Low entropy on purpose in one byte of each element, so the filters and the compressor have work.
    std::uint64_t x = (i * 0x9E3779B97F4A7C15ull) ^ (k * 0xBF58476D1CE4E5B9ull) ^ seed;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return k == 0 ? static_cast<std::uint8_t>(i / 3) : static_cast<std::uint8_t>(x);
}

struct PatternStats {
    int reads = 0;
    std::vector<std::vector<qel::Range>> requests;
    // Byte offset of each caller destination from the first one's start (a run of region reads).
    std::vector<std::ptrdiff_t> out_offsets;
    const std::uint8_t* first_out = nullptr;
};

class PatternNode final : public qel::storage::ArrayStorage {
public:
    // The node's spec is the one `into_spec` gives a leaf for `params`; tests may change its layout hints.
    PatternNode(qel::DimDyn shape, qel::Dtype dtype, qel::storage::params::ArrayParams params = {},
                std::uint64_t seed = 7)
        : shape_(shape), dtype_(std::move(dtype)), spec_(make_spec(shape_, dtype_, params)), seed_(seed) {}

    PatternNode(PatternNode&&) = default;

    std::shared_ptr<PatternStats> stats = std::make_shared<PatternStats>();
    // Read number (1-based) that fails with an Io error; 0 never.
    int fail_at_read = 0;
    // Reads as a costly node (a reduction) would, holding `held` bytes for each element of its region (0: its
    // itemsize).
    bool costly = false;
    std::uint64_t held = 0;

    qel::storage::params::ArraySpecDynamic& hints() { return spec_->dynamic_mut(); }
    void set_read_size(std::uint64_t min, std::uint64_t max) {
        auto shared = *spec_->shared();
        shared.read_size = {min, max};
        spec_.emplace(std::make_shared<const qel::storage::params::ArraySpecShared>(shared), spec_->dynamic(),
                      spec_->tag());
    }

    std::uint8_t byte_at(std::uint64_t linear, std::uint64_t k) const { return pattern_byte(seed_, linear, k); }
    std::uint64_t linear_index(std::span<const std::uint64_t> index) const {
        std::uint64_t lin = 0;
        for (std::size_t d = 0; d < index.size(); ++d) lin = lin * shape_[d] + index[d];
        return lin;
    }

    qel::Result<qel::storage::buf::StridedBuf> read_data(std::span<const qel::Range> ranges,
                                                         qel::storage::ReadContext& ctx,
                                                         qel::storage::buf::StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        ++stats->reads;
        stats->requests.emplace_back(ranges.begin(), ranges.end());
        if (stats->reads == fail_at_read) return qel::make_error(qel::ErrorKind::Io, "IO error: injected");
        qel::ArrayVec<std::size_t, 8> extents;
        qel::storage::params::DimOrder order;
        for (std::size_t d = 0; d < ranges.size(); ++d) {
            extents.push(ranges[d].len());
            order.push(static_cast<std::uint8_t>(d));
        }
        qel::storage::buf::StridedBuf dst = QEL_TRY(qel::storage::buf::materialize_out_buf(
            out, ctx.pool(), extents, dtype_.itemsize(), dtype_.alignment(), order));
        auto bytes = dst.data_mut();
        if (out != nullptr) {
            if (stats->first_out == nullptr) stats->first_out = bytes.data();
            stats->out_offsets.push_back(bytes.data() - stats->first_out);
        }
        fill(ranges, bytes.data(), dst.strides());
        return dst;
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const qel::Dtype& dtype() const override { return dtype_; }
    qel::storage::params::ArraySpec spec() const override { return spec_->as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Pattern"}; }
    bool read_is_costly() const override { return costly; }
    std::uint64_t held_per_element() const override { return held != 0 ? held : dtype_.itemsize(); }

    // Compares the box `ranges` held by `buf` (at its strides) with the pattern.
    ::testing::AssertionResult matches(std::span<const qel::Range> ranges,
                                       const qel::storage::buf::StridedBuf& buf) const {
        qel::util::iter::Indices begin, end;
        for (const qel::Range& r : ranges) {
            begin.push(r.start);
            end.push(r.end);
        }
        const std::uint8_t* base = buf.data().data();
        for (auto it = qel::util::iter::nd::NdIter<>::new_with_begin(begin, end, {}); !it.done(); it.advance()) {
            std::ptrdiff_t off = 0;
            for (std::size_t d = 0; d < ranges.size(); ++d) {
                off += static_cast<std::ptrdiff_t>(it.index()[d] - ranges[d].start) * buf.strides()[d];
            }
            const std::uint64_t lin = linear_index(it.index());
            for (std::size_t k = 0; k < dtype_.itemsize(); ++k) {
                if (base[off + k] != byte_at(lin, k)) {
                    return ::testing::AssertionFailure() << "element " << lin << " byte " << k << ": got "
                                                         << int(base[off + k]) << ", expected " << int(byte_at(lin, k));
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    static std::optional<qel::storage::params::ArraySpecOwned> make_spec(
        const qel::DimDyn& shape, const qel::Dtype& dtype, const qel::storage::params::ArrayParams& params) {
        auto spec = params.into_spec(shape.extents(), dtype, qel::storage::params::SPEC_TAG_LEAF);
        if (!spec) ADD_FAILURE() << "test source spec: " << spec.error().message();
        return std::move(spec).value();
    }

    void fill(std::span<const qel::Range> ranges, std::uint8_t* base, const qel::storage::buf::Strides& strides) const {
        qel::util::iter::Indices begin, end;
        for (const qel::Range& r : ranges) {
            begin.push(r.start);
            end.push(r.end);
        }
        for (auto it = qel::util::iter::nd::NdIter<>::new_with_begin(begin, end, {}); !it.done(); it.advance()) {
            std::ptrdiff_t off = 0;
            for (std::size_t d = 0; d < ranges.size(); ++d) {
                off += static_cast<std::ptrdiff_t>(it.index()[d] - ranges[d].start) * strides[d];
            }
            const std::uint64_t lin = linear_index(it.index());
            for (std::size_t k = 0; k < dtype_.itemsize(); ++k) base[off + k] = byte_at(lin, k);
        }
    }

    qel::DimDyn shape_;
    qel::Dtype dtype_;
    std::optional<qel::storage::params::ArraySpecOwned> spec_;
    std::uint64_t seed_;
};

}  // namespace qel_test
