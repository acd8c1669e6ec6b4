// What a read of a node reaches, worked out once per handle from its inputs' handles, against a walk of the graph:
// the nodes a walk visits to tell a small read is light (within 16, every path ending at memory through nodes whose
// box work is their inputs'), and whether every path ends at memory.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/ops/cast.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op2.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/ops/reduction_support.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using qel::storage::ArrayStorage;
using qel::storage::BoxWork;
using qel::storage::ReadReach;
using qel::storage::any::ArrayStorageAny;
using Typed = qel::ops::into_type::IntoType<ArrayStorageAny, qel::element_type::Ty<double>>;

// The walk a reader would take: every visit counted (an input reached twice, twice), stopped at memory, and given up
// past the budget.
void walk(const ArrayStorage& node, unsigned& visits, bool& light) {
    if (!light) return;
    if (++visits > qel::storage::LIGHT_READ_NODES) {
        light = false;
        return;
    }
    const BoxWork work = node.box_work();
    if (work == BoxWork::Memory) return;
    const auto children = node.info().children;
    if (work == BoxWork::Unbounded || children.empty()) {
        light = false;
        return;
    }
    for (const ArrayStorage* child : children) walk(*child, visits, light);
}

bool memory_only(const ArrayStorage& node, std::map<const ArrayStorage*, bool>& seen) {
    if (const auto it = seen.find(&node); it != seen.end()) return it->second;
    bool all = node.box_work() == BoxWork::Memory;
    if (!all) {
        const auto children = node.info().children;
        all = !children.empty();
        for (const ArrayStorage* child : children) all = all && memory_only(*child, seen);
    }
    return seen[&node] = all;
}

ArrayStorageAny add(const ArrayStorageAny& a, const ArrayStorageAny& b) {
    using Add = qel::ops::op2::Add<Typed, Typed>;
    return ArrayStorageAny::create(Add::create(Typed::create(a).value(), Typed::create(b).value()).value());
}

ArrayStorageAny cast(const ArrayStorageAny& a) {
    using Cast = qel::ops::op1::Op1<Typed, qel::ops::cast::CastKernel<double>>;
    return ArrayStorageAny::create(Cast(Typed::create(a).value(), {}));
}

ArrayStorageAny max_rows(const ArrayStorageAny& a) {
    return ArrayStorageAny::create(
        qel_test::reduction::Max<Typed>::create(Typed::create(a).value(), std::vector<std::size_t>{0}).value());
}

TEST(ReadReach, MatchesAWalkOfTheGraph) {
    const ArrayStorageAny plain = qel_test::ops::plain_of<double>(std::vector<double>(12, 1.5), {4, 3});
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    qel::storage::params::ArrayParams params;
    const ArrayStorageAny compact = qel::array::compact_with(qel::array::Array<>(plain), params, ctx)->storage();

    std::vector<std::pair<std::string, ArrayStorageAny>> graphs{{"plain", plain}, {"compact", compact}};
    const auto keep = [&](std::string name, ArrayStorageAny node) { graphs.emplace_back(std::move(name), node); };
    for (const auto& [leaf_name, leaf] :
         std::vector<std::pair<std::string, ArrayStorageAny>>{{"plain", plain}, {"compact", compact}}) {
        keep("cast of " + leaf_name, cast(leaf));
        keep("cast of cast of " + leaf_name, cast(cast(leaf)));
        keep("max of " + leaf_name, max_rows(leaf));
        keep("max of max plus plain, " + leaf_name, max_rows(add(max_rows(add(leaf, plain)), max_rows(plain))));
        keep("plain plus " + leaf_name, add(plain, leaf));
        // Chains of sums of one input taken twice, then added to another: the counts cross the budget at every depth.
        ArrayStorageAny chain = leaf, doubled = leaf;
        for (int depth = 1; depth <= 9; ++depth) {
            chain = add(chain, plain);
            doubled = add(doubled, doubled);
            keep(leaf_name + " chain of " + std::to_string(depth), chain);
            keep(leaf_name + " doubled " + std::to_string(depth), doubled);
            keep(leaf_name + " doubled plus chain " + std::to_string(depth), add(doubled, chain));
            keep(leaf_name + " cast of chain " + std::to_string(depth), cast(chain));
        }
        // Deep enough that a count held in a byte would wrap.
        for (int depth = 10; depth <= 300; ++depth) chain = add(plain, chain);
        keep(leaf_name + " chain of 300", chain);
    }
    int light = 0, memory = 0;
    for (const auto& [name, node] : graphs) {
        SCOPED_TRACE(name);
        unsigned visits = 0;
        bool is_light = true;
        walk(node, visits, is_light);
        std::map<const ArrayStorage*, bool> seen;
        const ReadReach reach = node.read_reach();
        EXPECT_EQ(reach.light_nodes, is_light ? visits : 0u);
        EXPECT_EQ(reach.memory_only, memory_only(node, seen));
        light += reach.light_nodes != 0;
        memory += reach.memory_only;
    }
    // Both answers occur on both sides of the table.
    EXPECT_GT(light, 10);
    EXPECT_LT(light, static_cast<int>(graphs.size()) - 10);
    EXPECT_GT(memory, 10);
    EXPECT_LT(memory, static_cast<int>(graphs.size()) - 10);
}

}  // namespace
