// What every op family is built from: the typed input `Typed<T>`, the op tag `OpTag` (kernel, display name,
// whether the node stores the caller's operands exchanged), the lookup of a kernel's tag, and the row macro
// that declares or compiles a node type together with the record of a handle over it. CONTRIBUTING.md says how
// a family uses them.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/instantiate.hpp"

namespace qel::ops {

// The typed input every node is built over: a shared handle checked to hold elements of T.
template <class T>
using Typed = into_type::IntoType<storage::any::ArrayStorageAny, element_type::Ty<T>>;

// A node's input as the element-wise nodes see it: an ArrayStorage yielding elements of T::Element whose
// unevaluated pipeline `read_as_elementwise_pipeline<T::Element>` gives (found by argument-dependent lookup):
// the typed handle, whose default reads the region into a buffer, or a node held by value, which gives its own
// pipeline so that both kernels run in one pass.
template <class T>
concept PipelineInput = std::derived_from<T, storage::ArrayStorage> && element_type::Element<typename T::Element> &&
                        requires(const T& input, std::span<const dimension::Range> ranges, storage::ReadContext& ctx) {
                            read_as_elementwise_pipeline<typename T::Element>(input, ranges, ctx);
                        };

// The pipeline an input gives for one read.
template <PipelineInput T>
using SourcePipeline = typename decltype(read_as_elementwise_pipeline<typename T::Element>(
    std::declval<const T&>(), std::declval<std::span<const dimension::Range>>(),
    std::declval<storage::ReadContext&>()))::value_type;

// A display name as a template argument (a string literal, "Equal").
template <std::size_t N>
struct OpName {
    char chars[N];

    consteval OpName(const char (&name)[N]) { std::copy_n(name, N, chars); }
    constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// The tag of a named node: its kernel, its display name and whether it stores the caller's operands exchanged
// (the greater-than nodes run the less-than kernels on (b, a)).
template <class K, OpName NAME_, bool SWAPPED_ = false>
struct OpTag {
    using Kernel = K;
    static constexpr std::string_view NAME = NAME_.view();
    static constexpr bool SWAPPED = SWAPPED_;
};

namespace detail {

template <class K, class... Tags>
struct TagOfImpl;
template <class K, class Tag, class... Tags>
struct TagOfImpl<K, Tag, Tags...> {
    using type = std::conditional_t<std::is_same_v<typename Tag::Kernel, K> && !Tag::SWAPPED, Tag,
                                    typename TagOfImpl<K, Tags...>::type>;
};
template <class K>
struct TagOfImpl<K> {
    using type = void;
};

}  // namespace detail

// The first tag among Tags that runs K on the operands in the caller's order.
template <class K, class... Tags>
using TagOf = typename detail::TagOfImpl<K, Tags...>::type;

}  // namespace qel::ops

// A node type and the record of a shared handle over one, declared (MODE = EXTERN) or compiled (MODE =
// INSTANTIATE). Use at global scope.
#define QEL_NODE_TYPE(MODE, ...)          \
    QEL_TEMPLATE_CLASS(MODE, __VA_ARGS__) \
    QEL_TEMPLATE_CLASS(MODE, ::qel::storage::any::AnyInnerImpl<__VA_ARGS__>)
