// The function row's entries and texts.
#include "src/util/row.hpp"

#include <array>
#include <deque>

namespace qelpy::util {

namespace {

// "(a, b=None, *, c=False)", or "($self, ...)" for a method.
std::string parameter_list(const Binding& binding) {
    std::string out = binding.method ? "($self" : "(";
    bool first = !binding.method;
    bool keyword_only = false;
    for (std::size_t i = 0; i < binding.parameters.size(); ++i) {
        if (!binding.takes(i)) continue;
        const Parameter& p = binding.parameters[i];
        if (!first) out += ", ";
        first = false;
        if (p.keyword_only && !keyword_only) {
            keyword_only = true;
            out += "*, ";
        }
        out += p.name_in(binding.method);
        if (!p.required()) {
            out += '=';
            out += p.default_text;
        }
    }
    return out + ")";
}

std::string_view first_paragraph(std::string_view doc) { return doc.substr(0, doc.find("\n\n")); }

// The body of a row over the slots `bind` fills, `self` (when not null) in the first.
template <class F>
PyObject* bound_call(const Row& row, PyObject* self, F&& bind) {
    return py_entry([&]() -> PyResult<Object> {
        std::array<PyObject*, MAX_PARAMETERS> slots{};
        const std::span<PyObject*> bound(slots.data(), row.parameters.size());
        QELPY_TRY(bind(bound));
        if (self != nullptr) slots[0] = self;
        return row.body(bound);
    });
}

}  // namespace

std::string method_text(std::string_view signature, std::string_view summary, std::string_view function) {
    std::string text(signature);
    text += "\n--\n\n";
    text += summary;
    text += " See [`qel.";
    text += function;
    text += "()`][qel.";
    text += function;
    return text + "].";
}

const char* lasting_text(std::string text) {
    // Read and written only with the interpreter lock held; the texts never move.
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

PyObject* call_row(const Row& row, const Binding& binding, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return bound_call(row, self, [&](std::span<PyObject*> out) {
        return binding.extract_arguments_fastcall(args, nargs, kwnames, out);
    });
}

PyObject* call_method_noargs(const Row& row, PyObject* self) {
    return bound_call(row, self, [](std::span<PyObject*>) -> PyResult<void> { return {}; });
}

PyMethodDef function_def(const Row& row, FastCallFunction entry) {
    std::string text(row.function);
    text += parameter_list(row.function_binding());
    text += "\n--\n\n";
    text += row.doc;
    return {row.function.data(), fastcall_function(entry), METH_FASTCALL | METH_KEYWORDS,
            lasting_text(std::move(text))};
}

PyMethodDef method_def(const Row& row, PyCFunction entry) {
    const std::string signature = std::string(row.method) + parameter_list(row.method_binding());
    std::string text;
    if (row.function.empty()) {
        text = signature + "\n--\n\n" + std::string(row.doc);
    } else {
        const std::string_view summary = row.method_summary.empty() ? first_paragraph(row.doc) : row.method_summary;
        text = method_text(signature, summary, row.function);
    }
    const int flags = row.method_takes_arguments() ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS;
    return {row.method.data(), entry, flags, lasting_text(std::move(text))};
}

}  // namespace qelpy::util
