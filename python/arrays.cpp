// Array conversion, access registration and layout checks.
#include "arrays.hpp"

#include "arguments.hpp"
#include "errors.hpp"

namespace kvq::py {

namespace {

// Checks the caller's NumPy arrays for one binding call and records them. init_dtypes fills the
// descriptor table once. CallArrays::add checks each argument's type, dimension count, dtype,
// writeability and alignment. It then computes the byte span the array can reach and refuses the
// array if that span overlaps an earlier entry while either side is written. The free functions
// check layout, length and shape after conversion and format shapes for messages.
constexpr int kDtypeCount = 8;
PyArray_Descr *descriptors[kDtypeCount] = {};

// NumPy type numbers of the Dtype values, in enum order.
constexpr int typenums[kDtypeCount] = {NPY_UINT8, NPY_BOOL,   NPY_FLOAT32, NPY_UINT16,
                                       NPY_INT16, NPY_UINT32, NPY_INT32,   NPY_INT64};

// First and one-past-last byte the array can reach, whatever its strides.
void byte_range(PyArrayObject *array, uintptr_t &begin, uintptr_t &end) {
    const auto base = reinterpret_cast<uintptr_t>(PyArray_DATA(array));
    // An empty array reaches no bytes, so its range is empty and sits at the data pointer.
    if (PyArray_SIZE(array) == 0) {
        begin = end = base;
        return;
    }
    // A negative stride moves the first element below the data pointer, and a positive one moves
    // the last element above it. Example: 5 float32 items with stride -4 give low -16, so the
    // range is [base-16, base+4). A 3x4 int16 array with strides (8, 2) gives high 16+6=22, so end
    // is base+24.
    intptr_t low = 0, high = 0;
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        const intptr_t span = static_cast<intptr_t>(PyArray_DIM(array, d) - 1) *
                              static_cast<intptr_t>(PyArray_STRIDE(array, d));
        if (span < 0)
            low += span;
        else
            high += span;
    }
    begin = base + low;
    end = base + high + PyArray_ITEMSIZE(array);
}

} // namespace

bool init_dtypes() {
    for (int i = 0; i < kDtypeCount; ++i) {
        // Needs NumPy's API imported first; a null descriptor stops the loop and reports failure.
        descriptors[i] = PyArray_DescrFromType(typenums[i]);
        if (descriptors[i] == nullptr)
            return false;
    }
    return true;
}

CallArrays::~CallArrays() {
    for (int i = 0; i < count_; ++i)
        Py_DECREF(entries_[i].array);
}

PyArrayObject *CallArrays::add(PyObject *value, const char *name, Dtype dtype, int ndim,
                               bool written) {
    PyArray_Descr *want = descriptors[static_cast<int>(dtype)];
    // The dtype test uses NumPy type equivalence rather than descriptor identity. A type error is
    // reported before the writeable and alignment checks.
    if (!PyArray_Check(value) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(value)) != ndim ||
        !PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject *>(value)), want)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyArray<T, D>'",
                     type_name(value).c_str());
        name_argument(name);
        return nullptr;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(value);
    if (written && !PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "%s must be writeable", name);
        return nullptr;
    }
    // The lane work writes through typed pointers, which may be vectorised
    // on the assumption of natural alignment.
    if (!PyArray_ISALIGNED(array)) {
        PyErr_Format(PyExc_ValueError, "%s must be aligned", name);
        return nullptr;
    }
    Entry entry{array, name, 0, 0, written};
    byte_range(array, entry.begin, entry.end);
    for (int i = 0; i < count_; ++i) {
        const Entry &other = entries_[i];
        // Two read-only arrays may share memory, so only pairs with a written side are tested.
        if (!(written || other.written))
            continue;
        // Half-open ranges overlap when each starts before the other ends; [0,8) and [8,16) only
        // touch, so they pass.
        if (entry.begin < other.end && other.begin < entry.end) {
            PyErr_Format(PyExc_ValueError, "%s must not share memory with %s", name, other.name);
            return nullptr;
        }
    }
    // This check comes after all argument checks, so a bad argument is still the error reported in
    // a full call.
    if (count_ == kCapacity) {
        raise_internal_fault("too many arrays in one call");
        return nullptr;
    }
    // The reference is taken only once the array is accepted, so the destructor releases exactly
    // count_ entries.
    Py_INCREF(value);
    entries_[count_++] = entry;
    return array;
}

bool is_c_contiguous(PyArrayObject *array) {
    const int ndim = PyArray_NDIM(array);
    // A zero dimension means no elements, and that counts as contiguous.
    for (int d = 0; d < ndim; ++d)
        if (PyArray_DIM(array, d) == 0)
            return true;
    npy_intp expected = PyArray_ITEMSIZE(array);
    // Walks from the last dimension and requires each stride to equal the item size times the
    // later sizes. Size-1 dimensions may have any stride. Example: shape (2, 3) uint8 needs
    // strides (3, 1).
    for (int d = ndim - 1; d >= 0; --d) {
        const npy_intp size = PyArray_DIM(array, d);
        if (size == 1)
            continue;
        if (PyArray_STRIDE(array, d) != expected)
            return false;
        expected *= size;
    }
    return true;
}

bool check_contiguous(PyArrayObject *array, const char *name) {
    if (is_c_contiguous(array))
        return true;
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
    return false;
}

bool check_length(PyArrayObject *array, const char *name, uint64_t expected) {
    // Reads dimension 0, so the array needs at least one dimension; callers pass 1-D arrays.
    const auto actual = static_cast<uint64_t>(PyArray_DIM(array, 0));
    if (actual == expected)
        return true;
    raise(PyExc_ValueError, length_message(name, expected, actual));
    return false;
}

std::string shape_list(PyArrayObject *array) {
    std::string text = "[";
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        if (d > 0)
            text += ", ";
        text += std::to_string(PyArray_DIM(array, d));
    }
    return text + "]";
}

bool has_shape(PyArrayObject *array, std::initializer_list<uint64_t> dims) {
    if (static_cast<size_t>(PyArray_NDIM(array)) != dims.size())
        return false;
    int d = 0;
    for (uint64_t want : dims)
        if (static_cast<uint64_t>(PyArray_DIM(array, d++)) != want)
            return false;
    return true;
}

} // namespace kvq::py
