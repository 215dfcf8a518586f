#pragma once
// Installs a class's properties and methods in one given order, so the
// class dictionary lists them as the table does (CPython's own slots would
// put every method before every property).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace kvq::py {

struct Attribute {
    const char *name;
    getter get;         // set: a read-only property
    PyCFunction method; // otherwise a method
    int flags;
    // Methods: "name($self, args)\n--\n\n" + text, the interpreter's text
    // signature convention.
    const char *doc;
};

bool install_attributes(PyTypeObject *type, const Attribute *table, size_t count);

} // namespace kvq::py
