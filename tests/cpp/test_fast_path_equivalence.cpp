// The fast paths against instruction-by-instruction execution on the real game:
// long runs compared after every frame, all paths together and each one alone,
// and a probe on an image with one routine byte changed.
#include "kvq/fast_paths.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/rom_probe.hpp"
#include "machine_diff.hpp"
#include "test_support.hpp"

#include <array>
#include <functional>

namespace kvq::test {
namespace {

// Start, then run right holding B and jumping; the run goes through deaths, the
// game over and the title screen.
uint8_t scripted_buttons(uint64_t frame) {
    if (frame < 60)
        return 0;
    if (frame < 64)
        return 0x08;                                           // Start
    return frame % 36 < 30 ? 0x80 | 0x02 | 0x01 : 0x80 | 0x02; // Right + B, A held or not
}

// Random buttons without Start (which pauses), with Start pressed now and then.
struct RandomButtons {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint8_t operator()(uint64_t frame) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        if (frame % 250 < 3)
            return 0x08;
        return static_cast<uint8_t>(state) & static_cast<uint8_t>(~0x08);
    }
};

// The frame loop with the game's paths, counting the applied ones per switch.
struct CountingHooks {
    static inline std::array<uint64_t, kFastPathCount> applied{};
    static bool at_entry(const Machine &m, uint16_t pc) { return GameHooks::at_entry(m, pc); }
    static FastPath try_fast_path(Machine &m, uint32_t &cycles, uint64_t &pending) {
        int s = fast_path_switch_at(m);
        FastPath r = GameHooks::try_fast_path(m, cycles, pending);
        if (r != FastPath::Declined && s >= 0)
            ++applied[s];
        return r;
    }
};

Machine with_switches(const Cartridge &cart, uint32_t switches) {
    Machine m(cart);
    m.fast_path_switches = switches;
    return m;
}

// Runs `frames` frames of an all-off console beside the others and compares
// every one with it after each frame. Returns false at the first difference.
bool run_in_lockstep(const Cartridge &cart, const std::vector<uint32_t> &switch_sets,
                     uint64_t frames, const std::function<uint8_t(uint64_t)> &buttons,
                     bool count_paths) {
    Machine reference = with_switches(cart, 0);
    std::vector<Machine> others;
    for (uint32_t s : switch_sets)
        others.push_back(with_switches(cart, s));
    for (uint64_t f = 0; f < frames; ++f) {
        uint8_t b = buttons(f);
        bool done = run_game_frame(reference, b);
        for (size_t k = 0; k < others.size(); ++k) {
            bool other_done = count_paths ? run_frame_with<CountingHooks>(others[k], b)
                                          : run_game_frame(others[k], b);
            std::string diff = machine_diff(reference, others[k]);
            if (!diff.empty() || other_done != done) {
                ADD_FAILURE() << "switches 0x" << std::hex << switch_sets[k] << std::dec
                              << " differ from instruction-level execution after frame " << f + 1
                              << " in " << (diff.empty() ? "completion" : diff);
                return false;
            }
        }
    }
    return true;
}

std::vector<uint32_t> each_switch_alone() {
    std::vector<uint32_t> sets;
    for (int s = 0; s < kFastPathCount; ++s)
        sets.push_back(1u << s);
    return sets;
}

TEST(FastPathEquivalence, ProbeSwitchesEveryPathOnForTheGame) {
    KVQ_REQUIRE_GAME(cart);
    EXPECT_EQ(probe_fast_paths(cart), kAllFastPaths);
}

TEST(FastPathEquivalence, ScriptedPlayEachPathAloneAndAllTogether) {
    KVQ_REQUIRE_GAME(cart);
    CountingHooks::applied.fill(0);
    ASSERT_TRUE(run_in_lockstep(cart, each_switch_alone(), 2000, scripted_buttons, true));
    ASSERT_TRUE(run_in_lockstep(cart, {kAllFastPaths}, 3000, scripted_buttons, false));
    // A path that never ran proves nothing; each must have been exercised.
    for (int s = 0; s < kFastPathCount; ++s)
        EXPECT_GT(CountingHooks::applied[s], 0u) << "switch " << s << " never applied";
}

TEST(FastPathEquivalence, RandomButtonsAllPathsTogether) {
    KVQ_REQUIRE_GAME(cart);
    RandomButtons random;
    ASSERT_TRUE(run_in_lockstep(cart, {kAllFastPaths}, 4000, std::ref(random), false));
}

TEST(FastPathEquivalence, ChangedRoutineByteTurnsOnlyItsSwitchesOff) {
    KVQ_REQUIRE_GAME(cart);
    // Shorten the delay after the sprite-zero wait (LDY #$14 -> #$13): the exit
    // path would now charge the wrong delay, the wait itself is unchanged.
    Cartridge changed = cart;
    ASSERT_EQ(changed.prg[0x0158], 0x14);
    changed.prg[0x0158] = 0x13;
    uint32_t switches = probe_fast_paths(changed);
    EXPECT_EQ(switches, kAllFastPaths & ~(1u << kSpriteZeroExitPath));
    EXPECT_TRUE(run_in_lockstep(changed, {switches}, 600, scripted_buttons, false));
}

} // namespace
} // namespace kvq::test
