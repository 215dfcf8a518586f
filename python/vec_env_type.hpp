#pragma once
/**
 * _VeltoVecEnv: the Python face of one KorvoVecEnv.
 *
 * call -> arguments parsed against the text signature -> hold on the
 * environment (shared or exclusive) -> arrays converted and checked, in the
 * method's fixed order -> lane work with the interpreter lock released ->
 * lock and hold given back, also on error.
 */
#include "numpy_api.hpp"

#include "errors.hpp"
#include "holds.hpp"
#include "kvq/vec_env.hpp"

namespace kvq::py {

struct VecEnvObject {
    PyObject_HEAD KorvoVecEnv *env; // owned; set before the object is handed out
    int64_t borrow;                 // see holds.hpp
};

// The ready class, or null with the internal-fault error set.
PyTypeObject *vec_env_type();

// Takes the hold of `kind`, then runs body(env) -> PyObject *.
template <class F> PyObject *with_env(PyObject *self, Hold::Kind kind, F &&body) {
    auto *object = reinterpret_cast<VecEnvObject *>(self);
    return guarded([&]() -> PyObject * {
        Hold hold(object->borrow, kind);
        if (!hold.ok())
            return nullptr;
        return body(*object->env);
    });
}

// The constructor (vec_env_new.cpp).
PyObject *vec_env_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);

// Lane work through caller arrays (vec_env_lanes.cpp).
PyObject *step_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *reset_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *reset_masked_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);
PyObject *reset_mixed_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *info_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *ram_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *extra_info_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames);
PyObject *rgb_frames_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames);

// Snapshots (vec_env_snapshots.cpp).
PyObject *capture_snapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);
PyObject *decode_snapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);

} // namespace kvq::py
