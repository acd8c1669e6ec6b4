// The owner a plain node keeps: a reference to the Python object (a NumPy array) whose memory it reads.
#pragma once

#include <memory>

#include "qel/src/storage/plain.hpp"
#include "src/util/object.hpp"

namespace qelpy::util {

// Nodes may be dropped on any thread, with or without the interpreter lock held: the reference is released
// with the lock taken for the purpose when the thread does not hold it. During interpreter shutdown it is
// left alone, since the lock can no longer be taken safely.
class PyOwner final : public qel::storage::plain::PlainOwner {
public:
    explicit PyOwner(Object object) : object_(object.release()) {}
    PyOwner(const PyOwner&) = delete;
    PyOwner& operator=(const PyOwner&) = delete;
    ~PyOwner() override;

    PyObject* object() const { return object_; }

private:
    PyObject* object_;
};

inline std::unique_ptr<qel::storage::plain::PlainOwner> py_keep_alive(Object object) {
    return std::make_unique<PyOwner>(std::move(object));
}

}  // namespace qelpy::util
