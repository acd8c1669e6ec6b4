// The shared handle through which every layer passes nodes: one heap record holding a node and its
// cached metadata, shared by an atomic reference count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/util/stack_guard.hpp"

namespace qel::storage::any {

// A node's metadata, captured once when it is wrapped. Nodes never change, so a handle answers
// shape, dtype and spec from here without asking the node.
struct AnyMeta {
    DimDyn shape;
    dtype::Dtype dtype;
    params::ArraySpecOwned spec;
    // The node's read costs far more than the bytes it returns: a read keeps its results (see memo.hpp).
    bool read_is_costly = false;
    // What a read of the handle reaches, as a walk from the handle down would find it.
    ReadReach reach;

    // Asks the node for its shape, dtype, spec, read cost and reach, once each. More than 8 extents is fatal.
    static AnyMeta capture(const ArrayStorage& node);
};

// The record behind a handle. The node lives in the derived record; since a derived object's members
// are destroyed before its base's, the node always goes before the metadata.
class AnyInner {
public:
    AnyInner(const AnyInner&) = delete;
    AnyInner& operator=(const AnyInner&) = delete;
    virtual ~AnyInner() = default;

    virtual const ArrayStorage& storage() const = 0;
    const AnyMeta& meta() const { return meta_; }

protected:
    // The metadata captured in place, from the node before the derived record takes it over.
    explicit AnyInner(const ArrayStorage& node) : meta_(AnyMeta::capture(node)) {}

private:
    friend class ArrayStorageAny;

    std::atomic<std::size_t> count_{1};
    // Link of the per-thread list of records waiting to be destroyed (see ArrayStorageAny::release).
    AnyInner* next_pending_ = nullptr;
    AnyMeta meta_;
};

template <class T>
class AnyInnerImpl final : public AnyInner {
public:
    explicit AnyInnerImpl(T&& node) : AnyInner(node), node_(std::move(node)) {}

    const ArrayStorage& storage() const override { return node_; }
    const T& node() const { return node_; }

private:
    T node_;
};

class ArrayStorageAny;

}  // namespace qel::storage::any

namespace qel::storage::memo {
// Defined with the memo (memo.cpp).
Result<buf::StridedBuf> read_memoised(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                      storage::ReadContext& ctx, buf::StridedBuf* out);
}  // namespace qel::storage::memo

namespace qel::storage::any {

// GraphTooDeep "expression graph too deep to read ({} levels); compact an intermediate result", counting the
// handles descended so far on this thread and those on the longest path below `node`; when no level has been
// descended yet, the stack's own refusal (stack_guard::too_small_message).
Error graph_too_deep(const ArrayStorage& node);

// Copies share the record; the record and its node are destroyed when the last handle goes.
class ArrayStorageAny final : public ArrayStorage {
public:
    // Takes the node over and wraps it; the metadata is captured first, from the node itself.
    template <class T>
    static ArrayStorageAny create(T node) {
        static_assert(std::is_base_of_v<ArrayStorage, T>, "only nodes can be wrapped");
        return from_inner_box(std::make_unique<AnyInnerImpl<T>>(std::move(node)));
    }
    static ArrayStorageAny from_inner_box(std::unique_ptr<AnyInner> record) {
        return ArrayStorageAny(record.release());
    }

    ArrayStorageAny(const ArrayStorageAny& other) : ArrayStorage(other), inner_(other.inner_) {
        inner_->count_.fetch_add(1, std::memory_order_relaxed);
    }
    ArrayStorageAny(ArrayStorageAny&& other) noexcept
        : ArrayStorage(other), inner_(std::exchange(other.inner_, nullptr)) {}
    ArrayStorageAny& operator=(const ArrayStorageAny& other) {
        ArrayStorageAny copy(other);
        std::swap(inner_, copy.inner_);
        return *this;
    }
    ArrayStorageAny& operator=(ArrayStorageAny&& other) noexcept {
        ArrayStorageAny taken(std::move(other));
        std::swap(inner_, taken.inner_);
        return *this;
    }
    ~ArrayStorageAny() override {
        if (inner_ != nullptr) release(inner_);
    }

    // The wrapped node and its cached metadata.
    const ArrayStorage& storage() const { return inner_->storage(); }
    const AnyMeta& meta() const { return inner_->meta(); }
    // The number of handles sharing the record.
    std::size_t use_count() const { return inner_->count_.load(std::memory_order_relaxed); }

    // Every node reads its inputs through their handles: here a read checks the thread's stack before it
    // descends, and refuses a graph too deep for what is left. What the levels above hold (pool buffers of
    // inputs read before) goes back as the error returns through them. A costly node asked for by another
    // node's read is read through the read's memo, which serves a box asked for again.
    Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                      buf::StridedBuf* out) const override {
        const util::stack_guard::Descent descent;
        if (!descent.has_room()) [[unlikely]]
            return std::unexpected(graph_too_deep(inner_->storage()));
        const storage::ReadContext::NodeRead level(ctx);
        if (inner_->meta().read_is_costly && level.nested()) return memo::read_memoised(*this, ranges, ctx, out);
        return inner_->storage().read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return inner_->meta().shape.extents(); }
    const dtype::Dtype& dtype() const override { return inner_->meta().dtype; }
    params::ArraySpec spec() const override { return inner_->meta().spec.as_spec(); }
    info::ArrayStorageInfo info() const override { return {info::ChildList{&inner_->storage()}, "Any"}; }
    std::optional<compact::CompactBorrowed> as_compact() const override { return inner_->storage().as_compact(); }
    std::optional<std::span<const std::size_t>> in_place_strides() const override {
        return inner_->storage().in_place_strides();
    }
    const ArrayStorage& read_target() const override { return inner_->storage().read_target(); }
    // From the cached metadata, without asking the node; a node whose inputs decide is walked through info().
    BoxWork box_work() const override {
        const std::uint8_t tag = inner_->meta().spec.tag();
        if (inner_->meta().read_is_costly || (tag & params::SPEC_TAG_COMPACT) != 0) return BoxWork::Unbounded;
        return (tag & params::SPEC_TAG_LEAF) != 0 ? BoxWork::Memory : BoxWork::Inputs;
    }
    ReadReach read_reach() const override { return inner_->meta().reach; }

private:
    explicit ArrayStorageAny(AnyInner* inner) : inner_(inner) {}
    static void release(AnyInner* inner) noexcept;

    AnyInner* inner_;
};

}  // namespace qel::storage::any
