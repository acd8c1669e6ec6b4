// The Python class `Array`: one lazy core array and a cache (its NumPy dtype object and a read context to
// lend), and the conversion of the `params` dictionary into array parameters.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "qel/src/array.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "src/util/error.hpp"

namespace qelpy::array {

using CoreArray = qel::array::Array<>;
using Handle = qel::storage::any::ArrayStorageAny;

// The part of an object that readers share. Its mutex is held only to publish the dtype object, never during
// a read and never while calling into Python; the read context is taken and put back by exchanging the slot.
// A fault while making a context poisons the cache for the life of the object.
struct ArrayCache {
    ArrayCache() = default;
    ArrayCache(const ArrayCache&) = delete;
    ArrayCache& operator=(const ArrayCache&) = delete;
    ~ArrayCache() { delete read_ctx.load(std::memory_order_acquire); }

    std::mutex mutex;
    std::atomic<bool> poisoned = false;
    // A strong reference, set once and never replaced; for a plain scalar type only when the object is made.
    PyObject* numpy_dtype = nullptr;
    // The context no reader is using at the moment (owned), or null.
    std::atomic<qel::storage::ReadContext*> read_ctx = nullptr;
};

// The instance layout of `qel.Array`.
struct Array {
    PyObject_HEAD CoreArray array;
    ArrayCache cache;

    const Handle& handle() const { return array.storage(); }

    // A new strong reference to the NumPy dtype object, made on first request.
    PyResult<Object> numpy_dtype();
};

// A read context lent out of an object's cache, given back when dropped. Needs no interpreter lock, and never
// outlives the object it came from.
class ContextGuard {
public:
    ContextGuard(Array* owner, std::unique_ptr<qel::storage::ReadContext> ctx) : owner_(owner), ctx_(std::move(ctx)) {}
    ContextGuard(ContextGuard&& other) noexcept = default;
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    ContextGuard& operator=(ContextGuard&&) = delete;
    ~ContextGuard();

    qel::storage::ReadContext& get() { return *ctx_; }

private:
    Array* owner_;
    std::unique_ptr<qel::storage::ReadContext> ctx_;
};

// A poisoned cache mutex. Reported as a plain value, since the paths that meet it may run without the
// interpreter lock; `cache_lock_error` turns it into the Python exception once the lock is held.
struct CachePoisoned {};
PyErr cache_lock_error();

// Lends the cached context, or makes one when it is lent out already. Needs no interpreter lock.
std::expected<ContextGuard, CachePoisoned> read_ctx(Array* self);

// The class's type object, made on first request and kept for the life of the process.
PyResult<PyTypeObject*> array_type();
bool is_array(PyObject* obj);

// A new object over a core array with an empty cache, or with the dtype slot seeded (a borrowed descriptor
// that describes the array's element type).
PyResult<Object> new_array(CoreArray array, PyObject* numpy_dtype = nullptr);
inline PyResult<Object> new_array(Handle handle, PyObject* numpy_dtype = nullptr) {
    return new_array(CoreArray(std::move(handle)), numpy_dtype);
}

// The `params` dictionary (borrowed; null or None for none) as array parameters. Every type check and the
// unexpected-key check come before any value check; the setters run in a fixed order.
PyResult<qel::storage::params::ArrayParams> resolve_array_params(PyObject* params);

// Members of the class by family: each family hands over its method definitions (static data); the type
// collects them when it is made.
using MethodFamily = std::span<PyMethodDef> (*)();

// The read-out body of `numpy`, `__getitem__`, `item` and `plain`: the region chosen by `index` (null for
// none) decoded into a new NumPy array, or into `out` (a NumPy array, or null).
PyResult<Object> read_numpy(Array* self, PyObject* index, PyObject* out);

// Read-out: `numpy`, `item`, `plain` (and the subscript slot).
std::span<PyMethodDef> read_out_methods();
PyObject* array_subscript(PyObject* self, PyObject* key);

// The body of `compact` and `Array.compact`: `value` (borrowed) compressed into a new object; `dtype_like`
// and `params` (a dict) borrowed, null for none. The data is compressed with the interpreter lock released.
PyResult<Object> compact(PyObject* value, PyObject* dtype_like, PyObject* params);

// Compaction: the module function `compact` and the method `Array.compact`.
std::span<PyMethodDef> compact_functions();
std::span<PyMethodDef> compact_methods();

}  // namespace qelpy::array
