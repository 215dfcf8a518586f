#pragma once
// Argument parsing against a method's signature and the conversions of
// Python values to the plain values the environment takes.
//
// Every converter returns false with a Python error set. A TypeError is
// reported as "argument 'NAME': " + the conversion's own message; other
// errors (OverflowError for out-of-range ints) pass unchanged.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvq::py {

struct Signature {
    const char *function; // as named in interpreter-level errors, e.g. "step_into"
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required; // the first `required` names have no default
};

// Fills out[0..count) with borrowed references, null where a default applies.
bool parse_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **out);
bool parse_arguments(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out);

// The name of an object's type as messages print it ('ndarray', 'str').
std::string type_name(PyObject *object);

// Turns a pending TypeError into "argument 'NAME': " + its message.
void name_argument(const char *name);

bool to_u64(PyObject *value, const char *name, uint64_t &out);
bool to_i64(PyObject *value, const char *name, int64_t &out);
bool to_u8(PyObject *value, const char *name, uint8_t &out);
bool to_bool(PyObject *value, const char *name, bool &out);
bool to_f64(PyObject *value, const char *name, double &out);
bool to_string(PyObject *value, const char *name, std::string &out);
// A file name: str, encoded as the operating system expects it.
bool to_path(PyObject *value, const char *name, std::string &out);

// Sequences (any sequence but a str).
bool to_byte_strings(PyObject *value, const char *name, std::vector<std::vector<uint8_t>> &out);
bool to_strings(PyObject *value, const char *name, std::vector<std::string> &out);
bool to_u8_list(PyObject *value, const char *name, std::vector<uint8_t> &out);
bool to_optional_u64_list(PyObject *value, const char *name,
                          std::vector<std::optional<uint64_t>> &out);
bool to_optional_byte_strings(PyObject *value, const char *name,
                              std::vector<std::optional<std::vector<uint8_t>>> &out);

// Runs item(PyObject *) -> bool over a sequence argument; no argument naming.
template <class F> bool for_each_item(PyObject *sequence, F &&item);

// The raw conversions behind the named ones.
namespace raw {
bool u64(PyObject *value, uint64_t &out);
bool bytes(PyObject *value, std::vector<uint8_t> &out);
bool start_sequence(PyObject *value); // the str and not-a-sequence refusals
} // namespace raw

template <class F> bool for_each_item(PyObject *sequence, F &&item) {
    if (!raw::start_sequence(sequence))
        return false;
    PyObject *iterator = PyObject_GetIter(sequence);
    if (iterator == nullptr)
        return false;
    bool ok = true;
    while (PyObject *entry = PyIter_Next(iterator)) {
        ok = item(entry);
        Py_DECREF(entry);
        if (!ok)
            break;
    }
    Py_DECREF(iterator);
    return ok && !PyErr_Occurred();
}

} // namespace kvq::py
