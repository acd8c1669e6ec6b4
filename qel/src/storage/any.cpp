// Metadata capture and the release of shared records.
#include "qel/src/storage/any.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "qel/src/util/per_thread.hpp"

namespace qel::storage::any {

namespace {

// The reach of a handle over `node`, as box_work answers for the handle from its metadata: a leaf over memory ends
// every walk, compact storage and a costly node are not light, and otherwise the handle is one more node on the
// walk to the node's inputs.
ReadReach handle_reach(const ArrayStorage& node, std::uint8_t tag, bool costly) {
    if ((tag & params::SPEC_TAG_COMPACT) != 0) return {};
    if (!costly && (tag & params::SPEC_TAG_LEAF) != 0) return {1, true};
    ReadReach reach = inputs_reach({node.read_reach()});
    if (costly) reach.light_nodes = 0;
    return reach;
}

}  // namespace

AnyMeta AnyMeta::capture(const ArrayStorage& node) {
    // Each part made in place, in this order.
    AnyMeta meta{error::assert_dim(node.shape()), node.dtype(), node.spec().to_owned(), node.read_is_costly(), {}};
    meta.reach = handle_reach(node, meta.spec.tag(), meta.read_is_costly);
    return meta;
}

namespace {

// Handles on the longest path below `root` through the nodes' inputs. Runs when a read has little stack left,
// so it walks with a heap stack, and measures each shared sub-graph once.
std::size_t handles_below(const ArrayStorage& root) {
    struct Pending {
        const ArrayStorage* node;
        info::ArrayStorageInfo info;
        std::size_t next_child;
        std::size_t deepest_child;
    };
    std::unordered_map<const ArrayStorage*, std::size_t> measured;
    std::vector<Pending> pending;
    pending.push_back({&root, root.info(), 0, 0});
    std::size_t result = 0;
    while (!pending.empty()) {
        const std::size_t top = pending.size() - 1;
        if (pending[top].next_child < pending[top].info.children.size()) {
            const ArrayStorage* child = pending[top].info.children[pending[top].next_child++];
            if (auto found = measured.find(child); found != measured.end()) {
                pending[top].deepest_child = std::max(pending[top].deepest_child, found->second);
            } else {
                pending.push_back({child, child->info(), 0, 0});
            }
            continue;
        }
        const ArrayStorage* node = pending[top].node;
        const std::size_t below = pending[top].deepest_child;
        pending.pop_back();
        if (pending.empty()) {
            result = below;
            break;
        }
        const std::size_t depth = below + (dynamic_cast<const ArrayStorageAny*>(node) != nullptr ? 1 : 0);
        measured.emplace(node, depth);
        pending.back().deepest_child = std::max(pending.back().deepest_child, depth);
    }
    return result;
}

// Records whose count reached 0 on this thread, waiting to be destroyed. Destroying a node releases
// its input handles, so destroying a record in place would recurse once per node of a chain and can
// overflow the stack on long chains; the outermost release drains this list in a loop instead.
struct PendingRelease {
    AnyInner* head = nullptr;
    bool draining = false;
};

}  // namespace

Error graph_too_deep(const ArrayStorage& node) {
    // Refused before its first level: no graph, however shallow, reads on what is left of this stack.
    if (util::stack_guard::Descent::depth() == 1) {
        return Error(ErrorKind::GraphTooDeep, util::stack_guard::too_small_message());
    }
    const std::size_t levels = util::stack_guard::Descent::depth() + handles_below(node);
    return Error(ErrorKind::GraphTooDeep,
                 fmt::format("expression graph too deep to read ({} levels); compact an intermediate result", levels));
}

void ArrayStorageAny::release(AnyInner* inner) noexcept {
    if (inner->count_.fetch_sub(1, std::memory_order_release) != 1) return;
    // Every other thread's use of the record happens before its destruction.
    std::atomic_thread_fence(std::memory_order_acquire);
    PendingRelease& pending = util::per_thread<PendingRelease>();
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
