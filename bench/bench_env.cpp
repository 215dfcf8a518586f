// Whole environment steps: lanes x threads in the standard configuration
// (frame skip 4, gray, 84 x 84 area, frame stack 4, masked top 32 rows, sticky
// actions 0.25) and in an RGB, a max-pool and a bilinear configuration.
//
//   KVQ_ROM=path/to/game.nes ./kvq_bench --benchmark_filter=EnvStep
//
// One more run takes a fixed 200 standard steps of 16 lanes on one thread, the
// same work every time, for instruction counts under callgrind:
//
//   KVQ_ROM=... valgrind --tool=callgrind ./kvq_bench --benchmark_filter=iterations:200
//
// Lanes start from a start state in play and take random actions that play
// (running, jumping, sometimes left or nothing); lanes that end are reset
// inside the timed loop, as in training. Counters: agent steps and emulated
// frames per second, heap allocations per step (a counting global operator
// new), and the bytes each lane holds (console, scratch, observation).
#include "bench_game.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/rom_probe.hpp"
#include "kvq/start_state.hpp"
#include "kvq/vec_env.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

void *operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

using namespace kvq;

enum Setup { kStandard, kRgb, kMaxPool, kBilinear };

EnvConfig config_for(int setup, uint64_t lanes, uint64_t threads) {
    EnvConfig c;
    c.num_envs = lanes;
    c.worker_threads = threads;
    c.min_parallel_lanes = 2;
    c.frame_skip = 4;
    c.frame_stack = 4;
    c.crop_mode = CropMode::Mask;
    c.crop_top = 32;
    c.resize_width = c.resize_height = 84;
    c.sticky_action_prob = 0.25;
    c.noop_reset_max = 30;
    if (setup == kRgb)
        c.grayscale = false;
    if (setup == kMaxPool)
        c.frame_maxpool = true;
    if (setup == kBilinear)
        c.resize_algorithm = ResizeAlgorithm::Bilinear;
    return c;
}

std::vector<uint8_t> start_in_play(const Cartridge &cart) {
    Machine m(cart);
    m.fast_path_switches = probe_fast_paths(cart);
    for (int f = 0; f < 320; ++f)
        run_game_frame(m, f >= 200 && f < 205 ? 0x08 : 0);
    return write_start_state(m);
}

uint64_t next_random(uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void BM_EnvStep(benchmark::State &state) {
    const Cartridge *cart = kvq::bench::game();
    if (!cart) {
        state.SkipWithError("KVQ_ROM is not set: no game image to run");
        return;
    }
    const int setup = static_cast<int>(state.range(0));
    const uint64_t lanes = state.range(1), threads = state.range(2);
    const EnvConfig cfg = config_for(setup, lanes, threads);
    std::unique_ptr<WorkerPool> pool;
    if (threads >= 2)
        pool = std::move(WorkerPool::create(threads).value());
    StateCatalog catalog;
    catalog.entries.push_back({"play", start_in_play(*cart)});
    auto env = std::move(
        KorvoVecEnv::create(*cart, cfg, 1, std::move(catalog), {}, std::move(pool)).value());

    const size_t n = lanes;
    std::vector<uint8_t> actions(n), obs(n * env->lane_obs_bytes()), term(n), trunc(n), coins(n),
        xhi(n), xlo(n), mask(n);
    std::vector<float> rewards(n);
    std::vector<uint16_t> x_pos(n), time(n);
    std::vector<int16_t> lhi(n), llo(n), lives(n), scrolling(n);
    std::vector<uint32_t> score(n);
    std::vector<int32_t> indices(n, 0);
    std::vector<std::optional<uint64_t>> seeds(n);
    const StepArrays arrays{actions, obs,   rewards,
                            term,    trunc, {x_pos, coins, lhi, llo, lives, score, scrolling, time,
                                            xhi, xlo}};
    if (!env->reset_all(obs).ok()) {
        state.SkipWithError("reset failed");
        return;
    }
    static constexpr uint8_t kMoves[] = {0x80, 0x81, 0x82, 0x83, 0x80, 0x81, 0x01, 0x40, 0x00};
    uint64_t rng = 0x1234567;
    uint64_t resets = 0, step_allocations = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            actions[i] = kMoves[next_random(rng) % sizeof kMoves];
        const uint64_t before_step = allocations.load(std::memory_order_relaxed);
        const bool stepped = env->step(arrays).ok();
        step_allocations += allocations.load(std::memory_order_relaxed) - before_step;
        if (!stepped) {
            state.SkipWithError("step refused");
            break;
        }
        if (env->any_pending()) {
            state.PauseTiming();
            for (size_t i = 0; i < n; ++i)
                mask[i] = term[i];
            env->reset_masked(obs, ResetRequest{mask, indices, seeds, {}});
            ++resets;
            state.ResumeTiming();
        }
    }
    const double steps = static_cast<double>(state.iterations());
    state.counters["steps_per_second"] =
        benchmark::Counter(steps * n, benchmark::Counter::kIsRate);
    state.counters["frames_per_second"] =
        benchmark::Counter(steps * n * cfg.frame_skip, benchmark::Counter::kIsRate);
    state.counters["allocations_per_step"] = static_cast<double>(step_allocations) / steps;
    // Console (with its playfield canvas), scratch frame and observation stack.
    const bool canvas = env->lane(0).machine.caches.canvas != nullptr;
    state.counters["lane_bytes"] =
        static_cast<double>(sizeof(Lane) + (canvas ? sizeof(PlayfieldCanvas) : 0) +
                            env->scratch_bytes() + env->lane_obs_bytes());
    state.counters["resets"] = static_cast<double>(resets);
}

void env_grid(benchmark::internal::Benchmark *b) {
    b->ArgNames({"setup", "lanes", "threads"});
    for (int64_t lanes : {1, 16, 64, 256, 1024})
        for (int64_t threads : {1, 2})
            b->Args({kStandard, lanes, threads});
    for (int setup : {kRgb, kMaxPool, kBilinear})
        for (int64_t threads : {1, 2})
            b->Args({setup, 64, threads});
    b->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
}
BENCHMARK(BM_EnvStep)->Apply(env_grid);
BENCHMARK(BM_EnvStep)
    ->ArgNames({"setup", "lanes", "threads"})
    ->Args({kStandard, 16, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

} // namespace
