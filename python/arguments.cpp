// Argument parsing and value conversions with the module's exact messages.
#include "arguments.hpp"

#include "numpy_api.hpp"
#include "py_ref.hpp"

#include <climits>
#include <cstring>

namespace kvq::py {

namespace {

// long must be 8 bytes so that raw_i64, which reads through PyLong_AsLong, covers the whole
// int64_t range; with a narrower long the build stops here rather than truncating values.
static_assert(sizeof(long) == 8, "64-bit ints are read through PyLong_AsLong");

// Linear search of sig.names, comparing the key with each ASCII name. It returns -1 both for a key
// that is not a str and for an unknown name; set_keyword checks PyUnicode_Check again to tell the
// two cases apart.
Py_ssize_t find_name(const Signature &sig, PyObject *key) {
    if (!PyUnicode_Check(key))
        return -1;
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0)
            return i;
    return -1;
}

// Always returns false, so callers can return its result directly. The wording depends on
// defaults: with count 3 and required 1, four arguments give "takes from 1 to 3 positional
// arguments but 4 were given".
bool too_many_positional(const Signature &sig, Py_ssize_t nargs) {
    if (sig.required == sig.count)
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     sig.function, sig.count, nargs);
    else
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zd to %zd positional arguments but %zd were given",
                     sig.function, sig.required, sig.count, nargs);
    return false;
}

// Positional slots are filled before any keyword is seen, so a keyword naming an already filled
// slot is refused. For names {"a","b"}, a call f(1, a=2) finds out[0] set and reports "multiple
// values for argument 'a'".
bool set_keyword(const Signature &sig, PyObject *key, PyObject *value, PyObject **out) {
    const Py_ssize_t i = find_name(sig, key);
    if (i < 0) {
        if (PyUnicode_Check(key))
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
        return false;
    }
    if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                     sig.names[i]);
        return false;
    }
    out[i] = value;
    return true;
}

// Only the first `required` slots are checked, since later null slots mean a default applies.
// Every missing name is listed in signature order: with names a, b, c all required and only b
// given, the message is "missing 2 required arguments: 'a', 'c'".
bool check_required(const Signature &sig, PyObject **out) {
    std::string missing;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i] != nullptr)
            continue;
        if (count > 0)
            missing += ", ";
        missing += '\'';
        missing += sig.names[i];
        missing += '\'';
        ++count;
    }
    if (count == 0)
        return true;
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required argument%s: %s", sig.function, count,
                 count == 1 ? "" : "s", missing.c_str());
    return false;
}

// This raises an OverflowError, which name_argument leaves unchanged because it only rewrites
// TypeErrors, so no argument name is added.
bool overflow_u8() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

// The type name comes from type_name, so an ndarray gives "'ndarray' object cannot be converted to
// 'PyString'". Always returns false.
bool cannot_convert(PyObject *value, const char *target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                 type_name(value).c_str(), target);
    return false;
}

bool raw_i64(PyObject *value, int64_t &out) {
    // PyLong_AsLong goes through __index__ and refuses floats and strs.
    const long v = PyLong_AsLong(value);
    // -1 is also a valid value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred())
        return false;
    out = v;
    return true;
}

bool raw_u8(PyObject *value, uint8_t &out) {
    int64_t v = 0;
    if (!raw_i64(value, v))
        return false;
    // The range check runs on the full 64-bit value, so 256 and -1 both end in overflow_u8 rather
    // than wrapping.
    if (v < 0 || v > 255)
        return overflow_u8();
    out = static_cast<uint8_t>(v);
    return true;
}

bool raw_string(PyObject *value, std::string &out) {
    if (!PyUnicode_Check(value))
        return cannot_convert(value, "PyString");
    Py_ssize_t size = 0;
    // The explicit size keeps embedded NUL characters. The text is owned by the str object, so it
    // is copied into out before returning. A null result, for example from a lone surrogate,
    // leaves the interpreter's encoding error set.
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr)
        return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

// Every to_* converter goes through here: on failure, name_argument adds the argument's name to a
// pending TypeError.
template <class F> bool named(const char *name, F &&convert) {
    if (convert())
        return true;
    name_argument(name);
    return false;
}

} // namespace

bool parse_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **out) {
    // Every slot is cleared first, so a slot still null afterwards means a default, and
    // set_keyword can detect duplicates.
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        out[i] = nullptr;
    // Checked before copying, so out is never written past sig.count.
    if (nargs > sig.count)
        return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!set_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
                return false;
    }
    return check_required(sig, out);
}

bool parse_arguments(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out) {
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        out[i] = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.count)
        return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        // PyDict_Next yields borrowed references in the dict's order; the first bad key stops the
        // parse.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!set_keyword(sig, key, value, out))
                return false;
    }
    return check_required(sig, out);
}

// This uses __qualname__ when it is a str. Otherwise it falls back to tp_name after its last dot,
// so "numpy.ndarray" becomes "ndarray".
std::string type_name(PyObject *object) {
    PyRef qualname = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(object)), "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
        if (const char *text = PyUnicode_AsUTF8(qualname.get()))
            return text;
    }
    // This clears a possible AttributeError from the getattr or a UTF-8 failure, so the function
    // returns with no error set.
    PyErr_Clear();
    const char *full = Py_TYPE(object)->tp_name;
    const char *dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// Only a TypeError is rewritten: a new TypeError carries the prefixed message, and the original
// becomes its __cause__. If any step fails, that step's own error stays set, so the function still
// returns with an error pending.
void name_argument(const char *name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return;
#if PY_VERSION_HEX >= 0x030C0000
    // From Python 3.12, the raised exception object is taken directly. The older branch fetches
    // and normalizes the exception, then reattaches the traceback to the exception object.
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef cause = PyRef::steal(value);
    Py_XDECREF(type);
    if (traceback != nullptr) {
        PyException_SetTraceback(cause.get(), traceback);
        Py_DECREF(traceback);
    }
#endif
    PyRef text = PyRef::steal(PyObject_Str(cause.get()));
    if (!text)
        return;
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message)
        return;
    PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!error)
        return;
    // PyException_SetCause steals a reference, so the PyRef gives up ownership instead of dropping
    // it.
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, error.get());
}

namespace raw {

bool u64(PyObject *value, uint64_t &out) {
    unsigned long long v = 0;
    if (PyLong_Check(value)) {
        v = PyLong_AsUnsignedLongLong(value);
    } else {
        // PyLong_AsUnsignedLongLong does not call __index__ itself.
        PyRef index = PyRef::steal(PyNumber_Index(value));
        if (!index)
            return false;
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    // The all-ones value is a legitimate result, so only a pending error marks failure. Negative
    // ints raise OverflowError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return false;
    out = v;
    return true;
}

bool start_sequence(PyObject *value) {
    // A str is a Python sequence, so it is refused explicitly; without this, "abc" would be taken
    // as a list of characters.
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(value))
        return cannot_convert(value, "Sequence");
    return true;
}

// out is cleared first. bytes and bytearray are copied in one step, and any other sequence must
// hold ints from 0 to 255.
bool bytes(PyObject *value, std::vector<uint8_t> &out) {
    out.clear();
    // The same result as item by item, without a Python int per byte.
    if (PyBytes_Check(value)) {
        const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(value));
        out.assign(data, data + PyBytes_GET_SIZE(value));
        return true;
    }
    if (PyByteArray_Check(value)) {
        const auto *data = reinterpret_cast<const uint8_t *>(PyByteArray_AS_STRING(value));
        out.assign(data, data + PyByteArray_GET_SIZE(value));
        return true;
    }
    // If an item fails, out keeps the bytes converted before it.
    return for_each_item(value, [&](PyObject *item) {
        uint8_t b = 0;
        if (!raw_u8(item, b))
            return false;
        out.push_back(b);
        return true;
    });
}

} // namespace raw

bool to_u64(PyObject *value, const char *name, uint64_t &out) {
    return named(name, [&] { return raw::u64(value, out); });
}

bool to_i64(PyObject *value, const char *name, int64_t &out) {
    return named(name, [&] { return raw_i64(value, out); });
}

bool to_u8(PyObject *value, const char *name, uint8_t &out) {
    return named(name, [&] { return raw_u8(value, out); });
}

// Only True, False and NumPy bool scalars are accepted; 0 and 1 raise TypeError.
bool to_bool(PyObject *value, const char *name, bool &out) {
    return named(name, [&] {
        if (PyBool_Check(value)) {
            out = value == Py_True;
            return true;
        }
        // NumPy's boolean scalar is a bool too; ints are not.
        if (PyArray_IsScalar(value, Bool)) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0)
                return false;
            out = truth != 0;
            return true;
        }
        return cannot_convert(value, "PyBool");
    });
}

bool to_f64(PyObject *value, const char *name, double &out) {
    return named(name, [&] {
        // PyFloat_AsDouble also accepts objects with __float__, so ints pass. A result of -1.0 is
        // a failure only when an error is pending.
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred())
            return false;
        out = v;
        return true;
    });
}

bool to_string(PyObject *value, const char *name, std::string &out) {
    return named(name, [&] { return raw_string(value, out); });
}

bool to_path(PyObject *value, const char *name, std::string &out) {
    return named(name, [&] {
        if (!PyUnicode_Check(value))
            return cannot_convert(value, "PyString");
        // The file system's encoding with its escapes, as os.open uses: a file
        // name that is not valid UTF-8 still reaches the same file.
        PyObject *encoded = PyUnicode_EncodeFSDefault(value);
        if (encoded == nullptr)
            return false;
        out.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
        return true;
    });
}

bool to_byte_strings(PyObject *value, const char *name, std::vector<std::vector<uint8_t>> &out) {
    // out is cleared before the conversion. On failure it keeps the entries already converted, and
    // the last entry may be partly filled.
    out.clear();
    return named(name, [&] {
        return for_each_item(value, [&](PyObject *item) {
            out.emplace_back();
            return raw::bytes(item, out.back());
        });
    });
}

bool to_strings(PyObject *value, const char *name, std::vector<std::string> &out) {
    out.clear();
    return named(name, [&] {
        return for_each_item(value, [&](PyObject *item) {
            out.emplace_back();
            return raw_string(item, out.back());
        });
    });
}

bool to_u8_list(PyObject *value, const char *name, std::vector<uint8_t> &out) {
    out.clear();
    return named(name, [&] {
        return for_each_item(value, [&](PyObject *item) {
            uint8_t b = 0;
            if (!raw_u8(item, b))
                return false;
            out.push_back(b);
            return true;
        });
    });
}

bool to_optional_u64_list(PyObject *value, const char *name,
                          std::vector<std::optional<uint64_t>> &out) {
    out.clear();
    return named(name, [&] {
        return for_each_item(value, [&](PyObject *item) {
            // None becomes an empty optional; any other item goes through raw::u64 and its
            // __index__ fallback.
            if (item == Py_None) {
                out.emplace_back();
                return true;
            }
            uint64_t v = 0;
            if (!raw::u64(item, v))
                return false;
            out.emplace_back(v);
            return true;
        });
    });
}

bool to_optional_byte_strings(PyObject *value, const char *name,
                              std::vector<std::optional<std::vector<uint8_t>>> &out) {
    out.clear();
    return named(name, [&] {
        return for_each_item(value, [&](PyObject *item) {
            out.emplace_back();
            if (item == Py_None)
                return true;
            // A non-None item gets an engaged, empty vector before filling, so b"" stays distinct
            // from None.
            out.back().emplace();
            return raw::bytes(item, *out.back());
        });
    });
}

} // namespace kvq::py
