// The dispatch core's tables: one op's once-built table of entries, and one entry with the function that
// builds the op's node for its element types. A call goes: admit (the first entry whose cast kinds admit
// every operand), cast each operand to the entry's element type, make it a core array, build the node
// through the entry function, wrap it into a handle.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "src/ops/common/dispatch_search.hpp"
#include "src/ops/common/dtype_promote.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::common::dispatch {

using CoreArray = qel::array::Array<>;
using dtype_promote::CastKind;
using qel::storage::any::ArrayStorageAny;

// The typed input an entry hands its builder.
template <class T>
using Typed = qel::ops::into_type::IntoType<ArrayStorageAny, qel::element_type::Ty<T>>;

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
    if (!typed) [[unlikely]] qel::panic("called `Result::unwrap()` on an `Err` value");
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

// One op's table: its entries in search order (never empty) and its Python name for the no-entry message.
template <std::size_t N, class Args = NoArgs>
class OpDescriptor {
public:
    using Entry = OpFnDescriptor<N, Args>;

    // `name` is static text.
    OpDescriptor(std::string_view name, std::vector<Entry> entries) : entries_(std::move(entries)), name_(name) {}

    std::string_view name() const { return name_; }
    std::span<const Entry> entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::string_view name_;
};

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
