// Metadata capture and the release of shared records.
#include "qel/src/storage/any.hpp"

namespace qel::storage::any {

AnyMeta AnyMeta::capture(const ArrayStorage& node) {
    // Each part made in place, in this order.
    return AnyMeta{error::assert_dim(node.shape()), node.dtype(), node.spec().to_owned()};
}

namespace {

// Records whose count reached 0 on this thread, waiting to be destroyed. Destroying a node releases
// its input handles, so destroying a record in place would recurse once per node of a chain and can
// overflow the stack on long chains; the outermost release drains this list in a loop instead.
struct PendingRelease {
    AnyInner* head = nullptr;
    bool draining = false;
};

thread_local PendingRelease pending;

}  // namespace

void ArrayStorageAny::release(AnyInner* inner) noexcept {
    if (inner->count_.fetch_sub(1, std::memory_order_release) != 1) return;
    // Every other thread's use of the record happens before its destruction.
    std::atomic_thread_fence(std::memory_order_acquire);
    inner->next_pending_ = pending.head;
    pending.head = inner;
    if (pending.draining) return;
    pending.draining = true;
    while (pending.head != nullptr) {
        AnyInner* record = pending.head;
        pending.head = record->next_pending_;
        delete record;
    }
    pending.draining = false;
}

}  // namespace qel::storage::any
