/*
 * Runs single instructions outside the frame loop. It instantiates the shared executor with a
 * policy that never continues past one instruction and only sums cycles. execute_instruction
 * converts the machine's Cpu into working registers and back around one step. The fetch helpers
 * read operands at pc through the bus and advance pc.
 */
#include "kvq/cpu.hpp"

#include "kvq/cpu_exec.hpp"

namespace kvq {

namespace {

// The executor on its own: operands through the bus rules, nothing stops it,
// and the cycles are handed back.
struct SingleStep {
    static constexpr bool kRomOperands = false;
    unsigned cycles = 0;
    template <int Op> static bool at_entry(const Machine &, const Regs &) { return false; }
    static Entry enter(Machine &, Regs &) { return Entry::Declined; }
    void took(unsigned n) { cycles += n; }
    static bool go_on() { return false; }
    void io_written(bool) {}
};

} // namespace

uint16_t execute_one(Machine &m, Regs &c, uint8_t op) {
    SingleStep run;
    execute(m, c, op, run);
    // Extra cycles, such as the 513 that sprite DMA adds, are charged to this instruction and then
    // cleared. The total is capped at 0xFFFF.
    unsigned cycles = run.cycles + m.extra_cycles;
    m.extra_cycles = 0;
    return static_cast<uint16_t>(cycles > 0xFFFF ? 0xFFFF : cycles);
}

uint16_t execute_instruction(Machine &m, uint8_t opcode) {
    Regs c = regs_of(m.cpu);
    uint16_t cycles = execute_one(m, c, opcode);
    m.cpu = cpu_of(c);
    return cycles;
}

uint8_t fetch_operand8(Machine &m) {
    return bus_read(m, m.cpu.pc++);
}

uint16_t fetch_operand16(Machine &m) {
    uint8_t lo = fetch_operand8(m);
    uint8_t hi = fetch_operand8(m);
    return static_cast<uint16_t>(lo | (hi << 8));
}

} // namespace kvq
