// The argument binder.
#include "src/util/args.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qelpy::util {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void push_parameter_list(std::string& msg, std::span<const std::string_view> names) {
    // The separator goes in front of every name but the first. With three names the second gets a
    // comma and a space and the third a comma and " and "; with two names the comma is dropped.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) msg += ',';
            msg += i == names.size() - 1 ? " and " : " ";
        }
        msg += '\'';
        msg += names[i];
        msg += '\'';
    }
}

// The returned view points into UTF-8 text cached by the name object, so it is valid only while
// that object lives.
std::optional<std::string_view> utf8_of(PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        // A name that has no UTF-8 form (a lone surrogate) matches no parameter.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace

std::string Binding::full_name() const {
    if (cls_name.empty()) return fmt::format("{}()", func_name);
    return fmt::format("{}.{}()", cls_name, func_name);
}

namespace {

// Formats the binding errors for one call. It only refers to the Binding, which must outlive it.
struct Binder {
    const Binding& d;

    // Uses the method's own name for a parameter where there is one, so matching and error texts
    // agree on it.
    std::string_view name(std::size_t index) const { return d.parameters[index].name_in(d.method); }

    // With required 1, positional_count 3 and 4 values given, the text is "f() takes from 1 to 3
    // positional arguments but 4 were given". If no positional parameter is optional, a single
    // count is shown.
    PyErr too_many_positional_arguments(std::size_t given) const {
        const char* was = given == 1 ? "was" : "were";
        if (d.required != d.positional_count) {
            return PyErr::format(PyExc_TypeError, "{} takes from {} to {} positional arguments but {} {} given",
                                 d.full_name(), d.required, d.positional_count, given, was);
        }
        return PyErr::format(PyExc_TypeError, "{} takes {} positional arguments but {} {} given", d.full_name(),
                             d.positional_count, given, was);
    }

    PyErr multiple_values_for_argument(std::string_view name) const {
        return PyErr::format(PyExc_TypeError, "{} got multiple values for argument '{}'", d.full_name(), name);
    }

    PyErr unexpected_keyword_argument(PyObject* name) const {
        // Formatted by the interpreter so that any name, also one without a UTF-8 form, is shown as given.
        PyObject* text =
            PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", d.full_name().c_str(), name);
        // If formatting the message fails, that failure is reported in its place.
        if (text == nullptr) return PyErr::fetch();
        return PyErr::new_err_object(PyExc_TypeError, Object::steal(text));
    }

    PyErr missing_required_arguments(std::string_view kind, std::span<const std::string_view> names) const {
        std::string msg = fmt::format("{} missing {} required {} {}: ", d.full_name(), names.size(), kind,
                                      names.size() == 1 ? "argument" : "arguments");
        push_parameter_list(msg, names);
        return PyErr::new_err(PyExc_TypeError, msg);
    }
};

}  // namespace

PyResult<void> Binding::extract_arguments_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                   std::span<PyObject*> output) const {
    // Slots are indexed by position in the row, so output needs one for each row parameter,
    // including those a method does not take.
    QEL_ASSERT(output.size() == parameters.size(), "assertion failed: one output slot per parameter");
    Binder binder{*this};
    const auto given = static_cast<std::size_t>(nargs);
    // Null means "not given" to the duplicate and missing checks below and to the optional
    // extractors, so old contents must go first.
    for (auto& slot : output) slot = nullptr;

    // Must precede the copy loop: entries of positional past positional_count are not parameters,
    // and using them would write to the wrong slot.
    if (given > positional_count) return std::unexpected(binder.too_many_positional_arguments(given));
    // For a method, row index 0 stands for self, so positional[0] is at least 1 and slot 0 stays
    // null.
    for (std::size_t i = 0; i < given; ++i) output[positional[i]] = args[i];

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name_object = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones: with nargs 2, the second keyword (k = 1) is
        // args[3].
        PyObject* value = args[nargs + k];
        std::optional<std::string_view> name = utf8_of(name_object);
        bool placed = false;
        if (name) {
            for (std::size_t i = 0; i < keyword_only_count && !placed; ++i) {
                if (binder.name(keyword_only[i]) != *name) continue;
                PyObject*& slot = output[keyword_only[i]];
                // No positional value can land in a keyword-only slot, so a filled one means the
                // name was passed twice.
                if (slot != nullptr) return std::unexpected(binder.multiple_values_for_argument(*name));
                slot = value;
                placed = true;
            }
            for (std::size_t i = 0; i < positional_count && !placed; ++i) {
                if (binder.name(positional[i]) != *name) continue;
                placed = true;
                PyObject*& slot = output[positional[i]];
                // Also catches a parameter given both by position and by name, as in f(1, a=2).
                if (slot != nullptr) return std::unexpected(binder.multiple_values_for_argument(*name));
                slot = value;
            }
        }
        // Reached for an unknown name, one without a UTF-8 form, or a parameter the method leaves
        // out. It is reported before any missing argument.
        if (!placed) return std::unexpected(binder.unexpected_keyword_argument(name_object));
    }

    std::vector<std::string_view> missing;
    // The required parameters are the first entries of positional. All absent ones are gathered so
    // that one message names them together; absent optional ones stay null for the extractors to
    // fill in.
    for (std::size_t i = 0; i < required; ++i) {
        if (output[positional[i]] == nullptr) missing.push_back(binder.name(positional[i]));
    }
    if (!missing.empty()) return std::unexpected(binder.missing_required_arguments("positional", missing));
    // missing is empty again here, since a non-empty list has already returned, so it can be
    // reused for the keyword-only names.
    for (std::size_t i = 0; i < keyword_only_count; ++i) {
        const std::size_t index = keyword_only[i];
        if (parameters[index].required() && output[index] == nullptr) missing.push_back(binder.name(index));
    }
    if (!missing.empty()) return std::unexpected(binder.missing_required_arguments("keyword", missing));
    return {};
}

PyErr with_parameter_note(PyErr err, std::string_view parameter) {
    err.add_note(fmt::format("while processing '{}'", parameter));
    return err;
}

// The result is a borrowed pointer, good only while the caller's argument is alive. Anything other
// than a dict or None fails with a note naming 'params'.
PyResult<PyObject*> extract_params(PyObject* params) {
    auto dict = QELPY_TRY(extract_optional_argument<DictRef>(params, "params"));
    return dict ? dict->object : nullptr;
}

}  // namespace qelpy::util
