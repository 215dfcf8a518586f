#pragma once
/**
 * Execution counters and timings, kept per lane (and once for the environment)
 * while profiling is on, and the JSON report over all of them.
 *
 * profiled frame loop -> lane's Profiler (instructions, timeline catch-ups, frame time)
 * pipeline stages     -> ScopedTimer -> lane's or env's Profiler (calls, ns)
 * profiler_report(env, lanes, top_n) -> one JSON text, records summed field by field
 *
 * The plain frame loop never touches a Profiler: counting lives in its own
 * instantiation of the loop (frame_loop.hpp).
 */
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvq {

struct Profiler {
    // Instructions executed per opcode address, and per opcode.
    std::vector<uint64_t> pc_counts;
    std::array<uint64_t, 256> opcode_counts{};

    uint64_t env_steps = 0;
    uint64_t batch_steps = 0;
    uint64_t frame_steps = 0;
    uint64_t cpu_steps = 0;            // instructions executed (fast paths excluded)
    uint64_t ppu_tick_calls = 0;       // timeline catch-ups
    uint64_t ppu_tick_cycles = 0;      // dots handed to them (three per processor cycle)
    uint64_t ppu_completed_frames = 0; // catch-ups that completed a frame
    uint64_t render_calls = 0;
    uint64_t resize_calls = 0;
    uint64_t stack_shifts = 0;

    // Nanoseconds.
    uint64_t frame_stepping = 0;
    uint64_t rendering = 0;
    uint64_t resize = 0;
    uint64_t stack_shift = 0;

    static constexpr size_t kAddresses = 0x10000;

    Profiler();
    // Every counter and timing back to 0, the pc counts included.
    void reset();
};

// The steady clock, in nanoseconds.
uint64_t monotonic_ns();

// Times a scope: on leaving it adds 1 to `calls` and the elapsed nanoseconds to
// `ns` of the record. With no record it reads no clock and counts nothing, so a
// stage can be wrapped unconditionally:
//   ScopedTimer t(lane.profiler, &Profiler::render_calls, &Profiler::rendering);
class ScopedTimer {
  public:
    ScopedTimer(Profiler *p, uint64_t Profiler::*calls, uint64_t Profiler::*ns)
        : p_(p), calls_(calls), ns_(ns), start_(p ? monotonic_ns() : 0) {}
    ~ScopedTimer() {
        if (p_) {
            p_->*calls_ += 1;
            p_->*ns_ += monotonic_ns() - start_;
        }
    }
    ScopedTimer(const ScopedTimer &) = delete;
    ScopedTimer &operator=(const ScopedTimer &) = delete;

  private:
    Profiler *p_;
    uint64_t Profiler::*calls_;
    uint64_t Profiler::*ns_;
    uint64_t start_;
};

// The JSON report over the environment's record and every lane's, summed field
// by field; each ranked list (opcodes, pcs, 16-byte ranges, 256-byte pages) holds
// at most `top_n` entries with a count above 0.
std::string profiler_report(const Profiler &env, std::span<const Profiler> lanes, uint64_t top_n);

} // namespace kvq
