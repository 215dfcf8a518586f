// The extension module _korvoquestnes_vantra: initialisation, the
// extra-information table and the picture geometry constants.
#define KVQ_NUMPY_IMPORT
#include "numpy_api.hpp"

#include "arrays.hpp"
#include "errors.hpp"
#include "kvq/extra_info.hpp"
#include "kvq/machine.hpp"
#include "py_ref.hpp"
#include "snapshot_type.hpp"
#include "vec_env_type.hpp"

#include <atomic>

namespace kvq::py {

namespace {

// Builds and registers the extension module. init_module runs on import: it binds the module to
// the first interpreter that imports it and returns the cached module on later imports. Otherwise
// it runs create_module under guarded. create_module imports the NumPy API, fills the dtype table
// and the internal-fault class, and readies both classes. It then adds each public name through
// add_entry, which also records the name in __all__. extra_info_descriptors turns the
// extra-information table into a list of 5-tuples.
PyObject *extra_info_descriptors(PyObject *, PyObject *) {
    PyRef list = PyRef::steal(PyList_New(kExtraInfoCount));
    if (!list)
        return nullptr;
    for (int i = 0; i < kExtraInfoCount; ++i) {
        const ExtraInfoDescriptor &d = EXTRA_INFO_DESCRIPTORS[i];
        // A descriptor with no enumeration name gets None in the last position.
        PyObject *row = d.enumeration ? Py_BuildValue("(isiss)", d.id, d.name, d.width,
                                                      extra_dtype_name(d.dtype), d.enumeration)
                                      : Py_BuildValue("(isisO)", d.id, d.name, d.width,
                                                      extra_dtype_name(d.dtype), Py_None);
        if (row == nullptr)
            return nullptr;
        // PyList_SET_ITEM takes over the row's reference. If a later row fails, releasing the list
        // frees the rows already stored.
        PyList_SET_ITEM(list.get(), i, row);
    }
    return list.release();
}

PyMethodDef kFunctions[] = {
    {"extra_info_descriptors", extra_info_descriptors, METH_NOARGS,
     "extra_info_descriptors()\n--\n\nThe 27 extra-information ids as (id, name, width, "
     "dtype name, enum type name or None)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_korvoquestnes_vantra",
    "A vectorised reinforcement-learning environment around one NROM game image.",
    0, // a second initialisation returns the first module object
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that imported the module first: lanes, pools and the
// class objects are process-wide, so no other interpreter may use them.
std::atomic<int64_t> owner_interpreter{-1};
PyObject *module_object = nullptr;

// Adds one entry and appends its name to __all__. Steals `value`.
bool add_entry(PyObject *module, const char *name, PyObject *value) {
    // Taken first so that value is released on every failure below. A null value means its
    // constructor failed with an error already set.
    PyRef owned = PyRef::steal(value);
    if (!owned)
        return false;
    PyObject *all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");
    if (all == nullptr) {
        PyRef created = PyRef::steal(PyList_New(0));
        if (!created || PyModule_AddObjectRef(module, "__all__", created.get()) != 0)
            return false;
        // The module now holds the list, so this pointer stays valid after created drops its
        // reference.
        all = created.get();
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) != 0)
        return false;
    return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

PyObject *function(PyObject *module, PyMethodDef *def) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name)
        return nullptr;
    // The function is bound to the module and reports the module's name as its __module__.
    return PyCFunction_NewEx(def, module, name.get());
}

PyObject *create_module() {
    // NumPy's API table must be imported before init_dtypes asks it for descriptors.
    if (_import_array() < 0)
        return nullptr;
    if (!init_dtypes() || !create_internal_error_class())
        return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&kModule));
    if (!module)
        return nullptr;
    PyTypeObject *snapshot = snapshot_type();
    if (snapshot == nullptr)
        return nullptr;
    PyTypeObject *env = vec_env_type();
    if (env == nullptr)
        return nullptr;
    PyObject *m = module.get();
    // The chain stops at the first failed entry, leaving that entry's Python error set.
    const bool ok =
        add_entry(m, "KorvoLiveSnapshot", Py_NewRef(reinterpret_cast<PyObject *>(snapshot))) &&
        add_entry(m, "_VeltoVecEnv", Py_NewRef(reinterpret_cast<PyObject *>(env))) &&
        add_entry(m, "extra_info_descriptors", function(m, &kFunctions[0])) &&
        add_entry(m, "NES_WIDTH", PyLong_FromLong(NES_WIDTH)) &&
        add_entry(m, "NES_HEIGHT", PyLong_FromLong(NES_HEIGHT)) &&
        add_entry(m, "VISIBLE_FRAME_WIDTH", PyLong_FromLong(VISIBLE_FRAME_WIDTH)) &&
        add_entry(m, "VISIBLE_FRAME_HEIGHT", PyLong_FromLong(VISIBLE_FRAME_HEIGHT));
    if (!ok)
        return nullptr;
    return module.release();
}

} // namespace

PyObject *init_module() {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0)
        return nullptr;
    int64_t expected = -1;
    // The first import stores its interpreter id. A later import from the same interpreter passes,
    // and any other interpreter is refused.
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_korvoquestnes_vantra does not support sub-interpreters");
        return nullptr;
    }
    if (module_object != nullptr)
        return Py_NewRef(module_object);
    // guarded turns any C++ exception from the build into a Python error.
    PyObject *module = guarded([] { return create_module(); });
    if (module == nullptr)
        return nullptr;
    // Kept for the life of the process, like the classes it holds.
    module_object = Py_NewRef(module);
    return module;
}

} // namespace kvq::py

PyMODINIT_FUNC PyInit__korvoquestnes_vantra() {
    return kvq::py::init_module();
}
