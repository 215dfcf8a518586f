#pragma once
// The instruction executor: one dispatch on the opcode (a jump table of
// handlers) over small inline helpers per addressing mode.
//
// The executor works on `Regs`, a copy of the registers held in host registers,
// and is a template over its surroundings (a "runner"), so that the frame loop
// and the single-instruction entry share one body:
//
//   Runner::kRomOperands      operands may be read straight from PRG: the opcode
//                             came from 0x8000..0xFFFD, so the operand bytes do too
//   run.at_entry<Op>(m, c)    true where the runner may act in place of the
//                             instruction (the frame loop's fast paths); c.pc is
//                             past the opcode; Op is -1 for the undocumented ones
//                             and NOP
//   run.enter(m, c)           then acts there (an Entry, below)
//   Runner::kMarkedEntries    optional: opcodes come from the image's marked view,
//                             the runner is asked at its marks alone, through
//                             run.enter_marked(m, c) (an Entry), and at_entry is
//                             never true
//   run.took(cycles)          cycles taken (an instruction may report them in parts)
//   run.go_on()               true to run the next instruction as well
//   run.io_written(flag)      an I/O write happened; `flag` when it left work for
//                             the caller (extra cycles, an interrupt, a split)
//   run.count(op, pc)         optional: called for every instruction that runs
//                             (not for one a runner's entry acted in place of),
//                             with its opcode and address; a runner without it
//                             pays nothing
#include "kvq/bus.hpp"

#include <cstddef>
#include <cstring>

#define KVQ_INLINE [[gnu::always_inline]] inline

namespace kvq {

// The registers as the executor holds them. C, Z, N and V live outside `p`, so
// that the common instructions set them with plain moves; the status byte is
// put together only where it is read (PHP, BRK, interrupts, storing back).
struct Regs {
    // The byte registers sit in words of their own, so that the compiler does
    // not pack them into one word when the record is stored for a call.
    uint64_t pc; // below 0x10000; 64 bits, so that it indexes PRG without a widening move
    alignas(4) uint8_t a;
    alignas(4) uint8_t x;
    alignas(4) uint8_t y;
    alignas(4) uint8_t sp;
    alignas(4) uint8_t p;        // every bit but C, Z, N and V (those bits of p are ignored)
    alignas(4) uint8_t carry;    // 0 or 1
    alignas(4) uint8_t overflow; // V is bit 7
    // The last result that set N and Z: Z when its low byte is 0, N when bit 7 or
    // bit 15 is set. Bit 15 is BIT's: it alone can set both N and Z.
    uint32_t nz;
    // PRG of the console, set by the executor for its fast track. This copy of
    // the pointer stays in a host register, where the Machine's field would be
    // reloaded after every store to RAM (a byte store may alias it).
    const uint8_t *rom = nullptr;
};

// Registers in and out of the Machine's Cpu.
KVQ_INLINE uint8_t status_byte(const Regs &c) {
    uint8_t p = c.p & static_cast<uint8_t>(~(kFlagN | kFlagV | kFlagZ | kFlagC));
    if (c.overflow & 0x80) p |= kFlagV;
    if (c.nz & 0x8080) p |= kFlagN;
    if ((c.nz & 0xFF) == 0) p |= kFlagZ;
    return static_cast<uint8_t>(p | c.carry);
}
KVQ_INLINE void set_status_byte(Regs &c, uint8_t p) {
    // nz for (N, Z) = (0, 0), (0, 1), (1, 0), (1, 1).
    static constexpr uint16_t kNz[4] = {1, 0, 0x80, 0x8000};
    c.p = p;
    c.carry = p & kFlagC;
    c.overflow = static_cast<uint8_t>((p & kFlagV) << 1);
    c.nz = kNz[((p & kFlagN) >> 6) | ((p & kFlagZ) >> 1)];
}
KVQ_INLINE Regs regs_of(const Cpu &cpu) {
    Regs c{};
    c.pc = cpu.pc;
    c.a = cpu.a;
    c.x = cpu.x;
    c.y = cpu.y;
    c.sp = cpu.sp;
    set_status_byte(c, cpu.p);
    return c;
}
KVQ_INLINE Cpu cpu_of(const Regs &c) {
    return Cpu{static_cast<uint16_t>(c.pc), c.a, c.x, c.y, c.sp, status_byte(c)};
}

// Copies between a Regs that lives in host registers and one in memory (for a
// call). Field by field: a whole-record copy would move it through memory.
KVQ_INLINE void copy_regs(Regs &to, const Regs &from) {
    to.pc = from.pc;
    to.a = from.a;
    to.x = from.x;
    to.y = from.y;
    to.sp = from.sp;
    to.p = from.p;
    to.carry = from.carry;
    to.overflow = from.overflow;
    to.nz = from.nz;
}

namespace cpu_detail {

// The opcodes whose operands may be read straight from PRG sit at these PRG
// offsets (0x8000..0xFFFD): the longest instruction then still ends at 0xFFFF.
inline constexpr uint64_t kLastRomOpcodeOffset = 0x7FFD;

// The PRG byte at a program address of 0x8000 and up. The offset is formed in
// 64 bits so that the compiler can fold the -0x8000 into the address.
KVQ_INLINE const uint8_t *rom_at(const Regs &c, uint64_t address) {
    return c.rom + (static_cast<std::ptrdiff_t>(address) - 0x8000);
}

template <class Runner> KVQ_INLINE uint8_t fetch8(Machine &m, Regs &c) {
    uint64_t pc = c.pc;
    if constexpr (Runner::kRomOperands) {
        c.pc = pc + 1;
        return *rom_at(c, pc);
    } else {
        c.pc = (pc + 1) & 0xFFFF;
        return bus_read(m, static_cast<uint16_t>(pc));
    }
}

template <class Runner> KVQ_INLINE uint16_t fetch16(Machine &m, Regs &c) {
    if constexpr (Runner::kRomOperands) {
        uint16_t v;
        std::memcpy(&v, rom_at(c, c.pc), 2); // little-endian host
        c.pc += 2;
        return v;
    } else {
        uint8_t lo = fetch8<Runner>(m, c);
        uint8_t hi = fetch8<Runner>(m, c);
        return static_cast<uint16_t>(lo | (hi << 8));
    }
}

KVQ_INLINE void push(Machine &m, Regs &c, uint8_t v) { m.ram[0x100 + c.sp--] = v; }
KVQ_INLINE uint8_t pull(Machine &m, Regs &c) { return m.ram[0x100 + ++c.sp]; }
// A return address: high byte pushed first. Away from the ends of page 1 the two
// bytes sit side by side, low byte first, as one little-endian word.
KVQ_INLINE void push16(Machine &m, Regs &c, uint16_t v) {
    const uint8_t sp = c.sp;
    if (sp != 0) [[likely]] {
        std::memcpy(&m.ram[0x100 + sp - 1], &v, 2);
        c.sp = static_cast<uint8_t>(sp - 2);
    } else {
        push(m, c, static_cast<uint8_t>(v >> 8));
        push(m, c, static_cast<uint8_t>(v));
    }
}
KVQ_INLINE uint16_t pull16(Machine &m, Regs &c) {
    const uint8_t sp = c.sp;
    if (sp < 0xFE) [[likely]] {
        uint16_t v;
        std::memcpy(&v, &m.ram[0x101 + sp], 2);
        c.sp = static_cast<uint8_t>(sp + 2);
        return v;
    }
    const uint8_t lo = pull(m, c);
    return static_cast<uint16_t>(lo | (pull(m, c) << 8));
}

// Effective addresses. The indexed modes report a page cross through `cross`.
template <class R> KVQ_INLINE uint8_t addr_zp(Machine &m, Regs &c) { return fetch8<R>(m, c); }
template <class R> KVQ_INLINE uint8_t addr_zpx(Machine &m, Regs &c) {
    return static_cast<uint8_t>(fetch8<R>(m, c) + c.x);
}
template <class R> KVQ_INLINE uint8_t addr_zpy(Machine &m, Regs &c) {
    return static_cast<uint8_t>(fetch8<R>(m, c) + c.y);
}
template <class R> KVQ_INLINE uint16_t addr_abs(Machine &m, Regs &c) { return fetch16<R>(m, c); }
template <class R>
KVQ_INLINE uint16_t addr_indexed(Machine &m, Regs &c, uint8_t index, unsigned &cross) {
    uint16_t base = fetch16<R>(m, c);
    uint16_t ea = static_cast<uint16_t>(base + index);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}
KVQ_INLINE uint16_t zp_pointer(const Machine &m, uint8_t z) {
    return static_cast<uint16_t>(m.ram[z] | (m.ram[static_cast<uint8_t>(z + 1)] << 8));
}
template <class R> KVQ_INLINE uint16_t addr_indx(Machine &m, Regs &c) {
    return zp_pointer(m, static_cast<uint8_t>(fetch8<R>(m, c) + c.x));
}
template <class R> KVQ_INLINE uint16_t addr_indy(Machine &m, Regs &c, unsigned &cross) {
    uint16_t base = zp_pointer(m, fetch8<R>(m, c));
    uint16_t ea = static_cast<uint16_t>(base + c.y);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}

// Bus writes from the executor report I/O writes to the runner.
template <class R> KVQ_INLINE void write(Machine &m, R &run, uint16_t address, uint8_t value) {
    if (address < 0x2000) {
        m.ram[address & 0x07FF] = value;
    } else if (address < 0x8000) {
        run.io_written(io_write(m, address, value));
    }
}

KVQ_INLINE void set_nz(Regs &c, uint8_t v) { c.nz = v; }

KVQ_INLINE void adc(Regs &c, uint8_t v) {
    unsigned a = c.a;
    unsigned sum = a + v + c.carry;
    uint8_t r = static_cast<uint8_t>(sum);
    c.carry = static_cast<uint8_t>(sum >> 8);
    c.overflow = static_cast<uint8_t>((a ^ r) & ~(a ^ v)); // operands alike, result not
    c.a = r;
    c.nz = r;
}

KVQ_INLINE void compare(Regs &c, uint8_t reg, uint8_t v) {
    c.carry = reg >= v;
    c.nz = static_cast<uint8_t>(reg - v);
}

KVQ_INLINE void bit(Regs &c, uint8_t v) {
    c.overflow = static_cast<uint8_t>(v << 1);
    c.nz = (c.a & v) | ((v & 0x80u) << 8);
}

KVQ_INLINE uint8_t asl(Regs &c, uint8_t v) {
    c.carry = v >> 7;
    uint8_t r = static_cast<uint8_t>(v << 1);
    c.nz = r;
    return r;
}
KVQ_INLINE uint8_t lsr(Regs &c, uint8_t v) {
    c.carry = v & 1;
    uint8_t r = v >> 1;
    c.nz = r;
    return r;
}
KVQ_INLINE uint8_t rol(Regs &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v << 1) | c.carry);
    c.carry = v >> 7;
    c.nz = r;
    return r;
}
KVQ_INLINE uint8_t ror(Regs &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v >> 1) | (c.carry << 7));
    c.carry = v & 1;
    c.nz = r;
    return r;
}
KVQ_INLINE uint8_t inc(Regs &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>(v + 1);
    c.nz = r;
    return r;
}
KVQ_INLINE uint8_t dec(Regs &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>(v - 1);
    c.nz = r;
    return r;
}

KVQ_INLINE bool flag_n(const Regs &c) { return c.nz & 0x8080; }
KVQ_INLINE bool flag_z(const Regs &c) { return (c.nz & 0xFF) == 0; }
KVQ_INLINE bool flag_v(const Regs &c) { return c.overflow & 0x80; }

// A branch: 2 cycles not taken, 3 taken, 4 taken to another page. Returns
// whether it jumped.
template <class R> KVQ_INLINE bool branch(Machine &m, Regs &c, R &run, bool taken) {
    int8_t offset = static_cast<int8_t>(fetch8<R>(m, c));
    if (!taken) {
        run.took(2);
        return false;
    }
    uint64_t from = c.pc;
    uint64_t to = (from + offset) & 0xFFFF;
    c.pc = to;
    run.took(3);
    if ((from ^ to) & 0xFF00) [[unlikely]]
        run.took(1);
    return true;
}

} // namespace cpu_detail

// Where the runner's opcodes come from, counted from PRG's start: the marked
// view for a runner with kMarkedEntries (it is asked at the marks only, through
// enter_marked), else the plain one.
template <class Runner> constexpr uint64_t opcode_view() {
    if constexpr (requires { Runner::kMarkedEntries; }) {
        if constexpr (Runner::kMarkedEntries)
            return kMarkedOffset;
    }
    return kOpcodesOffset;
}

// Why the executor returned.
enum class Stop : uint8_t {
    Ran,      // the runner wanted no further instruction after the last one
    Entered,  // the runner acted at an entry in place of instructions and then
              // wanted to stop
    OffTrack, // the next opcode is not in 0x8000..0xFFFD; c.pc points at it
};

// What the runner did at an entry.
enum class Entry : uint8_t {
    Declined, // nothing: the instruction runs
    Continue, // applied: go on with the next instruction
    Stop,     // applied: return Stop::Entered
};

// Runs the instruction `op` (already fetched; c.pc points past it) on the
// registers `c` and the memory of `m`, then, for as long as run.go_on() says so,
// the instructions after it, their opcodes fetched straight from PRG.
//
// The dispatch is one jump through a table of 256 handlers, and each handler
// ends by fetching the next opcode and jumping again, so the loop has no
// shared dispatch point to pass through. A function with such a table cannot
// be inlined, so the registers and the runner are copied into locals (host
// registers) on the way in and back on the way out.
template <class Runner>
[[gnu::noinline]] Stop execute(Machine &m, Regs &regs, uint8_t op, Runner &runner) {
    using namespace cpu_detail;
    using R = Runner;
    Regs c;
    copy_regs(c, regs);
    c.rom = m.prg;
    Runner run = runner;
    Stop stop;
    unsigned cross = 0;
    constexpr bool kCounts = requires(Runner &r, uint8_t o, uint64_t a) { r.count(o, a); };
    constexpr bool kMarked = opcode_view<Runner>() == kMarkedOffset;
    constexpr uint64_t kOpcodeView = opcode_view<Runner>();

    // The processor's datasheet as a jump table; op_nop_ is every undocumented
    // opcode (and NOP).
    static void *const kDispatch[256] = {
        // 0x
        &&op_0x00, &&op_0x01, &&op_mark_, &&op_nop_, &&op_nop_, &&op_0x05, &&op_0x06, &&op_nop_,
        &&op_0x08, &&op_0x09, &&op_0x0A, &&op_nop_, &&op_nop_, &&op_0x0D, &&op_0x0E, &&op_nop_,
        // 1x
        &&op_0x10, &&op_0x11, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x15, &&op_0x16, &&op_nop_,
        &&op_0x18, &&op_0x19, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x1D, &&op_0x1E, &&op_nop_,
        // 2x
        &&op_0x20, &&op_0x21, &&op_nop_, &&op_nop_, &&op_0x24, &&op_0x25, &&op_0x26, &&op_nop_,
        &&op_0x28, &&op_0x29, &&op_0x2A, &&op_nop_, &&op_0x2C, &&op_0x2D, &&op_0x2E, &&op_nop_,
        // 3x
        &&op_0x30, &&op_0x31, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x35, &&op_0x36, &&op_nop_,
        &&op_0x38, &&op_0x39, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x3D, &&op_0x3E, &&op_nop_,
        // 4x
        &&op_0x40, &&op_0x41, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x45, &&op_0x46, &&op_nop_,
        &&op_0x48, &&op_0x49, &&op_0x4A, &&op_nop_, &&op_0x4C, &&op_0x4D, &&op_0x4E, &&op_nop_,
        // 5x
        &&op_0x50, &&op_0x51, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x55, &&op_0x56, &&op_nop_,
        &&op_0x58, &&op_0x59, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x5D, &&op_0x5E, &&op_nop_,
        // 6x
        &&op_0x60, &&op_0x61, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x65, &&op_0x66, &&op_nop_,
        &&op_0x68, &&op_0x69, &&op_0x6A, &&op_nop_, &&op_0x6C, &&op_0x6D, &&op_0x6E, &&op_nop_,
        // 7x
        &&op_0x70, &&op_0x71, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x75, &&op_0x76, &&op_nop_,
        &&op_0x78, &&op_0x79, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0x7D, &&op_0x7E, &&op_nop_,
        // 8x
        &&op_nop_, &&op_0x81, &&op_nop_, &&op_nop_, &&op_0x84, &&op_0x85, &&op_0x86, &&op_nop_,
        &&op_0x88, &&op_nop_, &&op_0x8A, &&op_nop_, &&op_0x8C, &&op_0x8D, &&op_0x8E, &&op_nop_,
        // 9x
        &&op_0x90, &&op_0x91, &&op_nop_, &&op_nop_, &&op_0x94, &&op_0x95, &&op_0x96, &&op_nop_,
        &&op_0x98, &&op_0x99, &&op_0x9A, &&op_nop_, &&op_nop_, &&op_0x9D, &&op_nop_, &&op_nop_,
        // Ax
        &&op_0xA0, &&op_0xA1, &&op_0xA2, &&op_nop_, &&op_0xA4, &&op_0xA5, &&op_0xA6, &&op_nop_,
        &&op_0xA8, &&op_0xA9, &&op_0xAA, &&op_nop_, &&op_0xAC, &&op_0xAD, &&op_0xAE, &&op_nop_,
        // Bx
        &&op_0xB0, &&op_0xB1, &&op_nop_, &&op_nop_, &&op_0xB4, &&op_0xB5, &&op_0xB6, &&op_nop_,
        &&op_0xB8, &&op_0xB9, &&op_0xBA, &&op_nop_, &&op_0xBC, &&op_0xBD, &&op_0xBE, &&op_nop_,
        // Cx
        &&op_0xC0, &&op_0xC1, &&op_nop_, &&op_nop_, &&op_0xC4, &&op_0xC5, &&op_0xC6, &&op_nop_,
        &&op_0xC8, &&op_0xC9, &&op_0xCA, &&op_nop_, &&op_0xCC, &&op_0xCD, &&op_0xCE, &&op_nop_,
        // Dx
        &&op_0xD0, &&op_0xD1, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0xD5, &&op_0xD6, &&op_nop_,
        &&op_0xD8, &&op_0xD9, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0xDD, &&op_0xDE, &&op_nop_,
        // Ex
        &&op_0xE0, &&op_0xE1, &&op_nop_, &&op_nop_, &&op_0xE4, &&op_0xE5, &&op_0xE6, &&op_nop_,
        &&op_0xE8, &&op_0xE9, &&op_nop_, &&op_nop_, &&op_0xEC, &&op_0xED, &&op_0xEE, &&op_nop_,
        // Fx
        &&op_0xF0, &&op_0xF1, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0xF5, &&op_0xF6, &&op_nop_,
        &&op_0xF8, &&op_0xF9, &&op_nop_, &&op_nop_, &&op_nop_, &&op_0xFD, &&op_0xFE, &&op_nop_,
    };

// Leaves the executor, storing the registers back.
#define KVQ_STOP(why)                                                                              \
    do {                                                                                           \
        stop = why;                                                                                \
        goto done;                                                                                 \
    } while (0)

// Fetches the next opcode from the image's opcode view (which follows PRG and
// covers the whole address space, so the opcode at address a is
// c.rom[kOpcodeView + a]) and jumps to its handler. The view holds
// kOffTrackOpcode wherever the fast track ends (below 0x8000, from 0xFFFE on),
// and that opcode's handler stops there: no fetch needs a test of its own.
#define KVQ_DISPATCH()                                                                             \
    do {                                                                                           \
        op = c.rom[kOpcodeView + c.pc];                                                            \
        c.pc += 1;                                                                                 \
        goto *dispatch[op];                                                                        \
    } while (0)
#define KVQ_FETCH() KVQ_DISPATCH()
#define KVQ_FETCH_JUMPED() KVQ_DISPATCH()

// The end of every handler: charge its cycles, then the next instruction.
#define KVQ_NEXT(cycles)                                                                           \
    do {                                                                                           \
        run.took(cycles);                                                                          \
        if (!run.go_on()) KVQ_STOP(Stop::Ran);                                                     \
        KVQ_FETCH();                                                                               \
    } while (0)
#define KVQ_NEXT_JUMPED(cycles)                                                                    \
    do {                                                                                           \
        run.took(cycles);                                                                          \
        if (!run.go_on()) KVQ_STOP(Stop::Ran);                                                     \
        KVQ_FETCH_JUMPED();                                                                        \
    } while (0)

// The runner's chance to act before the instruction: a fast path may decline
// (the handler runs), or apply and let the executor go on at the new c.pc, or
// apply and stop.
#define KVQ_ENTRY(code)                                                                            \
    if (run.template at_entry<code>(m, c)) {                                                       \
        switch (run.enter(m, c)) {                                                                 \
            case Entry::Declined: break;                                                           \
            case Entry::Continue: KVQ_FETCH_JUMPED();                                              \
            case Entry::Stop: KVQ_STOP(Stop::Entered);                                             \
        }                                                                                          \
    }
// The instruction runs: tell a counting runner (c.pc is past the opcode).
#define KVQ_COUNT(opcode)                                                                          \
    if constexpr (kCounts)                                                                         \
        run.count(static_cast<uint8_t>(opcode), c.pc - 1);
// One opcode's handler label.
#define KVQ_OP(code)                                                                               \
    op_##code:                                                                                     \
        KVQ_ENTRY(code)                                                                            \
        KVQ_COUNT(code)

    // The table's address in a register of its own rather than formed anew at
    // every dispatch.
    void *const *dispatch = kDispatch;
    asm("" : "+r"(dispatch));
    goto *dispatch[op];

// Read-type instructions over the eight standard modes. BODY uses `v`.
#define KVQ_READ_OPS(IMM, ZP, ZPX, ABS, ABSX, ABSY, INDX, INDY, BODY)                              \
    KVQ_OP(IMM) { uint8_t v = fetch8<R>(m, c); BODY; KVQ_NEXT(2); }                                \
    KVQ_OP(ZP) { uint8_t v = m.ram[addr_zp<R>(m, c)]; BODY; KVQ_NEXT(3); }                         \
    KVQ_OP(ZPX) { uint8_t v = m.ram[addr_zpx<R>(m, c)]; BODY; KVQ_NEXT(4); }                       \
    KVQ_OP(ABS) { uint8_t v = bus_read(m, addr_abs<R>(m, c)); BODY; KVQ_NEXT(4); }                 \
    KVQ_OP(ABSX) { uint8_t v = bus_read(m, addr_indexed<R>(m, c, c.x, cross)); BODY; KVQ_NEXT(4 + cross); } \
    KVQ_OP(ABSY) { uint8_t v = bus_read(m, addr_indexed<R>(m, c, c.y, cross)); BODY; KVQ_NEXT(4 + cross); } \
    KVQ_OP(INDX) { uint8_t v = bus_read(m, addr_indx<R>(m, c)); BODY; KVQ_NEXT(6); }               \
    KVQ_OP(INDY) { uint8_t v = bus_read(m, addr_indy<R>(m, c, cross)); BODY; KVQ_NEXT(5 + cross); }

// Read-modify-write on memory: accumulator, zp, zp,X, abs, abs,X. FN returns the new value.
#define KVQ_RMW_OPS(ACC, ZP, ZPX, ABS, ABSX, FN)                                                   \
    KVQ_OP(ACC) { c.a = FN(c, c.a); KVQ_NEXT(2); }                                                 \
    KVQ_OP(ZP) { uint8_t z = addr_zp<R>(m, c); m.ram[z] = FN(c, m.ram[z]); KVQ_NEXT(5); }          \
    KVQ_OP(ZPX) { uint8_t z = addr_zpx<R>(m, c); m.ram[z] = FN(c, m.ram[z]); KVQ_NEXT(6); }        \
    KVQ_OP(ABS) { uint16_t e = addr_abs<R>(m, c); write(m, run, e, FN(c, bus_read(m, e))); KVQ_NEXT(6); } \
    KVQ_OP(ABSX) { uint16_t e = addr_indexed<R>(m, c, c.x, cross); write(m, run, e, FN(c, bus_read(m, e))); KVQ_NEXT(7); }

    {
        KVQ_READ_OPS(0xA9, 0xA5, 0xB5, 0xAD, 0xBD, 0xB9, 0xA1, 0xB1, c.a = v; set_nz(c, v))  // LDA
        KVQ_READ_OPS(0x69, 0x65, 0x75, 0x6D, 0x7D, 0x79, 0x61, 0x71, adc(c, v))              // ADC
        KVQ_READ_OPS(0xE9, 0xE5, 0xF5, 0xED, 0xFD, 0xF9, 0xE1, 0xF1, adc(c, v ^ 0xFF))       // SBC
        KVQ_READ_OPS(0x29, 0x25, 0x35, 0x2D, 0x3D, 0x39, 0x21, 0x31, c.a &= v; set_nz(c, c.a)) // AND
        KVQ_READ_OPS(0x09, 0x05, 0x15, 0x0D, 0x1D, 0x19, 0x01, 0x11, c.a |= v; set_nz(c, c.a)) // ORA
        KVQ_READ_OPS(0x49, 0x45, 0x55, 0x4D, 0x5D, 0x59, 0x41, 0x51, c.a ^= v; set_nz(c, c.a)) // EOR
        KVQ_READ_OPS(0xC9, 0xC5, 0xD5, 0xCD, 0xDD, 0xD9, 0xC1, 0xD1, compare(c, c.a, v))     // CMP

        // LDX: imm, zp, zp,Y, abs, abs,Y
        KVQ_OP(0xA2) c.x = fetch8<R>(m, c); set_nz(c, c.x); KVQ_NEXT(2);
        KVQ_OP(0xA6) c.x = m.ram[addr_zp<R>(m, c)]; set_nz(c, c.x); KVQ_NEXT(3);
        KVQ_OP(0xB6) c.x = m.ram[addr_zpy<R>(m, c)]; set_nz(c, c.x); KVQ_NEXT(4);
        KVQ_OP(0xAE) c.x = bus_read(m, addr_abs<R>(m, c)); set_nz(c, c.x); KVQ_NEXT(4);
        KVQ_OP(0xBE) c.x = bus_read(m, addr_indexed<R>(m, c, c.y, cross)); set_nz(c, c.x); KVQ_NEXT(4 + cross);
        // LDY: imm, zp, zp,X, abs, abs,X
        KVQ_OP(0xA0) c.y = fetch8<R>(m, c); set_nz(c, c.y); KVQ_NEXT(2);
        KVQ_OP(0xA4) c.y = m.ram[addr_zp<R>(m, c)]; set_nz(c, c.y); KVQ_NEXT(3);
        KVQ_OP(0xB4) c.y = m.ram[addr_zpx<R>(m, c)]; set_nz(c, c.y); KVQ_NEXT(4);
        KVQ_OP(0xAC) c.y = bus_read(m, addr_abs<R>(m, c)); set_nz(c, c.y); KVQ_NEXT(4);
        KVQ_OP(0xBC) c.y = bus_read(m, addr_indexed<R>(m, c, c.x, cross)); set_nz(c, c.y); KVQ_NEXT(4 + cross);
        // CPX, CPY: imm, zp, abs
        KVQ_OP(0xE0) compare(c, c.x, fetch8<R>(m, c)); KVQ_NEXT(2);
        KVQ_OP(0xE4) compare(c, c.x, m.ram[addr_zp<R>(m, c)]); KVQ_NEXT(3);
        KVQ_OP(0xEC) compare(c, c.x, bus_read(m, addr_abs<R>(m, c))); KVQ_NEXT(4);
        KVQ_OP(0xC0) compare(c, c.y, fetch8<R>(m, c)); KVQ_NEXT(2);
        KVQ_OP(0xC4) compare(c, c.y, m.ram[addr_zp<R>(m, c)]); KVQ_NEXT(3);
        KVQ_OP(0xCC) compare(c, c.y, bus_read(m, addr_abs<R>(m, c))); KVQ_NEXT(4);
        // BIT: zp, abs
        KVQ_OP(0x24) bit(c, m.ram[addr_zp<R>(m, c)]); KVQ_NEXT(3);
        KVQ_OP(0x2C) bit(c, bus_read(m, addr_abs<R>(m, c))); KVQ_NEXT(4);

        // STA: zp, zp,X, abs, abs,X, abs,Y, (z,X), (z),Y
        KVQ_OP(0x85) m.ram[addr_zp<R>(m, c)] = c.a; KVQ_NEXT(3);
        KVQ_OP(0x95) m.ram[addr_zpx<R>(m, c)] = c.a; KVQ_NEXT(4);
        KVQ_OP(0x8D) write(m, run, addr_abs<R>(m, c), c.a); KVQ_NEXT(4);
        KVQ_OP(0x9D) write(m, run, addr_indexed<R>(m, c, c.x, cross), c.a); KVQ_NEXT(5);
        KVQ_OP(0x99) write(m, run, addr_indexed<R>(m, c, c.y, cross), c.a); KVQ_NEXT(5);
        KVQ_OP(0x81) write(m, run, addr_indx<R>(m, c), c.a); KVQ_NEXT(6);
        KVQ_OP(0x91) write(m, run, addr_indy<R>(m, c, cross), c.a); KVQ_NEXT(6);
        // STX: zp, zp,Y, abs; STY: zp, zp,X, abs
        KVQ_OP(0x86) m.ram[addr_zp<R>(m, c)] = c.x; KVQ_NEXT(3);
        KVQ_OP(0x96) m.ram[addr_zpy<R>(m, c)] = c.x; KVQ_NEXT(4);
        KVQ_OP(0x8E) write(m, run, addr_abs<R>(m, c), c.x); KVQ_NEXT(4);
        KVQ_OP(0x84) m.ram[addr_zp<R>(m, c)] = c.y; KVQ_NEXT(3);
        KVQ_OP(0x94) m.ram[addr_zpx<R>(m, c)] = c.y; KVQ_NEXT(4);
        KVQ_OP(0x8C) write(m, run, addr_abs<R>(m, c), c.y); KVQ_NEXT(4);

        KVQ_RMW_OPS(0x0A, 0x06, 0x16, 0x0E, 0x1E, asl)
        KVQ_RMW_OPS(0x4A, 0x46, 0x56, 0x4E, 0x5E, lsr)
        KVQ_RMW_OPS(0x2A, 0x26, 0x36, 0x2E, 0x3E, rol)
        KVQ_RMW_OPS(0x6A, 0x66, 0x76, 0x6E, 0x7E, ror)

        // INC, DEC: zp, zp,X, abs, abs,X
        KVQ_OP(0xE6) { uint8_t z = addr_zp<R>(m, c); m.ram[z] = inc(c, m.ram[z]); KVQ_NEXT(5); }
        KVQ_OP(0xF6) { uint8_t z = addr_zpx<R>(m, c); m.ram[z] = inc(c, m.ram[z]); KVQ_NEXT(6); }
        KVQ_OP(0xEE) { uint16_t e = addr_abs<R>(m, c); write(m, run, e, inc(c, bus_read(m, e))); KVQ_NEXT(6); }
        KVQ_OP(0xFE) { uint16_t e = addr_indexed<R>(m, c, c.x, cross); write(m, run, e, inc(c, bus_read(m, e))); KVQ_NEXT(7); }
        KVQ_OP(0xC6) { uint8_t z = addr_zp<R>(m, c); m.ram[z] = dec(c, m.ram[z]); KVQ_NEXT(5); }
        KVQ_OP(0xD6) { uint8_t z = addr_zpx<R>(m, c); m.ram[z] = dec(c, m.ram[z]); KVQ_NEXT(6); }
        KVQ_OP(0xCE) { uint16_t e = addr_abs<R>(m, c); write(m, run, e, dec(c, bus_read(m, e))); KVQ_NEXT(6); }
        KVQ_OP(0xDE) { uint16_t e = addr_indexed<R>(m, c, c.x, cross); write(m, run, e, dec(c, bus_read(m, e))); KVQ_NEXT(7); }

        // Register increments, decrements and transfers.
        KVQ_OP(0xE8) set_nz(c, ++c.x); KVQ_NEXT(2);
        KVQ_OP(0xC8) set_nz(c, ++c.y); KVQ_NEXT(2);
        KVQ_OP(0xCA) set_nz(c, --c.x); KVQ_NEXT(2);
        KVQ_OP(0x88) set_nz(c, --c.y); KVQ_NEXT(2);
        KVQ_OP(0xAA) c.x = c.a; set_nz(c, c.x); KVQ_NEXT(2);
        KVQ_OP(0xA8) c.y = c.a; set_nz(c, c.y); KVQ_NEXT(2);
        KVQ_OP(0x8A) c.a = c.x; set_nz(c, c.a); KVQ_NEXT(2);
        KVQ_OP(0x98) c.a = c.y; set_nz(c, c.a); KVQ_NEXT(2);
        KVQ_OP(0xBA) c.x = c.sp; set_nz(c, c.x); KVQ_NEXT(2);
        KVQ_OP(0x9A) c.sp = c.x; KVQ_NEXT(2);

        // Flags.
        KVQ_OP(0x18) c.carry = 0; KVQ_NEXT(2);
        KVQ_OP(0x38) c.carry = 1; KVQ_NEXT(2);
        KVQ_OP(0x58) c.p &= ~kFlagI; KVQ_NEXT(2);
        KVQ_OP(0x78) c.p |= kFlagI; KVQ_NEXT(2);
        KVQ_OP(0xB8) c.overflow = 0; KVQ_NEXT(2);
        KVQ_OP(0xD8) c.p &= ~kFlagD; KVQ_NEXT(2);
        KVQ_OP(0xF8) c.p |= kFlagD; KVQ_NEXT(2);

        // Branches (they charge their own cycles).
        KVQ_OP(0x10) if (branch<R>(m, c, run, !flag_n(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0x30) if (branch<R>(m, c, run, flag_n(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0x50) if (branch<R>(m, c, run, !flag_v(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0x70) if (branch<R>(m, c, run, flag_v(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0x90) if (branch<R>(m, c, run, !c.carry)) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0xB0) if (branch<R>(m, c, run, c.carry)) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0xD0) if (branch<R>(m, c, run, !flag_z(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);
        KVQ_OP(0xF0) if (branch<R>(m, c, run, flag_z(c))) KVQ_NEXT_JUMPED(0); KVQ_NEXT(0);

        // Stack.
        KVQ_OP(0x48) push(m, c, c.a); KVQ_NEXT(3);
        KVQ_OP(0x08) push(m, c, status_byte(c) | kFlagB | kFlagU); KVQ_NEXT(3);
        KVQ_OP(0x68) c.a = pull(m, c); set_nz(c, c.a); KVQ_NEXT(4);
        KVQ_OP(0x28) set_status_byte(c, (pull(m, c) & 0xCF) | kFlagU); KVQ_NEXT(4);

        // Jumps, calls, returns.
        KVQ_OP(0x4C) c.pc = fetch16<R>(m, c); KVQ_NEXT_JUMPED(3);
        KVQ_OP(0x6C) {
            uint16_t v = fetch16<R>(m, c);
            uint8_t lo = bus_read(m, v);
            uint8_t hi = bus_read(m, static_cast<uint16_t>((v & 0xFF00) | ((v + 1) & 0x00FF)));
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            KVQ_NEXT_JUMPED(5);
        }
        KVQ_OP(0x20) {
            uint16_t target = fetch16<R>(m, c);
            push16(m, c, static_cast<uint16_t>(c.pc - 1));
            c.pc = target;
            KVQ_NEXT_JUMPED(6);
        }
        KVQ_OP(0x60) {
            c.pc = static_cast<uint16_t>(pull16(m, c) + 1);
            KVQ_NEXT_JUMPED(6);
        }
        KVQ_OP(0x40) {
            set_status_byte(c, (pull(m, c) & 0xCF) | kFlagU);
            uint8_t lo = pull(m, c);
            uint8_t hi = pull(m, c);
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            KVQ_NEXT_JUMPED(6);
        }
        KVQ_OP(0x00) {
            uint16_t ret = static_cast<uint16_t>(c.pc + 1);
            push(m, c, ret >> 8);
            push(m, c, ret & 0xFF);
            push(m, c, status_byte(c) | kFlagB | kFlagU);
            c.p |= kFlagI;
            c.pc = m.vector(0x7FFE);
            KVQ_NEXT_JUMPED(7);
        }

    op_mark_:
        // The opcode views' mark: outside 0x8000..0xFFFD, the fast track ends;
        // at an entry address of the marked view, the runner may act; elsewhere
        // the byte is PRG's own, a no-op.
        if constexpr (R::kRomOperands) {
            if (c.pc - 1 - 0x8000 > kLastRomOpcodeOffset) [[unlikely]] {
                c.pc -= 1;
                KVQ_STOP(Stop::OffTrack);
            }
            if constexpr (kMarked) {
                switch (run.enter_marked(m, c)) {
                    case Entry::Declined: break;
                    case Entry::Continue: KVQ_FETCH_JUMPED();
                    case Entry::Stop: KVQ_STOP(Stop::Entered);
                }
                op = *rom_at(c, c.pc - 1);
                if (op != kOffTrackOpcode)
                    goto *dispatch[op];
            }
        }
        // NOP and every undocumented opcode: one byte, two cycles.
    op_nop_:
        KVQ_ENTRY(-1)
        KVQ_COUNT(op)
        KVQ_NEXT(2);
    }
done:
    copy_regs(regs, c);
    runner = run;
    return stop;
#undef KVQ_OP
#undef KVQ_NEXT
#undef KVQ_NEXT_JUMPED
#undef KVQ_FETCH_JUMPED
#undef KVQ_FETCH
#undef KVQ_DISPATCH
#undef KVQ_ENTRY
#undef KVQ_COUNT
#undef KVQ_STOP
#undef KVQ_READ_OPS
#undef KVQ_RMW_OPS
}

// Runs one instruction whose opcode has been fetched (c.pc past it), operands
// through the bus rules, with the full contract of execute_instruction (its
// cycles plus any pending extra cycles, saturated; extra cycles cleared). The
// frame loop uses it only off its fast track.
uint16_t execute_one(Machine &m, Regs &c, uint8_t op);

} // namespace kvq

#undef KVQ_INLINE
