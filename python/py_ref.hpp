#pragma once
// An owned reference to a Python object, released on every path out of a
// scope, so error returns cannot leak.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kvq::py {

class PyRef {
  public:
    PyRef() = default;
    // Takes over a new reference (null allowed: a failed API call).
    static PyRef steal(PyObject *object) { return PyRef(object); }
    // Adds a reference of its own to a borrowed one.
    static PyRef borrow(PyObject *object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    // Hands the reference to the caller (a return value or a stealing API).
    PyObject *release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    explicit PyRef(PyObject *object) : object_(object) {}
    PyObject *object_ = nullptr;
};

} // namespace kvq::py
