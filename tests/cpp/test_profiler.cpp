// The profiler: the JSON report (byte-exact), the record's reset and timer, and
// the profiled frame loop, which must leave the console exactly as the plain one
// and count exactly the instructions that ran.
#include "kvq/fast_paths.hpp"
#include "kvq/frame_loop.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/profiler.hpp"
#include "kvq/rom_probe.hpp"
#include "machine_diff.hpp"
#include "test_support.hpp"

#include <chrono>
#include <numeric>
#include <thread>

namespace kvq::test {
namespace {

// Builds the expected report text around the parts that vary, so each case states only its totals,
// derived ratios, four ranked lists and timings; the frame matches kEmptyReport byte for byte,
// including the two-space indents and the newline after each top-level key.
std::string report_with_lists(const std::string &totals, const std::string &derived,
                              const std::string &opcodes, const std::string &pcs,
                              const std::string &ranges, const std::string &pages,
                              const std::string &timings) {
    return "{\n"
           "  \"enabled\": true,\n"
           "  \"measurement_window\": \"post_warmup_repeats_only\",\n"
           "  \"totals\": " +
           totals + ",\n  \"derived\": " + derived +
           ",\n"
           "  \"cpu\": {\n"
           "    \"top_opcodes\": " +
           opcodes + ",\n    \"top_pcs\": " + pcs + ",\n    \"top_pc_ranges_16\": " + ranges +
           ",\n    \"top_pc_pages\": " + pages + "\n  },\n  \"timings_ns\": " + timings + "\n}";
}

// The exact text for records whose counters are all zero: every ratio prints as 0.000000 even
// though its divisor is zero, and each ranked list is empty because entries with a zero count are
// not listed.
const char *const kEmptyReport =
    "{\n"
    "  \"enabled\": true,\n"
    "  \"measurement_window\": \"post_warmup_repeats_only\",\n"
    "  \"totals\": "
    "{\"env_steps\":0,\"batch_steps\":0,\"frame_steps\":0,\"cpu_steps\":0,\"ppu_tick_calls\":0,"
    "\"ppu_tick_cycles\":0,\"ppu_completed_frames\":0,\"render_calls\":0,\"resize_calls\":0,"
    "\"stack_shifts\":0},\n"
    "  \"derived\": "
    "{\"cpu_steps_per_frame\":0.000000,\"cpu_steps_per_env_step\":0.000000,"
    "\"ppu_cycles_per_tick_call\":0.000000,\"render_ns_per_env_step\":0.000000,"
    "\"resize_ns_per_env_step\":0.000000},\n"
    "  \"cpu\": {\n"
    "    \"top_opcodes\": [],\n"
    "    \"top_pcs\": [],\n"
    "    \"top_pc_ranges_16\": [],\n"
    "    \"top_pc_pages\": []\n"
    "  },\n"
    "  \"timings_ns\": {\"frame_stepping\":0,\"rendering\":0,\"resize\":0,\"stack_shift\":0}\n"
    "}";

TEST(ProfilerReport, FreshRecordsReportZeros) {
    Profiler env;
    // Default-built lanes add nothing, so a report with lanes must equal one with none.
    std::vector<Profiler> lanes(2);
    EXPECT_EQ(profiler_report(env, {}, 10), kEmptyReport);
    EXPECT_EQ(profiler_report(env, lanes, 10), kEmptyReport);
}

// An environment record and two lanes whose sums have ties, a cut at the top_n
// boundary inside a tie, and ranges in several pages.
struct Filled {
    // Ties come from summing env and lanes: 0x4C is 2+1=3, 0x8D is 1+2=3 and 0xA9 is 3, while pc
    // 0x8000 is 2+1=3, the same as 0x0200, 0x8010 and 0x8105.
    Profiler env, lanes[2];
    Filled() {
        // Only the environment record carries the step, render, resize and stack-shift counters;
        // only the lanes carry CPU, PPU, frame and address counts, so each total tests one side of
        // the sum.
        env.env_steps = 4;
        env.batch_steps = 1;
        env.render_calls = 4;
        env.rendering = 1000;
        env.resize_calls = 4;
        env.resize = 500;
        env.stack_shifts = 2;
        env.stack_shift = 70;
        Profiler &a = lanes[0], &b = lanes[1];
        a.frame_steps = 2;
        b.frame_steps = 1;
        a.cpu_steps = 6;
        b.cpu_steps = 8;
        a.ppu_tick_calls = 2;
        b.ppu_tick_calls = 1;
        a.ppu_tick_cycles = 1;
        b.ppu_tick_cycles = 1;
        a.ppu_completed_frames = 2;
        b.ppu_completed_frames = 1;
        a.frame_stepping = 900;
        b.frame_stepping = 100;
        a.opcode_counts[0xA9] = 3;
        a.opcode_counts[0x4C] = 2;
        a.opcode_counts[0x8D] = 1;
        b.opcode_counts[0x4C] = 1;
        b.opcode_counts[0x8D] = 2;
        b.opcode_counts[0xEA] = 1;
        b.opcode_counts[0x0A] = 4;
        // 0x8000 and 0x800F share the 16-address range 0x8000-0x800F (3+1=4), and 0x8010 falls in
        // the next range but the same 256-address page, giving page 0x8000-0x80FF a count of
        // 3+1+3=7.
        a.pc_counts[0x8000] = 2;
        a.pc_counts[0x800F] = 1;
        a.pc_counts[0x8010] = 3;
        a.pc_counts[0xC123] = 1;
        b.pc_counts[0x8000] = 1;
        b.pc_counts[0x8105] = 3;
        b.pc_counts[0x0200] = 3;
        b.pc_counts[0xFFFF] = 1;
    }
};

TEST(ProfilerReport, SumsEnvAndLanesAndRanksByCountThenKey) {
    // Each total is the env value plus both lanes, e.g. cpu_steps 6+8=14 and frame_steps 2+1=3.
    const std::string totals =
        "{\"env_steps\":4,\"batch_steps\":1,\"frame_steps\":3,\"cpu_steps\":14,"
        "\"ppu_tick_calls\":3,\"ppu_tick_cycles\":2,\"ppu_completed_frames\":3,\"render_calls\":4,"
        "\"resize_calls\":4,\"stack_shifts\":2}";
    // 14/3, 14/4, 2/3 (rounded up), 1000/4, 500/4.
    const std::string derived =
        "{\"cpu_steps_per_frame\":4.666667,\"cpu_steps_per_env_step\":3.500000,"
        "\"ppu_cycles_per_tick_call\":0.666667,\"render_ns_per_env_step\":250.000000,"
        "\"resize_ns_per_env_step\":125.000000}";
    // frame_stepping is summed over the lanes: 900+100=1000.
    const std::string timings =
        "{\"frame_stepping\":1000,\"rendering\":1000,\"resize\":500,\"stack_shift\":70}";
    struct Case {
        uint64_t top_n;
        std::string opcodes, pcs, ranges, pages;
    };
    // Lists are ranked by count, highest first, then by ascending key; top_n 0 gives empty lists
    // and UINT64_MAX gives every nonzero entry.
    const Case cases[] = {
        {0, "[]", "[]", "[]", "[]"},
        {1, R"([{"opcode":"0x0A","count":4}])", R"([{"pc":"0x0200","count":3}])",
         R"([{"range":"0x8000-0x800F","count":4}])", R"([{"range":"0x8000-0x80FF","count":7}])"},
        // The cut falls inside ties of 3: the lower keys stay.
        {3,
         R"([{"opcode":"0x0A","count":4},{"opcode":"0x4C","count":3},{"opcode":"0x8D","count":3}])",
         R"([{"pc":"0x0200","count":3},{"pc":"0x8000","count":3},{"pc":"0x8010","count":3}])",
         R"([{"range":"0x8000-0x800F","count":4},{"range":"0x0200-0x020F","count":3},)"
         R"({"range":"0x8010-0x801F","count":3}])",
         R"([{"range":"0x8000-0x80FF","count":7},{"range":"0x0200-0x02FF","count":3},)"
         R"({"range":"0x8100-0x81FF","count":3}])"},
        {UINT64_MAX,
         R"([{"opcode":"0x0A","count":4},{"opcode":"0x4C","count":3},{"opcode":"0x8D","count":3},)"
         R"({"opcode":"0xA9","count":3},{"opcode":"0xEA","count":1}])",
         R"([{"pc":"0x0200","count":3},{"pc":"0x8000","count":3},{"pc":"0x8010","count":3},)"
         R"({"pc":"0x8105","count":3},{"pc":"0x800F","count":1},{"pc":"0xC123","count":1},)"
         R"({"pc":"0xFFFF","count":1}])",
         R"([{"range":"0x8000-0x800F","count":4},{"range":"0x0200-0x020F","count":3},)"
         R"({"range":"0x8010-0x801F","count":3},{"range":"0x8100-0x810F","count":3},)"
         R"({"range":"0xC120-0xC12F","count":1},{"range":"0xFFF0-0xFFFF","count":1}])",
         R"([{"range":"0x8000-0x80FF","count":7},{"range":"0x0200-0x02FF","count":3},)"
         R"({"range":"0x8100-0x81FF","count":3},{"range":"0xC100-0xC1FF","count":1},)"
         R"({"range":"0xFF00-0xFFFF","count":1}])"},
    };
    const Filled f;
    for (const Case &c : cases) {
        SCOPED_TRACE("top_n " + std::to_string(c.top_n));
        EXPECT_EQ(profiler_report(f.env, f.lanes, c.top_n),
                  report_with_lists(totals, derived, c.opcodes, c.pcs, c.ranges, c.pages, timings));
    }
}

// Counters print as exact integers, while ratios go through floating point; UINT64_MAX ns over one
// env step rounds to 2^64, so the ratio shows ...616 rather than ...615.
TEST(ProfilerReport, LargeValuesStayPlainDecimal) {
    Profiler env;
    env.env_steps = 1;
    env.rendering = UINT64_MAX;
    env.resize = 3;
    env.render_calls = UINT64_MAX;
    const std::string report = profiler_report(env, {}, 1);
    EXPECT_NE(report.find("\"render_calls\":18446744073709551615,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"render_ns_per_env_step\":18446744073709551616.000000,"),
              std::string::npos)
        << report;
    // resize_ns_per_env_step is the last derived field, so its value is followed by the closing
    // brace instead of a comma.
    EXPECT_NE(report.find("\"resize_ns_per_env_step\":3.000000}"), std::string::npos) << report;
}

TEST(Profiler, ResetClearsEveryCounterAndKeepsTheAddressTable) {
    Filled f;
    Profiler &p = f.lanes[1];
    // The address table is cut short first, so reset must size it back to kAddresses, not just
    // zero it.
    p.pc_counts.resize(10); // a record left short must be whole again
    // Sets the env-side counters that Filled leaves at zero on lanes, so the report check covers
    // every counter.
    p.env_steps = p.batch_steps = p.render_calls = p.resize_calls = p.stack_shifts = 9;
    p.rendering = p.resize = p.stack_shift = 9;
    p.reset();
    EXPECT_EQ(p.pc_counts.size(), Profiler::kAddresses);
    // Passing the reset record as env with no lanes means any counter left behind would show in
    // the totals.
    EXPECT_EQ(profiler_report(p, {}, 10), kEmptyReport);
}

TEST(Profiler, ScopedTimerCountsOnlyWithARecord) {
    Profiler p;
    {
        // While in scope, the timer counts one call in the first member and adds the elapsed
        // nanoseconds to the second; 2 ms of sleep gives at least 2,000,000.
        ScopedTimer t(&p, &Profiler::render_calls, &Profiler::rendering);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(p.render_calls, 1u);
    EXPECT_GE(p.rendering, 2'000'000u);
    // The members the timer was not given stay at zero.
    EXPECT_EQ(p.resize_calls + p.resize, 0u);
    {
        // With no record the timer must change nothing, so render_calls stays at 1.
        ScopedTimer t(nullptr, &Profiler::render_calls, &Profiler::rendering);
    }
    EXPECT_EQ(p.render_calls, 1u);
}

// Dots the timeline has moved since power-on.
uint64_t timeline_position(const Machine &m) {
    // E.g. frame 2 at dot 5 gives 2*kFrameDots+5.
    return m.ppu.frame * kFrameDots + m.ppu.frame_dot;
}

// Writes NOP / JMP $0200 into RAM from PRG and jumps there, so that the loop
// runs off PRG, through the careful path.
TEST(ProfilerFrame, CountsFastTrackAndCarefulInstructions) {
    // The stores lay out EA 4C 00 02 at $0200, which is a NOP followed by JMP $0200, so after the
    // jump the frame spins in RAM until it ends.
    const std::vector<uint8_t> code = {
        0xA9, 0xEA, 0x8D, 0x00, 0x02, // 8000 LDA #$EA, 8002 STA $0200
        0xA9, 0x4C, 0x8D, 0x01, 0x02, // 8005 LDA #$4C, 8007 STA $0201
        0xA9, 0x00, 0x8D, 0x02, 0x02, // 800A LDA #$00, 800C STA $0202
        0xA9, 0x02, 0x8D, 0x03, 0x02, // 800F LDA #$02, 8011 STA $0203
        0x4C, 0x00, 0x02,             // 8014 JMP $0200
    };
    auto plain = program_machine(code);
    auto m = program_machine(code);
    Profiler p;
    run_frame(*plain, 0);
    // Both consoles start identical and get the same argument, so any difference machine_diff
    // reports comes from profiling.
    EXPECT_TRUE(run_frame_profiled<NoHooks>(*m, 0, p));
    EXPECT_EQ(machine_diff(*plain, *m), "");

    // Each of the nine PRG instructions runs exactly once before the RAM loop takes over.
    for (uint16_t pc : {0x8000, 0x8002, 0x8005, 0x8007, 0x800A, 0x800C, 0x800F, 0x8011, 0x8014})
        EXPECT_EQ(p.pc_counts[pc], 1u) << std::hex << pc;
    const uint64_t nops = p.pc_counts[0x0200], jumps = p.pc_counts[0x0201];
    EXPECT_GT(nops, 1000u);
    // The frame may stop after a NOP but before its JMP, so at most one more NOP than JMP is
    // counted.
    EXPECT_LE(nops - jumps, 1u);
    EXPECT_EQ(p.opcode_counts[0xA9], 4u);
    EXPECT_EQ(p.opcode_counts[0x8D], 4u);
    EXPECT_EQ(p.opcode_counts[0xEA], nops);
    // The extra JMP is the one at 0x8014 in PRG.
    EXPECT_EQ(p.opcode_counts[0x4C], jumps + 1);
    EXPECT_EQ(p.cpu_steps, 9 + nops + jumps);
    // Every executed instruction is counted once by address and once by opcode, so both tables sum
    // to cpu_steps.
    EXPECT_EQ(std::accumulate(p.pc_counts.begin(), p.pc_counts.end(), uint64_t{0}), p.cpu_steps);
    EXPECT_EQ(std::accumulate(p.opcode_counts.begin(), p.opcode_counts.end(), uint64_t{0}),
              p.cpu_steps);

    // Every cycle run reaches the timeline, three dots each, over one catch-up per
    // event (vertical blank on and off, sprite-zero hit, frame end).
    EXPECT_EQ(p.ppu_tick_cycles, kDotsPerCycle * (4 * 2 + 4 * 4 + 3 + 2 * nops + 3 * jumps));
    // The machine starts at dot 0 of frame 0, so its timeline position is the total number of dots
    // ticked.
    EXPECT_EQ(p.ppu_tick_cycles, timeline_position(*m));
    EXPECT_EQ(p.ppu_tick_calls, 4u);
    EXPECT_EQ(p.ppu_completed_frames, 1u);
    EXPECT_EQ(p.frame_steps, 1u);
    EXPECT_GT(p.frame_stepping, 0u);
}

// The game's frame loop counting, on its own, the instructions that actually run:
// each one is preceded by a declined fast-path call.
struct IndependentCount {
    // Static so the hooks type, which has no instance, can hold the counts; clear() must run
    // before each counted run, and pcs is sized like Profiler::pc_counts so the two can be
    // compared with ==.
    static inline std::vector<uint64_t> pcs;
    static inline std::array<uint64_t, 256> ops{};
    static void clear() {
        pcs.assign(Profiler::kAddresses, 0);
        ops.fill(0);
    }
    // Answers true for every console and address.
    static bool at_entry(const Machine &, uint16_t) { return true; }
    static FastPath try_fast_path(Machine &m, uint32_t &cycles, uint64_t &pending) {
        FastPath r = GameHooks::try_fast_path(m, cycles, pending);
        // Only a declined call is followed by a real instruction, so only then is the address and
        // its opcode counted.
        if (r == FastPath::Declined) {
            const uint16_t pc = m.cpu.pc;
            ++pcs[pc];
            // The opcode is read straight from storage: addresses from 0x8000 index the 32 KiB PRG
            // (0xC123 reads prg[0x4123]), lower ones the 2 KiB RAM with its mirrors folded (0x0A00
            // reads ram[0x0200]).
            ++ops[pc >= 0x8000 ? m.prg[pc & 0x7FFF] : m.ram[pc & 0x07FF]];
        }
        return r;
    }
};

// Start, then walk right with a jump now and then; through deaths and the game over.
uint8_t scripted_buttons(uint64_t frame) {
    // Frames 200 to 204 press 0x08; nothing else until frame 300, after which 0x80 is held and
    // 0x01 is added on frames 45 to 59 of every 60.
    if (frame >= 200 && frame < 205)
        return 0x08;
    if (frame < 300)
        return 0;
    return 0x80 | (frame % 60 >= 45 ? 0x01 : 0x00);
}

struct ProfiledRun {
    Profiler p;
    uint64_t timeline_moved = 0; // dots, over the whole run
};

// Runs the game plain, profiled and independently counted side by side,
// comparing the consoles after every frame.
ProfiledRun run_three_ways(const Cartridge &cart, uint32_t switches, uint64_t frames) {
    // The switches are set before the copies, so all three consoles start with the same settings
    // and state.
    Machine plain(cart);
    plain.fast_path_switches = switches;
    Machine profiled = plain, counted = plain;
    ProfiledRun run;
    // The run's dots are measured from here, since the console may not start at position zero.
    const uint64_t start = timeline_position(profiled);
    IndependentCount::clear();
    for (uint64_t f = 0; f < frames; ++f) {
        const uint8_t b = scripted_buttons(f);
        const bool done = run_game_frame(plain, b);
        // Profiling must not change the value the frame returns.
        EXPECT_EQ(run_game_frame_profiled(profiled, b, run.p), done);
        run_frame_with<IndependentCount>(counted, b);
        const std::string diff = machine_diff(plain, profiled);
        const std::string counted_diff = machine_diff(plain, counted);
        // Stops at the first frame that differs, since every later frame would differ too.
        if (!diff.empty() || !counted_diff.empty()) {
            ADD_FAILURE() << "after frame " << f + 1 << ": profiled differs in '" << diff
                          << "', independently counted in '" << counted_diff << "'";
            break;
        }
    }
    run.timeline_moved = timeline_position(profiled) - start;
    return run;
}

TEST(ProfilerGame, ProfiledFramesMatchPlainAndCountWhatRan) {
    KVQ_REQUIRE_GAME(cart);
    // The fast paths the cartridge supports; without any, the comparison between the two runs
    // would prove nothing.
    const uint32_t probed = probe_fast_paths(cart);
    ASSERT_NE(probed, 0);
    const uint64_t frames = 900;
    uint64_t steps_per_frame[2] = {};
    // The run is repeated with every fast path off, so instructions the paths would have skipped
    // are counted and compared too.
    for (const uint32_t switches : {probed, uint32_t{0}}) {
        SCOPED_TRACE("fast-path switches " + std::to_string(switches));
        const ProfiledRun run = run_three_ways(cart, switches, frames);
        const Profiler &p = run.p;
        EXPECT_EQ(p.frame_steps, frames);
        EXPECT_EQ(p.ppu_completed_frames, frames);
        EXPECT_EQ(p.ppu_tick_cycles, run.timeline_moved);
        // Each frame makes at least four PPU catch-ups.
        EXPECT_GE(p.ppu_tick_calls, 4 * frames);
        EXPECT_GT(p.frame_stepping, 0u);
        EXPECT_GT(p.cpu_steps, 0u);
        EXPECT_EQ(std::accumulate(p.pc_counts.begin(), p.pc_counts.end(), uint64_t{0}),
                  p.cpu_steps);
        EXPECT_EQ(std::accumulate(p.opcode_counts.begin(), p.opcode_counts.end(), uint64_t{0}),
                  p.cpu_steps);
        // Address by address and opcode by opcode, the executed instructions only.
        EXPECT_TRUE(p.pc_counts == IndependentCount::pcs);
        EXPECT_TRUE(p.opcode_counts == IndependentCount::ops);
        // The idle loop's path never declines: with it on, its jump never runs.
        const uint16_t idle = kFastPathEntries[kIdleLoopPath];
        // Checks the switch bit of the idle-loop path to decide whether its entry address may
        // appear in the counts.
        if (switches & (1u << kIdleLoopPath))
            EXPECT_EQ(p.pc_counts[idle], 0u);
        else
            EXPECT_GT(p.pc_counts[idle], 0u);
        // Index 0 holds the probed run and index 1 the run with every switch off.
        steps_per_frame[switches == 0] = p.cpu_steps / frames;
    }
    // The paths stand in for most of the instructions of a frame.
    EXPECT_GT(steps_per_frame[1], 3 * steps_per_frame[0]);
}

} // namespace
} // namespace kvq::test
