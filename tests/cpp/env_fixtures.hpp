#pragma once
// Vector environments for tests: the standard configuration, caller-side
// arrays, a policy that plays, and start states written from real play.
#include "kvq/game_frame.hpp"
#include "kvq/rom_probe.hpp"
#include "kvq/start_state.hpp"
#include "kvq/vec_env.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kvq::test {

// Controller bits.
inline constexpr uint8_t kA = 0x01, kB = 0x02, kStart = 0x08, kLeft = 0x40, kRight = 0x80;

inline EnvConfig standard_config(uint64_t lanes) {
    EnvConfig c;
    c.num_envs = lanes;
    c.frame_skip = 4;
    c.frame_stack = 4;
    c.grayscale = true;
    c.crop_mode = CropMode::Mask;
    c.crop_top = 32;
    c.resize_width = c.resize_height = 84;
    c.resize_algorithm = ResizeAlgorithm::Area;
    c.sticky_action_prob = 0.25;
    return c;
}

// An environment with `threads` workers: 1 runs serially; more build a
// dedicated pool of exactly that many threads, whatever the machine has.
inline std::unique_ptr<KorvoVecEnv> make_env(const Cartridge &cart, EnvConfig config,
                                             uint64_t seed = 7, StateCatalog catalog = {},
                                             std::vector<uint8_t> ids = {}, size_t threads = 1) {
    std::unique_ptr<WorkerPool> pool;
    config.worker_threads = threads;
    config.min_parallel_lanes = 2;
    if (threads >= 2) {
        auto made = WorkerPool::create(threads);
        EXPECT_TRUE(made.ok()) << made.error();
        pool = std::move(made.value());
    }
    auto env = KorvoVecEnv::create(cart, config, seed, std::move(catalog), std::move(ids),
                                   std::move(pool));
    EXPECT_TRUE(env.ok()) << env.error();
    return env.ok() ? std::move(env.value()) : nullptr;
}

// The caller's arrays of one environment.
struct EnvArrays {
    size_t n;
    std::vector<uint8_t> actions, obs, terminated, truncated, coins, xscroll_hi, xscroll_lo;
    std::vector<float> rewards;
    std::vector<uint16_t> x_pos, time;
    std::vector<int16_t> level_hi, level_lo, lives, scrolling;
    std::vector<uint32_t> score;

    explicit EnvArrays(const KorvoVecEnv &env)
        : n(env.num_envs()), actions(n), obs(n * env.lane_obs_bytes()), terminated(n),
          truncated(n), coins(n), xscroll_hi(n), xscroll_lo(n), rewards(n), x_pos(n), time(n),
          level_hi(n), level_lo(n), lives(n), scrolling(n), score(n) {}

    InfoArrays info() {
        return {x_pos, coins, level_hi, level_lo, lives, score, scrolling, time, xscroll_hi,
                xscroll_lo};
    }
    StepArrays step() { return {actions, obs, rewards, terminated, truncated, info()}; }

    bool operator==(const EnvArrays &) const = default;
};

// Runs a step and fails the test on refusal.
inline void step_ok(KorvoVecEnv &env, EnvArrays &a) {
    Status s = env.step(a.step());
    ASSERT_TRUE(s.ok()) << s.error();
}

// Resets the lanes that reported an end, from power-on or catalog entry 0.
inline void reset_ended(KorvoVecEnv &env, EnvArrays &a) {
    std::vector<uint8_t> mask(a.n);
    bool any = false;
    for (size_t i = 0; i < a.n; ++i) any |= (mask[i] = a.terminated[i] | a.truncated[i]) != 0;
    if (!any) return;
    std::vector<int32_t> indices(a.n, env.catalog().empty() ? -1 : 0);
    std::vector<std::optional<uint64_t>> seeds(a.n);
    Status s = env.reset_masked(a.obs, ResetRequest{mask, indices, seeds, {}});
    ASSERT_TRUE(s.ok()) << s.error();
}

// A policy that plays: mostly running right with jumps, sometimes Start (to
// leave the title screen), left or nothing. Deterministic in (lane, step).
inline uint8_t playing_action(uint64_t lane, uint64_t step) {
    uint64_t h = (lane + 1) * 0x9E3779B97F4A7C15ull ^ (step + 1) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    static constexpr uint8_t kMoves[] = {kRight,      kRight | kA, kRight | kB, kRight | kA | kB,
                                         kRight,      kRight | kA, kA,          kLeft,
                                         0,           kStart};
    return kMoves[h % (sizeof kMoves)];
}

// A start state taken `frames` frames into a scripted game: Start on the title,
// then running right.
// With `last_life` the lives byte is 0, so the next death ends the game.
inline std::vector<uint8_t> play_start_state(const Cartridge &cart, uint64_t frames,
                                             bool last_life = false) {
    Machine m(cart);
    m.fast_path_switches = probe_fast_paths(cart);
    for (uint64_t f = 0; f < frames; ++f)
        run_game_frame(m, f >= 200 && f < 205 ? kStart : (f < 300 ? 0 : kRight));
    if (last_life) m.ram[0x075A] = 0;
    return write_start_state(m);
}

// Entry 0 starts on the last life when `last_life` is set.
inline StateCatalog play_catalog(const Cartridge &cart, bool last_life = false) {
    StateCatalog c;
    c.entries.push_back({"start", play_start_state(cart, 320, last_life)});
    c.entries.push_back({"later", play_start_state(cart, 600)});
    return c;
}

} // namespace kvq::test
