#pragma once
// KorvoLiveSnapshot: an immutable handle to one captured or decoded lane.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kvq/snapshot.hpp"

#include <memory>

namespace kvq::py {

struct SnapshotObject {
    PyObject_HEAD LiveSnapshot *snapshot; // owned; never changed after creation
};

// The ready class, or null with the internal-fault error set.
PyTypeObject *snapshot_type();

// A new handle owning `snapshot`; null with a Python error set.
PyObject *wrap_snapshot(std::unique_ptr<LiveSnapshot> snapshot);

inline bool is_snapshot(PyObject *object) {
    return Py_TYPE(object) == snapshot_type();
}

} // namespace kvq::py
