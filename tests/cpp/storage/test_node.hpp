// A small node type for tests of the node interface, the shared handle and its views: row-major
// bytes in memory, optional input handles, and counters of reads and destructions.
#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/panic.hpp"

namespace qel_test {

// Gives the tests in-memory nodes whose contents, reads and lifetime they can predict. A TestNode
// fills its bytes with a counting pattern when built, and a read with no destination answers with
// a window into that pattern, either as a view or as a pooled copy. The tests keep a shared
// NodeStats, which the nodes update, so the counts can still be read after a node is gone.
// TooManyDims reports a shape past the dimension limit and fails when read. Both take their layout
// hints from test_spec, which describes two dimensions whatever the node's shape.
struct NodeStats {
    int reads = 0;
    int destroyed = 0;
    std::vector<std::vector<Range>> requests;
    // Per read into a caller's memory, the length of the memory it was handed.
    std::vector<std::size_t> into_bytes;
};

// The hints are set field by field, so nothing derives scale_order here: it is written by hand to
// agree with the weights, the lighter dimension 1 first. Change the two together.
inline params::ArraySpecOwned test_spec(std::uint8_t tag, float cost = 1.0f) {
    params::ArraySpecShared shared;
    shared.read_size = {1024, 4096};
    shared.block_size = 512;
    params::ArraySpecDynamic hints;
    hints.block_shape = params::BlockShape{4, 8};
    hints.elementwise_cost = cost;
    hints.weights = params::Weights{65535, 0};
    hints.scale_order = params::DimOrder{1, 0};
    hints.layout_order = params::DimOrder{0, 1};
    return params::ArraySpecOwned(std::make_shared<const params::ArraySpecShared>(shared), hints, tag);
}

struct TestNodeOptions {
    // Held as handles, so the inputs live at least as long as the node. They are reported by
    // info() and never read by read_data.
    std::vector<ArrayStorageAny> inputs;
    bool compact = false;
    // Answer reads with a buffer lent from the read context's pool instead of a view.
    bool pooled = false;
    // Only the pointer is kept, so the text must outlive the node, as a string literal does.
    const char* name = "Test";
    std::uint8_t tag = params::SPEC_TAG_LEAF;
};

class TestNode final : public ArrayStorage {
public:
    // Members are initialised in the order they are declared, so spec_ reads options.tag before
    // options is moved into options_. The body uses dtype_, since the dtype parameter has been
    // moved from.
    TestNode(DimDyn shape, Dtype dtype, std::shared_ptr<NodeStats> stats = nullptr, TestNodeOptions options = {})
        : shape_(shape),
          dtype_(std::move(dtype)),
          spec_(test_spec(options.tag)),
          stats_(std::move(stats)),
          options_(std::move(options)) {
        std::uint64_t n = qel::dimension::size_of(shape_.extents()) * dtype_.itemsize();
        bytes_.resize(n);
        // Byte i holds (i + 1) mod 256: the pattern starts at 1 and wraps to 0 after 255, so
        // longer arrays repeat it every 256 bytes.
        std::iota(bytes_.begin(), bytes_.end(), std::uint8_t(1));
    }
    TestNode(TestNode&&) = default;
    ~TestNode() override {
        // A move leaves stats_ null in the source, so the emptied object is not counted and
        // destroyed rises once per node, however often it was moved into place.
        if (stats_) ++stats_->destroyed;
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, qel::storage::ReadContext& ctx,
                                 StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        // Counted after the checks, so a request refused for its ranges or its destination leaves
        // reads and requests as they were.
        if (stats_) {
            ++stats_->reads;
            stats_->requests.emplace_back(ranges.begin(), ranges.end());
        }
        // Row-major strides of the whole array; the region starts at its first index.
        Strides strides;
        std::ptrdiff_t s = dtype_.itemsize();
        // Walks from the last dimension to the first, putting each stride in front. Shape {2, 3}
        // with 4-byte items gives 4, then 12 before it: {12, 4}.
        for (std::size_t d = shape_.ndim(); d-- > 0;) {
            strides.insert(0, s);
            s *= static_cast<std::ptrdiff_t>(shape_[d]);
        }
        std::size_t offset = 0;
        // With strides {12, 4}, a region starting at {1, 2} begins at byte 12 + 8 = 20.
        for (std::size_t d = 0; d < ranges.size(); ++d) offset += ranges[d].start * std::size_t(strides[d]);
        if (out != nullptr) {
            auto bytes = out->data_mut();
            return StridedBuf::writable(bytes.data(), bytes.size(), out->strides());
        }
        if (options_.pooled) {
            // The whole array is copied, not only the region, so the same offset and strides hold
            // for the copy as for the view below.
            auto buf = ctx.pool().get(bytes_.size(), dtype_.alignment());
            std::copy(bytes_.begin(), bytes_.end(), buf.data());
            return StridedBuf::owned(offset, std::move(buf), strides);
        }
        // The view points into bytes_, so it is valid only while the node lives. Its length is
        // what remains after the offset.
        return StridedBuf::read_only(bytes_.data() + offset, bytes_.size() - offset, strides);
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const Dtype& dtype() const override { return dtype_; }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override {
        qel::storage::info::ArrayStorageInfo i{{}, options_.name};
        // Iterates by reference because the address is pushed: it must be that of the handle in
        // options_, not of a loop copy that ends with each step.
        for (const ArrayStorageAny& input : options_.inputs) i.children.push(&input);
        return i;
    }
    std::optional<qel::storage::compact::CompactBorrowed> as_compact() const override {
        if (!options_.compact) return ArrayStorage::as_compact();
        // A view without blocks: enough for the nodes that only forward it.
        namespace block = qel::storage::block;
        auto table = block::BlockTable<block::Borrowed>::create({}, 0, 1, qel::codec::DecoderCodecConfig{{}, dtype_});
        return qel::storage::compact::CompactBorrowed(std::move(table).value(), shape_, spec_);
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    DimDyn shape_;
    Dtype dtype_;
    params::ArraySpecOwned spec_;
    std::shared_ptr<NodeStats> stats_;
    TestNodeOptions options_;
    std::vector<std::uint8_t> bytes_;
};

// A node that reports more dimensions than any array may have.
class TooManyDims final : public ArrayStorage {
public:
    explicit TooManyDims(std::shared_ptr<NodeStats> stats) : stats_(std::move(stats)) {}
    TooManyDims(TooManyDims&&) = default;
    ~TooManyDims() override {
        if (stats_) ++stats_->destroyed;
    }
    Result<StridedBuf> read_data(std::span<const Range>, qel::storage::ReadContext&, StridedBuf*) const override {
        return qel::fail(qel::ErrorKind::InvalidArgument, "unreachable");
    }
    std::span<const std::uint64_t> shape() const override { return extents_; }
    const Dtype& dtype() const override { return dtype_; }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "TooMany"}; }

private:
    // Nine extents of 1, one past the limit of 8. The parentheses matter: braces would make the
    // two extents 9 and 1.
    std::vector<std::uint64_t> extents_ = std::vector<std::uint64_t>(9, 1);
    Dtype dtype_ = Dtype::scalar(qel::ScalarKind::U8);
    params::ArraySpecOwned spec_ = test_spec(params::SPEC_TAG_DERIVED);
    std::shared_ptr<NodeStats> stats_;
};

inline Dtype scalar(qel::ScalarKind k) { return Dtype::scalar(k); }

}  // namespace qel_test
