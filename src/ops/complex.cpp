// The complex parts: bodies, dispatch tables, module functions and `Array` properties.
#include "src/ops/complex.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/complex.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::complex {

namespace {

using common::dispatch::CastKind;
using common::dispatch::Typed;
using Table = common::dispatch::OpDescriptor<1>;

template <template <class> class K>
struct BuildPart {
    // T is the complex element type of the matched entry and Part the type of its `re` member. The
    // kernel is instantiated for the part, not for T, so a Complex<f32> operand gives an f32 node
    // and a Complex<f64> operand an f64 one.
    template <class T>
    auto operator()(Typed<T> a) const {
        using Part = decltype(T::re);
        return qel::ops::op1::Op1Node<K<Part>, Typed<T>>::create(std::move(a));
    }
};

// Complex operands only, never promoted: a real array has no parts to take.
template <template <class> class K>
Table build_part(std::string_view name) {
    // Each entry admits its own type alone: Complex<f32> is not widened to Complex<f64>, so its
    // f32 parts keep their bits.
    return Table(name, {Table::Entry::new1<qel::c32>(CastKind::Kind::Exact, BuildPart<K>{}),
                        Table::Entry::new1<qel::c64>(CastKind::Kind::Exact, BuildPart<K>{})});
}

}  // namespace

// X(name, table builder): one row per op.
#define QELPY_PART_ROWS_(X)                            \
    X(real, build_part<qel::ops::complex::RealKernel>) \
    X(imag, build_part<qel::ops::complex::ImaginaryKernel>)
// The bodies stand outside the unnamed namespace because the header declares them.
QELPY_PART_ROWS_(QELPY_UNARY_BODY)
#undef QELPY_PART_ROWS_

PyObject* get_real(PyObject* self, void*) {
    // The object itself is the operand and goes through the same table as the module function. A
    // refused dtype leaves the lambda at QELPY_TRY, before a new `Array` is made.
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(real(self))); });
}
PyObject* get_imag(PyObject* self, void*) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(imag(self))); });
}

namespace {

#define QELPY_PART_DOC_(part)                                                                              \
    "The " part " part is copied bit for bit (a NaN keeps its payload, a zero its sign); the other part\n" \
    "is not looked at.\n\n"                                                                                \
    "Supported dtypes: Complex<f32> (giving f32) and Complex<f64> (giving f64); real operands are\n"       \
    "refused. A Python complex alone gives f64.\n\n" QELPY_UNARY_ARGS_DOC("The operand is not complex.")

// The rows name no method, since an `Array` offers the parts as properties through the getters
// above.
constexpr util::Row ROWS[] = {
    QELPY_UNARY_ROW(imag, "Extracts the imaginary part of each complex element.\n\n" QELPY_PART_DOC_("imaginary")),
    QELPY_UNARY_ROW(real, "Extracts the real part of each complex element.\n\n" QELPY_PART_DOC_("real")),
};

#undef QELPY_PART_DOC_

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }

}  // namespace qelpy::ops::complex
