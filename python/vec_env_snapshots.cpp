// Capturing lanes into snapshot handles and decoding portable snapshots.
// Both run under the interpreter lock: a capture is a memory copy per lane.
#include "vec_env_type.hpp"

#include "arguments.hpp"
#include "arrays.hpp"
#include "py_ref.hpp"
#include "snapshot_type.hpp"

namespace kvq::py {

namespace {

using Kind = Hold::Kind;

// One list entry per lane: a new handle, or None.
PyObject *handle_list(std::vector<std::unique_ptr<LiveSnapshot>> &snapshots) {
    // The list is created at the lane count, and every slot is filled below. PyList_SET_ITEM takes
    // over each item's reference.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(snapshots.size())));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        PyObject *item = nullptr;
        // The snapshot is moved out, which leaves snapshots[i] empty. A lane without a snapshot
        // becomes None.
        if (snapshots[i]) {
            item = wrap_snapshot(std::move(snapshots[i]));
            // On failure the PyRef drops the partly filled list, together with the handles already
            // stored in it.
            if (item == nullptr)
                return nullptr;
        } else {
            item = Py_NewRef(Py_None);
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

} // namespace

PyObject *capture_snapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const names[] = {"obs", "capture_mask"};
    PyObject *in[2];
    if (!parse_arguments({"capture_snapshots", names, 2, 2}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *obs = arrays.add(in[0], "obs", Dtype::U8, 4, false);
        if (obs == nullptr)
            return nullptr;
        PyArrayObject *mask = arrays.add(in[1], "capture_mask", Dtype::Bool, 1, false);
        if (mask == nullptr)
            return nullptr;
        const auto s = e.observation_shape();
        // obs must match all four dimensions reported by observation_shape, and capture_mask must
        // hold one flag per lane.
        if (!has_shape(obs, {s[0], s[1], s[2], s[3]}))
            return raise(PyExc_ValueError, "obs has an incorrect shape");
        // Both arrays must be contiguous because their elements are handed to the environment as
        // plain pointers.
        if (!check_length(mask, "capture_mask", e.num_envs()) || !check_contiguous(obs, "obs") ||
            !check_contiguous(mask, "capture_mask"))
            return nullptr;
        // Capture errors surface as RuntimeError. Decode errors below surface as ValueError.
        auto captured =
            e.capture_snapshots(elements<const uint8_t>(obs), elements<const uint8_t>(mask));
        if (!captured)
            return raise(PyExc_RuntimeError, captured.error());
        return handle_list(*captured);
    });
}

PyObject *decode_snapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const char *const names[] = {"payloads"};
    PyObject *in[1];
    if (!parse_arguments({"decode_snapshots", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        std::vector<std::optional<std::vector<uint8_t>>> payloads;
        if (!to_optional_byte_strings(in[0], "payloads", payloads))
            return nullptr;
        // One entry is required per lane, with None for a lane that gets no snapshot.
        if (payloads.size() != e.num_envs())
            return raise(PyExc_ValueError,
                         length_message("payloads", e.num_envs(), payloads.size()));
        // Each view borrows from payloads, which stays alive through the decode call. A None
        // payload stays an empty optional.
        std::vector<std::optional<std::span<const uint8_t>>> views(payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i)
            if (payloads[i])
                views[i].emplace(*payloads[i]);
        auto decoded = e.decode_snapshots(views);
        if (!decoded)
            return raise(PyExc_ValueError, decoded.error());
        return handle_list(*decoded);
    });
}

} // namespace kvq::py
