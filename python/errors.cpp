// Exception classes and the translation of C++ failures into Python errors.
#include "errors.hpp"

#include "kvq/internal_fault.hpp"

#include <new>
#include <stdexcept>

namespace kvq::py {

namespace {

// Holds the lazily created internal-fault class and turns C++ exceptions into Python errors.
// create_internal_error_class makes the class once. raise_exception rethrows a captured exception
// and sets the matching Python error, using SystemError while the class does not exist yet. The
// string helpers build the fixed message texts.
PyObject *internal_error = nullptr;

} // namespace

bool create_internal_error_class() {
    // Repeat calls keep the class that already exists.
    if (internal_error != nullptr)
        return true;
    // BaseException, so that `except Exception` in a training loop does not
    // swallow a broken environment.
    internal_error = PyErr_NewExceptionWithDoc(
        "korvoquestnes_vantra._korvoquestnes_vantra.KorvoInternalError",
        "An internal fault of the environment: a state that argument checks make unreachable.",
        PyExc_BaseException, nullptr);
    return internal_error != nullptr;
}

PyObject *internal_error_class() {
    return internal_error;
}

void raise_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const InternalFault &fault) {
        PyErr_SetString(internal_error ? internal_error : PyExc_SystemError, fault.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::length_error &) {
        // A size beyond what can be allocated at all.
        PyErr_NoMemory();
    } catch (const std::exception &other) {
        PyErr_SetString(internal_error ? internal_error : PyExc_SystemError, other.what());
    } catch (...) {
        PyErr_SetString(internal_error ? internal_error : PyExc_SystemError,
                        "unknown C++ exception");
    }
}

void raise_internal_fault(const std::string &message, std::source_location where) {
    try {
        // Whatever internal_fault throws is caught here and translated, so no C++ exception leaves
        // this function.
        internal_fault(message, where);
    } catch (...) {
        raise_exception(std::current_exception());
    }
}

std::string length_message(const char *name, uint64_t expected, uint64_t actual) {
    // Example: ("seeds", 4, 3) gives "seeds length must be 4, got 3".
    return std::string(name) + " length must be " + std::to_string(expected) + ", got " +
           std::to_string(actual);
}

std::string shape_tuple(std::initializer_list<uint64_t> dims) {
    // Example: {8, 84} gives "(8, 84)", and an empty list gives "()".
    std::string text = "(";
    bool first = true;
    for (uint64_t d : dims) {
        if (!first)
            text += ", ";
        text += std::to_string(d);
        first = false;
    }
    return text + ")";
}

} // namespace kvq::py
