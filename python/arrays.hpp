#pragma once
// Caller-owned NumPy arrays: conversion with the dtype and dimension checks,
// the access each call registers on them, and the layout and size checks of
// the method bodies.
//
// A call converts its arrays in signature order into one CallArrays. Each
// conversion checks the object's type, dimension count and dtype (TypeError
// naming the argument), that it is aligned, that an array the call writes is
// writeable, and that it shares no memory with another array of the call
// when either of the two is written: a written array that another argument
// also reads or writes would make the result depend on the order of the lane
// work.
#include "numpy_api.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace kvq::py {

enum class Dtype { U8, Bool, F32, U16, I16, U32, I32, I64 };

bool init_dtypes(); // after import_array

class CallArrays {
  public:
    static constexpr int kCapacity = 16;

    // Converts `value` for argument `name`; null with a Python error set on
    // refusal. The array stays referenced until the CallArrays goes.
    PyArrayObject *add(PyObject *value, const char *name, Dtype dtype, int ndim, bool written);

    CallArrays() = default;
    CallArrays(const CallArrays &) = delete;
    CallArrays &operator=(const CallArrays &) = delete;
    ~CallArrays();

  private:
    struct Entry {
        PyArrayObject *array;
        const char *name;
        uintptr_t begin;
        uintptr_t end;
        bool written;
    };
    Entry entries_[kCapacity];
    int count_ = 0;
};

// Row-major with size-1 dimensions ignored; an empty array has no layout.
bool is_c_contiguous(PyArrayObject *array);

// Raises ValueError "NAME must be C-contiguous" unless the array is.
bool check_contiguous(PyArrayObject *array, const char *name);

// Raises the length message unless the 1-D array has `expected` elements.
bool check_length(PyArrayObject *array, const char *name, uint64_t expected);

// The actual shape as "[8, 84, 84]".
std::string shape_list(PyArrayObject *array);

// True when the array's shape equals `dims`.
bool has_shape(PyArrayObject *array, std::initializer_list<uint64_t> dims);

template <class T> std::span<T> elements(PyArrayObject *array) {
    return {static_cast<T *>(PyArray_DATA(array)), static_cast<size_t>(PyArray_SIZE(array))};
}

} // namespace kvq::py
