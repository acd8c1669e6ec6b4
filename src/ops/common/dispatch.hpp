// The dispatch core: one op's once-built table of entries, one entry with the function that builds the op's
// node for its element types, and the one search-and-call procedure every table runs. A call goes: admit
// (the first entry whose cast kinds admit every operand), cast each operand to the entry's element type,
// make it a core array, build the node through the entry function, wrap it into a handle.
//
// How an op family declares its tables (one instantiation list per family, one row per op; see
// CONTRIBUTING.md and src/ops/cmp.cpp):
//
//     // src/ops/cmp.cpp, namespace qelpy::ops::cmp
//     // The builder of every entry: an empty function object taking the typed inputs; it returns the node, a
//     // qel::Result of the node, a handle, or a PyResult (a Python error passes unchanged).
//     template <class Tag>
//     struct BuildCompare {
//         template <class T>
//         auto operator()(Typed<T> a, Typed<T> b) const { return core::compare<Tag, T>(std::move(a), std::move(b)); }
//     };
//
//     // The table builder: the entries in search order, from the family's one list (narrow to wide).
//     #define QELPY_CMP_ENTRY_(T) CompareTable::Entry::new2<T, T>(Safe, Safe, BuildCompare<Tag>{}),
//     template <class Tag>
//     CompareTable ordered_table(std::string_view name) {
//         return CompareTable(name, {QEL_CMP_ORDERED_TYPES(QELPY_CMP_ENTRY_)});
//     }
//
//     // One row per op: its table (built once, on first use, as by TableCell) and its body
//     // `PyResult<CoreArray> less(PyObject* a, PyObject* b)` (convert, broadcast, dispatch); its function row
//     // (QELPY_BINARY_ROW) wraps the core array into an `Array`.
//     #define QELPY_CMP_ROWS_(X) X(less, ordered_table<core::LessTag>) X(greater, ordered_table<core::GreaterTag>)
//     QELPY_CMP_ROWS_(QELPY_BINARY_BODY)
//
// Each entry stores a plain function pointer instantiated for its (builder, element types), so a table holds
// no state and any number of threads may dispatch through it. The cell builds the table on the first call of
// its op and never changes it. Ops with an extra-argument record name it as the second parameter
// (`OpDescriptor<1, ClampArgs>`, `new1_args`, `new2_args`) and pass it to `dispatch_args`. An op that picks
// between tables (power) or converts its arguments otherwise calls the steps itself:
// `Operand::from_any_with_params`, `broadcast::broadcast_operands`, then `table.dispatch_args`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "src/array.hpp"
#include "src/ops/common/broadcast.hpp"
#include "src/ops/common/dispatch_search.hpp"
#include "src/ops/common/dtype_promote.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::common::dispatch {

using CoreArray = qel::array::Array<>;
using dtype_promote::CastKind;
using operand::Operand;
using qel::storage::any::ArrayStorageAny;

// The typed input an entry hands its builder.
using qel::ops::Typed;

// The extra-argument record of ops that take none.
struct NoArgs {};

struct OpFnInputDescriptor {
    CastKind cast_kind;
};

namespace detail {

// Dispatch has cast the array to exactly T, so a refusal here is a broken invariant.
template <class T>
Typed<T> downcast(CoreArray&& array) {
    auto typed = Typed<T>::create(std::move(array).into_storage());
    if (!typed) [[unlikely]]
        qel::panic("called `Result::unwrap()` on an `Err` value");
    return std::move(*typed);
}

template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<std::expected<T, E>> : std::true_type {};

// A built node as a new core array; a core error becomes RuntimeError, a Python error passes unchanged.
template <class R>
PyResult<CoreArray> into_array(R&& built) {
    if constexpr (IsResult<std::remove_cvref_t<R>>::value) {
        if (!built) [[unlikely]] {
            if constexpr (std::is_same_v<typename std::remove_cvref_t<R>::error_type, qel::Error>) {
                return std::unexpected<PyErr>(util::from_core_error(built.error()));
            } else {
                return std::unexpected<PyErr>(std::move(built).error());
            }
        }
        return into_array(std::move(built).value());
    } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, ArrayStorageAny>) {
        return CoreArray(std::move(built));
    } else {
        return CoreArray(ArrayStorageAny::create(std::move(built)));
    }
}

// The N results of make(0), ..., make(N - 1), made in that order; the first error stops the walk and the
// results made so far are released.
template <std::size_t N, class F>
auto try_collect_array(F&& make) {
    using T = typename std::invoke_result_t<F&, std::size_t>::value_type;
    using Out = PyResult<std::array<T, N>>;
    std::array<std::optional<T>, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        auto made = make(i);
        if (!made) return Out(std::unexpected(std::move(made).error()));
        items[i].emplace(std::move(made).value());
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return Out(std::array<T, N>{std::move(*items[I])...});
    }(std::make_index_sequence<N>{});
}

// Builders are captureless lambdas or other empty function objects: the entry makes its own.
template <class Builder>
concept StatelessBuilder = std::is_empty_v<Builder> && std::is_default_constructible_v<Builder>;

}  // namespace detail

// One entry of an op's table: a cast kind per operand (its element type names the operand's type when the
// entry function runs) and the entry function. Entry functions are plain functions fixed by their code,
// one per (op, element types), so a table can be shared by every thread.
template <std::size_t N, class Args = NoArgs>
class OpFnDescriptor {
    static_assert(N == 1 || N == 2);

public:
    using EntryFn = PyResult<CoreArray> (*)(std::array<CoreArray, N>&&, Args&&);

    // One operand of type T and the op's record: builder(Typed<T>, Args&&).
    template <qel::element_type::Element T, detail::StatelessBuilder Builder>
        requires(N == 1)
    static OpFnDescriptor new1_args(CastKind::Kind kind, Builder) {
        return OpFnDescriptor({OpFnInputDescriptor{{kind, qel::element_type::kind_of<T>}}}, &entry1<T, Builder>);
    }
    // One operand of type T: builder(Typed<T>).
    template <qel::element_type::Element T, detail::StatelessBuilder Builder>
        requires(N == 1 && std::is_same_v<Args, NoArgs>)
    static OpFnDescriptor new1(CastKind::Kind kind, Builder) {
        return new1_args<T>(kind, IgnoreArgs<Builder>{});
    }
    // Two operands of types T0 and T1 and the op's record: builder(Typed<T0>, Typed<T1>, Args&&).
    template <qel::element_type::Element T0, qel::element_type::Element T1, detail::StatelessBuilder Builder>
        requires(N == 2)
    static OpFnDescriptor new2_args(CastKind::Kind kind0, CastKind::Kind kind1, Builder) {
        return OpFnDescriptor({OpFnInputDescriptor{{kind0, qel::element_type::kind_of<T0>}},
                               OpFnInputDescriptor{{kind1, qel::element_type::kind_of<T1>}}},
                              &entry2<T0, T1, Builder>);
    }
    // Two operands: builder(Typed<T0>, Typed<T1>).
    template <qel::element_type::Element T0, qel::element_type::Element T1, detail::StatelessBuilder Builder>
        requires(N == 2 && std::is_same_v<Args, NoArgs>)
    static OpFnDescriptor new2(CastKind::Kind kind0, CastKind::Kind kind1, Builder) {
        return new2_args<T0, T1>(kind0, kind1, IgnoreArgs<Builder>{});
    }

    const std::array<OpFnInputDescriptor, N>& inputs() const { return inputs_; }
    CastKind cast_kind(std::size_t i) const { return inputs_[i].cast_kind; }

    // The arrays have the entry's element types, in operand order.
    PyResult<CoreArray> call(std::array<CoreArray, N>&& arrays, Args&& args) const {
        return entry_(std::move(arrays), std::move(args));
    }

private:
    template <class Builder>
    struct IgnoreArgs {
        template <class A>
        auto operator()(A&& a, NoArgs&&) const {
            return Builder{}(std::forward<A>(a));
        }
        template <class A, class B>
        auto operator()(A&& a, B&& b, NoArgs&&) const {
            return Builder{}(std::forward<A>(a), std::forward<B>(b));
        }
    };

    template <class T, class Builder>
    static PyResult<CoreArray> entry1(std::array<CoreArray, 1>&& arrays, Args&& args) {
        Typed<T> a = detail::downcast<T>(std::move(arrays[0]));
        return detail::into_array(Builder{}(std::move(a), std::move(args)));
    }
    template <class T0, class T1, class Builder>
    static PyResult<CoreArray> entry2(std::array<CoreArray, 2>&& arrays, Args&& args) {
        Typed<T0> a = detail::downcast<T0>(std::move(arrays[0]));
        Typed<T1> b = detail::downcast<T1>(std::move(arrays[1]));
        return detail::into_array(Builder{}(std::move(a), std::move(b), std::move(args)));
    }

    OpFnDescriptor(std::array<OpFnInputDescriptor, N> inputs, EntryFn entry) : inputs_(inputs), entry_(entry) {}

    std::array<OpFnInputDescriptor, N> inputs_;
    EntryFn entry_;
};

// The no-entry error of the op `name` over the call's operands, named in operand order: arrays by their
// dtype's text, scalars by their kind and width ("int", "float", "Complex", "bool", "u8", ...).
PyErr unsupported_dtype_error(std::string_view name, std::span<const Operand> operands);

// One op's table: its entries in search order (never empty) and its Python name for the no-entry message.
template <std::size_t N, class Args = NoArgs>
class OpDescriptor {
public:
    using Entry = OpFnDescriptor<N, Args>;

    // `name` is static text.
    OpDescriptor(std::string_view name, std::vector<Entry> entries) : entries_(std::move(entries)), name_(name) {
        QEL_ASSERT(!entries_.empty(), "assertion failed: a dispatch table has entries");
        // Every combination of operand classes searched once, so that a call looks its entry up.
        for (std::size_t code = 0; code < chosen_.size(); ++code) {
            std::array<dtype_promote::RankPrecision, N> classes;
            std::size_t rest = code;
            for (std::size_t i = N; i-- > 0;) {
                const std::size_t c = rest % CLASS_CODES;
                rest /= CLASS_CODES;
                classes[i] = {static_cast<std::uint8_t>(c / 5),
                              c % 5 == 4 ? dtype_promote::PRECISION_WEAK : static_cast<std::uint8_t>(c % 5)};
            }
            const std::optional<std::size_t> found =
                dispatch_search::first_admitting(std::span<const Entry>(entries_), classes);
            chosen_[code] = found ? static_cast<std::uint16_t>(*found) : NO_ENTRY;
        }
    }
    OpDescriptor(std::string_view name, std::initializer_list<Entry> entries)
        : OpDescriptor(name, std::vector<Entry>(entries)) {}

    std::string_view name() const { return name_; }
    std::span<const Entry> entries() const { return entries_; }

    // Dispatches N operands (consumed on every path) and the op's record: the first entry admitting every
    // operand's class wins; each operand, first to last, is cast to that entry's element type and made a
    // core array; the entry builds the node. An operand with no plain element type, or no admitting entry,
    // raises the no-entry error; a failing cast or node is raised as it is.
    PyResult<CoreArray> dispatch_args(std::array<Operand, N> operands, Args args = Args{}) const {
        const Entry* chosen = choose(operands);
        if (chosen == nullptr) return std::unexpected(unsupported_dtype_error(name_, operands));
        const Entry& entry = *chosen;
        std::array<CoreArray, N> arrays =
            QELPY_TRY(detail::try_collect_array<N>([&](std::size_t i) -> PyResult<CoreArray> {
                Operand cast = QELPY_TRY(std::move(operands[i]).cast(entry.cast_kind(i).target));
                return CoreArray(QELPY_TRY(std::move(cast).into_array()));
            }));
        return entry.call(std::move(arrays), std::move(args));
    }

    // The entry `dispatch_args` chooses for these operands; null where it raises the no-entry error instead.
    const Entry* choose(const std::array<Operand, N>& operands) const {
        std::array<dtype_promote::RankPrecision, N> classes;
        for (std::size_t i = 0; i < N; ++i) {
            const auto [rank, precision] = operands[i].rank_precision();
            if (rank == dtype_promote::RANK_NONE) return nullptr;
            classes[i] = {rank, precision};
        }
        const std::optional<std::size_t> chosen = lookup(dispatch_search::search_classes(classes));
        return chosen ? &entries_[*chosen] : nullptr;
    }

    // The entry `dispatch_args` chooses for arrays of these plain element types when it takes every one of them
    // as it is (no cast); none otherwise.
    const Entry* entry_taking_as_is(const std::array<qel::ScalarKind, N>& kinds) const {
        std::array<dtype_promote::RankPrecision, N> classes;
        for (std::size_t i = 0; i < N; ++i) classes[i] = dtype_promote::rank_precision_of(kinds[i]);
        const std::optional<std::size_t> chosen = lookup(dispatch_search::search_classes(classes));
        if (!chosen) return nullptr;
        const Entry& entry = entries_[*chosen];
        for (std::size_t i = 0; i < N; ++i) {
            if (entry.cast_kind(i).target != kinds[i]) return nullptr;
        }
        return &entry;
    }

private:
    // A class's code: rank (0 to 4) times 5 plus precision (0 to 3, 4 for weak).
    static constexpr std::size_t CLASS_CODES = 25;
    static constexpr std::size_t TABLE_SIZE = N == 1 ? CLASS_CODES : CLASS_CODES * CLASS_CODES;
    static constexpr std::uint16_t NO_ENTRY = 0xFFFF;
    static_assert(N == 1 || N == 2);

    // The first admitting entry, from the table for the classes it covers (every class of a plain element type
    // or scalar), else searched.
    std::optional<std::size_t> lookup(const std::array<dtype_promote::RankPrecision, N>& classes) const {
        std::size_t code = 0;
        for (const dtype_promote::RankPrecision& rp : classes) {
            const std::size_t p = rp.precision == dtype_promote::PRECISION_WEAK ? 4 : rp.precision;
            if (rp.rank > dtype_promote::RANK_COMPLEX || p > 4) [[unlikely]] {
                return dispatch_search::first_admitting(entries(), classes);
            }
            code = code * CLASS_CODES + rp.rank * 5 + p;
        }
        const std::uint16_t found = chosen_[code];
        if (found == NO_ENTRY) return std::nullopt;
        return found;
    }

    std::vector<Entry> entries_;
    std::string_view name_;
    std::array<std::uint16_t, TABLE_SIZE> chosen_{};
};

// The road of a one-operand op: the argument becomes an operand (no parameters set) and is dispatched.
template <class Args>
PyResult<CoreArray> dispatch_unary(const OpDescriptor<1, Args>& table, PyObject* value, Args args = Args{}) {
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value, {}, false));
    return table.dispatch_args({std::move(operand)}, std::move(args));
}

// The road of a two-operand element-wise op: the arguments become operands, first `a` then `b`, are
// broadcast to one shape and are dispatched.
template <class Args>
PyResult<CoreArray> dispatch_binary(const OpDescriptor<2, Args>& table, PyObject* a, PyObject* b, Args args = Args{}) {
    // Two `Array` objects of one shape whose plain element types an entry takes as they are (the common case
    // in expressions): their handles go to that entry at once, as the steps below would hand them on.
    if (array::is_array(a) && array::is_array(b)) {
        const ArrayStorageAny& first = reinterpret_cast<const array::Array*>(a)->handle();
        const ArrayStorageAny& second = reinterpret_cast<const array::Array*>(b)->handle();
        const qel::Dtype& first_dtype = first.meta().dtype;
        const qel::Dtype& second_dtype = second.meta().dtype;
        if (first_dtype.is_plain_scalar() && second_dtype.is_plain_scalar() &&
            std::ranges::equal(first.meta().shape.extents(), second.meta().shape.extents())) {
            if (const auto* entry =
                    table.entry_taking_as_is({*first_dtype.scalar_kind(), *second_dtype.scalar_kind()})) {
                return entry->call({CoreArray(first), CoreArray(second)}, std::move(args));
            }
        }
    }
    Operand first = QELPY_TRY(Operand::from_any_with_params(a, {}, false));
    Operand second = QELPY_TRY(Operand::from_any_with_params(b, {}, false));
    std::array<Operand, 2> operands = QELPY_TRY(broadcast::broadcast_operands({std::move(first), std::move(second)}));
    return table.dispatch_args(std::move(operands), std::move(args));
}

// A process-wide table built by Build on the first call of its op and read without locking afterwards.
// The one-time initialisation is safe under concurrent first use; building calls no Python code, so the
// builder keeps the interpreter lock throughout and no waiting thread can hold it.
template <auto Build>
struct TableCell {
    using Table = std::invoke_result_t<decltype(Build)>;

    const Table& get() const {
        static const Table table = Build();
        return table;
    }
};

}  // namespace qelpy::ops::common::dispatch
