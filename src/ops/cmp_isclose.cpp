// `isclose`: its dispatch table, the conversion of its tolerances into the winning entry's types, its body and
// its row's body.
#include <string_view>
#include <utility>
#include <variant>

#include "qel/src/ops/cmp.hpp"
#include "src/array.hpp"
#include "src/ops/cmp.hpp"
#include "src/ops/common/scalar_cast.hpp"

namespace qelpy::ops::cmp {

namespace {

namespace core = qel::ops::cmp;
using qel::storage::any::ArrayStorageAny;
using util::raise;

// A tolerance as the real type F, rounded once from the held value (f16 through f32, as every conversion to
// f16 goes); bool counts as 0 or 1. A complex tolerance has no real value, even with a zero imaginary part.
template <class F>
PyResult<F> cast_tol(const Scalar& tolerance) {
    if (tolerance.kind() == Scalar::Kind::Complex) {
        return raise(PyExc_TypeError, "a complex can't be cast to a real type for rtol or atol");
    }
    return *common::scalar_cast::to_element<F>(tolerance.value());
}

// The builder of every entry: `rtol` in T's real type, then `atol` in T (for a complex T a real `atol` bounds
// both parts, a complex one gives each part its own bound), then the node over the caller's operands.
struct BuildIsClose {
    template <class T>
    PyResult<ArrayStorageAny> operator()(Typed<T> a, Typed<T> b, ApproxEqualArgs&& args) const {
        using Kernel = core::ApproxEqKernel<T>;
        using Real = typename Kernel::Real;
        const Real rtol = QELPY_TRY(cast_tol<Real>(args.rtol));
        T atol;
        if constexpr (qel::element_type::is_complex_v<T>) {
            if (const auto* parts = std::get_if<qel::Complex<double>>(&args.atol.value())) {
                atol = T{*common::scalar_cast::to_element<Real>(parts->re),
                         *common::scalar_cast::to_element<Real>(parts->im)};
            } else {
                const Real both = QELPY_TRY(cast_tol<Real>(args.atol));
                atol = T{both, both};
            }
        } else {
            atol = QELPY_TRY(cast_tol<T>(args.atol));
        }
        auto node = core::compare<core::ApproxEqTag<T>, T>(std::move(a), std::move(b), Kernel{rtol, atol});
        if (!node) return std::unexpected(util::from_core_error(node.error()));
        return ArrayStorageAny::create(std::move(*node));
    }
};

// The floating and complex types; integer and bool operands promote to the first that holds them.
IsCloseTable build_isclose() {
#define QELPY_ISCLOSE_ENTRY_(T) \
    IsCloseTable::Entry::new2_args<T, T>(CastKind::Kind::Safe, CastKind::Kind::Safe, BuildIsClose{}),
    return IsCloseTable("isclose", {QEL_CMP_APPROX_TYPES(QELPY_ISCLOSE_ENTRY_)});
#undef QELPY_ISCLOSE_ENTRY_
}

constexpr TableCell<build_isclose> ISCLOSE_TABLE{};

}  // namespace

const IsCloseTable& isclose_table() { return ISCLOSE_TABLE.get(); }

PyResult<CoreArray> isclose(PyObject* a, PyObject* b, PyObject* rtol, PyObject* atol) {
    Scalar relative = QELPY_TRY(Scalar::from_any(rtol));
    Scalar absolute = QELPY_TRY(Scalar::from_any(atol));
    return common::dispatch::dispatch_binary(isclose_table(), a, b, ApproxEqualArgs{relative, absolute});
}

PyResult<Object> isclose_function(std::span<PyObject* const> slots) {
    return array::new_array(QELPY_TRY(isclose(slots[0], slots[1], slots[2], slots[3])));
}

}  // namespace qelpy::ops::cmp
