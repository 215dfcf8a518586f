// The profiler: the JSON report (byte-exact), the record's reset and timer.
#include "kvq/profiler.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kvq::test {
namespace {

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
    std::vector<Profiler> lanes(2);
    EXPECT_EQ(profiler_report(env, {}, 10), kEmptyReport);
    EXPECT_EQ(profiler_report(env, lanes, 10), kEmptyReport);
}

// An environment record and two lanes whose sums have ties, a cut at the top_n
// boundary inside a tie, and ranges in several pages.
struct Filled {
    Profiler env, lanes[2];
    Filled() {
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
    const std::string totals =
        "{\"env_steps\":4,\"batch_steps\":1,\"frame_steps\":3,\"cpu_steps\":14,"
        "\"ppu_tick_calls\":3,\"ppu_tick_cycles\":2,\"ppu_completed_frames\":3,\"render_calls\":4,"
        "\"resize_calls\":4,\"stack_shifts\":2}";
    // 14/3, 14/4, 2/3 (rounded up), 1000/4, 500/4.
    const std::string derived =
        "{\"cpu_steps_per_frame\":4.666667,\"cpu_steps_per_env_step\":3.500000,"
        "\"ppu_cycles_per_tick_call\":0.666667,\"render_ns_per_env_step\":250.000000,"
        "\"resize_ns_per_env_step\":125.000000}";
    const std::string timings =
        "{\"frame_stepping\":1000,\"rendering\":1000,\"resize\":500,\"stack_shift\":70}";
    struct Case {
        uint64_t top_n;
        std::string opcodes, pcs, ranges, pages;
    };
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
    EXPECT_NE(report.find("\"resize_ns_per_env_step\":3.000000}"), std::string::npos) << report;
}

TEST(Profiler, ResetClearsEveryCounterAndKeepsTheAddressTable) {
    Filled f;
    Profiler &p = f.lanes[1];
    p.pc_counts.resize(10); // a record left short must be whole again
    p.env_steps = p.batch_steps = p.render_calls = p.resize_calls = p.stack_shifts = 9;
    p.rendering = p.resize = p.stack_shift = 9;
    p.reset();
    EXPECT_EQ(p.pc_counts.size(), Profiler::kAddresses);
    EXPECT_EQ(profiler_report(p, {}, 10), kEmptyReport);
}

TEST(Profiler, ScopedTimerCountsOnlyWithARecord) {
    Profiler p;
    {
        ScopedTimer t(&p, &Profiler::render_calls, &Profiler::rendering);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(p.render_calls, 1u);
    EXPECT_GE(p.rendering, 2'000'000u);
    EXPECT_EQ(p.resize_calls + p.resize, 0u);
    {
        ScopedTimer t(nullptr, &Profiler::render_calls, &Profiler::rendering);
    }
    EXPECT_EQ(p.render_calls, 1u);
}

} // namespace
} // namespace kvq::test
