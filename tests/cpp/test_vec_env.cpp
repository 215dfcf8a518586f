// The vector environment: geometry, seeding, stepping across thread counts,
// sticky actions, a game played to its end, and the profiler's counts.
#include "env_fixtures.hpp"
#include "kvq/internal_fault.hpp"

#include <string>

namespace kvq::test {
namespace {

// Each case's expected scratch size is the buffer the config needs before resizing or pooling, and
// zero when the resize target equals the source. A mask keeps the full 240x224 frame, so a gray
// source needs 240*224 = 53760 bytes and an RGB source 161280. Pooling expects 240*224*6 = 322560
// whatever the crop. Removing 32 rows leaves 240x192, so a gray source needs 240*192. In the
// second case, cropping 32 rows and 8 columns on each side leaves exactly 224x192, so nothing is
// resized and the size is 0.
TEST(VecEnvConfig, ScratchSizesFollowCropResizeAndPooling) {
    struct Case {
        CropMode mode;
        uint64_t top, bottom, left, right, width, height;
        bool gray, pool;
        uint64_t scratch;
    };
    const Case cases[] = {
        {CropMode::Remove, 0, 0, 0, 0, 240, 224, true, false, 0},        // no resize
        {CropMode::Remove, 32, 0, 8, 8, 224, 192, false, false, 0},      // crop size
        {CropMode::Mask, 32, 0, 0, 0, 240, 224, true, false, 0},         // mask keeps size
        {CropMode::Mask, 32, 0, 0, 0, 84, 84, true, false, 53760},       // gray source
        {CropMode::Mask, 32, 0, 0, 0, 84, 84, false, false, 161280},     // RGB source
        {CropMode::Mask, 100, 20, 5, 5, 84, 84, true, true, 322560},     // pooled, any crop
        {CropMode::Remove, 32, 0, 0, 0, 84, 84, true, false, 240 * 192}, // cropped source
        {CropMode::Remove, 32, 0, 0, 0, 240, 192, true, true, 240 * 192 * 6},
    };
    for (const Case &c : cases) {
        EnvConfig cfg;
        cfg.crop_mode = c.mode;
        cfg.crop_top = c.top, cfg.crop_bottom = c.bottom;
        cfg.crop_left = c.left, cfg.crop_right = c.right;
        cfg.resize_width = c.width, cfg.resize_height = c.height;
        cfg.grayscale = c.gray, cfg.frame_maxpool = c.pool;
        EXPECT_EQ(cfg.scratch_bytes(), c.scratch) << c.top << " " << c.width << " " << c.pool;
    }
}

// Lane i is expected to start at seed + i. A lane whose sum is zero is seeded from the clock, so
// it is only checked to be nonzero. That happens for seed 0 on lane 0, and for UINT64_MAX + 1
// wrapping on lane 1.
TEST(VecEnv, SeedsLanesFromSeedPlusIndexAndTheClockOnlyForZero) {
    const Cartridge cart = program_cartridge({0x4C, 0x00, 0x80}); // JMP to itself
    EnvConfig cfg;
    cfg.num_envs = 3;
    auto env = make_env(cart, cfg, 0);
    EXPECT_NE(env->rng_states()[0], 0u);
    EXPECT_EQ(env->rng_states()[1], 1u);
    EXPECT_EQ(env->rng_states()[2], 2u);

    env = make_env(cart, cfg, UINT64_MAX);
    EXPECT_EQ(env->rng_states()[0], UINT64_MAX);
    EXPECT_NE(env->rng_states()[1], 0u); // wrapped to 0: seeded from the clock
    EXPECT_EQ(env->rng_states()[2], 1u);

    // Unlike construction, seed() is expected to turn a zero sum into 1. So seed(0) gives lane 0
    // the state 1, and seed(UINT64_MAX) gives lane 1 the state 1.
    env->seed(0); // the clock is never used here
    EXPECT_EQ(env->rng_states()[0], 1u);
    EXPECT_EQ(env->rng_states()[1], 1u);
    EXPECT_EQ(env->rng_states()[2], 2u);
    env->seed(UINT64_MAX);
    EXPECT_EQ(env->rng_states()[0], UINT64_MAX);
    EXPECT_EQ(env->rng_states()[1], 1u);
}

TEST(VecEnv, SizesBeyondTheAddressSpaceAreAFault) {
    const Cartridge cart = program_cartridge({0x4C, 0x00, 0x80});
    EnvConfig cfg;
    // 2^62 stacked frames times any observation of four or more bytes exceeds 64 bits. create must
    // throw InternalFault instead of computing a wrapped size.
    cfg.frame_stack = uint64_t{1} << 62; // the stack alone wraps 64 bits
    EXPECT_THROW(KorvoVecEnv::create(cart, cfg, 1, {}, {}, nullptr), InternalFault);
    cfg.frame_stack = 4;
    cfg.num_envs = uint64_t{1} << 50; // every lane's observation together
    EXPECT_THROW(KorvoVecEnv::create(cart, cfg, 1, {}, {}, nullptr), InternalFault);
}

TEST(VecEnv, ConstructionLeavesLanesAtTheirFirstState) {
    const Cartridge cart = program_cartridge({0x4C, 0x00, 0x80});
    EnvConfig cfg;
    cfg.num_envs = 2;
    // With the limit at 1 the no-op count is fixed at 1. The expectations below rely on this: no
    // random draw is made, and each lane's frame counter reads 2.
    cfg.noop_reset_max = 1;
    auto env = make_env(cart, cfg, 5);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(env->active_state_indices()[i], -1);
        EXPECT_EQ(env->last_noop_reset_counts()[i], 1u);
        EXPECT_EQ(env->rng_states()[i], 5 + i); // one no-op: no draw
        EXPECT_EQ(env->lane(i).machine.ppu.frame, 2u); // first frame + the no-op
    }
    EXPECT_FALSE(env->any_pending());
}

// Steps every lane with the playing policy and resets lanes that ended;
// returns every step's arrays.
std::vector<EnvArrays> play(KorvoVecEnv &env, int steps) {
    // The arrays are copied into the trace after each step but before reset_ended. This keeps the
    // terminated flags and rewards of the step that ended an episode.
    EnvArrays a(env);
    std::vector<EnvArrays> trace;
    EXPECT_TRUE(env.reset_all(a.obs).ok());
    for (int s = 0; s < steps; ++s) {
        for (size_t i = 0; i < a.n; ++i) a.actions[i] = playing_action(i, s);
        step_ok(env, a);
        trace.push_back(a);
        reset_ended(env, a);
        // Stops early once an ASSERT inside the step helpers has failed, rather than stepping a
        // broken environment on.
        if (::testing::Test::HasFatalFailure()) break;
    }
    return trace;
}

// A serial run with seed 11 is the reference. Every threaded run with the same seed and catalog
// must produce equal arrays at every one of 300 steps. This is done for three observation configs,
// one of them pooled, bilinear and stacked.
TEST(VecEnvGame, ResultsAreIdenticalForAnyThreadCountAndSplit) {
    KVQ_REQUIRE_GAME(cart);
    EnvConfig pooled = standard_config(5);
    pooled.frame_maxpool = true;
    pooled.grayscale = false;
    pooled.resize_algorithm = ResizeAlgorithm::Bilinear;
    pooled.resize_width = 64, pooled.resize_height = 60;
    pooled.frame_stack = 2;
    for (const EnvConfig &base : {standard_config(16), standard_config(5), pooled}) {
        EnvConfig cfg = base;
        cfg.noop_reset_max = 8;
        auto serial = make_env(cart, cfg, 11, play_catalog(cart, true));
        const auto expected = play(*serial, 300);
        // The run must go through scrolling play and ended episodes.
        float reward = 0;
        int ended = 0;
        for (const EnvArrays &a : expected)
            for (size_t i = 0; i < a.n; ++i) reward += a.rewards[i], ended += a.terminated[i];
        // These bounds make sure the compared traces include rewards and episode ends. Without
        // them, equal traces could come from lanes doing nothing.
        EXPECT_GT(reward, 100.0f);
        EXPECT_GT(ended, 0);
        for (size_t threads : {2, 3, 16}) {
            auto env = make_env(cart, cfg, 11, play_catalog(cart, true), {}, threads);
            const auto got = play(*env, 300);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t s = 0; s < got.size(); ++s)
                ASSERT_TRUE(got[s] == expected[s]) << "threads " << threads << " step " << s;
        }
    }
}

// The test replays each lane's sticky draw on its own copy of the random state. It checks that
// both the state and the applied action match the environment after every step.
TEST(VecEnvGame, StickyActionsFollowTheLaneRandomState) {
    KVQ_REQUIRE_GAME(cart);
    for (double prob : {0.0, 0.25, 1.0}) {
        EnvConfig cfg = standard_config(3);
        cfg.sticky_action_prob = prob;
        auto env = make_env(cart, cfg, 3, play_catalog(cart));
        EnvArrays a(*env);
        ASSERT_TRUE(env->reset_all(a.obs).ok());
        std::vector<uint64_t> rng(env->rng_states().begin(), env->rng_states().end());
        std::vector<uint8_t> last(3, 0);
        for (int s = 0; s < 20; ++s) {
            for (size_t i = 0; i < 3; ++i) a.actions[i] = playing_action(i, s) & ~kStart;
            for (size_t i = 0; i < 3; ++i) {
                // With probability 0 no draw is made, so the copied state must stay equal to the
                // lane's state.
                if (prob <= 0) {
                    last[i] = a.actions[i];
                    continue;
                }
                // Shifting right by 11 keeps 53 bits, and scaling by 2^-53 gives a u in [0, 1).
                // The previous action is kept when prob > u. For prob 1.0 this is always the case,
                // so the initial action 0 sticks forever, as checked after the loop.
                const double u = static_cast<double>(xorshift64(rng[i]) >> 11) * 0x1.0p-53;
                last[i] = prob > u ? last[i] : a.actions[i];
            }
            step_ok(*env, a);
            ASSERT_FALSE(env->any_pending());
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(env->rng_states()[i], rng[i]) << prob;
                EXPECT_EQ(env->last_actions()[i], last[i]) << prob;
            }
        }
        if (prob == 1.0) {
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(env->last_actions()[i], 0);
        }
    }
}

TEST(VecEnvGame, PlaysToGameOverIsRefusedUntilResetAndGoesOn) {
    KVQ_REQUIRE_GAME(cart);
    EnvConfig cfg = standard_config(2);
    cfg.sticky_action_prob = 0;
    auto env = make_env(cart, cfg, 1, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    // Lane 0 runs right into trouble until the game is over; lane 1 waits.
    int steps = 0;
    a.actions = {kRight, 0};
    // -2 can be told apart from the -1 reported at game over. So the EXPECT_GE below proves that
    // some nonnegative lives count was seen on the way.
    int16_t lives = -2;
    // Lane 0 holds Right and lane 1 sends no input. The loop stops at lane 0's termination, or
    // after 20000 steps so that a game that never ends fails instead of hanging.
    while (!a.terminated[0] && steps < 20000) {
        step_ok(*env, a);
        ++steps;
        if (a.lives[0] >= 0) lives = a.lives[0];
    }
    ASSERT_TRUE(a.terminated[0]) << "no game over in " << steps << " steps";
    EXPECT_EQ(a.lives[0], -1);
    EXPECT_GE(lives, 0); // lives were counted down before
    EXPECT_EQ(a.terminated[1], 0);
    EXPECT_EQ(env->pending_reset()[0], 1);
    EXPECT_EQ(env->pending_reset()[1], 0);
    EXPECT_TRUE(env->any_pending());

    // Refused for every lane, and nothing changes.
    const EnvArrays before = a;
    const std::vector<uint64_t> rng(env->rng_states().begin(), env->rng_states().end());
    Status s = env->step(a.step());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kPendingResetMessage);
    EXPECT_TRUE(a == before);
    EXPECT_TRUE(std::equal(rng.begin(), rng.end(), env->rng_states().begin()));
    // Capture is asked only for lane 0, the lane that is pending reset, and must be refused with
    // its own message.
    std::vector<uint8_t> mask = {1, 0};
    auto captured = env->capture_snapshots(a.obs, mask);
    ASSERT_FALSE(captured.ok());
    EXPECT_EQ(captured.error(), "cannot capture a lane that is pending reset");

    reset_ended(*env, a);
    EXPECT_FALSE(env->any_pending());
    // After the reset, lane 0 is expected to use catalog state 0 and to step normally with a
    // nonnegative lives count.
    EXPECT_EQ(env->active_state_indices()[0], 0);
    step_ok(*env, a);
    EXPECT_EQ(a.terminated[0], 0);
    EXPECT_GE(a.lives[0], 0);
}

TEST(VecEnvGame, ProfilerCountsStepsFramesAndStages) {
    KVQ_REQUIRE_GAME(cart);
    auto env = make_env(cart, standard_config(1), 1, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    // The snapshot is refused with an error until the profiler is enabled.
    EXPECT_EQ(env->profiler_snapshot(64).error(), "profiler is not enabled");
    env->enable_profiler();
    a.actions[0] = kRight;
    // One step of one lane is expected to count four frames, one render, one resize and one stack
    // shift. The report is searched for these as JSON fields.
    step_ok(*env, a);
    const std::string report = env->profiler_snapshot(64).value();
    for (const char *part : {"\"env_steps\":1,", "\"batch_steps\":1,", "\"frame_steps\":4,",
                             "\"render_calls\":1,", "\"resize_calls\":1,", "\"stack_shifts\":1}"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    env->reset_profiler();
    // After reset_profiler the counts start again from zero.
    EXPECT_NE(env->profiler_snapshot(0).value().find("\"frame_steps\":0,"), std::string::npos);
    env->disable_profiler();
    EXPECT_FALSE(env->profiler_snapshot(64).ok());
    // Stepping with and without the profiler gives the same results.
    auto profiled = make_env(cart, standard_config(1), 1, play_catalog(cart));
    auto plain = make_env(cart, standard_config(1), 1, play_catalog(cart));
    profiled->enable_profiler();
    EnvArrays b(*plain);
    ASSERT_TRUE(profiled->reset_all(a.obs).ok());
    ASSERT_TRUE(plain->reset_all(b.obs).ok());
    for (int s = 0; s < 30; ++s) {
        a.actions[0] = b.actions[0] = playing_action(0, s);
        step_ok(*profiled, a);
        step_ok(*plain, b);
        ASSERT_TRUE(a == b) << s;
    }
}

} // namespace
} // namespace kvq::test
