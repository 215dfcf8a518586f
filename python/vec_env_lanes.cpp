// The methods that work on every lane through caller arrays: step, the three
// resets, game information, RAM, extra information and RGB frames. Each
// converts its arguments, checks them in its fixed order with the
// interpreter lock held, then runs the lane work with the lock released.
#include "vec_env_type.hpp"

#include "arguments.hpp"
#include "arrays.hpp"
#include "py_ref.hpp"
#include "snapshot_type.hpp"

#include "kvq/machine.hpp"

namespace kvq::py {

namespace {

using Kind = Hold::Kind;

// Binds the per-lane methods of the vectorised environment object to arrays the caller provides.
// Each method parses its arguments and takes a shared or exclusive Hold through with_env. It
// converts every array into one CallArrays, which keeps them referenced and refuses overlapping
// written memory. Checks run in a fixed order, so the first failing check is the error reported.
// Only then does the method build typed spans and call the environment with the interpreter lock
// released through run_released. Once the lock is held again, the returned Status becomes a Python
// exception.
const char *const kInfoNames[] = {"x_pos", "coins",     "level_hi", "level_lo",   "lives",
                                  "score", "scrolling", "time",     "xscroll_hi", "xscroll_lo"};
// Position k gives the dtype of kInfoNames[k]. It must match the element type info_spans reads at
// the same index, because the spans are cast from the raw data.
constexpr Dtype kInfoDtypes[] = {Dtype::U16, Dtype::U8,  Dtype::I16, Dtype::I16, Dtype::I16,
                                 Dtype::U32, Dtype::I16, Dtype::U16, Dtype::U8,  Dtype::U8};
constexpr int kInfoCount = 10;

// Converts the ten game-information arrays from in[0..10).
bool convert_info(CallArrays &arrays, PyObject *const *in, PyArrayObject **out) {
    // Each info array is registered as written, so none may share memory with any other array of
    // the call.
    for (int k = 0; k < kInfoCount; ++k) {
        out[k] = arrays.add(in[k], kInfoNames[k], kInfoDtypes[k], 1, true);
        if (out[k] == nullptr)
            return false;
    }
    return true;
}

// These casts rely on add having checked each array against kInfoDtypes.
InfoArrays info_spans(PyArrayObject *const *a) {
    return {elements<uint16_t>(a[0]), elements<uint8_t>(a[1]),  elements<int16_t>(a[2]),
            elements<int16_t>(a[3]),  elements<int16_t>(a[4]),  elements<uint32_t>(a[5]),
            elements<int16_t>(a[6]),  elements<uint16_t>(a[7]), elements<uint8_t>(a[8]),
            elements<uint8_t>(a[9])};
}

bool check_obs_shape(const KorvoVecEnv &e, PyArrayObject *obs) {
    const auto s = e.observation_shape();
    // Example: with an observation shape of (8, 4, 84, 84), an array of shape (8, 84, 84) raises
    // "obs shape must be (8, 4, 84, 84), got [8, 84, 84]".
    if (has_shape(obs, {s[0], s[1], s[2], s[3]}))
        return true;
    raise(PyExc_ValueError, "obs shape must be " + shape_tuple({s[0], s[1], s[2], s[3]}) +
                                ", got " + shape_list(obs));
    return false;
}

bool raise_status(PyObject *type, const Status &status) {
    // A true Status means success; otherwise its error text becomes the message of the given
    // exception type.
    if (status)
        return true;
    raise(type, status.error());
    return false;
}

// The arguments the masked and mixed resets share, converted.
struct ResetArguments {
    PyArrayObject *obs = nullptr;
    PyArrayObject *mask = nullptr;
    PyArrayObject *indices = nullptr;
    std::vector<std::optional<uint64_t>> seeds;
};

bool convert_reset(CallArrays &arrays, PyObject *const *in, ResetArguments &r) {
    // Stops at the first refusal, so seeds are converted only after all three arrays are accepted.
    // The mask and the indices are read-only, so only their overlap with obs is refused.
    return (r.obs = arrays.add(in[0], "obs", Dtype::U8, 4, true)) &&
           (r.mask = arrays.add(in[1], "reset_mask", Dtype::Bool, 1, false)) &&
           (r.indices = arrays.add(in[2], "state_indices", Dtype::I32, 1, false)) &&
           to_optional_u64_list(in[3], "seeds", r.seeds);
}

// Body checks 1 to 3 of both resets: obs shape, lengths, layouts.
bool check_reset_arrays(const KorvoVecEnv &e, const ResetArguments &r, size_t snapshots,
                        bool with_snapshots) {
    const uint64_t n = e.num_envs();
    if (!check_obs_shape(e, r.obs) || !check_length(r.mask, "reset_mask", n) ||
        !check_length(r.indices, "state_indices", n))
        return false;
    // Seeds arrive as a list rather than an array, so their length is checked here instead of by
    // check_length.
    if (r.seeds.size() != n) {
        raise(PyExc_ValueError, length_message("seeds", n, r.seeds.size()));
        return false;
    }
    // The masked reset passes false, so its zero snapshot count is never compared.
    if (with_snapshots && snapshots != n) {
        raise(PyExc_ValueError, length_message("snapshots", n, snapshots));
        return false;
    }
    // Layout checks come after all size checks, so an array that is both too short and strided
    // reports its length.
    return check_contiguous(r.mask, "reset_mask") && check_contiguous(r.indices, "state_indices");
}

} // namespace

PyObject *step_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"actions",   "obs",        "rewards",   "terminated",
                                        "truncated", "x_pos",      "coins",     "level_hi",
                                        "level_lo",  "lives",      "score",     "scrolling",
                                        "time",      "xscroll_hi", "xscroll_lo"};
    PyObject *in[15];
    if (!parse_arguments({"step_into", names, 15, 15}, args, nargs, kwnames, in))
        return nullptr;
    // The exclusive hold refuses this call while any other hold is taken, so no other call can
    // reach these lanes while the lock is released.
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *a[15];
        // Conversion follows signature order, so the earliest bad argument is the one reported. An
        // overlap error names the later argument first.
        a[0] = arrays.add(in[0], "actions", Dtype::U8, 1, false);
        if (a[0] == nullptr)
            return nullptr;
        a[1] = arrays.add(in[1], "obs", Dtype::U8, 4, true);
        if (a[1] == nullptr)
            return nullptr;
        a[2] = arrays.add(in[2], "rewards", Dtype::F32, 1, true);
        if (a[2] == nullptr)
            return nullptr;
        a[3] = arrays.add(in[3], "terminated", Dtype::Bool, 1, true);
        if (a[3] == nullptr)
            return nullptr;
        a[4] = arrays.add(in[4], "truncated", Dtype::Bool, 1, true);
        if (a[4] == nullptr)
            return nullptr;
        if (!convert_info(arrays, in + 5, a + 5))
            return nullptr;

        // A pending reset is reported before any shape or length check.
        if (e.any_pending())
            return raise(PyExc_RuntimeError, kPendingResetMessage);
        if (!check_obs_shape(e, a[1]))
            return nullptr;
        const uint64_t n = e.num_envs();
        // obs is skipped because its four dimensions were checked by shape, and check_length would
        // compare only the first.
        for (int k = 0; k < 15; ++k)
            if (k != 1 && !check_length(a[k], names[k], n))
                return nullptr;
        for (int k = 0; k < 15; ++k)
            if (!check_contiguous(a[k], names[k]))
                return nullptr;

        // Spans are built only after every check passes; actions is the one read-only input.
        const StepArrays spans{elements<const uint8_t>(a[0]), elements<uint8_t>(a[1]),
                               elements<float>(a[2]),         elements<uint8_t>(a[3]),
                               elements<uint8_t>(a[4]),       info_spans(a + 5)};
        Status status;
        // The status is written with the lock released and read after the lock is taken back. A
        // false result here means a C++ exception that has already become a Python error.
        if (!run_released([&] { status = e.step(spans); }))
            return nullptr;
        // A failed step raises RuntimeError, while the resets below raise ValueError.
        if (!raise_status(PyExc_RuntimeError, status))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *reset_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"obs"};
    PyObject *in[1];
    if (!parse_arguments({"reset_into", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *obs = arrays.add(in[0], "obs", Dtype::U8, 4, true);
        // Returns early with the error of whichever check failed first.
        if (obs == nullptr || !check_obs_shape(e, obs) || !check_contiguous(obs, "obs"))
            return nullptr;
        Status status;
        // reset_all receives only the observation buffer, and its failure is reported as
        // ValueError.
        if (!run_released([&] { status = e.reset_all(elements<uint8_t>(obs)); }))
            return nullptr;
        if (!raise_status(PyExc_ValueError, status))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *reset_masked_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const names[] = {"obs", "reset_mask", "state_indices", "seeds"};
    PyObject *in[4];
    if (!parse_arguments({"reset_masked_into", names, 4, 4}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        ResetArguments r;
        if (!convert_reset(arrays, in, r) || !check_reset_arrays(e, r, 0, false))
            return nullptr;
        // The position that reset_mixed_into fills with snapshot pointers is left empty here.
        const ResetRequest request{
            elements<const uint8_t>(r.mask), elements<const int32_t>(r.indices), r.seeds, {}};
        // obs contiguity is checked only after the environment accepts the mask and indices, so
        // their errors come first.
        if (!raise_status(PyExc_ValueError,
                          e.check_reset_masked(request.mask, request.state_indices)) ||
            !check_contiguous(r.obs, "obs"))
            return nullptr;
        Status status;
        // The request points into mask, indices and seeds, which arrays and r keep alive through
        // the released work.
        if (!run_released([&] { status = e.reset_masked(elements<uint8_t>(r.obs), request); }))
            return nullptr;
        if (!raise_status(PyExc_ValueError, status))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *reset_mixed_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const char *const names[] = {"obs", "reset_mask", "state_indices", "seeds", "snapshots"};
    PyObject *in[5];
    if (!parse_arguments({"reset_mixed_into", names, 5, 5}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        ResetArguments r;
        if (!convert_reset(arrays, in, r))
            return nullptr;
        // The handles are kept referenced: the caller's sequence may change
        // while the lock is released.
        std::vector<PyRef> handles;
        std::vector<const LiveSnapshot *> snapshots;
        const bool converted = for_each_item(in[4], [&](PyObject *item) {
            // None keeps its position as a null pointer, so the list still has one entry per lane.
            if (item == Py_None) {
                snapshots.push_back(nullptr);
                return true;
            }
            if (!is_snapshot(item)) {
                PyErr_Format(PyExc_TypeError,
                             "'%s' object cannot be converted to 'KorvoLiveSnapshot'",
                             type_name(item).c_str());
                return false;
            }
            // The item gains a reference of its own, stored alongside the pointer taken from it.
            handles.push_back(PyRef::borrow(item));
            snapshots.push_back(reinterpret_cast<SnapshotObject *>(item)->snapshot);
            return true;
        });
        if (!converted) {
            name_argument("snapshots");
            return nullptr;
        }
        // The snapshot list must have one entry per lane, with None entries counted.
        if (!check_reset_arrays(e, r, snapshots.size(), true))
            return nullptr;
        const ResetRequest request{elements<const uint8_t>(r.mask),
                                   elements<const int32_t>(r.indices), r.seeds, snapshots};
        if (!raise_status(PyExc_ValueError, e.check_reset_mixed(request)) ||
            !check_contiguous(r.obs, "obs"))
            return nullptr;
        Status status;
        if (!run_released([&] { status = e.reset_mixed(elements<uint8_t>(r.obs), request); }))
            return nullptr;
        if (!raise_status(PyExc_ValueError, status))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *info_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *in[kInfoCount];
    if (!parse_arguments({"info_into", kInfoNames, kInfoCount, kInfoCount}, args, nargs, kwnames,
                         in))
        return nullptr;
    // A shared hold lets other shared calls run at the same time but refuses any exclusive one,
    // such as step or a reset.
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *a[kInfoCount];
        if (!convert_info(arrays, in, a))
            return nullptr;
        // There is no obs argument here, so every array gets the length check.
        for (int k = 0; k < kInfoCount; ++k)
            if (!check_length(a[k], kInfoNames[k], e.num_envs()))
                return nullptr;
        for (int k = 0; k < kInfoCount; ++k)
            if (!check_contiguous(a[k], kInfoNames[k]))
                return nullptr;
        const InfoArrays spans = info_spans(a);
        // No status is read from info, so only a C++ exception fails this call.
        if (!run_released([&] { e.info(spans); }))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *ram_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"output"};
    PyObject *in[1];
    if (!parse_arguments({"ram_into", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *out = arrays.add(in[0], "output", Dtype::U8, 2, true);
        if (out == nullptr)
            return nullptr;
        // Example: with 8 lanes, the output must have shape (8, 2048).
        if (!has_shape(out, {e.num_envs(), 2048}))
            return raise(PyExc_ValueError, "RAM output shape must be " +
                                               shape_tuple({e.num_envs(), 2048}) + ", got " +
                                               shape_list(out));
        // Uses a fixed message instead of check_contiguous, so the text says "RAM output" rather
        // than the argument name.
        if (!is_c_contiguous(out))
            return raise(PyExc_ValueError, "RAM output must be C-contiguous");
        if (!run_released([&] { e.ram(elements<uint8_t>(out)); }))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *extra_info_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static const char *const names[] = {"output"};
    PyObject *in[1];
    if (!parse_arguments({"extra_info_into", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *out = arrays.add(in[0], "output", Dtype::I64, 2, true);
        if (out == nullptr)
            return nullptr;
        // The row width comes from the environment object, not from a constant.
        const uint64_t width = e.extra_info_row_width();
        if (!has_shape(out, {e.num_envs(), width}))
            return raise(PyExc_ValueError, "extra info output shape must be " +
                                               shape_tuple({e.num_envs(), width}) + ", got " +
                                               shape_list(out));
        if (!is_c_contiguous(out))
            return raise(PyExc_ValueError, "extra info output must be C-contiguous");
        if (!run_released([&] { e.extra_info(elements<int64_t>(out)); }))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *rgb_frames_into(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static const char *const names[] = {"frames"};
    PyObject *in[1];
    if (!parse_arguments({"rgb_frames_into", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    // Takes an exclusive hold even though it only fills the caller's array.
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        CallArrays arrays;
        PyArrayObject *frames = arrays.add(in[0], "frames", Dtype::U8, 4, true);
        if (frames == nullptr)
            return nullptr;
        const uint64_t h = VISIBLE_FRAME_HEIGHT, w = VISIBLE_FRAME_WIDTH;
        // Expects one image per lane, of height by width by 3, with the channels last.
        if (!has_shape(frames, {e.num_envs(), h, w, 3}))
            return raise(PyExc_ValueError, "frames shape must be " +
                                               shape_tuple({e.num_envs(), h, w, 3}) + ", got " +
                                               shape_list(frames));
        if (!check_contiguous(frames, "frames"))
            return nullptr;
        // The span covers every element, because the array has already passed the shape and
        // contiguity checks.
        if (!run_released([&] { e.rgb_frames(elements<uint8_t>(frames)); }))
            return nullptr;
        Py_RETURN_NONE;
    });
}

} // namespace kvq::py
