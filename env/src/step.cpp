// One agent step for every lane: sticky actions, frames, rewards, observation
// frames, game information and the pending-reset flags.
#include "kvq/internal_fault.hpp"
#include "kvq/render.hpp"
#include "kvq/vec_env.hpp"
#include "vec_env_dispatch.hpp"

#include <cstring>

namespace kvq {

void KorvoVecEnv::check_lane_spans(const StepArrays &a) const {
    const size_t n = lanes_.size();
    const InfoArrays &f = a.info;
    if (a.actions.size() != n || a.obs.size() != n * lane_obs_bytes() || a.rewards.size() != n ||
        a.terminated.size() != n || a.truncated.size() != n || f.x_pos.size() != n ||
        f.coins.size() != n || f.level_hi.size() != n || f.level_lo.size() != n ||
        f.lives.size() != n || f.score.size() != n || f.scrolling.size() != n ||
        f.time.size() != n || f.xscroll_hi.size() != n || f.xscroll_lo.size() != n)
        internal_fault("step arrays must have one entry per lane");
}

Status KorvoVecEnv::step(const StepArrays &arrays) {
    if (any_pending_) return Error{kPendingResetMessage};
    check_lane_spans(arrays);
    const size_t n = lanes_.size();
    // Sticky actions first, on this thread and in lane order, so that the
    // random draws do not depend on how lanes are spread over threads.
    if (config_.sticky_action_prob <= 0.0) {
        std::memcpy(last_actions_.data(), arrays.actions.data(), n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t s = xorshift64(rng_states_[i]);
            const double u = static_cast<double>(s >> 11) * 0x1.0p-53;
            last_actions_[i] =
                config_.sticky_action_prob > u ? last_actions_[i] : arrays.actions[i];
        }
    }
    if (env_profiler_) {
        if (lane_profilers_.size() != n) lane_profilers_.resize(n);
        env_profiler_->env_steps += n;
        env_profiler_->batch_steps += 1;
    }
    for_each(n, [&](size_t i) { step_lane(i, arrays); });
    bool any = false;
    for (size_t i = 0; i < n; ++i) any |= arrays.terminated[i] || arrays.truncated[i];
    if (any) {
        for (size_t i = 0; i < n; ++i)
            pending_reset_[i] = arrays.terminated[i] || arrays.truncated[i];
        any_pending_ = true;
    }
    return {};
}

void KorvoVecEnv::step_lane(size_t i, const StepArrays &arrays) {
    Lane &lane = lanes_[i];
    Profiler *prof = lane_profiler(i);
    uint8_t *scratch = thread_scratch();
    const uint8_t action = last_actions_[i];
    const bool pooled = config_.frame_maxpool;
    const bool held_split = lane.info.xscroll_hi == 1 && lane.info.xscroll_lo == 43;

    float reward = 0.0f;
    uint64_t ran = 0;
    const uint64_t skip = config_.frame_skip;
    for (uint64_t k = 1; k <= skip && !lane.done; ++k) {
        reward += run_lane_frame(lane, action, prof);
        ran = k;
        if (pooled) {
            // The pool takes the step's last two frames: the last two planned,
            // or, when the lane ends early, the one that ended it and the one
            // before, kept as a copy of the console.
            if (k + 2 > skip || lane.done) {
                if (lane.done && k >= 2 && k < skip) // frame k - 1 was not drawn
                    pipeline_.render_pool_source(pool_spares_[i], scratch, k - 1, prof);
                pipeline_.render_pool_source(lane.machine, scratch, k, prof);
            } else {
                pool_spares_[i] = lane.machine;
            }
        }
        if (rgb_capture_)
            render_rgb_planar(lane.machine, capture_area(i) + ((k - 1) % 2) * kRgbFrameBytes,
                              kRgbFrameBytes, 8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT,
                              true);
    }
    if (rgb_capture_ && ran > 0) {
        uint8_t *capture = capture_area(i);
        if (held_split && lane.info.xscroll_hi == 1 && lane.info.xscroll_lo == 43)
            render_rgb_planar(lane.machine, capture + (ran % 2) * kRgbFrameBytes, kRgbFrameBytes,
                              8, 8, VISIBLE_FRAME_WIDTH, VISIBLE_FRAME_HEIGHT, false);
        if (ran >= 2 && ran % 2 == 0)
            std::memcpy(capture, capture + kRgbFrameBytes, kRgbFrameBytes);
    }

    const uint64_t block = lane_obs_bytes();
    uint8_t *lane_obs = arrays.obs.data() + i * block;
    pipeline_.shift_stack(lane_obs, prof);
    uint8_t *slot = lane_obs + block - config_.frame_bytes();
    if (pooled)
        pipeline_.build_pooled_frame(scratch, ran, slot, prof);
    else
        pipeline_.build_frame(lane.machine, scratch, slot, prof);

    arrays.rewards[i] = reward;
    arrays.terminated[i] = lane.done ? 1 : 0;
    arrays.truncated[i] = 0;
    write_info(arrays.info, i, lane.info);
}

} // namespace kvq
