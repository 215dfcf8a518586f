// The environment class: its properties, the small methods that run under
// the interpreter lock (shapes, seeding, debugging views, profiler) and the
// class object with its attributes in their fixed order.
#include "vec_env_type.hpp"

#include "arguments.hpp"
#include "kvq/render.hpp"
#include "py_ref.hpp"
#include "type_attributes.hpp"

#include <string>

namespace kvq::py {

namespace {

// Bytes per lane, reported as the second dimension by ram_shape.
constexpr uint64_t kRamBytes = 2048;

using Kind = Hold::Kind;

// The tp_dealloc slot. tp_free is looked up on the object's own type.
void vec_env_dealloc(PyObject *self) {
    // Joins the dedicated pool's threads, which never need the interpreter.
    delete reinterpret_cast<VecEnvObject *>(self)->env;
    Py_TYPE(self)->tp_free(self);
}

// Builds a tuple of Python ints from unsigned values. If an item fails, the PyRef releases the
// tuple together with the items already stored.
PyObject *tuple_of(std::initializer_list<uint64_t> values) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple)
        return nullptr;
    Py_ssize_t i = 0;
    for (uint64_t v : values) {
        PyObject *item = PyLong_FromUnsignedLongLong(v);
        if (item == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple.release();
}

// Shared by the list-returning accessors. convert maps one element to a new reference, and a null
// result aborts with the list dropped.
template <class T, class Convert> PyObject *list_of(std::span<const T> values, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject *item = convert(values[i]);
        if (item == nullptr)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Each byte becomes a Python int in the range 0 to 255.
PyObject *byte_list(std::span<const uint8_t> bytes) {
    return list_of(bytes, [](uint8_t b) { return PyLong_FromLong(b); });
}

// A property: the shared hold, then value(env).
template <class F> PyObject *property(PyObject *self, F &&value) {
    return with_env(self, Kind::Shared, std::forward<F>(value));
}

PyObject *u64_object(uint64_t v) {
    return PyLong_FromUnsignedLongLong(v);
}

// The getters read config, which was filled only after check_ranges passed, so they report the
// accepted option values.
PyObject *get_num_envs(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.num_envs()); });
}
// Reports the count arrange_workers settled on, not the num_threads argument, which may have been
// None.
PyObject *get_num_threads(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().worker_threads); });
}
PyObject *get_frame_skip(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().frame_skip); });
}
PyObject *get_grayscale(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return PyBool_FromLong(e.config().grayscale); });
}
PyObject *get_frame_stack(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().frame_stack); });
}
PyObject *get_frame_maxpool(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return PyBool_FromLong(e.config().frame_maxpool); });
}
// Stored unsigned after the non-negative check, so it is returned as an unsigned int.
PyObject *get_noop_reset_max(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().noop_reset_max); });
}
PyObject *get_sticky_action_prob(PyObject *self, void *) {
    return property(
        self, [](KorvoVecEnv &e) { return PyFloat_FromDouble(e.config().sticky_action_prob); });
}
PyObject *get_crop_top(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().crop_top); });
}
PyObject *get_crop_bottom(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().crop_bottom); });
}
PyObject *get_resize_width(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().resize_width); });
}
PyObject *get_resize_height(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) { return u64_object(e.config().resize_height); });
}
// Names come back in catalog order, including generated state-i names. An empty catalog gives an
// empty list.
PyObject *get_state_catalog(PyObject *self, void *) {
    return property(self, [](KorvoVecEnv &e) {
        const auto &entries = e.catalog().entries;
        return list_of(std::span<const CatalogEntry>(entries), [](const CatalogEntry &entry) {
            return PyUnicode_FromStringAndSize(entry.name.data(),
                                               static_cast<Py_ssize_t>(entry.name.size()));
        });
    });
}

// obs arrays passed to capture_snapshots must match this tuple exactly.
PyObject *obs_shape(PyObject *self, PyObject *) {
    return with_env(self, Kind::Shared, [](KorvoVecEnv &e) {
        const auto s = e.observation_shape();
        return tuple_of({s[0], s[1], s[2], s[3]});
    });
}

PyObject *active_state_indices(PyObject *self, PyObject *) {
    return with_env(self, Kind::Shared, [](KorvoVecEnv &e) {
        // Indices are int32 and go through PyLong_FromLong, so negative values keep their sign.
        return list_of(e.active_state_indices(), [](int32_t v) { return PyLong_FromLong(v); });
    });
}

PyObject *last_noop_reset_counts(PyObject *self, PyObject *) {
    return with_env(self, Kind::Shared,
                    [](KorvoVecEnv &e) { return list_of(e.last_noop_reset_counts(), u64_object); });
}

PyObject *rgb_frame_shape(PyObject *self, PyObject *) {
    return with_env(self, Kind::Shared, [](KorvoVecEnv &e) {
        // Uses the full visible frame with three colour channels, regardless of the crop, resize
        // and grayscale settings.
        return tuple_of({e.num_envs(), VISIBLE_FRAME_HEIGHT, VISIBLE_FRAME_WIDTH, 3});
    });
}

PyObject *extra_info_shape(PyObject *self, PyObject *) {
    return with_env(self, Kind::Shared, [](KorvoVecEnv &e) {
        // The row width follows the extra_info_ids chosen at construction.
        return tuple_of({e.num_envs(), e.extra_info_row_width()});
    });
}

PyObject *ram_shape(PyObject *self, PyObject *) {
    // The second dimension is fixed at kRamBytes for every lane.
    return with_env(self, Kind::Shared,
                    [](KorvoVecEnv &e) { return tuple_of({e.num_envs(), kRamBytes}); });
}

PyObject *seed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"seed"};
    PyObject *in[1];
    if (!parse_arguments({"seed", names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    // Takes the exclusive hold because seeding changes every lane. The argument is converted
    // inside the hold.
    return with_env(self, Kind::Exclusive, [&](KorvoVecEnv &e) -> PyObject * {
        uint64_t value = 0;
        if (!to_u64(in[0], "seed", value))
            return nullptr;
        e.seed(value);
        Py_RETURN_NONE;
    });
}

// The three profiler switches take the exclusive hold, while profiler_snapshot only reads and
// takes the shared one.
PyObject *enable_profiler(PyObject *self, PyObject *) {
    return with_env(self, Kind::Exclusive, [](KorvoVecEnv &e) {
        e.enable_profiler();
        Py_RETURN_NONE;
    });
}

PyObject *reset_profiler(PyObject *self, PyObject *) {
    return with_env(self, Kind::Exclusive, [](KorvoVecEnv &e) {
        e.reset_profiler();
        Py_RETURN_NONE;
    });
}

PyObject *disable_profiler(PyObject *self, PyObject *) {
    return with_env(self, Kind::Exclusive, [](KorvoVecEnv &e) {
        e.disable_profiler();
        Py_RETURN_NONE;
    });
}

PyObject *profiler_snapshot(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const names[] = {"top_n"};
    PyObject *in[1];
    // The trailing 0 makes top_n optional. An omitted value leaves in[0] null, and the default of
    // 64 applies.
    if (!parse_arguments({"profiler_snapshot", names, 1, 0}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        uint64_t top_n = 64;
        if (in[0] != nullptr && !to_u64(in[0], "top_n", top_n))
            return nullptr;
        Result<std::string> report = e.profiler_snapshot(top_n);
        // A failed report becomes ValueError. Otherwise the JSON text is returned as a str.
        if (!report)
            return raise(PyExc_ValueError, report.error());
        return PyUnicode_FromStringAndSize(report->data(), static_cast<Py_ssize_t>(report->size()));
    });
}

// Accepts 0 to num_envs - 1. With 8 lanes, for example, index 8 fails with "env_idx out of range:
// 8".
bool check_lane_index(const KorvoVecEnv &e, uint64_t index) {
    if (index < e.num_envs())
        return true;
    raise(PyExc_ValueError, "env_idx out of range: " + std::to_string(index));
    return false;
}

// Converts env_idx and checks it against the lane count.
bool lane_index(PyObject *value, const KorvoVecEnv &e, uint64_t &index) {
    if (!to_u64(value, "env_idx", index))
        return false;
    return check_lane_index(e, index);
}

// Shared by the one-argument debug views. function names the method in argument errors, and view
// turns the selected lane into a Python object.
template <class View>
PyObject *lane_view(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    const char *function, View view) {
    static const char *const names[] = {"env_idx"};
    PyObject *in[1];
    if (!parse_arguments({function, names, 1, 1}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        uint64_t index = 0;
        if (!lane_index(in[0], e, index))
            return nullptr;
        // e.lane(index) is reached only after the range check has passed.
        return view(e.lane(index));
    });
}

// The list holds one int per byte of the lane's RAM.
PyObject *debug_ram(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return lane_view(self, args, nargs, kwnames, "_debug_ram",
                     [](const Lane &lane) { return byte_list(lane.machine.ram); });
}

PyObject *debug_oam(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The list holds one int per byte of the lane's sprite attribute memory.
    return lane_view(self, args, nargs, kwnames, "_debug_oam",
                     [](const Lane &lane) { return byte_list(lane.machine.ppu.oam); });
}

PyObject *debug_bg_pixel(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static const char *const names[] = {"env_idx", "x", "y"};
    PyObject *in[3];
    if (!parse_arguments({"_debug_bg_pixel", names, 3, 3}, args, nargs, kwnames, in))
        return nullptr;
    return with_env(self, Kind::Shared, [&](KorvoVecEnv &e) -> PyObject * {
        uint64_t index = 0, x = 0, y = 0;
        // All three values are converted before the lane check, so a conversion error takes
        // precedence over a range error.
        if (!to_u64(in[0], "env_idx", index) || !to_u64(in[1], "x", x) || !to_u64(in[2], "y", y))
            return nullptr;
        if (!check_lane_index(e, index))
            return nullptr;
        const BackgroundPixel pixel = background_pixel(e.lane(index).machine, x, y);
        // The result is a (palette byte, opaque) tuple. The O format takes its own reference to
        // Py_True or Py_False, so no extra increment is needed.
        return Py_BuildValue("(iO)", static_cast<int>(pixel.palette_byte),
                             pixel.opaque ? Py_True : Py_False);
    });
}

// With these flags, a method receives positional arguments as an array plus a tuple of keyword
// names, which is the form parse_arguments reads.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The interpreter calls METH_FASTCALL functions through the PyCFunction slot;
// void (*)() is the cast GCC accepts for that.
template <auto F> PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Each entry sets either a getter, making a property, or a function with its flags. Each method
// docstring starts with name($self, ...)\n--\n\n, the form Python reads as the text signature.
const Attribute kAttributes[] = {
    {"num_envs", get_num_envs, nullptr, 0, "Number of lanes."},
    {"num_threads", get_num_threads, nullptr, 0, "Worker threads the lane work uses."},
    {"frame_skip", get_frame_skip, nullptr, 0, "Emulated frames per step."},
    {"grayscale", get_grayscale, nullptr, 0, "One gray channel instead of RGB."},
    {"frame_stack", get_frame_stack, nullptr, 0, "Frames per observation."},
    {"frame_maxpool", get_frame_maxpool, nullptr, 0, "Maximum of the last two frames."},
    {"noop_reset_max", get_noop_reset_max, nullptr, 0, "Most no-op frames after a reset."},
    {"sticky_action_prob", get_sticky_action_prob, nullptr, 0,
     "Probability of repeating the previous action."},
    {"crop_top", get_crop_top, nullptr, 0, "Rows cut from the top."},
    {"crop_bottom", get_crop_bottom, nullptr, 0, "Rows cut from the bottom."},
    {"resize_width", get_resize_width, nullptr, 0, "Observation width."},
    {"resize_height", get_resize_height, nullptr, 0, "Observation height."},
    {"obs_shape", nullptr, obs_shape, METH_NOARGS,
     "obs_shape($self)\n--\n\nShape of the observation array."},
    {"state_catalog", get_state_catalog, nullptr, 0, "Names of the start states."},
    {"active_state_indices", nullptr, active_state_indices, METH_NOARGS,
     "active_state_indices($self)\n--\n\nCatalog index each lane's episode started from "
     "(-1: none)."},
    {"last_noop_reset_counts", nullptr, last_noop_reset_counts, METH_NOARGS,
     "last_noop_reset_counts($self)\n--\n\nNo-op frames of each lane's last reset."},
    {"rgb_frame_shape", nullptr, rgb_frame_shape, METH_NOARGS,
     "rgb_frame_shape($self)\n--\n\nShape of the rgb_frames_into array."},
    {"extra_info_shape", nullptr, extra_info_shape, METH_NOARGS,
     "extra_info_shape($self)\n--\n\nShape of the extra_info_into array."},
    {"extra_info_into", nullptr, fast<extra_info_into>(), kFast,
     "extra_info_into($self, output)\n--\n\nWrites each lane's selected extra information."},
    {"ram_shape", nullptr, ram_shape, METH_NOARGS,
     "ram_shape($self)\n--\n\nShape of the ram_into array."},
    {"ram_into", nullptr, fast<ram_into>(), kFast,
     "ram_into($self, output)\n--\n\nCopies each lane's work RAM."},
    {"rgb_frames_into", nullptr, fast<rgb_frames_into>(), kFast,
     "rgb_frames_into($self, frames)\n--\n\nCopies each lane's latest full-colour frame."},
    {"seed", nullptr, fast<seed>(), kFast,
     "seed($self, seed)\n--\n\nLane i's random state becomes seed + i."},
    {"enable_profiler", nullptr, enable_profiler, METH_NOARGS,
     "enable_profiler($self)\n--\n\nStarts profiling with zeroed counters."},
    {"reset_profiler", nullptr, reset_profiler, METH_NOARGS,
     "reset_profiler($self)\n--\n\nZeroes the profiler's counters."},
    {"disable_profiler", nullptr, disable_profiler, METH_NOARGS,
     "disable_profiler($self)\n--\n\nStops profiling and drops the counters."},
    {"profiler_snapshot", nullptr, fast<profiler_snapshot>(), kFast,
     "profiler_snapshot($self, top_n=64)\n--\n\nThe profiler report as JSON text."},
    {"_debug_ram", nullptr, fast<debug_ram>(), kFast,
     "_debug_ram($self, env_idx)\n--\n\nOne lane's work RAM."},
    {"_debug_oam", nullptr, fast<debug_oam>(), kFast,
     "_debug_oam($self, env_idx)\n--\n\nOne lane's sprite attribute memory."},
    {"_debug_bg_pixel", nullptr, fast<debug_bg_pixel>(), kFast,
     "_debug_bg_pixel($self, env_idx, x, y)\n--\n\nPalette byte and opacity of one "
     "background pixel."},
    {"reset_into", nullptr, fast<reset_into>(), kFast,
     "reset_into($self, obs)\n--\n\nResets every lane and writes its observation."},
    {"reset_masked_into", nullptr, fast<reset_masked_into>(), kFast,
     "reset_masked_into($self, obs, reset_mask, state_indices, seeds)\n--\n\nResets the "
     "selected lanes and writes their observations."},
    {"capture_snapshots", nullptr, fast<capture_snapshots>(), kFast,
     "capture_snapshots($self, obs, capture_mask)\n--\n\nLive snapshots of the selected lanes."},
    {"decode_snapshots", nullptr, fast<decode_snapshots>(), kFast,
     "decode_snapshots($self, payloads)\n--\n\nLive snapshots from portable snapshot bytes."},
    {"reset_mixed_into", nullptr, fast<reset_mixed_into>(), kFast,
     "reset_mixed_into($self, obs, reset_mask, state_indices, seeds, snapshots)\n--\n\nResets "
     "the selected lanes, from snapshots where given."},
    {"info_into", nullptr, fast<info_into>(), kFast,
     "info_into($self, x_pos, coins, level_hi, level_lo, lives, score, scrolling, time, "
     "xscroll_hi, xscroll_lo)\n--\n\nWrites each lane's game information."},
    {"step_into", nullptr, fast<step_into>(), kFast,
     "step_into($self, actions, obs, rewards, terminated, truncated, x_pos, coins, level_hi, "
     "level_lo, lives, score, scrolling, time, xscroll_hi, xscroll_lo)\n--\n\nOne agent step "
     "for every lane."},
};

// Pins the entry count at 37, so adding or removing an attribute also needs this number changed.
static_assert(sizeof kAttributes / sizeof kAttributes[0] == 37);

// The class name carries no module, so Python reports the module as builtins.
constexpr const char *kConstructorDoc =
    "_VeltoVecEnv(rom_path, num_envs, frame_skip=4, grayscale=True, frame_stack=4, crop_top=0, "
    "crop_bottom=0, resize_width=84, resize_height=84, state_catalog_data=None, "
    "state_catalog_names=None, seed=0, frame_maxpool=False, noop_reset_max=0, "
    "sticky_action_prob=0.0, crop_left=0, crop_right=0, crop_mode=\"remove\", crop_fill=0, "
    "resize_algorithm=\"area\", num_threads=None, extra_info_ids=None)\n--\n\n"
    "(rom_path, num_envs, frame_skip=4, grayscale=True, frame_stack=4, crop_top=0, "
    "crop_bottom=0, resize_width=84, resize_height=84, state_catalog_data=None, "
    "state_catalog_names=None, seed=0, frame_maxpool=False, noop_reset_max=0, "
    "sticky_action_prob=0.0, crop_left=0, crop_right=0, crop_mode=\"remove\", crop_fill=0, "
    "resize_algorithm=\"area\", num_threads=None, extra_info_ids=None)";

// Filled in when the class is first needed; the rest stays zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject type_object = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

} // namespace

// Readies the class on the first call and returns the same object afterwards. ready is set only
// after both PyType_Ready and install_attributes succeed, so a failed attempt is retried on the
// next call.
PyTypeObject *vec_env_type() {
    static bool ready = false;
    if (ready)
        return &type_object;
    PyTypeObject &t = type_object;
    t.tp_name = "_VeltoVecEnv";
    t.tp_basicsize = sizeof(VecEnvObject);
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python. Without
    // Py_TPFLAGS_HAVE_GC, instances are not tracked by the cycle collector.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = kConstructorDoc;
    t.tp_new = vec_env_new;
    t.tp_dealloc = vec_env_dealloc;
    if (PyType_Ready(&t) != 0 ||
        !install_attributes(&t, kAttributes, sizeof kAttributes / sizeof kAttributes[0])) {
        // Whatever error either step raised is cleared, so only the internal fault is reported.
        PyErr_Clear();
        raise_internal_fault("failed to create type object for _VeltoVecEnv");
        return nullptr;
    }
    ready = true;
    return &t;
}

} // namespace kvq::py
