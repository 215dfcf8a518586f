// The extension module _korvoquestnes_vantra: module initialisation and the
// picture geometry constants.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kvq/machine.hpp"

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_korvoquestnes_vantra",
    "A vectorised reinforcement-learning environment around one NROM game image.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__korvoquestnes_vantra() {
    PyObject *module = PyModule_Create(&kModule);
    if (module == nullptr) return nullptr;
    struct Constant {
        const char *name;
        long value;
    };
    const Constant constants[] = {
        {"NES_WIDTH", kvq::NES_WIDTH},
        {"NES_HEIGHT", kvq::NES_HEIGHT},
        {"VISIBLE_FRAME_WIDTH", kvq::VISIBLE_FRAME_WIDTH},
        {"VISIBLE_FRAME_HEIGHT", kvq::VISIBLE_FRAME_HEIGHT},
    };
    for (const Constant &c : constants) {
        if (PyModule_AddIntConstant(module, c.name, c.value) != 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
