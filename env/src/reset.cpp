// Resets: the argument rules, one lane's reset (seed, origin, no-ops), and the
// masked and mixed resets with their observation stacks.
#include "kvq/game_states.hpp"
#include "kvq/internal_fault.hpp"
#include "kvq/vec_env.hpp"
#include "vec_env_dispatch.hpp"

#include <cstring>
#include <string>

namespace kvq {

namespace {

// Builds the error for a selected lane whose catalog index fails the range rule, naming that
// lane's position.
Error bad_state_index(size_t lane) {
    return Error{"state_indices[" + std::to_string(lane) + "] must index state_catalog"};
}

// Stops at the first nonzero byte. An empty or all-zero mask gives false, so both checks refuse a
// reset that selects no lane.
bool selects_any(std::span<const uint8_t> mask) {
    for (uint8_t m : mask)
        if (m) return true;
    return false;
}

} // namespace

// Wrong array lengths are an internal fault, not a returned Error. Only selected lanes have their
// state index checked, and unselected entries may hold any value.
Status KorvoVecEnv::check_reset_masked(std::span<const uint8_t> mask,
                                       std::span<const int32_t> state_indices) const {
    if (mask.size() != lanes_.size() || state_indices.size() != lanes_.size())
        internal_fault("reset arrays must have one entry per lane");
    if (!selects_any(mask)) return Error{"reset_mask must select at least one lane"};
    const int64_t entries = static_cast<int64_t>(catalog_.size());
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        const int64_t k = state_indices[i];
        // With three catalog entries only 0, 1 or 2 pass. With an empty catalog only the sentinel
        // -1 passes.
        if (entries > 0 ? (k < 0 || k >= entries) : k != -1) return bad_state_index(i);
    }
    return {};
}

// A lane with a snapshot must be selected, must use index -1, must have no seed, and must come
// from this environment's identity. Other selected lanes follow the same index rule as masked
// resets.
Status KorvoVecEnv::check_reset_mixed(const ResetRequest &r) const {
    const size_t n = lanes_.size();
    if (r.mask.size() != n || r.state_indices.size() != n || r.seeds.size() != n ||
        r.snapshots.size() != n)
        internal_fault("reset arrays must have one entry per lane");
    if (!selects_any(r.mask)) return Error{"reset_mask must select at least one lane"};
    const int64_t entries = static_cast<int64_t>(catalog_.size());
    for (size_t i = 0; i < n; ++i) {
        if (const LiveSnapshot *snap = r.snapshots[i]) {
            if (!r.mask[i]) return Error{"snapshots may only be supplied for selected reset lanes"};
            if (r.state_indices[i] != -1)
                return Error{"snapshot reset lanes must use the -1 state-index sentinel"};
            if (r.seeds[i]) return Error{"snapshot reset lanes cannot also specify a seed"};
            if (snap->env_identity != identity_)
                return Error{"snapshot belongs to a different environment instance"};
        } else if (r.mask[i]) {
            const int64_t k = r.state_indices[i];
            if (entries > 0 ? (k < 0 || k >= entries) : k != -1) return bad_state_index(i);
        }
    }
    return {};
}

// Resets `lane` and fills `out`. Without a seed, `out.rng_state` keeps whatever the caller put
// there, so the lane's stream continues. A seed of 0 is stored as 1.
Status KorvoVecEnv::reset_lane(Lane &lane, int32_t state_index, std::optional<uint64_t> seed,
                               LaneReset &out) const {
    if (seed) out.rng_state = *seed == 0 ? 1 : *seed;
    if (!catalog_.empty()) {
        // Reaching this line means the index skipped `check_reset_masked` or `check_reset_mixed`.
        if (state_index < 0 || static_cast<size_t>(state_index) >= catalog_.size())
            internal_fault("state index must be validated before a reset");
        Status s = load_game_start_state(lane.machine, catalog_.entries[state_index].data,
                                         lane.done, lane.info);
        // On failure `out.active_state_index` is left unchanged, but `out.rng_state` may already
        // hold the new seed.
        if (!s) return s;
        out.active_state_index = state_index;
    } else {
        // With no catalog the lane is powered on and one frame runs with action 0 before the
        // no-ops.
        power_on_lane(lane);
        run_lane_frame(lane, 0);
        out.active_state_index = -1;
    }
    // `run_noops` advances `out.rng_state` and records its no-op count in `out.noops`.
    run_noops(lane, out.rng_state, out.noops);
    return {};
}

// `obs` holds one block per lane at offset `i * lane_obs_bytes()`. Only the listed lanes are
// filled, in parallel through `for_each`, each with its thread's scratch.
void KorvoVecEnv::write_observations(std::span<uint8_t> obs, std::span<const uint32_t> lanes) {
    if (obs.size() != lanes_.size() * lane_obs_bytes())
        internal_fault("obs must hold every lane's observation");
    const uint64_t block = lane_obs_bytes();
    for_each(lanes.size(), [&](size_t k) {
        const uint32_t i = lanes[k];
        pipeline_.fill_stack(lanes_[i].machine, thread_scratch(), obs.data() + i * block,
                             lane_profiler(i));
    });
}

void KorvoVecEnv::refresh_any_pending() {
    // Rebuilt from every lane rather than updated, so lanes that were cleared and lanes still
    // pending both count correctly.
    any_pending_ = false;
    for (uint8_t p : pending_reset_) any_pending_ |= p != 0;
}

void KorvoVecEnv::finish_reset(std::span<const uint32_t> lanes) {
    // RGB capture runs only for the lanes just reset, before the pending flag is recomputed.
    if (rgb_capture_)
        for (uint32_t i : lanes) capture_rgb(i, true);
    refresh_any_pending();
}

// Selects every lane with index 0, or -1 when the catalog is empty. Giving no seeds means each
// lane keeps advancing its own rng state.
Status KorvoVecEnv::reset_all(std::span<uint8_t> obs) {
    const size_t n = lanes_.size();
    std::vector<uint8_t> mask(n, 1);
    std::vector<int32_t> indices(n, catalog_.empty() ? -1 : 0);
    std::vector<std::optional<uint64_t>> seeds(n);
    return reset_masked(obs, ResetRequest{mask, indices, seeds, {}});
}

// Resets selected lanes in place, in lane order. It never reads `r.snapshots`.
Status KorvoVecEnv::reset_masked(std::span<uint8_t> obs, const ResetRequest &r) {
    if (Status s = check_reset_masked(r.mask, r.state_indices); !s) return s;
    if (r.seeds.size() != lanes_.size()) internal_fault("seeds must have one entry per lane");
    Status result;
    // The lambda lets a failure return early, skipping observations and RGB capture, while
    // `result` still carries the error out.
    [&] {
        selected_.clear();
        for (size_t i = 0; i < lanes_.size(); ++i) {
            if (!r.mask[i]) continue;
            // Starts from the lane's current rng state, so an unseeded reset continues that lane's
            // stream.
            LaneReset done{-1, rng_states_[i], 0};
            if (Status s = reset_lane(lanes_[i], r.state_indices[i], r.seeds[i], done); !s) {
                // The lanes before this one stay reset, without new observations.
                result = s;
                // Earlier lanes already had their pending flags cleared, so the summary flag must
                // be recomputed even on failure.
                refresh_any_pending();
                return;
            }
            rng_states_[i] = done.rng_state;
            active_state_indices_[i] = done.active_state_index;
            last_actions_[i] = 0;
            last_noop_reset_counts_[i] = done.noops;
            pending_reset_[i] = 0;
            selected_.push_back(static_cast<uint32_t>(i));
        }
        write_observations(obs, selected_);
        finish_reset(selected_);
    }();
    return result;
}

// Unlike `reset_masked`, no lane changes unless every selected lane prepares successfully.
Status KorvoVecEnv::reset_mixed(std::span<uint8_t> obs, const ResetRequest &r) {
    if (Status s = check_reset_mixed(r); !s) return s;
    if (obs.size() != lanes_.size() * lane_obs_bytes())
        internal_fault("obs must hold every lane's observation");
    Status result;
    [&] {
        // Prepare every selected lane on a copy, so that a failing load leaves
        // all lanes as they were.
        struct Prepared {
            size_t lane;
            Lane copy;
            LaneReset done;
            const LiveSnapshot *snapshot;
            uint8_t last_action;
        };
        std::vector<Prepared> prepared;
        for (size_t i = 0; i < lanes_.size(); ++i) {
            if (!r.mask[i]) continue;
            if (const LiveSnapshot *snap = r.snapshots[i]) {
                // A snapshot lane takes the saved lane, state index, rng state and last action,
                // and no no-ops are recorded.
                prepared.push_back({i, snap->lane,
                                    LaneReset{snap->active_state_index, snap->rng_state, 0}, snap,
                                    snap->last_action});
                continue;
            }
            prepared.push_back({i, lanes_[i], LaneReset{-1, rng_states_[i], 0}, nullptr, 0});
            Prepared &p = prepared.back();
            // The reset runs on the copy, so `lanes_[i]` stays untouched until the commit loop
            // below.
            if (Status s = reset_lane(p.copy, r.state_indices[i], r.seeds[i], p.done); !s) {
                result = s;
                // Returning here leaves `lanes_`, `obs` and `selected_` as they were.
                return;
            }
        }
        selected_.clear();
        const uint64_t block = lane_obs_bytes();
        for (Prepared &p : prepared) {
            const size_t i = p.lane;
            // Commits each prepared lane whole, after every load has already succeeded.
            lanes_[i] = p.copy;
            rng_states_[i] = p.done.rng_state;
            active_state_indices_[i] = p.done.active_state_index;
            last_actions_[i] = p.last_action;
            last_noop_reset_counts_[i] = p.done.noops;
            pending_reset_[i] = 0;
            uint8_t *lane_obs = obs.data() + i * block;
            if (p.snapshot) {
                // The stored observation must be exactly one lane block, because it is copied over
                // that lane's block as is.
                if (p.snapshot->observation.size() != block)
                    internal_fault("snapshot observation must be one lane's observation");
                std::memcpy(lane_obs, p.snapshot->observation.data(), block);
            } else {
                // Fresh resets render their observation stack from the committed lane.
                pipeline_.fill_stack(lanes_[i].machine, thread_scratch(), lane_obs,
                                     lane_profiler(i));
            }
            selected_.push_back(static_cast<uint32_t>(i));
        }
        finish_reset(selected_);
    }();
    return result;
}

} // namespace kvq
