// Construction of the vector environment, its pool dispatch, seeding and the
// read-only copies (game information, RAM, extra information, RGB frames).
#include "kvq/vec_env.hpp"

#include "kvq/extra_info.hpp"
#include "kvq/game_states.hpp"
#include "kvq/internal_fault.hpp"
#include "kvq/render.hpp"
#include "kvq/rom_probe.hpp"
#include "vec_env_dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace kvq {

namespace {

// Identities of environment objects: never reused within a process.
std::atomic<uint64_t> next_identity{1};

uint64_t clock_seed() {
    timespec ts{};
    // A failed clock read or a time before the epoch gives 0, which callers replace.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    // Nanoseconds since the epoch; the unsigned multiply and add wrap on overflow instead of
    // failing.
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
                        static_cast<uint64_t>(ts.tv_nsec);
    // The XOR with a fixed constant can still yield 0, so create maps a zero result to 1.
    return ns ^ 0x9E3779B97F4A7C15ull;
}

} // namespace

Result<WorkerArrangement> arrange_workers(uint64_t num_envs, std::optional<uint64_t> num_threads) {
    WorkerArrangement a;
    if (num_threads) {
        // With 8 lanes, 16 threads requested and 4 hardware threads, t is 4 and a private pool of
        // 4 threads is made; with 1 lane, t is 1 and the default arrangement is returned.
        const uint64_t t = std::min<uint64_t>({num_envs, *num_threads, available_parallelism()});
        if (t < 2) return a; // single-threaded
        auto pool = WorkerPool::create(t);
        if (!pool) return Error{pool.error()};
        a.pool = std::move(pool.value());
        a.worker_threads = t;
        a.min_parallel_lanes = 2;
        return a;
    }
    // Without an explicit count, no pool is created: the process-wide pool is used, and the worker
    // count is clamped to between 1 and the number of lanes.
    a.worker_threads = std::max<uint64_t>(
        1, std::min<uint64_t>(num_envs, WorkerPool::process_wide().thread_count()));
    a.min_parallel_lanes = 4;
    return a;
}

KorvoVecEnv::KorvoVecEnv(const Cartridge &cartridge, const EnvConfig &config, StateCatalog catalog,
                         std::vector<uint8_t> extra_info_ids, std::unique_ptr<WorkerPool> pool)
    : config_(config), pipeline_(config), catalog_(std::move(catalog)),
      extra_info_ids_(std::move(extra_info_ids)), identity_(next_identity.fetch_add(1)),
      pool_(std::move(pool)) {
    const uint64_t n = config.num_envs;
    // What every lane reads alike is one read-only image, not a copy per lane.
    const auto image = std::make_shared<const CartridgeImage>(cartridge);
    // The fast-path probe runs once per cartridge, and every lane gets the same switches.
    const uint32_t switches = probe_fast_paths(cartridge);
    lanes_.reserve(n);
    for (uint64_t i = 0; i < n; ++i) lanes_.emplace_back(image, switches);
    scratch_bytes_ = config.scratch_bytes();
    // The spare machines are copies of lane 0, made only when max-pooling is on; step_lane
    // overwrites each lane's spare as frames run.
    if (config.frame_maxpool && n > 0) pool_spares_.assign(n, lanes_[0].machine);
    // -1 marks a lane that started without a catalog entry.
    active_state_indices_.assign(n, -1);
    last_noop_reset_counts_.assign(n, 0);
    last_actions_.assign(n, 0);
    // 1 holds a place until create writes the seeded states.
    rng_states_.assign(n, 1);
    pending_reset_.assign(n, 0);
    effective_actions_.assign(n, 0);
    selected_.reserve(n);
    // An id fails if it is out of range or its descriptor carries a different id.
    for (uint8_t id : extra_info_ids_) {
        if (id >= kExtraInfoCount || EXTRA_INFO_DESCRIPTORS[id].id != id)
            internal_fault("extra info ids must be validated before KorvoVecEnv construction");
    }
    extra_info_width_ = kvq::extra_info_row_width(extra_info_ids_);
}

KorvoVecEnv::~KorvoVecEnv() = default;

Result<std::unique_ptr<KorvoVecEnv>>
KorvoVecEnv::create(const Cartridge &cartridge, const EnvConfig &config, uint64_t seed,
                    StateCatalog catalog, std::vector<uint8_t> extra_info_ids,
                    std::unique_ptr<WorkerPool> pool) {
    // Every size the environment and its callers form from the options must fit
    // in 64 bits: the observation array of all lanes above all.
    uint64_t planes = 0, frame = 0, lane = 0, all = 0;
    // With 1 channel, a stack of 4 and an 84 by 84 resize, each lane needs 4 * 7056 = 28224 bytes,
    // and that times num_envs must not exceed PTRDIFF_MAX.
    if (__builtin_mul_overflow(config.channels(), config.frame_stack, &planes) ||
        __builtin_mul_overflow(config.resize_width, config.resize_height, &frame) ||
        __builtin_mul_overflow(frame, planes, &lane) ||
        __builtin_mul_overflow(lane, config.num_envs, &all) || all > PTRDIFF_MAX)
        internal_fault("capacity overflow: the observations of all lanes exceed the address space");
    std::unique_ptr<KorvoVecEnv> env(new KorvoVecEnv(
        cartridge, config, std::move(catalog), std::move(extra_info_ids), std::move(pool)));
    for (uint64_t i = 0; i < config.num_envs; ++i) {
        // seed + i wraps, so seed 2^64 - 1 gives 0 at i = 1; that lane takes the clock seed, or 1
        // if the clock also gives 0.
        uint64_t v = seed + i;
        if (v == 0) v = clock_seed();
        env->rng_states_[i] = v == 0 ? 1 : v;
    }
    // Every entry must load before any lane starts from one.
    if (!env->catalog_.empty()) {
        // The probe is a separate lane, so a failed load here leaves every real lane untouched.
        Lane probe(env->lanes_[0].machine.image, env->lanes_[0].machine.fast_path_switches);
        for (const CatalogEntry &entry : env->catalog_.entries) {
            Status s = load_game_start_state(probe.machine, entry.data, probe.done, probe.info);
            if (!s) return Error{s.error()};
        }
    }
    const int32_t first = env->catalog_.empty() ? -1 : 0;
    for (uint64_t i = 0; i < config.num_envs; ++i) {
        LaneReset r;
        r.rng_state = env->rng_states_[i];
        Lane &lane = env->lanes_[i];
        // With a catalog, each lane loads entry 0; without one, each lane runs a single frame with
        // action 0.
        if (first == 0) {
            Status s = load_game_start_state(lane.machine, env->catalog_.entries[0].data,
                                             lane.done, lane.info);
            if (!s) return Error{s.error()};
        } else {
            run_lane_frame(lane, 0);
        }
        // The no-ops draw from the copy in r, and that advanced state is stored back so later
        // draws continue from it.
        env->run_noops(lane, r.rng_state, r.noops);
        env->active_state_indices_[i] = first;
        env->rng_states_[i] = r.rng_state;
        env->last_noop_reset_counts_[i] = r.noops;
    }
    return env;
}

const Lane &KorvoVecEnv::lane(size_t i) const {
    if (i >= lanes_.size()) internal_fault("lane index out of range");
    return lanes_[i];
}

std::array<uint64_t, 4> KorvoVecEnv::observation_shape() const {
    return {config_.num_envs, config_.frame_stack * config_.channels(), config_.resize_height,
            config_.resize_width};
}

// count reports the planned number of no-ops, which can exceed the frames actually run if the lane
// ends first.
void KorvoVecEnv::run_noops(Lane &lane, uint64_t &rng_state, uint64_t &count) const {
    count = 0;
    if (config_.noop_reset_max == 0) return;
    if (config_.noop_reset_max == 1) {
        count = 1;
    } else {
        // With a maximum of 30, the count falls between 1 and 30; a maximum of 1 skips the draw
        // and leaves rng_state unchanged.
        count = xorshift64(rng_state) % config_.noop_reset_max + 1;
    }
    for (uint64_t k = 0; k < count && !lane.done; ++k) run_lane_frame(lane, 0);
}

// Unlike create, a zero seed becomes 1 with no clock fallback, and the lanes themselves are not
// run or reset.
void KorvoVecEnv::seed(uint64_t seed) {
    for (size_t i = 0; i < rng_states_.size(); ++i) {
        const uint64_t v = seed + i;
        rng_states_[i] = v == 0 ? 1 : v;
    }
}

void KorvoVecEnv::info(const InfoArrays &out) const {
    const size_t n = lanes_.size();
    if (out.x_pos.size() != n || out.coins.size() != n || out.level_hi.size() != n ||
        out.level_lo.size() != n || out.lives.size() != n || out.score.size() != n ||
        out.scrolling.size() != n || out.time.size() != n || out.xscroll_hi.size() != n ||
        out.xscroll_lo.size() != n)
        internal_fault("info arrays must have one entry per lane");
    for (size_t i = 0; i < n; ++i) write_info(out, i, lanes_[i].info);
}

void KorvoVecEnv::ram(std::span<uint8_t> out) const {
    constexpr size_t kRam = 2048;
    if (out.size() != lanes_.size() * kRam) internal_fault("RAM output must hold every lane");
    for (size_t i = 0; i < lanes_.size(); ++i)
        std::memcpy(out.data() + i * kRam, lanes_[i].machine.ram.data(), kRam);
}

void KorvoVecEnv::extra_info(std::span<int64_t> out) {
    const size_t w = extra_info_width_;
    if (out.size() != lanes_.size() * w) internal_fault("extra info output must hold every lane");
    // The size check runs first, so with a width of 0 the output must be empty.
    if (w == 0) return;
    // Each lane writes only its own slice of w values, so lanes may run on different threads.
    for_each(lanes_.size(), [&](size_t i) {
        if (!extract_extra_info(lanes_[i].machine.ram, extra_info_ids_,
                                out.subspan(i * w, w)))
            internal_fault("extra info extraction refused validated ids");
    });
}

uint8_t *KorvoVecEnv::thread_scratch() const {
    // Grows to the largest scratch any environment on this thread has asked
    // for, then stays: no allocation on later steps.
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < scratch_bytes_) scratch.resize(scratch_bytes_);
    return scratch.data();
}

void KorvoVecEnv::capture_rgb(size_t i, bool split) {
    render_rgb_planar(lanes_[i].machine, capture_area(i), kRgbFrameBytes, 8, 8,
                      VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT, split);
}

void KorvoVecEnv::rgb_frames(std::span<uint8_t> out) {
    const size_t n = lanes_.size();
    if (out.size() != n * kRgbFrameBytes) internal_fault("RGB output must hold every lane");
    // The first call turns capture on, sizes one capture buffer per lane and renders each lane's
    // current frame, so later steps keep these buffers up to date.
    if (!rgb_capture_) {
        captures_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            captures_[i].assign(kCaptureBytes, 0);
            capture_rgb(i, true);
        }
        rgb_capture_ = true;
    }
    // Three planes are interleaved per pixel: pixel p takes byte p of each plane, and these land
    // at dst[3p], dst[3p + 1] and dst[3p + 2].
    constexpr size_t plane = kRgbFrameBytes / 3;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *src = capture_area(i);
        uint8_t *dst = out.data() + i * kRgbFrameBytes;
        for (size_t p = 0; p < plane; ++p) {
            dst[3 * p] = src[p];
            dst[3 * p + 1] = src[plane + p];
            dst[3 * p + 2] = src[2 * plane + p];
        }
    }
}

Profiler *KorvoVecEnv::lane_profiler(size_t i) {
    // Returns null while profiling is off, so step_lane gets no profiler.
    return env_profiler_ ? &lane_profilers_[i] : nullptr;
}

void KorvoVecEnv::enable_profiler() {
    // Enabling again replaces the profiler and clears all per-lane counts.
    env_profiler_ = std::make_unique<Profiler>();
    lane_profilers_.clear();
    lane_profilers_.resize(lanes_.size());
}

void KorvoVecEnv::reset_profiler() {
    if (!env_profiler_) return;
    env_profiler_->reset();
    for (Profiler &p : lane_profilers_) p.reset();
}

void KorvoVecEnv::disable_profiler() {
    env_profiler_.reset();
    lane_profilers_.clear();
    // Clearing alone keeps the capacity; shrink_to_fit asks for the memory to be released.
    lane_profilers_.shrink_to_fit();
}

Result<std::string> KorvoVecEnv::profiler_snapshot(uint64_t top_n) const {
    if (!env_profiler_) return Error{"profiler is not enabled"};
    return profiler_report(*env_profiler_, lane_profilers_, top_n);
}

} // namespace kvq
