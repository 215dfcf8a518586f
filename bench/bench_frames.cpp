// Frames per second of the game with and without its fast paths over the same
// scripted run, and the emulated instructions each frame executes.
//
//   KVQ_ROM=path/to/game.nes ./kvq_bench --benchmark_filter=GameFrames
//
// BM_GameFrames/1 and /0 time one frame per iteration (fast paths on / off);
// BM_FastPathSpeedup runs the whole scripted run both ways within each iteration
// and reports the ratio, so that both figures come from the same moment.
#include "bench_game.hpp"
#include "kvq/cartridge.hpp"
#include "kvq/fast_paths.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/rom_probe.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace kvq;
using kvq::bench::game;

constexpr uint64_t kScriptFrames = 3000;

// The run of bench/make_input.py (the --input file for nrom-run): wait on the
// title, press Start, then walk right with a jump now and then; it goes through
// three lives, the game over and back to the title within 3,000 frames.
uint8_t scripted_buttons(uint64_t frame) {
    if (frame >= 200 && frame < 205)
        return 0x08;
    if (frame < 300)
        return 0;
    return 0x80 | (frame % 60 >= 45 ? 0x01 : 0x00);
}

std::unique_ptr<Machine> console(const Cartridge &cart, bool fast_paths) {
    auto m = std::make_unique<Machine>(cart);
    m->fast_path_switches = fast_paths ? probe_fast_paths(cart) : 0;
    return m;
}

// The game's frame loop, counting the instructions actually executed (every
// call whose fast path declined executes one).
struct CountingHooks {
    static inline uint64_t executed = 0;
    static bool at_entry(const Machine &, uint16_t) { return true; }
    static FastPath try_fast_path(Machine &m, uint32_t &cycles, uint64_t &pending) {
        FastPath r = GameHooks::try_fast_path(m, cycles, pending);
        if (r == FastPath::Declined)
            ++executed;
        return r;
    }
};

double instructions_per_frame(const Cartridge &cart, bool fast_paths) {
    auto m = console(cart, fast_paths);
    CountingHooks::executed = 0;
    for (uint64_t f = 0; f < kScriptFrames; ++f)
        run_frame_with<CountingHooks>(*m, scripted_buttons(f));
    return static_cast<double>(CountingHooks::executed) / kScriptFrames;
}

double scripted_run_seconds(const Cartridge &cart, bool fast_paths) {
    auto m = console(cart, fast_paths);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < kScriptFrames; ++f)
        run_game_frame(*m, scripted_buttons(f));
    benchmark::DoNotOptimize(m->ram.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GameFrames(benchmark::State &state) {
    const Cartridge *cart = game();
    if (!cart) {
        state.SkipWithError("KVQ_ROM is not set: no game image to run");
        return;
    }
    const bool fast_paths = state.range(0) != 0;
    auto m = console(*cart, fast_paths);
    uint64_t f = 0;
    for (auto _ : state) {
        if (f == kScriptFrames) { // start the same run again
            state.PauseTiming();
            m = console(*cart, fast_paths);
            f = 0;
            state.ResumeTiming();
        }
        run_game_frame(*m, scripted_buttons(f++));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["instructions_per_frame"] = instructions_per_frame(*cart, fast_paths);
}
BENCHMARK(BM_GameFrames)->Arg(1)->Arg(0)->ArgName("fast_paths");

void BM_FastPathSpeedup(benchmark::State &state) {
    const Cartridge *cart = game();
    if (!cart) {
        state.SkipWithError("KVQ_ROM is not set: no game image to run");
        return;
    }
    double on = 0, off = 0;
    for (auto _ : state) {
        on += scripted_run_seconds(*cart, true);
        off += scripted_run_seconds(*cart, false);
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["fps_on"] = kScriptFrames * runs / on;
    state.counters["fps_off"] = kScriptFrames * runs / off;
    state.counters["speedup"] = off / on;
    state.counters["instr_per_frame_on"] = instructions_per_frame(*cart, true);
    state.counters["instr_per_frame_off"] = instructions_per_frame(*cart, false);
}
BENCHMARK(BM_FastPathSpeedup)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
