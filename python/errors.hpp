#pragma once
// Python exceptions from the binding: fixed message helpers, the class that
// internal faults raise, and the fence that keeps C++ exceptions from crossing
// the C API (also around the work done with the interpreter lock released).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <source_location>
#include <string>

namespace kvq::py {

// The BaseException subclass of internal faults. Created at import; it is
// not one of the module's names, callers meet it only as a raised exception.
bool create_internal_error_class();
PyObject *internal_error_class();

// Sets the Python error that `error` stands for: InternalFault and unknown
// C++ exceptions raise the internal-fault class, allocation failures
// MemoryError.
void raise_exception(std::exception_ptr error);

// Reports an internal fault (standard error, then the internal-fault class).
void raise_internal_fault(const std::string &message,
                          std::source_location where = std::source_location::current());

inline std::nullptr_t raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

// name + " length must be " + expected + ", got " + actual
std::string length_message(const char *name, uint64_t expected, uint64_t actual);
// (8, 4, 84, 84)
std::string shape_tuple(std::initializer_list<uint64_t> dims);

// Runs a method body; a C++ exception becomes the matching Python error.
template <class F> PyObject *guarded(F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_exception(std::current_exception());
        return nullptr;
    }
}

// Runs lane work with the interpreter lock released and takes it back
// before reporting; returns false with a Python error set on failure.
template <class F> bool run_released(F &&work) noexcept {
    std::exception_ptr error;
    Py_BEGIN_ALLOW_THREADS;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS;
    if (error) {
        raise_exception(error);
        return false;
    }
    return true;
}

} // namespace kvq::py
