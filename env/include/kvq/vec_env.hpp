#pragma once
/**
 * The vector environment: N lanes of the game stepped together.
 *
 * step: caller's action bytes -> sticky actions (calling thread, lane order)
 *   -> per lane, on the pool or serially: frame_skip frames, reward, game
 *   information, observation frame pushed into the lane's stack -> the
 *   caller's arrays -> pending-reset flags (calling thread).
 * reset: per lane, in order: seed, origin (catalog entry or power-on), no-op
 *   frames -> observation stacks (pool or serial) -> RGB capture.
 *
 * Every output goes straight into caller memory given as spans of exactly one
 * entry (or one block) per lane; nothing is allocated per step. Argument
 * shapes are the caller's business; a span of the wrong length is an internal
 * fault. Lane work runs on the calling thread together with workers of the
 * dedicated pool when the environment owns one (the process-wide pool
 * otherwise); each lane is touched by one thread at a time, so results do not
 * depend on the thread count.
 */
#include "kvq/cartridge.hpp"
#include "kvq/env_config.hpp"
#include "kvq/lane.hpp"
#include "kvq/observation.hpp"
#include "kvq/profiler.hpp"
#include "kvq/result.hpp"
#include "kvq/snapshot.hpp"
#include "kvq/state_catalog.hpp"
#include "kvq/worker_pool.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvq {

inline constexpr const char *kPendingResetMessage =
    "cannot step while a terminated lane is pending reset; call "
    "reset(options={'reset_mask': ...}) first";

// The ten game-information arrays, one entry per lane.
struct InfoArrays {
    std::span<uint16_t> x_pos;
    std::span<uint8_t> coins;
    std::span<int16_t> level_hi;
    std::span<int16_t> level_lo;
    std::span<int16_t> lives;
    std::span<uint32_t> score;
    std::span<int16_t> scrolling;
    std::span<uint16_t> time;
    std::span<uint8_t> xscroll_hi;
    std::span<uint8_t> xscroll_lo;
};

struct StepArrays {
    std::span<const uint8_t> actions;
    std::span<uint8_t> obs; // N blocks of lane_obs_bytes
    std::span<float> rewards;
    std::span<uint8_t> terminated; // bool bytes
    std::span<uint8_t> truncated;
    InfoArrays info;
};

// Selected lanes of a reset, with their catalog index (-1: none), optional
// seed and, for mixed resets, optional snapshot.
struct ResetRequest {
    std::span<const uint8_t> mask;
    std::span<const int32_t> state_indices;
    std::span<const std::optional<uint64_t>> seeds;
    std::span<const LiveSnapshot *const> snapshots; // empty, or one per lane
};

// How lane work is spread: the dedicated pool (if any), worker threads and the
// parallel threshold.
struct WorkerArrangement {
    std::unique_ptr<WorkerPool> pool;
    uint64_t worker_threads = 1;
    uint64_t min_parallel_lanes = 2;
};

// num_threads given: min(num_envs, num_threads, available parallelism) threads,
// a dedicated pool from 2 up; omitted: the process-wide pool. The only failure
// is a pool that cannot be built.
Result<WorkerArrangement> arrange_workers(uint64_t num_envs, std::optional<uint64_t> num_threads);

class KorvoVecEnv {
  public:
    // `config` carries the arrangement's thread figures; `pool` is its
    // dedicated pool or null. Fails only when a catalog entry cannot be loaded.
    static Result<std::unique_ptr<KorvoVecEnv>>
    create(const Cartridge &cartridge, const EnvConfig &config, uint64_t seed,
           StateCatalog catalog, std::vector<uint8_t> extra_info_ids,
           std::unique_ptr<WorkerPool> pool);

    KorvoVecEnv(const KorvoVecEnv &) = delete;
    KorvoVecEnv &operator=(const KorvoVecEnv &) = delete;
    ~KorvoVecEnv();

    // One agent step for every lane. Refused while a lane is pending reset.
    Status step(const StepArrays &arrays);

    // The argument rules of the resets, in the order callers report them.
    Status check_reset_masked(std::span<const uint8_t> mask,
                              std::span<const int32_t> state_indices) const;
    Status check_reset_mixed(const ResetRequest &request) const;

    // Every lane from catalog entry 0 (or power-on), no seeds.
    Status reset_all(std::span<uint8_t> obs);
    Status reset_masked(std::span<uint8_t> obs, const ResetRequest &request);
    Status reset_mixed(std::span<uint8_t> obs, const ResetRequest &request);

    // Lane i's random state becomes seed + i (wrapping; 0 becomes 1).
    void seed(uint64_t seed);

    void info(const InfoArrays &out) const;
    void ram(std::span<uint8_t> out) const;             // N x 2048
    void extra_info(std::span<int64_t> out);            // N x row width
    // Switches RGB capture on (first call) and copies every lane's latest RGB
    // frame as 224 rows x 240 pixels x (R, G, B).
    void rgb_frames(std::span<uint8_t> out);

    // Snapshots. Capture refuses an empty mask and pending lanes; decode takes
    // one optional payload per lane.
    Result<std::vector<std::unique_ptr<LiveSnapshot>>>
    capture_snapshots(std::span<const uint8_t> obs, std::span<const uint8_t> mask) const;
    Result<std::vector<std::unique_ptr<LiveSnapshot>>>
    decode_snapshots(std::span<const std::optional<std::span<const uint8_t>>> payloads) const;

    // Profiler switches and report.
    void enable_profiler();
    void reset_profiler();
    void disable_profiler();
    bool profiler_enabled() const { return env_profiler_ != nullptr; }
    Result<std::string> profiler_snapshot(uint64_t top_n) const;

    // Accessors.
    const EnvConfig &config() const { return config_; }
    uint64_t num_envs() const { return config_.num_envs; }
    uint64_t lane_obs_bytes() const { return config_.lane_obs_bytes(); }
    // (N, frame_stack x C, resize_height, resize_width)
    std::array<uint64_t, 4> observation_shape() const;
    const StateCatalog &catalog() const { return catalog_; }
    std::span<const int32_t> active_state_indices() const { return active_state_indices_; }
    std::span<const uint64_t> last_noop_reset_counts() const { return last_noop_reset_counts_; }
    std::span<const uint8_t> last_actions() const { return last_actions_; }
    std::span<const uint64_t> rng_states() const { return rng_states_; }
    std::span<const uint8_t> pending_reset() const { return pending_reset_; }
    bool any_pending() const { return any_pending_; }
    bool rgb_capture() const { return rgb_capture_; }
    std::span<const uint8_t> extra_info_ids() const { return extra_info_ids_; }
    uint64_t extra_info_row_width() const { return extra_info_width_; }
    uint64_t identity() const { return identity_; }
    const Lane &lane(size_t i) const;
    const AreaResizePlan &resize_plan() const { return pipeline_.plan(); }
    uint64_t scratch_bytes() const { return scratch_bytes_; }
    bool has_dedicated_pool() const { return pool_ != nullptr; }

  private:
    KorvoVecEnv(const Cartridge &cartridge, const EnvConfig &config, StateCatalog catalog,
                std::vector<uint8_t> extra_info_ids, std::unique_ptr<WorkerPool> pool);

    // body(k) for k in [0, count): the calling thread and, when the parallel
    // rule allows, workers of the pool.
    template <class F> void for_each(size_t count, F &&body);

    void step_lane(size_t i, const StepArrays &arrays);
    // One lane's reset on `lane` (a live lane or a copy), steps seed..no-ops.
    struct LaneReset {
        int32_t active_state_index = -1;
        uint64_t rng_state = 1;
        uint64_t noops = 0;
    };
    Status reset_lane(Lane &lane, int32_t state_index, std::optional<uint64_t> seed,
                      LaneReset &out) const;
    void run_noops(Lane &lane, uint64_t &rng_state, uint64_t &count) const;
    void capture_rgb(size_t i, bool split);
    uint8_t *capture_area(size_t i) { return captures_[i].data(); }
    const uint8_t *capture_area(size_t i) const { return captures_[i].data(); }
    // The calling thread's scratch for one lane's pictures at a time: a lane's
    // work uses it only within one call, so a buffer per thread, which stays
    // in that core's cache, serves every lane it works on.
    uint8_t *thread_scratch() const;
    void write_observations(std::span<uint8_t> obs, std::span<const uint32_t> lanes);
    void finish_reset(std::span<const uint32_t> lanes);
    void refresh_any_pending();
    Profiler *lane_profiler(size_t i);
    void check_lane_spans(const StepArrays &arrays) const;

    EnvConfig config_;
    ObservationPipeline pipeline_;
    std::vector<Lane> lanes_;
    StateCatalog catalog_;
    std::vector<int32_t> active_state_indices_;
    std::vector<uint64_t> last_noop_reset_counts_;
    std::vector<uint8_t> last_actions_;
    std::vector<uint64_t> rng_states_;
    std::vector<uint8_t> pending_reset_;
    uint64_t scratch_bytes_ = 0;
    // Each lane's latest two RGB pictures, once render capture has started.
    std::vector<std::vector<uint8_t>> captures_;
    // With max-pooling: each lane's console as it was after its latest frame
    // that was not drawn (only the last two frames of a step are), in case the
    // lane ends at the next frame and that one becomes the second to last.
    std::vector<Machine> pool_spares_;
    std::vector<uint8_t> effective_actions_;
    std::vector<uint32_t> selected_;
    // Present only while profiling: the environment's record and one per lane.
    std::unique_ptr<Profiler> env_profiler_;
    std::vector<Profiler> lane_profilers_;
    std::vector<uint8_t> extra_info_ids_;
    uint64_t extra_info_width_ = 0;
    bool any_pending_ = false;
    bool rgb_capture_ = false;
    uint64_t identity_ = 0;
    std::unique_ptr<WorkerPool> pool_;
};

} // namespace kvq
