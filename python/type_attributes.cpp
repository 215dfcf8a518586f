// Descriptors of a class created in table order.
#include "type_attributes.hpp"

#include "py_ref.hpp"

namespace kvq::py {

bool install_attributes(PyTypeObject *type, const Attribute *table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Attribute &a = table[i];
        PyRef descriptor;
        // The definitions must outlive the class, which lives as long as the
        // process: they are never freed.
        if (a.get != nullptr) {
            auto *def = new PyGetSetDef{a.name, a.get, nullptr, a.doc, nullptr};
            descriptor = PyRef::steal(PyDescr_NewGetSet(type, def));
        } else {
            auto *def = new PyMethodDef{a.name, a.method, a.flags, a.doc};
            descriptor = PyRef::steal(PyDescr_NewMethod(type, def));
        }
        if (!descriptor)
            return false;
        if (PyDict_SetItemString(type->tp_dict, a.name, descriptor.get()) != 0)
            return false;
    }
    PyType_Modified(type);
    return true;
}

} // namespace kvq::py
