// The processor alone on a tight loop of mixed documented instructions:
// emulated instructions and cycles per second.
#include "kvq/cpu.hpp"
#include "kvq/frame_loop.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

// 8000: a loop over loads, stores, arithmetic, shifts, compares, indexed and
// indirect modes, the stack and a subroutine call; 9000: the subroutine.
const std::vector<uint8_t> kLoop = {
    0xA2, 0x00,       // 8000 LDX #$00
    0xA9, 0x11,       // 8002 LDA #$11
    0x85, 0x10,       // 8004 STA $10
    0x65, 0x10,       // 8006 ADC $10
    0x9D, 0x00, 0x03, // 8008 STA $0300,X
    0xBD, 0x00, 0x03, // 800B LDA $0300,X
    0x49, 0x5A,       // 800E EOR #$5A
    0x0A,             // 8010 ASL A
    0x26, 0x11,       // 8011 ROL $11
    0xE5, 0x11,       // 8013 SBC $11
    0x48,             // 8015 PHA
    0x68,             // 8016 PLA
    0xA0, 0x02,       // 8017 LDY #$02
    0xB1, 0x12,       // 8019 LDA ($12),Y
    0xE6, 0x14,       // 801B INC $14
    0x20, 0x00, 0x90, // 801D JSR $9000
    0xE8,             // 8020 INX
    0xE0, 0x40,       // 8021 CPX #$40
    0xD0, 0xE3,       // 8023 BNE $8008
    0x4C, 0x00, 0x80, // 8025 JMP $8000
};

kvq::Cartridge loop_cartridge() {
    kvq::Cartridge cart;
    cart.prg.assign(0x8000, 0xEA);
    std::copy(kLoop.begin(), kLoop.end(), cart.prg.begin());
    const uint8_t sub[] = {0x8A, 0x29, 0x0F, 0xC9, 0x07, 0x60}; // TXA; AND #$0F; CMP #$07; RTS
    std::copy(std::begin(sub), std::end(sub), cart.prg.begin() + 0x1000);
    cart.prg[0x7FFC] = 0x00;
    cart.prg[0x7FFD] = 0x80;
    cart.chr.assign(0x2000, 0);
    return cart;
}

void BM_Executor(benchmark::State &state) {
    kvq::Machine m(loop_cartridge());
    m.ram[0x12] = 0x00;
    m.ram[0x13] = 0x04;
    uint64_t instructions = 0, cycles = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            uint8_t op = kvq::fetch_operand8(m);
            cycles += kvq::execute_instruction(m, op);
        }
        instructions += 10000;
    }
    benchmark::DoNotOptimize(m.cpu.a);
    state.counters["instructions_per_second"] =
        benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
    state.counters["cycles_per_second"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Executor);

// The same loop through the frame loop (timeline events, no interrupts).
void BM_FrameLoop(benchmark::State &state) {
    kvq::Machine m(loop_cartridge());
    m.ram[0x12] = 0x00;
    m.ram[0x13] = 0x04;
    uint64_t frames = 0;
    for (auto _ : state) {
        kvq::run_frame(m, 0);
        ++frames;
    }
    state.counters["frames_per_second"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // A frame is 89,342 dots = 29,780.67 processor cycles.
    state.counters["cycles_per_second"] =
        benchmark::Counter(double(frames) * 89342.0 / 3.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameLoop);

} // namespace
