// Archive entry points and the Python stream adapters.
#include "src/archive.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "qel/src/archive/array.hpp"
#include "qel/src/archive/common.hpp"
#include "src/array.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/args.hpp"
#include "src/util/interrupt.hpp"
#include "src/util/row.hpp"

namespace qelpy::archive {

namespace {

using qel::archive::common::Validation;
using qel::archive::stream::io_fail;
using qel::storage::params::ArrayParams;
using util::checked;
using util::fetch_err;
using util::raise;

// A position returned by `seek`, or by `tell()` when `seek` gave None; `failure` turns a Python exception into
// the input/output failure.
template <class Failure>
IoResult<std::uint64_t> position_from(PyObject* seek_result, PyObject* tell, Failure&& failure) {
    Object result = Object::steal(seek_result);
    if (result.get() == Py_None) {
        result = Object::steal(PyObject_CallNoArgs(tell));
        if (!result) return io_fail(failure(PyErr::fetch()));
    }
    auto position = util::extract_u64(result.get());
    if (!position) return io_fail(failure(std::move(position.error())));
    return *position;
}

// Whether an exception must reach the caller as it is: an interrupt, an exit, memory running out (the caller's
// to handle as such, wherever it ran out).
bool escapes(const PyErr& error) { return !error.is_instance(PyExc_Exception) || error.is_instance(PyExc_MemoryError); }

// What `read` gave that is not bytes: a sequence of integers 0 to 255 (a bytearray, a list); never a str.
PyResult<std::vector<std::byte>> byte_list(PyObject* obj) {
    if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    std::vector<std::byte> out;
    if (PyByteArray_Check(obj)) {
        const auto* data = reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(obj));
        out.assign(data, data + PyByteArray_GET_SIZE(obj));
        return out;
    }
    if (!PySequence_Check(obj)) return std::unexpected(util::not_an_instance(obj, "Sequence"));
    Object iterator = QELPY_TRY(checked(PyObject_GetIter(obj)));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        Object owned = Object::steal(item);
        const std::uint64_t value = QELPY_TRY(util::extract_u64(owned.get()));
        if (value > 255) return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        out.push_back(static_cast<std::byte>(value));
    }
    if (PyErr_Occurred()) return fetch_err();
    return out;
}

}  // namespace

IoError PyStreamFailures::io_err(PyErr error) {
    IoError failure = IoError::other(error.failure_text());
    return io_err(std::move(failure), std::move(error));
}

IoError PyStreamFailures::io_err(IoError failure, PyErr error) {
    if (!escapes(error)) {
        cause_ = std::move(error);
        cause_text_ = failure.text;
    } else if (!escaping_) {
        escaping_ = std::move(error);
    }
    return failure;
}

PyErr PyStreamFailures::with_cause(PyErr raised, const qel::Error& error) const {
    // The core makes the failure's text its message: equal texts are that failure, not one of the core's own.
    if (cause_ && error.kind() == qel::ErrorKind::Io && error.message() == qel::Error::io(cause_text_).message()) {
        PyException_SetCause(raised.value(), Py_NewRef(cause_->value()));
    }
    return raised;
}

IoError PyStreamFailures::fetch_io_err() { return io_err(PyErr::fetch()); }

IoResult<std::uint64_t> PyReader::position_from(PyObject* seek_result) {
    return archive::position_from(seek_result, tell_.get(), [this](PyErr e) { return io_err(std::move(e)); });
}

IoResult<std::uint64_t> PyWriter::position_from(PyObject* seek_result) {
    return archive::position_from(seek_result, tell_.get(), [this](PyErr e) { return io_err(std::move(e)); });
}

// ---- PyReader ----

IoResult<std::size_t> PyReader::read(std::span<std::byte> dst) {
    Object n = Object::steal(PyLong_FromSize_t(dst.size()));
    if (!n) return io_fail(fetch_io_err());
    Object result = Object::steal(PyObject_CallOneArg(read_.get(), n.get()));
    if (!result) return io_fail(fetch_io_err());
    if (result.get() == Py_None) return 0;
    std::vector<std::byte> converted;
    const std::byte* data;
    std::size_t size;
    if (PyBytes_Check(result.get())) {
        data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(result.get()));
        size = static_cast<std::size_t>(PyBytes_GET_SIZE(result.get()));
    } else {
        auto list = byte_list(result.get());
        if (!list) return io_fail(io_err(std::move(list.error())));
        converted = std::move(list).value();
        data = converted.data();
        size = converted.size();
    }
    if (size > dst.size()) {
        return io_fail(IoError::other(fmt::format("read() returned {} bytes for a request of {}", size, dst.size())));
    }
    if (size != 0) std::memcpy(dst.data(), data, size);
    return size;
}

namespace {

// Whether an exception is the refusal of an object that cannot make the move: io.UnsupportedOperation, or an
// OSError of ESPIPE (a pipe's).
bool refuses_move(const PyErr& error) {
    if (error.is_instance(PyExc_OSError)) {
        Object errnum = Object::steal(PyObject_GetAttrString(error.value(), "errno"));
        if (!errnum) PyErr_Clear();
        if (errnum && PyLong_Check(errnum.get())) {
            const long number = PyLong_AsLong(errnum.get());
            if (number == -1) PyErr_Clear();
            if (number == ESPIPE) return true;
        }
    }
    Object io = Object::steal(PyImport_ImportModule("io"));
    Object unsupported = io ? Object::steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation")) : Object();
    const int found = unsupported ? PyObject_IsInstance(error.value(), unsupported.get()) : -1;
    if (found < 0) PyErr_Clear();
    return found == 1;
}

}  // namespace

IoError PyReader::seek_failure(PyErr error) {
    if (!escapes(error)) {
        // Made before the exception is handed on: the arguments of a call are not made in order.
        IoError refused = IoError::unsupported(error.failure_text());
        if (refuses_move(error)) return io_err(std::move(refused), std::move(error));
        // The object says it cannot seek: whatever its seek raised is that refusal.
        Object seekable = Object::steal(PyObject_CallMethod(reader_.get(), "seekable", nullptr));
        if (!seekable) {
            PyErr failed = PyErr::fetch();
            // An interrupt meanwhile is the caller's; the seek's own failure stands.
            if (escapes(failed)) io_err(std::move(failed));
        } else if (seekable.get() == Py_False) {
            return io_err(std::move(refused), std::move(error));
        }
    }
    return io_err(std::move(error));
}

IoResult<std::uint64_t> PyReader::seek_from_start(std::int64_t offset) {
    Object here = Object::steal(PyObject_CallNoArgs(tell_.get()));
    if (!here) return io_fail(seek_failure(PyErr::fetch()));
    Object distance = Object::steal(PyLong_FromLongLong(offset));
    if (!distance) return io_fail(fetch_io_err());
    Object target = Object::steal(PyNumber_Add(here.get(), distance.get()));
    if (!target) return io_fail(seek_failure(PyErr::fetch()));
    PyObject* result = PyObject_CallOneArg(seek_.get(), target.get());
    if (result == nullptr) return io_fail(seek_failure(PyErr::fetch()));
    return position_from(result);
}

IoResult<std::uint64_t> PyReader::seek_current(std::int64_t offset) {
    Object distance = Object::steal(PyLong_FromLongLong(offset));
    Object whence = Object::steal(PyLong_FromLong(1));
    if (!distance || !whence) return io_fail(fetch_io_err());
    PyObject* result = PyObject_CallFunctionObjArgs(seek_.get(), distance.get(), whence.get(), nullptr);
    if (result != nullptr) return position_from(result);
    PyErr relative = PyErr::fetch();
    if (escapes(relative) || !(relative.is_instance(PyExc_TypeError) || refuses_move(relative))) {
        return io_fail(seek_failure(std::move(relative)));
    }
    // A seek that takes only a position from the start, or takes no move from where it stands.
    return seek_from_start(offset);
}

// ---- PyWriter ----

IoResult<std::size_t> PyWriter::write(std::span<const std::byte> src) {
    // A copy, never a view: the buffer is reused (and finally freed) after this call, and `write` may keep what
    // it was given (a stored memoryview, np.frombuffer), which a view's release cannot revoke once exported.
    Object piece = Object::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(src.data()), static_cast<Py_ssize_t>(src.size())));
    if (!piece) return io_fail(fetch_io_err());
    Object result = Object::steal(PyObject_CallOneArg(write_.get(), piece.get()));
    if (!result) return io_fail(fetch_io_err());
    std::size_t written = src.size();
    if (result.get() != Py_None) {
        auto count = util::extract_u64(result.get());
        if (!count) return io_fail(io_err(std::move(count.error())));
        if (*count > src.size()) {
            return io_fail(IoError::other(
                fmt::format("write() reported {} bytes written for a buffer of {}", *count, src.size())));
        }
        written = static_cast<std::size_t>(*count);
    }
    if (expected_ && written != 0) {
        *expected_ += written;
        unchecked_ = true;
    }
    return written;
}

IoResult<std::uint64_t> PyWriter::call_seek(std::int64_t offset, int whence) {
    Object distance = Object::steal(PyLong_FromLongLong(offset));
    Object from = Object::steal(PyLong_FromLong(whence));
    if (!distance || !from) return io_fail(fetch_io_err());
    PyObject* result = PyObject_CallFunctionObjArgs(seek_.get(), distance.get(), from.get(), nullptr);
    if (result == nullptr) return io_fail(fetch_io_err());
    return position_from(result);
}

IoResult<void> PyWriter::check_position(std::uint64_t here) const {
    if (here == *expected_) return {};
    // Only what was seen is said: a file in append mode ends up on either side of where the bytes should end,
    // and a sink that drops its bytes (/dev/null) stays where it was.
    return io_fail(IoError::other(
        fmt::format("write() did not move the object's position as written: its position is {} after {} bytes were "
                    "written from {}, where {} was expected; an archive's writer goes back to fill in its table and "
                    "needs an object that writes where it stands (to append to a file: write_array(x, path, "
                    "append=True))",
                    here, *expected_ - written_from_, written_from_, *expected_)));
}

IoResult<std::uint64_t> PyWriter::seek(qel::archive::stream::SeekFrom to) {
    // Bytes written since the last move must have gone where the object stood: the writer comes back to write
    // some of them again, and an object that put them elsewhere (at its end) would leave an unreadable archive.
    const bool asks_position = to.whence == qel::archive::stream::Whence::Current && to.offset == 0;
    if (unchecked_ && !asks_position) QEL_TRY(check_position(QEL_TRY(call_seek(0, 1))));
    const std::uint64_t position = QEL_TRY(call_seek(to.offset, static_cast<int>(to.whence)));
    if (unchecked_ && asks_position) QEL_TRY(check_position(position));
    expected_ = position;
    written_from_ = position;
    unchecked_ = false;
    return position;
}

IoResult<void> PyWriter::flush() {
    if (!flush_) return {};
    Object result = Object::steal(PyObject_CallNoArgs(flush_.get()));
    if (!result) return io_fail(fetch_io_err());
    return {};
}

namespace {

// ---- telling paths from file-like objects ----

// The failure of a probe: an ordinary exception is discarded (the probe finds nothing), an interrupt or memory
// running out is returned.
std::optional<PyErr> probe_failure() {
    PyErr error = PyErr::fetch();
    if (!escapes(error)) return std::nullopt;
    return error;
}

// An attribute name made once: the probes below run on every write, and a name built from C text for each look-up
// is work of its own.
struct Name {
    const char* text;
    PyObject* object = nullptr;
};

Name FSPATH{"__fspath__"};
Name MODE{"mode"};
Name ROLLOVER{"rollover"};
Name FILENO{"fileno"};

PyResult<PyObject*> name_object(Name& name) {
    if (name.object == nullptr) name.object = PyUnicode_InternFromString(name.text);
    if (name.object == nullptr) return fetch_err();
    return name.object;
}

// The attribute of an object's type, as the interpreter finds special methods (`os.fspath` finds `__fspath__`
// so): borrowed, null when the type has none. No AttributeError is made for a missing one.
PyResult<PyObject*> type_attribute(PyObject* obj, Name& name) {
    return _PyType_Lookup(Py_TYPE(obj), QELPY_TRY(name_object(name)));
}

// The object's attribute, or null when it has none; a probe's other failures as probe_failure leaves them. No
// AttributeError is made for a missing attribute where the object's look-up can say so without one.
PyResult<Object> probe_attribute(PyObject* obj, Name& name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(obj, QELPY_TRY(name_object(name)), &value);
#else
    const int found = _PyObject_LookupAttr(obj, QELPY_TRY(name_object(name)), &value);
#endif
    if (found < 0) {
        if (auto error = probe_failure()) return std::unexpected(std::move(*error));
    }
    return Object::steal(value);
}

// A path as `os.fspath` gives it (a `str`, `bytes`, or what an object's `__fspath__` gives), as the bytes handed
// to the system: a `str` in the file-system encoding, `bytes` as they are. None for anything else (a type whose
// `__fspath__` is None has none). What `__fspath__` raises, or a result that is no path, raises as it does from
// `open()`, and so does a `str` the encoding cannot hold (UnicodeEncodeError).
PyResult<std::optional<std::string>> fs_path(PyObject* obj) {
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj)) {
        PyObject* method = QELPY_TRY(type_attribute(obj, FSPATH));
        if (method == nullptr || method == Py_None) return std::nullopt;
    }
    Object path = QELPY_TRY(checked(PyOS_FSPath(obj)));
    Object encoded = PyBytes_Check(path.get()) ? path : QELPY_TRY(checked(PyUnicode_EncodeFSDefault(path.get())));
    return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Whether the object has the attribute; an exception other than AttributeError is returned.
PyResult<bool> has_attribute(PyObject* obj, const char* name) {
    Object value = Object::steal(PyObject_GetAttrString(obj, name));
    if (value) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
    PyErr_Clear();
    return false;
}

// Whether `open()` takes the object as a path: a `str`, `bytes` or an `os.PathLike`.
bool is_path_like(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return true;
    auto method = type_attribute(obj, FSPATH);
    return method && *method != nullptr;
}

// Whether the object is taken as an array: one of ours, a NumPy array or scalar or anything that offers itself as
// one, a list or tuple, a Python number.
bool is_array_like(PyObject* obj) {
    if (array::is_array(obj) || PyList_Check(obj) || PyTuple_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) ||
        PyComplex_Check(obj)) {
        return true;
    }
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    for (const char* name : {"__array__", "__array_interface__", "__array_struct__"}) {
        if (PyObject_HasAttrString(type, name) == 1) return true;
    }
    return false;
}

PyResult<Object> method(PyObject* obj, const char* name) {
    Object value = Object::steal(PyObject_GetAttrString(obj, name));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
    PyErr_Clear();
    return raise(PyExc_TypeError, "Object must have a '{}' method", name);
}

// Whether a `fileno` is the one file objects inherit from io.IOBase, which only ever raises
// io.UnsupportedOperation (an io.BytesIO's): such an object has no descriptor, and the refusal need not be made
// and caught on every write. Told by the C function the bound method calls.
bool refusing_fileno(PyObject* fileno) {
    // Read once, under the interpreter lock (no C++ guard, which a thread that gives up the lock inside the import
    // would hold against the others); null when it cannot be read, and then nothing is skipped.
    static bool looked = false;
    static PyCFunction refusing = nullptr;
    if (!looked) {
        looked = true;
        Object io = Object::steal(PyImport_ImportModule("io"));
        Object base = io ? Object::steal(PyObject_GetAttrString(io.get(), "IOBase")) : Object();
        Object method = base ? Object::steal(PyObject_GetAttrString(base.get(), "fileno")) : Object();
        if (method && PyObject_TypeCheck(method.get(), &PyMethodDescr_Type)) {
            refusing = reinterpret_cast<PyMethodDescrObject*>(method.get())->d_method->ml_meth;
        }
        PyErr_Clear();
    }
    return refusing != nullptr && PyCFunction_Check(fileno) && PyCFunction_GET_FUNCTION(fileno) == refusing;
}

// Whether a writer puts every byte at its end, wherever it stands: a file opened in append mode, told by its
// `mode` ("ab", "a+b") or by the O_APPEND flag of its descriptor (opened so, or a shell's `>>` behind
// `sys.stdout.buffer`), also through an object that passes either on. A spooled temporary file is judged by its
// mode alone: asking it for a descriptor moves it to disk.
PyResult<bool> writes_at_end(PyObject* writer) {
    Object mode = QELPY_TRY(probe_attribute(writer, MODE));
    if (mode && PyUnicode_Check(mode.get())) {
        const int found = PyUnicode_FindChar(mode.get(), 'a', 0, PyUnicode_GET_LENGTH(mode.get()), 1);
        if (found == -2) return fetch_err();
        if (found >= 0) return true;
    }
    if (QELPY_TRY(probe_attribute(writer, ROLLOVER))) return false;
    Object fileno = QELPY_TRY(probe_attribute(writer, FILENO));
    if (!fileno || refusing_fileno(fileno.get())) return false;
    Object fd = Object::steal(PyObject_CallNoArgs(fileno.get()));
    if (!fd) {
        if (auto error = probe_failure()) return std::unexpected(std::move(*error));
        return false;
    }
    const long number = PyLong_Check(fd.get()) ? PyLong_AsLong(fd.get()) : -1;
    if (number == -1 && PyErr_Occurred()) PyErr_Clear();
    if (number < 0 || number > INT_MAX) return false;
    const int flags = ::fcntl(static_cast<int>(number), F_GETFL);
    return flags != -1 && (flags & O_APPEND) != 0;
}

// An operating-system failure of the Python layer's own work on the file at `path`: the OSError subclass of its
// error number.
PyErr os_failure(const IoError& error, const std::string& path) {
    if (error.os_errno != 0) return util::os_error(error.os_errno, path);
    return PyErr::new_err(PyExc_OSError, error.text);
}

// `raised`, the exception of the core error `error` met writing the file at `path`, with the system's failure as its
// cause when it is one (the text of the file's failure carries its number): the OSError that `open()` would raise
// for it, whose `errno` `except OSError` code looks for, as it finds a file-like object's own exception.
PyErr with_system_cause(PyErr raised, const qel::Error& error, const std::string& path) {
    if (auto errnum = qel::archive::stream::os_errno_of(error)) {
        PyErr cause = util::os_error_of_file(*errnum, path);
        PyException_SetCause(raised.value(), Py_NewRef(cause.value()));
    }
    return raised;
}

// The sink of a write that runs without the interpreter lock: each call of the file-like object's methods takes it
// for the call alone, so that evaluating and compressing leave other threads free.
class CallsWithLock final : public qel::archive::stream::ByteSink {
public:
    // `state`: the writing thread's own, as the release of the lock saves it.
    CallsWithLock(PyWriter& inner, PyThreadState* state) : inner_(&inner), state_(state) {}

    IoResult<std::size_t> write(std::span<const std::byte> src) override {
        return util::with_gil(state_, [&] { return inner_->write(src); });
    }
    IoResult<std::uint64_t> seek(qel::archive::stream::SeekFrom to) override {
        return util::with_gil(state_, [&] { return inner_->seek(to); });
    }
    IoResult<void> flush() override {
        return util::with_gil(state_, [&] { return inner_->flush(); });
    }

private:
    PyWriter* inner_;
    PyThreadState* state_;
};

// Bytes of elements up to which a write of an array held in memory (a NumPy array's, or compact blocks) keeps the
// interpreter lock throughout: its compression is over in a fraction of a millisecond, and taking the lock back
// for each of the object's calls would cost a tenth of the call.
constexpr std::uint64_t HELD_WRITE_BYTES = std::uint64_t{64} << 10;

bool small_in_memory(const qel::storage::any::ArrayStorageAny& source) {
    if (!source.as_compact() && !source.in_place_strides()) return false;
    std::uint64_t bytes = source.dtype().itemsize();
    for (std::uint64_t extent : source.shape()) {
        if (__builtin_mul_overflow(bytes, extent, &bytes)) return false;
    }
    return bytes <= HELD_WRITE_BYTES;
}

// Where an archive given by path lies outside its file: the offset, or the length after it.
struct OffsetOutOfBounds {};
struct LenOutOfBounds {};

// An input/output failure of work run without the interpreter lock; a stop (the wait for the file's lock, a system
// call that a signal interrupted) is the core's stop, which the interrupt check turns into the handler's exception.
template <class Outcome>
qel::Result<Outcome> io_outcome(IoError error) {
    if (error.kind == qel::archive::stream::IoErrorKind::Stopped) return std::unexpected(error.into_error());
    return error;
}

// A failure of work run without the interpreter lock; a system failure of the file is the input/output failure
// that becomes the OSError subclass of its number, as `open()` raises it.
template <class Outcome>
qel::Result<Outcome> system_failure(qel::Error error) {
    if (auto errnum = qel::archive::stream::os_errno_of(error)) return IoError::os(*errnum);
    return std::unexpected(std::move(error));
}

using Handle = qel::storage::any::ArrayStorageAny;

// The check of a path write on a thread that has no other (any but the main thread): it stops once the
// interpreter's exit has begun, so that the write is undone while its thread still runs.
qel::util::cancel::Verdict stop_at_exit(void*) {
    using qel::util::cancel::Verdict;
    return qel::archive::stream::LockedFileWrite::stop_requested() ? Verdict::Stop : Verdict::Continue;
}

Validation core_validation(type_hint::ArchiveValidation validation) {
    return validation == type_hint::ArchiveValidation::Minimal ? Validation::Minimal : Validation::Strict;
}

PyResult<Handle> read_path(const std::string& path, ArrayParams params, std::optional<std::uint64_t> offset,
                           std::optional<std::uint64_t> len, bool mmap, Validation validation) {
    using Outcome = std::variant<Handle, IoError, OffsetOutOfBounds, LenOutOfBounds>;
    // The size of a regular file, when it was read.
    std::optional<std::uint64_t> file_size;
    auto reading = [&]() -> qel::Result<Outcome> {
        const std::uint64_t start = offset.value_or(0);
        std::uint64_t length;
        if (len) {
            // A regular file's size bounds both, compared apart so that no sum of the two wraps; another kind of
            // file (a device) is read as far as asked, and a size that cannot be read leaves the failure to the
            // read, which meets it too.
            auto size = qel::archive::stream::regular_file_size(path);
            if (size) file_size = *size;
            if (file_size && start > *file_size) return OffsetOutOfBounds{};
            if (file_size && *len > *file_size - start) return LenOutOfBounds{};
            length = *len;
        } else {
            // A FIFO or a device has no size: it is read to the archive's end.
            auto size = qel::archive::stream::file_extent(path);
            if (!size) return std::move(size).error();
            file_size = *size;
            if (file_size && start > *file_size) return OffsetOutOfBounds{};
            length = file_size ? *file_size - start : qel::archive::common::ArchiveReader::UNLIMITED;
        }
        if (mmap) {
            auto read = qel::archive::array::read_from_file_mmap(path, start, length, std::move(params), validation);
            if (!read) return system_failure<Outcome>(std::move(read).error());
            return Handle::create(std::move(read).value().into_storage());
        }
        auto read = qel::archive::array::read_from_file_section(path, start, length, std::move(params), validation);
        if (!read) return system_failure<Outcome>(std::move(read).error());
        return Handle::create(std::move(read).value().into_storage());
    };
    // Where the archive was looked for, for a refusal whose text does not say it.
    auto where = [&]() {
        std::vector<std::string> given;
        if (offset) given.push_back(fmt::format("offset {}", *offset));
        if (len) given.push_back(fmt::format("len {}", *len));
        std::string note = fmt::format("{}", fmt::join(given, ", "));
        if (file_size) note += fmt::format(" in a file of {} bytes", *file_size);
        return note;
    };
    auto outcome = util::run_released(reading);
    if (!outcome) {
        // An offset at the file's end, or too near it for an archive's first bytes, leaves the archive reader a
        // length it refuses ("qel file too short: length=0") without knowing of any offset.
        const bool past_start =
            offset && !len && file_size && *file_size - *offset < qel::archive::common::MAGIC.size();
        if (past_start && outcome.error().is_instance(PyExc_RuntimeError)) outcome.error().add_note(where());
        return std::unexpected(std::move(outcome).error());
    }
    if (auto* io = std::get_if<IoError>(&*outcome)) return std::unexpected(os_failure(*io, path));
    std::optional<PyErr> bounds;
    if (std::holds_alternative<OffsetOutOfBounds>(*outcome)) {
        bounds = PyErr::new_err(PyExc_ValueError, "offset is out of bounds");
    } else if (std::holds_alternative<LenOutOfBounds>(*outcome)) {
        bounds = PyErr::new_err(PyExc_ValueError, "len is out of bounds");
    }
    if (bounds) {
        bounds->add_note(where());
        return std::unexpected(std::move(*bounds));
    }
    return std::get<Handle>(std::move(*outcome));
}

PyResult<Handle> read_file_like(PyObject* reader, ArrayParams params, std::optional<std::uint64_t> offset,
                                std::optional<std::uint64_t> len, bool mmap, Validation validation) {
    Object read = QELPY_TRY(method(reader, "read"));
    Object seek = QELPY_TRY(method(reader, "seek"));
    Object tell = QELPY_TRY(method(reader, "tell"));
    if (offset) return raise(PyExc_ValueError, "offset is not supported for file-like readers");
    if (mmap) return raise(PyExc_ValueError, "mmap=True is not supported for file-like readers");
    PyReader source(Object::borrow(reader), std::move(read), std::move(seek), std::move(tell));
    // A read gives the bytes it read ahead back to the object (one move): the object is left at the archive's
    // end, where an archive written right after it starts.
    qel::archive::stream::BufReader buffered(source);
    util::InterruptCheck interrupt;
    auto node = qel::archive::array::read_from(buffered, len, std::move(params), validation);
    if (auto escaping = source.take_escaping()) return std::unexpected(std::move(*escaping));
    if (!node) return std::unexpected(source.with_cause(interrupt.error(node.error()), node.error()));
    return Handle::create(std::move(node).value());
}

}  // namespace

PyResult<Object> read_array(PyObject* path_or_reader, PyObject* params_dict, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> len, bool mmap, type_hint::ArchiveValidation validation) {
    ArrayParams params = QELPY_TRY(array::resolve_array_params(params_dict));
    std::optional<std::string> path = QELPY_TRY(fs_path(path_or_reader));
    if (!path && !QELPY_TRY(has_attribute(path_or_reader, "read"))) {
        return raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'read' method");
    }
    const Validation level = core_validation(validation);
    Handle handle = path ? QELPY_TRY(read_path(*path, std::move(params), offset, len, mmap, level))
                         : QELPY_TRY(read_file_like(path_or_reader, std::move(params), offset, len, mmap, level));
    return array::new_array(std::move(handle));
}

PyResult<Object> write_array(PyObject* value, PyObject* path_or_writer, bool append, PyObject* params_dict) {
    ArrayParams params = QELPY_TRY(array::resolve_array_params(params_dict));
    // A path is never an array: arguments given the other way round are named as such, not by the dtype of a
    // path read as text.
    if (is_path_like(value) && (is_path_like(path_or_writer) || is_array_like(path_or_writer))) {
        return raise(PyExc_TypeError,
                     "The array comes first: write_array(array, path_or_writer) was given a path as its array");
    }
    using ops::common::operand::Operand;
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value, params, false));
    // An `Array` serves with its own cache (and read context); anything else gets a temporary object.
    Object source = QELPY_TRY(std::move(operand).into_py_array());
    auto* source_array = reinterpret_cast<array::Array*>(source.get());

    std::optional<std::string> path = QELPY_TRY(fs_path(path_or_writer));
    Object write, seek, tell, flush;
    if (!path) {
        if (!QELPY_TRY(has_attribute(path_or_writer, "write"))) {
            return raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'write' method");
        }
        write = QELPY_TRY(method(path_or_writer, "write"));
        seek = QELPY_TRY(method(path_or_writer, "seek"));
        tell = QELPY_TRY(method(path_or_writer, "tell"));
        // An object without a usable `flush` is simply not flushed.
        flush = Object::steal(PyObject_GetAttrString(path_or_writer, "flush"));
        if (!flush) PyErr_Clear();
        // The archive's writer goes back to fill in its table: refused before a byte is written.
        if (QELPY_TRY(writes_at_end(path_or_writer))) {
            return raise(PyExc_ValueError,
                         "A file-like object in append mode writes every byte at its end, and an archive's writer "
                         "goes back: append to a file with write_array(x, path, append=True)");
        }
    }
    ArrayParams writer_params = QELPY_TRY(array::resolve_array_params(params_dict));

    if (path) {
        using Outcome = std::variant<std::monostate, IoError, array::CachePoisoned>;
        auto writing = [&]() -> qel::Result<Outcome> {
            using qel::archive::stream::LockedFileWrite;
            auto opened = LockedFileWrite::open(*path, append);
            if (!opened) return io_outcome<Outcome>(std::move(opened).error());
            // Undone when it closes without a commit: a failure or a fatal stop leaves the file as it was.
            LockedFileWrite file = std::move(opened).value();
            std::optional<qel::util::cancel::Scope> at_exit;
            if (!qel::util::cancel::installed()) {
                at_exit.emplace(&stop_at_exit, nullptr);
                if (auto go_on = qel::util::cancel::poll_now(); !go_on)
                    return std::unexpected(std::move(go_on).error());
            }
            qel::archive::stream::BufWriter writer(file.file());
            // Declared after the file: the context goes back before the file closes.
            auto guard = array::read_ctx(source_array);
            if (!guard) return array::CachePoisoned{};
            auto written =
                qel::archive::array::write_to_with(source_array->array, writer, std::move(writer_params), guard->get());
            if (!written) return std::unexpected(std::move(written).error());
            if (auto flushed = writer.flush(); !flushed) return io_outcome<Outcome>(std::move(flushed).error());
            // A stop asked for during the last block's compression undoes the write, as any stop does.
            if (auto go_on = qel::util::cancel::poll_now(); !go_on) return std::unexpected(std::move(go_on).error());
            file.commit();
            return std::monostate{};
        };
        util::InterruptCheck interrupt;
        auto released = util::allow_threads(writing);
        if (!released) {
            PyErr failure = with_system_cause(interrupt.error(released.error()), released.error(), *path);
            // Stopped (or refused) by the interpreter's exit: the thread ends quietly, as the exit ends Python code.
            if (qel::archive::stream::LockedFileWrite::stop_requested()) {
                return std::unexpected(
                    PyErr::new_err(PyExc_SystemExit, "the write was undone as the interpreter exits"));
            }
            return std::unexpected(std::move(failure));
        }
        auto outcome = std::move(released).value();
        if (auto* io = std::get_if<IoError>(&outcome)) return std::unexpected(os_failure(*io, *path));
        if (std::holds_alternative<array::CachePoisoned>(outcome)) return std::unexpected(array::cache_lock_error());
    } else {
        PyWriter sink(std::move(write), std::move(seek), std::move(tell), std::move(flush));
        CallsWithLock calls(sink, PyThreadState_Get());
        const bool held = small_in_memory(source_array->handle());
        auto guard = array::read_ctx(source_array);
        if (!guard) return std::unexpected(array::cache_lock_error());
        auto writing = [&]() -> qel::Result<void> {
            qel::archive::stream::BufWriter writer(held ? static_cast<qel::archive::stream::ByteSink&>(sink) : calls);
            auto written =
                qel::archive::array::write_to_with(source_array->array, writer, std::move(writer_params), guard->get());
            if (!written) return std::unexpected(std::move(written).error());
            // Nothing is buffered any more: this calls the object's `flush()` once more, which fails as the first
            // call does.
            return qel::archive::stream::io(writer.flush());
        };
        util::InterruptCheck interrupt;
        auto outcome = held ? writing() : util::allow_threads(writing);
        // An interrupt or memory error that the object raised goes first, as it is.
        if (auto escaping = sink.take_escaping()) return std::unexpected(std::move(*escaping));
        if (!outcome) return std::unexpected(sink.with_cause(interrupt.error(outcome.error()), outcome.error()));
    }
    return Object::borrow(Py_None);
}

namespace {

constexpr util::Parameter READ_PARAMETERS[] = {
    {"path_or_reader"},    {"params", "None", true}, {"offset", "None", true},
    {"len", "None", true}, {"mmap", "False", true},  {"validation", "None", true},
};
constexpr util::Parameter WRITE_PARAMETERS[] = {
    {"array"}, {"path_or_writer"}, {"append", "False", true}, {"params", "None", true}};

PyResult<Object> read_array_function(util::Slots slots) {
    PyObject* params_dict = QELPY_TRY(util::extract_params(slots[1]));
    auto offset_value = QELPY_TRY(util::extract_optional_argument<std::uint64_t>(slots[2], "offset"));
    auto len_value = QELPY_TRY(util::extract_optional_argument<std::uint64_t>(slots[3], "len"));
    bool mmap_value = QELPY_TRY(util::extract_argument_or<bool>(slots[4], "mmap", false));
    auto level = QELPY_TRY(util::extract_optional_argument<type_hint::ArchiveValidation>(slots[5], "validation"));
    return read_array(slots[0], params_dict, offset_value, len_value, mmap_value,
                      level.value_or(type_hint::ArchiveValidation::Strict));
}

PyResult<Object> write_array_function(util::Slots slots) {
    bool append_value = QELPY_TRY(util::extract_argument_or<bool>(slots[2], "append", false));
    PyObject* params_dict = QELPY_TRY(util::extract_params(slots[3]));
    return write_array(slots[0], slots[1], append_value, params_dict);
}

constexpr util::Row ROWS[] = {
    {"read_array", READ_PARAMETERS,
     "Read an array from an archive file or a binary file-like object.\n\n"
     "The result is a compact [`qel.Array`][qel.Array]: later reads decode only the blocks\n"
     "they touch. A path is read with the GIL released; its archive starts at `offset`.\n"
     "A FIFO or a device is read forward from its start, as a pipe is, to the archive's end.\n"
     "A file-like object is read from its current position; it needs `read`, `seek` and\n"
     "`tell`, and is read through an 8192-byte buffer. A read leaves it at the archive's end\n"
     "(the bytes read ahead are given back with one `seek`, or with `seek(tell() - n)` when\n"
     "its `seek` takes only a position from the start), where an archive written right after\n"
     "it starts: archives written back to back into one file-like object are read by calling\n"
     "`read_array` once for each. An object that cannot seek (a pipe: its `seek` raises\n"
     "`io.UnsupportedOperation` or an `OSError` of `ESPIPE`, or its `seekable()` is False) is\n"
     "read forward only, and is left where its last read ended, up to 8192 bytes past the\n"
     "archive's end; any other exception of `seek` fails the read. After a failure its\n"
     "position is not defined.\n\n"
     "Args:\n"
     "    path_or_reader: A file path (`str`, `bytes` or path-like), or a seekable binary\n"
     "        file-like object.\n"
     "    params: Settings of the result, as for [`qel.compact()`][qel.compact]; its block\n"
     "        shape is always the archive's.\n"
     "    offset: Where the archive starts in the file (paths only; default 0).\n"
     "    len: The archive's length in bytes; nothing past it is read. Default: the rest\n"
     "        of the file, or no limit for a file-like object. Several arrays written back\n"
     "        to back into one file (`append=True`) are read by path one at a time, each\n"
     "        with its `offset` (the file's size before it was written) and its `len`.\n"
     "    mmap: Map the archive (from the page that holds its start to its end) instead of\n"
     "        reading its blocks into memory (paths only, and a regular file: not a FIFO or a\n"
     "        device); the file must not change while the array lives.\n"
     "    validation: \"strict\" (the default) also checks every block location when the\n"
     "        file is opened; \"minimal\" runs only the checks whose cost does not grow with\n"
     "        the array, and leaves a bad location to fail when its block is read. Neither\n"
     "        checks the blocks' data, which carries no checksum: changed data mostly reads\n"
     "        back as other values without an error, and fails, when it is read, only where\n"
     "        a block no longer decompresses to its size.\n\n"
     "Raises:\n"
     "    TypeError: `path_or_reader` is neither a path nor an object with the methods\n"
     "        needed, or an argument has the wrong type. What an object's `__fspath__`\n"
     "        raises is raised as it is.\n"
     "    UnicodeEncodeError: The file-system encoding cannot encode the path.\n"
     "    ValueError: `offset` or `mmap=True` with a file-like object, an `offset` or an\n"
     "        `offset + len` past the file's end, or an unknown `validation`.\n"
     "    OSError: The file cannot be opened or read: the subclass `open()` raises for the\n"
     "        same failure (FileNotFoundError, IsADirectoryError, PermissionError, ...).\n"
     "    RuntimeError: The file or stream is not a valid archive, or ends before one, or a\n"
     "        file-like object's method failed (its exception is the `__cause__`).\n",
     read_array_function},
    {"write_array", WRITE_PARAMETERS,
     "Write an array as one archive to a file or a binary file-like object.\n\n"
     "A compact array's compressed blocks are copied as they are; any other array is\n"
     "evaluated and compressed block by block while it is written, without being held in\n"
     "memory whole. Of a `qel.concatenate` of compact arrays along dim 0, an array's\n"
     "blocks are copied as they are, without being decoded (the same bytes, sooner), where\n"
     "they have the write's block shape, dtype and filters, the array's rows are whole\n"
     "blocks of the write (but for the last array's), and the compression level of the\n"
     "array's params is the write's. An archive records its filters but not its level: an\n"
     "array read from one has the level of `read_array`'s `params` (3 by default), so\n"
     "blocks compressed at level 1, 9 or 19 and read back without `params` are copied into\n"
     "a write at level 3 as they are, at their own level, and blocks read with another\n"
     "`compression_level` than the write's are compressed again.\n\n"
     "What `params` leaves out is taken from the join's first array, as\n"
     "[`qel.compact()`][qel.compact] takes it from its array, and the block shape from the\n"
     "blocks of all its arrays (theirs, where they share one). `filters`,\n"
     "`compression_level` and `codec` go together: `params` that give one of them give the\n"
     "others their defaults. An array read from an archive has the params of `read_array`\n"
     "(`[\"byte-shuffle\"]` and level 3 by default), not the archive's filters: a join of\n"
     "archives written with other filters, written without `params`, is compressed again\n"
     "with the byte shuffle; give the write their `filters`.\n\n"
     "The GIL is released while the array is read and compressed and a path\n"
     "written; a file-like object's methods are called with it (a NumPy or compact array of\n"
     "at most 64 KiB keeps it throughout). A file-like object gets the\n"
     "archive at its current position; it needs `write`, `seek` and `tell`, and its\n"
     "`flush` is called at the end when it has one. The writer goes back to fill in the\n"
     "archive's table, so a file opened in append mode (\"ab\", \"a+b\", or a descriptor with\n"
     "`O_APPEND`) is refused before anything is written; append to a file by its path, with\n"
     "`append=True`. An object found, after writing, not to have written where it stood\n"
     "fails the write.\n\n"
     "A write to a path that fails or is interrupted (Ctrl-C) removes the file it created,\n"
     "or cuts an appended file back to its earlier length; so does the interpreter's exit\n"
     "to one that a daemon thread still runs, and waits up to 5 s for that. Only a process\n"
     "killed meanwhile, or an exit that finds such a write compressing one large block for\n"
     "longer, can leave a partial archive. A file-like object keeps what was written up to\n"
     "the failure: an incomplete archive.\n\n"
     "A path is locked (an advisory `flock`) for the whole write: other writers using this\n"
     "module wait for it, other threads of this process included. The lock is not\n"
     "re-entrant: a signal handler that writes to the path while a write to it runs on the\n"
     "same thread waits for good (until Ctrl-C stops the wait). A process forked during a\n"
     "write holds none of its lock.\n\n"
     "Args:\n"
     "    array: Any array-like object, as for [`qel.compact()`][qel.compact].\n"
     "    path_or_writer: A file path (`str`, `bytes` or path-like), or a seekable binary\n"
     "        file-like object.\n"
     "    append: Write after the end of an existing file (created when missing) instead\n"
     "        of creating a new file; ignored for a file-like object.\n"
     "    params: Block layout and codec for an array that is compressed while it is\n"
     "        written, as for [`qel.compact()`][qel.compact].\n\n"
     "Raises:\n"
     "    TypeError: `path_or_writer` is neither a path nor an object with the methods\n"
     "        needed, an argument has the wrong type, or `array` is a path (the arguments\n"
     "        given the other way round).\n"
     "    UnicodeEncodeError: The file-system encoding cannot encode the path.\n"
     "    ValueError: `path_or_writer` is a file-like object in append mode.\n"
     "    FileExistsError: The file exists and `append` is false.\n"
     "    OSError: The file cannot be opened.\n"
     "    RuntimeError: The parameters do not fit the array, or reading, compressing or\n"
     "        writing failed. Its `__cause__` is a file-like object's exception, or for a path\n"
     "        the system's failure (a full disk) as `OSError(errno, strerror, filename)` makes it.\n",
     write_array_function, "write_to", "Write the array to a file or a file-like object."},
};

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::archive
