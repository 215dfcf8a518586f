// The constructor: every option converted in signature order, the range
// checks, the worker arrangement, the ROM, the start-state catalog, then
// the environment. Nothing is built before every check has passed.
#include "vec_env_type.hpp"

#include "arguments.hpp"
#include "kvq/cartridge.hpp"
#include "kvq/extra_info.hpp"
#include "kvq/machine.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace kvq::py {

namespace {

// Holds every constructor option after conversion and before any range check. The initialisers are
// the defaults for an omitted argument, and they agree with the signature in kConstructorDoc.
struct Options {
    std::string rom_path;
    uint64_t num_envs = 0;
    uint64_t frame_skip = 4;
    bool grayscale = true;
    uint64_t frame_stack = 4;
    uint64_t crop_top = 0;
    uint64_t crop_bottom = 0;
    uint64_t resize_width = 84;
    uint64_t resize_height = 84;
    std::vector<std::vector<uint8_t>> catalog_data;
    std::vector<std::string> catalog_names;
    uint64_t seed = 0;
    bool frame_maxpool = false;
    int64_t noop_reset_max = 0;
    double sticky_action_prob = 0.0;
    uint64_t crop_left = 0;
    uint64_t crop_right = 0;
    std::string crop_mode = "remove";
    uint8_t crop_fill = 0;
    std::string resize_algorithm = "area";
    // This is engaged only when num_threads is given and not None. Otherwise arrange_workers
    // receives an empty value.
    std::optional<int64_t> num_threads;
    std::vector<uint8_t> extra_info_ids;
};

// Argument names in signature order. convert reads slot in[i] under the name kNames[i], so the
// order here, the slots in convert and parse_arguments' output must stay aligned.
const char *const kNames[] = {
    "rom_path",      "num_envs",           "frame_skip",          "grayscale",
    "frame_stack",   "crop_top",           "crop_bottom",         "resize_width",
    "resize_height", "state_catalog_data", "state_catalog_names", "seed",
    "frame_maxpool", "noop_reset_max",     "sticky_action_prob",  "crop_left",
    "crop_right",    "crop_mode",          "crop_fill",           "resize_algorithm",
    "num_threads",   "extra_info_ids",
};
constexpr Py_ssize_t kCount = sizeof kNames / sizeof kNames[0];

// A null slot marks an argument the caller did not pass at all.
bool given(PyObject *value) {
    return value != nullptr;
}
// Also treats None as omitted. It guards the four options whose default is None. For the other
// options, None reaches the converter like any other value.
bool present(PyObject *value) {
    return value != nullptr && value != Py_None;
}

// The && chain stops at the first converter that fails. rom_path and num_envs are converted
// without a given check. num_threads is emplaced before conversion, so a failed conversion leaves
// it engaged, but construct returns at once in that case.
bool convert(PyObject *const *in, Options &o) {
    return to_path(in[0], kNames[0], o.rom_path) && to_u64(in[1], kNames[1], o.num_envs) &&
           (!given(in[2]) || to_u64(in[2], kNames[2], o.frame_skip)) &&
           (!given(in[3]) || to_bool(in[3], kNames[3], o.grayscale)) &&
           (!given(in[4]) || to_u64(in[4], kNames[4], o.frame_stack)) &&
           (!given(in[5]) || to_u64(in[5], kNames[5], o.crop_top)) &&
           (!given(in[6]) || to_u64(in[6], kNames[6], o.crop_bottom)) &&
           (!given(in[7]) || to_u64(in[7], kNames[7], o.resize_width)) &&
           (!given(in[8]) || to_u64(in[8], kNames[8], o.resize_height)) &&
           (!present(in[9]) || to_byte_strings(in[9], kNames[9], o.catalog_data)) &&
           (!present(in[10]) || to_strings(in[10], kNames[10], o.catalog_names)) &&
           (!given(in[11]) || to_u64(in[11], kNames[11], o.seed)) &&
           (!given(in[12]) || to_bool(in[12], kNames[12], o.frame_maxpool)) &&
           (!given(in[13]) || to_i64(in[13], kNames[13], o.noop_reset_max)) &&
           (!given(in[14]) || to_f64(in[14], kNames[14], o.sticky_action_prob)) &&
           (!given(in[15]) || to_u64(in[15], kNames[15], o.crop_left)) &&
           (!given(in[16]) || to_u64(in[16], kNames[16], o.crop_right)) &&
           (!given(in[17]) || to_string(in[17], kNames[17], o.crop_mode)) &&
           (!given(in[18]) || to_u8(in[18], kNames[18], o.crop_fill)) &&
           (!given(in[19]) || to_string(in[19], kNames[19], o.resize_algorithm)) &&
           (!present(in[20]) || to_i64(in[20], kNames[20], o.num_threads.emplace())) &&
           (!present(in[21]) || to_u8_list(in[21], kNames[21], o.extra_info_ids));
}

// The sum of two u64 values in decimal, without wrapping.
std::string true_sum(uint64_t a, uint64_t b) {
    // Widening to 128 bits keeps the reported sum exact: 18446744073709551615 + 1 prints as
    // 18446744073709551616 rather than 0.
    unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
    std::string digits;
    // Digits come out least significant first and are inserted at the front. The do-while makes a
    // zero sum print as "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
        sum /= 10;
    } while (sum != 0);
    return digits;
}

bool sum_below(uint64_t a, uint64_t b, uint64_t limit) {
    return static_cast<unsigned __int128>(a) + b < limit;
}

// The range checks, first failure wins; fills the parts of the config they
// settle.
bool check_ranges(const Options &o, EnvConfig &c) {
    // Every failure raises ValueError and returns false, so the caller only has to return nullptr.
    auto fail = [](const std::string &message) {
        raise(PyExc_ValueError, message);
        return false;
    };
    if (o.num_envs == 0)
        return fail("num_envs must be > 0");
    if (o.frame_skip == 0)
        return fail("frame_skip must be > 0");
    if (o.frame_stack == 0)
        return fail("frame_stack must be > 0");
    // A crop sum equal to the visible size is rejected, so at least one row and one column always
    // remain.
    if (!sum_below(o.crop_top, o.crop_bottom, VISIBLE_FRAME_HEIGHT))
        return fail("crop_top + crop_bottom must be less than " +
                    std::to_string(VISIBLE_FRAME_HEIGHT) + ", got " +
                    true_sum(o.crop_top, o.crop_bottom));
    if (!sum_below(o.crop_left, o.crop_right, VISIBLE_FRAME_WIDTH))
        return fail("crop_left + crop_right must be less than " +
                    std::to_string(VISIBLE_FRAME_WIDTH) + ", got " +
                    true_sum(o.crop_left, o.crop_right));
    if (o.resize_width == 0 || o.resize_height == 0)
        return fail("resize_width and resize_height must be > 0");
    // noop_reset_max is converted as signed so that a negative value can be reported here. Past
    // this check, the uint64_t cast below is exact.
    if (o.noop_reset_max < 0)
        return fail("noop_reset_max must be non-negative");
    // The range is written negated so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(o.sticky_action_prob >= 0.0 && o.sticky_action_prob <= 1.0))
        return fail("sticky_action_prob must be between 0.0 and 1.0");
    // Only an explicitly given value is checked; zero and negatives fail.
    if (o.num_threads && *o.num_threads <= 0)
        return fail("num_threads must be > 0");
    // crop_mode and resize_algorithm are written into c while later checks may still fail. On any
    // failure construct discards the config.
    if (o.crop_mode == "remove")
        c.crop_mode = CropMode::Remove;
    else if (o.crop_mode == "mask")
        c.crop_mode = CropMode::Mask;
    else
        return fail("crop_mode must be 'remove' or 'mask'");
    if (o.resize_algorithm == "area")
        c.resize_algorithm = ResizeAlgorithm::Area;
    else if (o.resize_algorithm == "nearest")
        c.resize_algorithm = ResizeAlgorithm::Nearest;
    else if (o.resize_algorithm == "bilinear")
        c.resize_algorithm = ResizeAlgorithm::Bilinear;
    else
        return fail("resize_algorithm must be one of: nearest, bilinear, area");
    // The bound check runs first, so the descriptor table is only indexed in range. An id whose
    // descriptor carries a different id also counts as unknown.
    for (uint8_t id : o.extra_info_ids)
        if (id >= kExtraInfoCount || EXTRA_INFO_DESCRIPTORS[id].id != id)
            return fail("extra_info_ids contains an unknown id");
    // Duplicates show up as a set smaller than the list. For example, [3, 5, 3] gives a set of 2
    // against 3 entries.
    if (std::set<uint8_t>(o.extra_info_ids.begin(), o.extra_info_ids.end()).size() !=
        o.extra_info_ids.size())
        return fail("extra_info_ids must not contain duplicates");

    // This is reached only when every check has passed, so each value copied below lies in its
    // accepted range.
    c.num_envs = o.num_envs;
    c.frame_skip = o.frame_skip;
    c.frame_stack = o.frame_stack;
    c.noop_reset_max = static_cast<uint64_t>(o.noop_reset_max);
    c.sticky_action_prob = o.sticky_action_prob;
    c.crop_top = o.crop_top;
    c.crop_bottom = o.crop_bottom;
    c.crop_left = o.crop_left;
    c.crop_right = o.crop_right;
    c.resize_width = o.resize_width;
    c.resize_height = o.resize_height;
    c.crop_fill = o.crop_fill;
    c.grayscale = o.grayscale;
    c.frame_maxpool = o.frame_maxpool;
    return true;
}

// Takes the options by non-const reference because it moves names and data out of them into the
// catalog. Those two fields must not be read afterwards.
bool assemble_catalog(Options &o, StateCatalog &catalog) {
    auto fail = [](const char *message) {
        raise(PyExc_ValueError, message);
        return false;
    };
    // No data means an empty catalog. That is allowed only if no names were given either.
    if (o.catalog_data.empty()) {
        if (!o.catalog_names.empty())
            return fail("state_catalog_names requires state_catalog_data");
        return true;
    }
    for (const auto &data : o.catalog_data)
        if (data.empty())
            return fail("state_catalog_data entries must not be empty");
    if (!o.catalog_names.empty() && o.catalog_names.size() != o.catalog_data.size())
        return fail("state_catalog_names length must match state_catalog_data length");
    // Without names, entries are named by position: three entries become state-0, state-1 and
    // state-2.
    if (o.catalog_names.empty())
        for (size_t i = 0; i < o.catalog_data.size(); ++i)
            o.catalog_names.push_back("state-" + std::to_string(i));
    // The duplicate check runs after defaults are filled in. Generated names are always distinct,
    // so only caller-supplied names can collide.
    if (std::set<std::string>(o.catalog_names.begin(), o.catalog_names.end()).size() !=
        o.catalog_names.size())
        return fail("state_catalog_names must not contain duplicates");
    // Entry i pairs name i with data i. The lengths were checked equal above.
    for (size_t i = 0; i < o.catalog_data.size(); ++i)
        catalog.entries.push_back({std::move(o.catalog_names[i]), std::move(o.catalog_data[i])});
    return true;
}

PyObject *construct(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *in[kCount];
    // The trailing 2 matches the two options that convert reads without a given check: rom_path
    // and num_envs.
    if (!parse_arguments({"_VeltoVecEnv", kNames, kCount, 2}, args, kwargs, in))
        return nullptr;
    Options o;
    if (!convert(in, o))
        return nullptr;
    EnvConfig config;
    if (!check_ranges(o, config))
        return nullptr;

    // num_threads was already checked positive, so the conversion to unsigned is exact.
    std::optional<uint64_t> threads;
    if (o.num_threads)
        threads = static_cast<uint64_t>(*o.num_threads);
    Result<WorkerArrangement> workers = arrange_workers(o.num_envs, threads);
    if (!workers)
        return raise(PyExc_RuntimeError,
                     "building the worker thread pool failed: " + workers.error());
    // These two settings come from the worker arrangement, not from the options, which is why
    // check_ranges leaves them unset.
    config.worker_threads = workers->worker_threads;
    config.min_parallel_lanes = workers->min_parallel_lanes;

    // The loader opens the path as a C string, which would end at a NUL.
    if (o.rom_path.find('\0') != std::string::npos)
        return raise(PyExc_RuntimeError,
                     std::string("failed to read ROM: ") + std::strerror(EINVAL));
    Result<Cartridge> cartridge = load_cartridge(o.rom_path);
    if (!cartridge)
        return raise(PyExc_RuntimeError, cartridge.error());

    StateCatalog catalog;
    if (!assemble_catalog(o, catalog))
        return nullptr;

    // The catalog, the extra_info ids and the worker pool are moved into the environment. After
    // this, o no longer owns them.
    auto env = KorvoVecEnv::create(*cartridge, config, o.seed, std::move(catalog),
                                   std::move(o.extra_info_ids), std::move(workers->pool));
    // Environment creation errors become ValueError, unlike the RuntimeError used for worker and
    // ROM failures.
    if (!env)
        return raise(PyExc_ValueError, env.error());

    // The Python object is allocated only after the environment exists, so a failed construction
    // never leaves a half-built object.
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    auto *object = reinterpret_cast<VecEnvObject *>(self);
    // vec_env_dealloc deletes this raw pointer. release() runs only after the allocation check, so
    // if tp_alloc fails, env still holds the environment.
    object->env = env->release();
    object->borrow = 0;
    return self;
}

} // namespace

// The tp_new slot of the class. It runs construct inside guarded.
PyObject *vec_env_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guarded([&] { return construct(type, args, kwargs); });
}

} // namespace kvq::py
