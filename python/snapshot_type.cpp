// The snapshot handle class: no constructor, its size, its portable bytes,
// and a refusal to be pickled (a handle only means something to the
// environment object that made it).
#include "snapshot_type.hpp"

#include "errors.hpp"
#include "type_attributes.hpp"

namespace kvq::py {

namespace {

SnapshotObject *as_snapshot(PyObject *self) {
    return reinterpret_cast<SnapshotObject *>(self);
}

PyObject *snapshot_new(PyTypeObject *, PyObject *, PyObject *) {
    return raise(PyExc_TypeError, "No constructor defined for KorvoLiveSnapshot");
}

void snapshot_dealloc(PyObject *self) {
    delete as_snapshot(self)->snapshot;
    Py_TYPE(self)->tp_free(self);
}

PyObject *get_nbytes(PyObject *self, void *) {
    // The record itself plus the observation buffer; the console inside it
    // holds no heap buffers.
    const LiveSnapshot &s = *as_snapshot(self)->snapshot;
    return PyLong_FromSize_t(sizeof(LiveSnapshot) + s.observation.capacity());
}

PyObject *to_bytes(PyObject *self, PyObject *) {
    return guarded([&]() -> PyObject * {
        const std::vector<uint8_t> bytes = encode_snapshot(*as_snapshot(self)->snapshot);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

PyObject *reduce(PyObject *, PyObject *) {
    return raise(PyExc_TypeError, "live snapshot handles are session-local and cannot be pickled");
}

const Attribute kAttributes[] = {
    {"nbytes", get_nbytes, nullptr, 0, "Bytes of memory this handle holds."},
    {"to_bytes", nullptr, to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nThe portable snapshot of this lane, for decode_snapshots."},
    {"__reduce__", nullptr, reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nRefused: handles are tied to the environment object that made "
     "them; use to_bytes."},
};

// Filled in when the class is first needed; the rest stays zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject type_object = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

} // namespace

PyTypeObject *snapshot_type() {
    static bool ready = false;
    if (ready)
        return &type_object;
    PyTypeObject &t = type_object;
    t.tp_name = "korvoquestnes_vantra._korvoquestnes_vantra.KorvoLiveSnapshot";
    t.tp_basicsize = sizeof(SnapshotObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A copy of one lane, made by capture_snapshots or decode_snapshots and "
               "accepted by reset_mixed_into of the same environment object.";
    t.tp_new = snapshot_new;
    t.tp_dealloc = snapshot_dealloc;
    if (PyType_Ready(&t) != 0 ||
        !install_attributes(&t, kAttributes, sizeof kAttributes / sizeof kAttributes[0])) {
        PyErr_Clear();
        raise_internal_fault("failed to create type object for KorvoLiveSnapshot");
        return nullptr;
    }
    ready = true;
    return &t;
}

PyObject *wrap_snapshot(std::unique_ptr<LiveSnapshot> snapshot) {
    PyTypeObject *type = snapshot_type();
    if (type == nullptr)
        return nullptr;
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr)
        return nullptr;
    as_snapshot(object)->snapshot = snapshot.release();
    return object;
}

} // namespace kvq::py
