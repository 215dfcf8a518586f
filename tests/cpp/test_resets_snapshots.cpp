// Resets from the catalog and from power-on, their argument rules, and
// snapshots: live and portable round trips, and every refusal of the decoder.
#include "env_fixtures.hpp"
#include "kvq/game_states.hpp"

#include <cstring>

namespace kvq::test {
namespace {

using Seeds = std::vector<std::optional<uint64_t>>;

// A three-lane environment built with seed 9 and the play catalog allows 1 to 30 no-op frames
// after each reset. It checks the per-lane state left by reset_all, then a masked reset of lane 1
// against a reference console. Last, it checks that a maximum of one no-op uses no random draw.
TEST(ResetGame, CatalogEntriesSeedsNoopsAndStacks) {
    KVQ_REQUIRE_GAME(cart);
    EnvConfig cfg = standard_config(3);
    cfg.noop_reset_max = 30;
    auto env = make_env(cart, cfg, 9, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    // Observations are stored lane-major. Lane i's stack starts at i * block, and slot k of that
    // stack starts at i * block + k * frame.
    const uint64_t frame = cfg.frame_bytes(), block = env->lane_obs_bytes();
    for (size_t i = 0; i < 3; ++i) {
        // reset_all puts every lane on catalog entry 0.
        EXPECT_EQ(env->active_state_indices()[i], 0);
        EXPECT_GE(env->last_noop_reset_counts()[i], 1u);
        EXPECT_LE(env->last_noop_reset_counts()[i], 30u);
        // Comparing each later slot with slot 0 shows that the whole stack is filled with the one
        // frame present after the reset.
        for (uint64_t k = 1; k < cfg.frame_stack; ++k) // every slot holds the reset frame
            EXPECT_EQ(0, std::memcmp(&a.obs[i * block], &a.obs[i * block + k * frame], frame));
    }
    // One step moves every lane off its reset state, so a later reset visibly changes the selected
    // lane.
    for (size_t i = 0; i < 3; ++i) a.actions[i] = kRight;
    step_ok(*env, a);

    // Lane 1 from entry 1 with seed 0 (state 1, then one draw for the no-ops);
    // the other lanes keep everything.
    const EnvArrays before = a;
    // The generator states are copied before the reset so the test can show that unselected lanes
    // keep them.
    const std::vector<uint64_t> rng(env->rng_states().begin(), env->rng_states().end());
    std::vector<uint8_t> mask = {0, 1, 0};
    std::vector<int32_t> indices = {5, 1, -7}; // unselected entries are not looked at
    Seeds seeds = {9, 0, 9};
    ASSERT_TRUE(env->reset_masked(a.obs, ResetRequest{mask, indices, seeds, {}}).ok());
    // This replays the draw: the state starts at 1, goes through one xorshift64 step, and the
    // count is draw % 30 + 1. For example, a draw of 59 gives 30, so the count stays within 1..30.
    uint64_t state = 1;
    const uint64_t noops = xorshift64(state) % 30 + 1;
    EXPECT_EQ(env->rng_states()[1], state);
    EXPECT_EQ(env->last_noop_reset_counts()[1], noops);
    EXPECT_EQ(env->active_state_indices()[1], 1);
    // The reset also clears lane 1's last action to 0.
    EXPECT_EQ(env->last_actions()[1], 0);
    for (size_t i : {0, 2}) {
        EXPECT_EQ(env->rng_states()[i], rng[i]);
        // The whole observation block of each unselected lane must keep its bytes, so reset_masked
        // writes only the selected lanes' blocks.
        EXPECT_EQ(0, std::memcmp(&a.obs[i * block], &before.obs[i * block], block));
    }
    // The lane equals a console loaded from entry 1 that ran the same no-ops.
    Lane ref(cart, env->lane(1).machine.fast_path_switches);
    ASSERT_TRUE(load_game_start_state(ref.machine, env->catalog().entries[1].data, ref.done,
                                      ref.info)
                    .ok());
    // Each no-op is one frame with action 0, the same number as the environment ran.
    for (uint64_t k = 0; k < noops; ++k) run_lane_frame(ref, 0);
    EXPECT_EQ(ref.machine.ram, env->lane(1).machine.ram);

    // One no-op at most: no draw.
    cfg.noop_reset_max = 1;
    auto one = make_env(cart, cfg, 4, play_catalog(cart));
    ASSERT_TRUE(one->reset_all(a.obs).ok());
    for (size_t i = 0; i < 3; ++i) {
        // With no draw, lane i still holds its starting state: the seed passed to make_env plus i,
        // here 4, 5 and 6.
        EXPECT_EQ(one->rng_states()[i], 4 + i);
        EXPECT_EQ(one->last_noop_reset_counts()[i], 1u);
    }
}

// No catalog is given here, so index -1 on lane 0 resets it to power-on. The result must match a
// fresh lane that ran one frame with action 0, in RAM, frame buffer and info.
TEST(ResetGame, PowerOnResetRunsOneFrameFromPowerOn) {
    KVQ_REQUIRE_GAME(cart);
    auto env = make_env(cart, standard_config(2));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    // Eighty playing steps move lane 0 well away from power-on before it is reset.
    for (int s = 0; s < 80; ++s) {
        a.actions = {playing_action(0, s), playing_action(1, s)};
        step_ok(*env, a);
    }
    std::vector<uint8_t> mask = {1, 0};
    std::vector<int32_t> indices = {-1, -1};
    Seeds seeds(2);
    ASSERT_TRUE(env->reset_masked(a.obs, ResetRequest{mask, indices, seeds, {}}).ok());
    Lane ref(cart, env->lane(0).machine.fast_path_switches);
    run_lane_frame(ref, 0);
    EXPECT_EQ(ref.machine.ram, env->lane(0).machine.ram);
    EXPECT_EQ(ref.machine.ppu.frame, env->lane(0).machine.ppu.frame);
    EXPECT_EQ(ref.info, env->lane(0).info);
    // A power-on start is recorded as active index -1.
    EXPECT_EQ(env->active_state_indices()[0], -1);
}

// Everything a refused call must leave alone.
struct Observed {
    // A copy of the whole observation array.
    std::vector<uint8_t> obs;
    // Each lane's 2048-byte RAM, in lane order.
    std::vector<std::array<uint8_t, 2048>> ram;
    std::vector<uint64_t> rng;
    std::vector<int32_t> active;
    // The defaulted comparison checks all four fields, so a single changed byte anywhere fails the
    // check.
    bool operator==(const Observed &) const = default;
};

Observed observe(const KorvoVecEnv &env, const EnvArrays &a) {
    Observed o{a.obs, {}, {env.rng_states().begin(), env.rng_states().end()},
               {env.active_state_indices().begin(), env.active_state_indices().end()}};
    for (size_t i = 0; i < env.num_envs(); ++i) o.ram.push_back(env.lane(i).machine.ram);
    return o;
}

// Every case below must be refused with its exact message and leave the observations, RAM,
// generator states and active indices as they were.
TEST(ResetGame, RefusedResetsChangeNothing) {
    KVQ_REQUIRE_GAME(cart);
    auto env = make_env(cart, standard_config(3), 2, play_catalog(cart));
    // other is built exactly like env, so a snapshot from it differs only in which instance made
    // it.
    auto other = make_env(cart, standard_config(3), 2, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    step_ok(*env, a);
    std::vector<uint8_t> all = {1, 1, 1};
    auto mine = env->capture_snapshots(a.obs, all);
    auto theirs = other->capture_snapshots(a.obs, all);
    ASSERT_TRUE(mine.ok() && theirs.ok());
    // Only lane 0's handles are used. own belongs to env, and foreign belongs to other.
    const LiveSnapshot *own = mine.value()[0].get(), *foreign = theirs.value()[0].get();

    struct Case {
        std::vector<uint8_t> mask;
        std::vector<int32_t> indices;
        Seeds seeds;
        std::vector<const LiveSnapshot *> snaps;
        const char *message;
    };
    // Entry 1 loads in the first test but index 2 is refused here, so play_catalog gives two
    // entries. With a catalog, -1 without a snapshot is refused as well.
    const Case cases[] = {
        {{0, 0, 0}, {9, 9, 9}, {}, {}, "reset_mask must select at least one lane"},
        {{1, 0, 1}, {0, 0, 2}, {}, {}, "state_indices[2] must index state_catalog"},
        {{1, 1, 0}, {-1, 0, 0}, {}, {}, "state_indices[0] must index state_catalog"},
        {{1, 0, 0}, {0, 9, 9}, {}, {nullptr, own, nullptr},
         "snapshots may only be supplied for selected reset lanes"},
        {{1, 1, 0}, {0, 0, 0}, {}, {nullptr, own, nullptr},
         "snapshot reset lanes must use the -1 state-index sentinel"},
        {{1, 1, 0}, {0, -1, 0}, {std::nullopt, 5, std::nullopt}, {nullptr, own, nullptr},
         "snapshot reset lanes cannot also specify a seed"},
        {{1, 1, 0}, {0, -1, 0}, {}, {nullptr, foreign, nullptr},
         "snapshot belongs to a different environment instance"},
        // The first failing lane wins: lane 0's handle before lane 1's index.
        {{0, 1, 0}, {0, 7, 0}, {}, {own, nullptr, nullptr},
         "snapshots may only be supplied for selected reset lanes"},
    };
    for (const Case &c : cases) {
        // Empty seeds or snapshot lists stand for three lanes of nullopt or nullptr.
        Seeds seeds = c.seeds.empty() ? Seeds(3) : c.seeds;
        std::vector<const LiveSnapshot *> snaps =
            c.snaps.empty() ? std::vector<const LiveSnapshot *>(3) : c.snaps;
        const Observed before = observe(*env, a);
        Status s = env->reset_mixed(a.obs, ResetRequest{c.mask, c.indices, seeds, snaps});
        ASSERT_FALSE(s.ok()) << c.message;
        EXPECT_EQ(s.error(), c.message);
        EXPECT_TRUE(observe(*env, a) == before) << c.message;
        // Only cases without snapshots are repeated through reset_masked, which takes none. It
        // must report the same message and also change nothing.
        if (c.snaps.empty()) {
            Status m = env->reset_masked(a.obs, ResetRequest{c.mask, c.indices, seeds, {}});
            EXPECT_EQ(m.error(), c.message);
            EXPECT_TRUE(observe(*env, a) == before) << c.message;
        }
    }
}

// Steps `env` with per-lane actions from `actions(lane, step)` and returns the
// arrays after every step.
template <class F> std::vector<EnvArrays> run(KorvoVecEnv &env, EnvArrays &a, int steps, F actions) {
    std::vector<EnvArrays> out;
    for (int s = 0; s < steps; ++s) {
        for (size_t i = 0; i < a.n; ++i) a.actions[i] = actions(i, s);
        step_ok(env, a);
        // The arrays are copied after every step, so the result is the full per-step history.
        out.push_back(a);
    }
    return out;
}

// Lane `to` of `got` equals lane `from` of `want`, step for step.
void expect_same_lane(const std::vector<EnvArrays> &want, size_t from,
                      const std::vector<EnvArrays> &got, size_t to, uint64_t block) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t s = 0; s < want.size(); ++s) {
        const EnvArrays &w = want[s], &g = got[s];
        // Only lane from of want and lane to of got are compared. Each assertion streams the step
        // index and stops at the first mismatch.
        ASSERT_EQ(0, std::memcmp(&w.obs[from * block], &g.obs[to * block], block)) << s;
        ASSERT_EQ(w.rewards[from], g.rewards[to]) << s;
        ASSERT_EQ(w.x_pos[from], g.x_pos[to]) << s;
        ASSERT_EQ(w.score[from], g.score[to]) << s;
        ASSERT_EQ(w.terminated[from], g.terminated[to]) << s;
    }
}

TEST(SnapshotGame, LiveAndPortableSnapshotsContinueIdentically) {
    KVQ_REQUIRE_GAME(cart);
    const EnvConfig cfg = standard_config(3);
    auto env = make_env(cart, cfg, 21, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    // The playing actions are used with the kStart bit cleared.
    auto policy = [](size_t lane, int s) { return uint8_t(playing_action(lane, s) & ~kStart); };
    run(*env, a, 40, policy);
    std::vector<uint8_t> mask = {1, 0, 0};
    auto snaps = env->capture_snapshots(a.obs, mask);
    ASSERT_TRUE(snaps.ok()) << snaps.error();
    // Unselected lanes get a null handle.
    ASSERT_EQ(snaps.value()[1], nullptr);
    const LiveSnapshot &snap = *snaps.value()[0];
    // Lane 0 goes on from the capture with lane 0's actions.
    const auto want = run(*env, a, 60, policy);

    // Live: lane 2 of the same environment takes the snapshot and lane 0's actions.
    std::vector<uint8_t> reset = {0, 0, 1};
    std::vector<int32_t> indices = {0, 0, -1};
    Seeds seeds(3);
    std::vector<const LiveSnapshot *> handles = {nullptr, nullptr, &snap};
    ASSERT_TRUE(env->reset_mixed(a.obs, ResetRequest{reset, indices, seeds, handles}).ok());
    // A snapshot reset restores the captured generator state and runs no no-ops.
    EXPECT_EQ(env->rng_states()[2], snap.rng_state);
    EXPECT_EQ(env->last_noop_reset_counts()[2], 0u);
    // Lane 2 replays lane 0's action sequence, so its 60 steps must match lane 0's 60 steps after
    // the capture.
    auto from_lane0 = [&](size_t lane, int s) { return policy(lane == 2 ? 0 : lane, s); };
    expect_same_lane(want, 0, run(*env, a, 60, from_lane0), 2, env->lane_obs_bytes());

    // Portable: through bytes into another environment object, twice in a row.
    const std::vector<uint8_t> bytes = encode_snapshot(snap);
    // The 4487 fixed bytes are a 29-byte header (bytes 0..28) plus the 4458-byte machine section.
    EXPECT_EQ(bytes.size(), 4487 + env->lane_obs_bytes());
    // 32711 - 4487 = 28224 = 84 * 84 * 4 observation bytes.
    EXPECT_EQ(bytes.size(), 32711u); // 84 x 84 x 4 gray
    // Bytes 25..28 hold the machine length as a little-endian 32-bit value.
    EXPECT_EQ(bytes[25] | bytes[26] << 8 | bytes[27] << 16 | bytes[28] << 24, 4458);
    // The second environment has a different seed, seed 99. The restored generator state comes
    // from the payload.
    auto second = make_env(cart, cfg, 99, play_catalog(cart));
    EnvArrays b(*second);
    ASSERT_TRUE(second->reset_all(b.obs).ok());
    std::vector<std::optional<std::span<const uint8_t>>> payloads = {std::nullopt, bytes,
                                                                     std::nullopt};
    auto decoded = second->decode_snapshots(payloads);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value()[0], nullptr);
    // Encoding the decoded snapshot again gives the same bytes.
    EXPECT_EQ(encode_snapshot(*decoded.value()[1]), bytes);
    handles = {nullptr, decoded.value()[1].get(), nullptr};
    std::vector<uint8_t> lane1 = {0, 1, 0};
    // Two rounds from one decoded handle show that a reset can reuse the same snapshot with
    // identical results.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(second->reset_mixed(b.obs, ResetRequest{lane1, indices = {0, -1, 0}, seeds,
                                                            handles})
                        .ok());
        auto from_lane0_at1 = [&](size_t lane, int s) { return policy(lane == 1 ? 0 : lane, s); };
        expect_same_lane(want, 0, run(*second, b, 60, from_lane0_at1), 1,
                         second->lane_obs_bytes());
    }
}

TEST(SnapshotGame, DecodeRefusalsNameTheirFieldAndChangeNothing) {
    KVQ_REQUIRE_GAME(cart);
    auto env = make_env(cart, standard_config(2), 3, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    step_ok(*env, a);
    std::vector<uint8_t> one = {1, 0};
    // This is lane 0's snapshot after one step, encoded to bytes. Each case below alters a copy of
    // it.
    const std::vector<uint8_t> good = encode_snapshot(*env->capture_snapshots(a.obs, one).value()[0]);

    auto with = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    // Writes v little-endian at offset at.
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
    };
    const size_t obs_len = env->lane_obs_bytes();
    struct Case {
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The header layout follows from these cases: magic at bytes 0..7, active index at 8..11,
    // rng_state at 13..20, observation length at 21..24 and machine length at 25..28. Cutting to
    // 15 bytes leaves 2 of rng_state. Index 2 lies past the two-entry catalog.
    const Case cases[] = {
        {with([](auto &b) { b[0] ^= 1; }), "portable snapshot has invalid magic"},
        {with([](auto &b) { b.resize(5); }),
         "portable snapshot is truncated at magic: need 8 bytes, have 5"},
        {with([](auto &b) { b.resize(15); }),
         "portable snapshot is truncated at rng_state: need 8 bytes, have 2"},
        {with([](auto &b) { std::fill(b.begin() + 13, b.begin() + 21, 0); b.resize(22); }),
         "portable snapshot rng_state must be non-zero"},
        {with([&](auto &b) { put32(b, 21, obs_len / 2); }),
         "portable snapshot observation length " + std::to_string(obs_len / 2) +
             " does not match environment length " + std::to_string(obs_len)},
        {with([](auto &b) { b.pop_back(); }),
         "portable snapshot is truncated at machine: need 4458 bytes, have 4457"},
        {with([](auto &b) { b.push_back(0); }), "portable snapshot has 1 trailing bytes"},
        {with([&](auto &b) { put32(b, 25, 4457); b.pop_back(); }),
         "portable state is truncated at ppu.last_status_bar_split_x: need 2 bytes, have 1"},
        {with([&](auto &b) { put32(b, 8, 0xFFFFFFFF); }),
         "portable snapshot lane 0 has incompatible active_state_index -1"},
        {with([&](auto &b) { put32(b, 8, 2); }),
         "portable snapshot lane 0 has incompatible active_state_index 2"},
    };
    for (const Case &c : cases) {
        const Observed before = observe(*env, a);
        // The refused payload sits in lane 0 next to a valid one in lane 1. The whole call still
        // fails, so no partial decode is kept.
        std::vector<std::optional<std::span<const uint8_t>>> payloads = {c.bytes, good};
        auto got = env->decode_snapshots(payloads);
        ASSERT_FALSE(got.ok()) << c.message;
        EXPECT_EQ(got.error(), c.message);
        EXPECT_TRUE(observe(*env, a) == before);
    }
    // Without a catalog only -1 fits; a catalog index does not.
    auto bare = make_env(cart, standard_config(1), 3);
    std::vector<std::optional<std::span<const uint8_t>>> payloads = {good};
    EXPECT_EQ(bare->decode_snapshots(payloads).error(),
              "portable snapshot lane 0 has incompatible active_state_index 0");
    const auto minus_one = with([&](auto &b) { put32(b, 8, 0xFFFFFFFF); });
    payloads = {minus_one};
    EXPECT_TRUE(bare->decode_snapshots(payloads).ok());
}

} // namespace
} // namespace kvq::test
