// The fast paths. Each one applies the effect of a whole routine of the game in
// closed form, leaving the registers, flags, RAM (stack bytes included) and the
// cycle count exactly as running its instructions would. Where a routine calls
// another one, the callee is folded in, return addresses and all.
#include "kvq/fast_paths.hpp"

#include <algorithm>
#include <bit>

namespace kvq::fast_path_detail {

namespace {

using namespace cpu_detail;

// The paths are inlined into run(), which hands them a local copy of the
// registers: byte stores to RAM may alias a Regs in memory, so on the caller's
// copy every register update would be a store and every use a load.
#define KVQ_PATH [[gnu::always_inline]] inline

// Adds a routine's cycles to the frame step (3 dots each).
inline void charge(uint32_t &cycles, uint64_t &pending, uint64_t cost) {
    cycles += static_cast<uint32_t>(cost);
    pending += kDotsPerCycle * cost;
}

inline unsigned take_extra_cycles(Machine &m) {
    unsigned extra = m.extra_cycles;
    m.extra_cycles = 0;
    return extra;
}

inline unsigned cross(uint16_t base, uint16_t ea) {
    return ((base ^ ea) & 0xFF00) ? 1 : 0;
}
inline uint8_t rom(const Machine &m, unsigned address) {
    return m.prg[address & 0x7FFF];
}
inline uint8_t &ram(Machine &m, unsigned address) {
    return m.ram[address & 0x07FF];
}
inline uint8_t zp(const Machine &m, uint8_t base, uint8_t index) {
    return m.ram[static_cast<uint8_t>(base + index)];
}
inline void load_a(Regs &c, uint8_t v) {
    c.a = v;
    c.nz = v;
}
inline void load_x(Regs &c, uint8_t v) {
    c.x = v;
    c.nz = v;
}
inline void load_y(Regs &c, uint8_t v) {
    c.y = v;
    c.nz = v;
}
inline void sbc(Regs &c, uint8_t v) {
    adc(c, v ^ 0xFF);
}
inline void jsr_push(Machine &m, Regs &c, uint16_t last_byte) {
    push(m, c, static_cast<uint8_t>(last_byte >> 8));
    push(m, c, static_cast<uint8_t>(last_byte));
}
inline void rts(Machine &m, Regs &c) {
    uint8_t lo = pull(m, c);
    uint8_t hi = pull(m, c);
    c.pc = static_cast<uint16_t>((lo | (hi << 8)) + 1);
}
// The flags an AND that gave 0, or a decrement to 0, leaves.
inline void set_zero_result(Regs &c) {
    c.nz = 0;
}

// Passes are capped so that a state with an event far off schedule cannot
// overflow the cycle counter; the frame's cycle cap ends the step anyway.
inline uint64_t passes_until(uint64_t remaining, uint64_t dots_per_pass) {
    uint64_t passes = (remaining + dots_per_pass - 1) / dots_per_pass;
    return std::clamp<uint64_t>(passes, 1, kFrameCycleCap);
}

// 0x8057: JMP $8057. Skips the passes up to the next event.
KVQ_PATH FastPath idle_loop(Machine &m, Regs &, uint32_t &cycles, uint64_t &pending) {
    charge(cycles, pending, 3 * passes_until(remaining_dots(m, pending), 9));
    return FastPath::SyncAlways;
}

// 0x8150: LDA $2002 / AND #$40 / BEQ 0x8150, 9 cycles a pass, while the flag is
// clear. The skipped status reads would only re-clear bits that are already clear
// between the end of vertical blank and the sprite-zero hit.
KVQ_PATH FastPath sprite_zero_wait(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    uint64_t passes = passes_until(remaining_dots(m, pending), 27);
    c.a = 0;
    set_zero_result(c);
    charge(cycles, pending, 9 * passes);
    return FastPath::SyncAlways;
}

// 0x8150 once the flag is set: the exiting pass, then LDY #$14 and a DEY/BNE
// delay of 20 passes, ending at 0x815C.
KVQ_PATH FastPath sprite_zero_exit(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (remaining_dots(m, pending) <= 326)
        return FastPath::Declined;
    c.a = bus_read(m, 0x2002) & 0x40;
    c.y = 0;
    set_zero_result(c);
    c.pc = 0x815C;
    charge(cycles, pending, 4 + 2 + 2 + 2 + 19 * 5 + 4);
    return FastPath::SyncAlways;
}

// 0x810E: for X down to 0, decrement RAM[0x0780 + X] unless it is 0. A pass
// costs 18 cycles for a running timer and 12 for a stopped one (the last BPL is
// not taken). When the whole loop would not end before the next event (or the
// cycle cap), the passes that do are applied and the loop is left at its head
// with X counted down, so that the pass with the event inside runs instruction
// by instruction.
KVQ_PATH FastPath countdown(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (c.x >= 0x80)
        return FastPath::Declined; // 0x0780 + X would cross a page
    const unsigned count = c.x + 1u;
    uint8_t *timers = &m.ram[0x0780];
    const uint64_t cap_dots = cycles < kFrameCycleCap ? 3ull * (kFrameCycleCap - cycles) : 0;
    const uint64_t limit = std::min(remaining_dots(m, pending), cap_dots);
    unsigned cost = 12 * count - 1;
    unsigned passes = count;
    if (3ull * (cost + 6 * count) < limit) {
        // Within budget even if every timer runs: count and decrement at once.
        c.a = timers[0];
        for (unsigned k = 0; k < count; ++k) {
            const uint8_t running = timers[k] != 0;
            timers[k] = static_cast<uint8_t>(timers[k] - running);
            cost += 6 * running;
        }
    } else {
        // The passes from X down that end before the limit.
        cost = 0;
        passes = 0;
        for (unsigned k = count; k-- > 0;) {
            const unsigned pass = (timers[k] ? 18 : 12) - (k == 0);
            if (3ull * (cost + pass) >= limit)
                break;
            cost += pass;
            ++passes;
        }
        if (passes == 0)
            return FastPath::Declined;
        const unsigned last = count - passes; // the lowest index run
        c.a = timers[last];
        for (unsigned k = last; k < count; ++k)
            if (timers[k])
                --timers[k];
    }
    c.x = static_cast<uint8_t>(c.x - passes);
    c.nz = c.x;
    c.pc = passes == count ? 0x8119 : 0x810E;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x8223: LDY #4, then 0xF8 into every fourth byte of page 2 from 0x0204; RTS.
KVQ_PATH FastPath sprite_buffer_fill(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (remaining_dots(m, pending) <= 3050)
        return FastPath::Declined;
#pragma GCC unroll 63
    for (unsigned a = 0x0204; a < 0x0300; a += 4)
        m.ram[a] = 0xF8;
    c.a = 0xF8;
    c.y = 0;
    set_zero_result(c);
    rts(m, c);
    charge(cycles, pending, 2 + 2 + 63 * 16 - 1 + 6);
    return FastPath::SyncWhenDue;
}

// 0x81CF: for X down to 0, entries of RAM[0x06E4 + X] at or above RAM 0x0000
// grow by RAM[0x06E1 + RAM 0x06E0], plus RAM 0x0000 again when that carries.
// The accesses at 0x06E4 + X are charged without page-cross cycles.
KVQ_PATH FastPath table_update(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    uint64_t budget = 120ull * (c.x >= 0x80 ? 1 : c.x + 1u);
    if (remaining_dots(m, pending) < budget)
        return FastPath::Declined;
    unsigned cost = 0;
    do {
        load_a(c, ram(m, 0x06E4 + c.x));
        compare(c, c.a, m.ram[0x00]);
        if (!c.carry) {
            cost += 4 + 3 + 3;
        } else {
            load_y(c, m.ram[0x06E0]);
            c.carry = 0;
            uint16_t ea = static_cast<uint16_t>(0x06E1 + c.y);
            adc(c, ram(m, ea));
            cost += 4 + 3 + 2 + 4 + 2 + 4 + cross(0x06E1, ea);
            if (c.carry) {
                c.carry = 0;
                adc(c, m.ram[0x00]);
                cost += 2 + 2 + 3;
            } else {
                cost += 3;
            }
            ram(m, 0x06E4 + c.x) = c.a;
            cost += 5;
        }
        load_x(c, static_cast<uint8_t>(c.x - 1));
        cost += 2 + ((c.x & 0x80) ? 2 : 3);
    } while (!(c.x & 0x80));
    c.pc = 0x81E8;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

inline uint8_t reverse_bits(uint8_t v) {
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// 0x8E6A: eight reads of port 0x4016 + X, first bit into bit 7, with the
// new-press filter on bits 4 and 5 against RAM[0x074A + X].
KVQ_PATH FastPath controller_read(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (c.x > 1)
        return FastPath::Declined;
    uint8_t result = 0, last = 0, shift = m.controller_shift;
    if (c.x == 0) {
        if (m.controller_strobe) {
            uint8_t bit = m.controller_state & 1;
            result = bit ? 0xFF : 0x00;
            last = bit | 0x40;
        } else {
            result = reverse_bits(shift);
            last = static_cast<uint8_t>((shift >> 7) | 0x40);
            shift = 0xFF;
        }
    }
    bool fresh = (result & 0x30 & m.ram[0x074A + c.x]) == 0;
    unsigned cost = (fresh ? 257 : 258) + m.extra_cycles;
    if (remaining_dots(m, pending) < 3ull * cost)
        return FastPath::Declined;
    m.extra_cycles = 0;
    m.controller_shift = shift;
    m.ram[0x00] = last;
    m.ram[0x100 | c.sp] = result; // the last PHA leaves the result below the stack
    m.ram[0x06FC + c.x] = result;
    uint8_t carry = c.a & 1; // the entry A's low bit is the last one rotated out
    if (fresh) {
        m.ram[0x074A + c.x] = result;
        c.a = result;
    } else {
        c.a = result & 0xCF;
        m.ram[0x06FC + c.x] = c.a;
    }
    c.y = 0;
    c.nz = c.a;
    c.carry = carry;
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x8FA1: subtract the digits RAM[0x07D7 + Y] from RAM[0x07DD + X] (X, Y
// counting down); without a final borrow, copy the minuend digits over the
// subtrahend up to Y = 6. The subtraction only reads, so it runs before the
// budget check and is undone on decline.
KVQ_PATH FastPath digit_compare(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    const Regs entry = c;
    unsigned cost = 0;
    do {
        uint16_t minuend = static_cast<uint16_t>(0x07DD + c.x);
        uint16_t subtrahend = static_cast<uint16_t>(0x07D7 + c.y);
        load_a(c, ram(m, minuend));
        sbc(c, ram(m, subtrahend));
        load_x(c, static_cast<uint8_t>(c.x - 1));
        load_y(c, static_cast<uint8_t>(c.y - 1));
        cost += 4 + cross(0x07DD, minuend) + 4 + cross(0x07D7, subtrahend) + 2 + 2 +
                ((c.y & 0x80) ? 2 : 3);
    } while (!(c.y & 0x80));
    const bool copy = c.carry;
    if (!copy) {
        cost += 3;
    } else {
        cost += 2 + 2 + 2;
        uint8_t x = static_cast<uint8_t>(c.x + 1), y = static_cast<uint8_t>(c.y + 1);
        do {
            cost += 4 + cross(0x07DD, static_cast<uint16_t>(0x07DD + x)) + 5 + 2 + 2 + 2;
            ++x;
            ++y;
            cost += y < 6 ? 3 : 2;
        } while (y < 6);
    }
    cost += 6 + m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost > kFrameCycleCap - 1) {
        c = entry;
        return FastPath::Declined;
    }
    m.extra_cycles = 0;
    if (copy) {
        load_x(c, static_cast<uint8_t>(c.x + 1));
        load_y(c, static_cast<uint8_t>(c.y + 1));
        do {
            load_a(c, ram(m, 0x07DD + c.x));
            ram(m, 0x07D7 + c.y) = c.a;
            load_x(c, static_cast<uint8_t>(c.x + 1));
            load_y(c, static_cast<uint8_t>(c.y + 1));
            compare(c, c.y, 6);
        } while (!c.carry);
    }
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x9BE3 up to its RTS (35 cycles): the block-buffer pointer for the nibble
// index in A, high byte into RAM 0x0007 and low byte into RAM 0x0006.
KVQ_PATH void nibble_table_body(Machine &m, Regs &c) {
    push(m, c, c.a);
    c.a = lsr(c, lsr(c, lsr(c, lsr(c, c.a))));
    load_y(c, c.a);
    load_a(c, rom(m, 0x9BE1 + c.y)); // Y < 16: no page cross
    m.ram[0x07] = c.a;
    load_a(c, pull(m, c));
    load_a(c, c.a & 0x0F);
    c.carry = 0;
    adc(c, rom(m, 0x9BDF + c.y));
    m.ram[0x06] = c.a;
}
constexpr unsigned kNibbleTableCycles = 41;

KVQ_PATH FastPath nibble_table(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    unsigned cost = kNibbleTableCycles + m.extra_cycles;
    if (remaining_dots(m, pending) < 3ull * cost)
        return FastPath::Declined;
    m.extra_cycles = 0;
    nibble_table_body(m, c);
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xE3F8: the block-buffer byte under an object's point (X object, Y point
// offset, A = 0 for the vertical or 1 for the horizontal position in RAM 0x0004).
KVQ_PATH FastPath block_address(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (remaining_dots(m, pending) < 3ull * m.extra_cycles + 480)
        return FastPath::Declined;
    unsigned cost = 147 + take_extra_cycles(m);
    push(m, c, c.a);
    m.ram[0x04] = c.y;
    uint16_t ea = static_cast<uint16_t>(0xE3B8 + c.y);
    cost += cross(0xE3B8, ea);
    load_a(c, rom(m, ea));
    c.carry = 0;
    adc(c, zp(m, 0x86, c.x));
    m.ram[0x05] = c.a;
    load_a(c, zp(m, 0x6D, c.x));
    adc(c, 0);
    load_a(c, c.a & 0x01);
    c.a = lsr(c, c.a);
    load_a(c, c.a | m.ram[0x05]);
    c.a = lsr(c, lsr(c, lsr(c, ror(c, c.a))));
    jsr_push(m, c, 0xE412);
    nibble_table_body(m, c);
    rts(m, c);
    load_y(c, m.ram[0x04]);
    load_a(c, zp(m, 0xCE, c.x));
    c.carry = 0;
    ea = static_cast<uint16_t>(0xE3D4 + c.y);
    cost += cross(0xE3D4, ea);
    adc(c, rom(m, ea));
    load_a(c, c.a & 0xF0);
    c.carry = 1;
    sbc(c, 0x20);
    m.ram[0x02] = c.a;
    load_y(c, c.a);
    uint16_t base = zp_pointer(m, 0x06);
    ea = static_cast<uint16_t>(base + c.y);
    cost += cross(base, ea);
    load_a(c, bus_read(m, ea));
    m.ram[0x03] = c.a;
    load_y(c, m.ram[0x04]);
    load_a(c, pull(m, c));
    if (c.a == 0) {
        cost += 2; // BNE not taken, then LDA and JMP instead of the taken branch
        load_a(c, zp(m, 0xCE, c.x));
    } else {
        load_a(c, zp(m, 0x86, c.x));
    }
    load_a(c, c.a & 0x0F);
    m.ram[0x04] = c.a;
    load_a(c, m.ram[0x03]);
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xF274 up to its RTS: RAM 0x0005 = A; when RAM 0x0007 < RAM 0x0006,
// X = A = (RAM 0x0007 >> 3 AND 7), plus RAM 0x0005 when Y = 0. Returns cycles.
KVQ_PATH unsigned position_divide_body(Machine &m, Regs &c) {
    m.ram[0x05] = c.a;
    load_a(c, m.ram[0x07]);
    compare(c, c.a, m.ram[0x06]);
    if (c.carry)
        return 3 + 3 + 3 + 3;
    c.a = lsr(c, lsr(c, lsr(c, c.a)));
    load_a(c, c.a & 0x07);
    compare(c, c.y, 0x01);
    unsigned n = 3 + 3 + 3 + 2 + 6 + 2 + 2;
    if (c.carry) {
        n += 3;
    } else {
        adc(c, m.ram[0x05]);
        n += 2 + 3;
    }
    load_x(c, c.a);
    return n + 2;
}

KVQ_PATH FastPath position_divide(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    unsigned cost = (m.ram[0x07] >= m.ram[0x06] ? 18 : c.y == 0 ? 34 : 32) + m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost >= kFrameCycleCap)
        return FastPath::Declined;
    m.extra_cycles = 0;
    position_divide_body(m, c);
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// One axis of the edge-bits routine: the horizontal one at 0xF1FD and the
// vertical one at 0xF240 differ only in their operands.
struct EdgeAxis {
    bool vertical;
    uint8_t position_low, position_high; // zero-page bases indexed by X
    uint16_t index_table;                // two X defaults per Y
    uint8_t divide_threshold, divide_add;
    uint16_t bits_table;
    uint16_t return_last; // last byte of its JSR to 0xF274
};
constexpr EdgeAxis kHorizontal = {false, 0x86, 0x6D, 0xF1FA, 0x38, 0x08, 0xF1EA, 0xF224};
constexpr EdgeAxis kVertical = {true, 0xCE, 0xB5, 0xF23B, 0x20, 0x04, 0xF232, 0xF266};

// Runs one axis through its RTS; returns cycles.
KVQ_PATH unsigned edge_axis(Machine &m, Regs &c, const EdgeAxis &axis) {
    m.ram[0x04] = c.x;
    load_y(c, 1);
    unsigned n = 3 + 2;
    for (;;) {
        // Y is 1 or 0 here, so none of the Y-indexed reads crosses a page.
        if (axis.vertical) {
            load_a(c, rom(m, 0xF23E + c.y));
        } else {
            load_a(c, ram(m, 0x071C + c.y));
        }
        c.carry = 1;
        sbc(c, zp(m, axis.position_low, c.x));
        m.ram[0x07] = c.a;
        if (axis.vertical) {
            load_a(c, 0x01);
            n += 4 + 2 + 4 + 3 + 2;
        } else {
            load_a(c, ram(m, 0x071A + c.y));
            n += 4 + 2 + 4 + 3 + 4;
        }
        sbc(c, zp(m, axis.position_high, c.x));
        load_x(c, rom(m, axis.index_table + c.y));
        compare(c, c.a, 0x00);
        n += 4 + 4 + 2;
        if (flag_n(c)) {
            n += 3;
        } else {
            load_x(c, rom(m, axis.index_table + 1 + c.y));
            compare(c, c.a, 0x01);
            n += 2 + 4 + 2;
            if (!flag_n(c)) {
                n += 3;
            } else {
                load_a(c, axis.divide_threshold);
                m.ram[0x06] = c.a;
                load_a(c, axis.divide_add);
                jsr_push(m, c, axis.return_last);
                n += 2 + 2 + 3 + 2 + 6 + position_divide_body(m, c) + 6;
                rts(m, c);
            }
        }
        uint16_t ea = static_cast<uint16_t>(axis.bits_table + c.x);
        load_a(c, rom(m, ea));
        load_x(c, m.ram[0x04]);
        compare(c, c.a, 0x00);
        n += 4 + cross(axis.bits_table, ea) + 3 + 2;
        if (!flag_z(c)) {
            n += 3;
            break;
        }
        load_y(c, static_cast<uint8_t>(c.y - 1));
        n += 2 + 2;
        if (c.y & 0x80) {
            n += 2;
            break;
        }
        n += 3;
    }
    rts(m, c);
    return n + 6;
}

// 0xF1C7: the object's offscreen bits (vertical nibble high, horizontal low)
// into RAM 0x0000, RAM[0x03D0 + Y] and A; X = RAM 0x0008 afterwards.
KVQ_PATH FastPath edge_bits(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (3ull * m.extra_cycles + 1980 >= remaining_dots(m, pending) ||
        cycles + m.extra_cycles + 660 > kFrameCycleCap - 1)
        return FastPath::Declined;
    unsigned cost = take_extra_cycles(m);
    load_a(c, c.y);
    push(m, c, c.a);
    jsr_push(m, c, 0xF1CB); // JSR 0xF1DE
    jsr_push(m, c, 0xF1E0); // JSR 0xF1FD
    cost += 2 + 3 + 6 + 6 + edge_axis(m, c, kHorizontal);
    c.a = lsr(c, lsr(c, lsr(c, lsr(c, c.a))));
    m.ram[0x00] = c.a;
    cost += 8 + 3 + 3 + edge_axis(m, c, kVertical); // JMP 0xF240 returns to 0xF1CC
    c.a = asl(c, asl(c, asl(c, asl(c, c.a))));
    load_a(c, c.a | m.ram[0x00]);
    m.ram[0x00] = c.a;
    load_a(c, pull(m, c));
    load_y(c, c.a);
    load_a(c, m.ram[0x00]);
    ram(m, 0x03D0 + c.y) = c.a;
    load_x(c, m.ram[0x08]);
    rts(m, c);
    cost += 8 + 3 + 3 + 4 + 2 + 3 + 5 + 3 + 6;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xF289 up to its RTS: two sprite entries (Y, tile, attributes, X) at RAM
// 0x0200 + Y and 0x0204 + Y; bit 1 of RAM 0x0003 mirrors the pair horizontally.
KVQ_PATH void sprite_pair_body(Machine &m, Regs &c, bool flip) {
    const unsigned y = c.y;
    const uint8_t attributes = static_cast<uint8_t>((flip ? 0x40 : 0x00) | m.ram[0x04]);
    ram(m, 0x0201 + y) = flip ? m.ram[0x01] : m.ram[0x00];
    ram(m, 0x0205 + y) = flip ? m.ram[0x00] : m.ram[0x01];
    ram(m, 0x0202 + y) = attributes;
    ram(m, 0x0206 + y) = attributes;
    ram(m, 0x0200 + y) = m.ram[0x02];
    ram(m, 0x0204 + y) = m.ram[0x02];
    ram(m, 0x0203 + y) = m.ram[0x05];
    ram(m, 0x0207 + y) = static_cast<uint8_t>(m.ram[0x05] + 8);
    m.ram[0x02] = static_cast<uint8_t>(m.ram[0x02] + 8);
    c.a = c.y;
    c.carry = 0;
    adc(c, 0x08);
    c.y = c.a;
    load_x(c, static_cast<uint8_t>(c.x + 2));
}
inline unsigned sprite_pair_cycles(bool flip) {
    return 99 + (flip ? 2 : 0);
}

KVQ_PATH FastPath sprite_pair(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    const bool flip = m.ram[0x03] & 0x02;
    unsigned cost = sprite_pair_cycles(flip) + m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost > kFrameCycleCap - 1)
        return FastPath::Declined;
    m.extra_cycles = 0;
    sprite_pair_body(m, c, flip);
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xEFC5: A sprite pairs of one object, their tiles from the table at 0xEE1E
// (from index RAM 0x06D5, two bytes a pair) and their place in the sprite page
// from RAM 0x06E4; rows from RAM 0x03B8 down, columns at RAM 0x03AD, attributes
// from RAM 0x03C4 with the mirror bit of RAM 0x0033. Each pair goes through
// 0xEBB9 (STA $01; JMP $F289). Counts from 1 to 16 only.
KVQ_PATH FastPath sprite_pairs(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    const uint8_t count = c.a;
    if (count == 0 || count > 16)
        return FastPath::Declined;
    const uint8_t x0 = m.ram[0x06D5];
    const bool flip = m.ram[0x33] & 0x02;
    // The setup (42 cycles), each pair (LDA abs,X; STA; LDA abs,X; JSR; STA;
    // JMP; the pair; DEC; BNE), the last BNE not taken, the RTS.
    unsigned cost = 42 + 6 - 1;
    for (unsigned k = 0; k < count; ++k) {
        const uint8_t x = static_cast<uint8_t>(x0 + 2 * k);
        cost += 4 + cross(0xEE1E, static_cast<uint16_t>(0xEE1E + x)) + 3 + 4 +
                cross(0xEE1F, static_cast<uint16_t>(0xEE1F + x)) + 6 + 3 + 3 +
                sprite_pair_cycles(flip) + 5 + 3;
    }
    cost += m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost > kFrameCycleCap - 1)
        return FastPath::Declined;
    m.extra_cycles = 0;
    m.ram[0x07] = count;
    m.ram[0x0755] = m.ram[0x05] = m.ram[0x03AD];
    m.ram[0x02] = m.ram[0x03B8];
    m.ram[0x03] = m.ram[0x33];
    m.ram[0x04] = m.ram[0x03C4];
    c.x = x0;
    c.y = m.ram[0x06E4];
    jsr_push(m, c, 0xEFED); // each pair's JSR leaves the same return address
    c.sp = static_cast<uint8_t>(c.sp + 2);
    for (unsigned k = 0; k < count; ++k) {
        m.ram[0x00] = rom(m, 0xEE1E + c.x);
        m.ram[0x01] = rom(m, 0xEE1F + c.x);
        sprite_pair_body(m, c, flip);
        m.ram[0x07] = static_cast<uint8_t>(m.ram[0x07] - 1);
    }
    set_zero_result(c); // DEC $07 to 0
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xC04D: the object loader, when the slot X is empty (RAM[0x0F + X] = 0), the
// loader is not paused (RAM 0x071F AND 7 is not 7), nothing is pending (RAM
// 0x0745 and 0x06CD are 0) and the next object's bytes (the pointer at RAM
// 0x00E9 plus RAM 0x0739, in PRG) are an ordinary one. Two exits are taken
// in closed form: with X at 5 and up it returns at 0xC169 unless the second
// byte makes the object a special one; below 5 it stores the object's column
// and page for slot X, finds the object not yet in range and returns at
// 0xC233. Every other way through the routine declines.
struct ObjectLoad {
    Regs r;        // the registers at the RTS
    unsigned cost; // cycles, the RTS included
    uint8_t column, page, slot_page, slot_column;
};

// Whether the routine takes one of the two exits from the registers `c`; if so
// its effect goes into `p`, and nothing is changed yet.
KVQ_PATH bool plan_object_load(const Machine &m, const Regs &c, ObjectLoad &p) {
    const uint8_t x = c.x;
    if (zp(m, 0x0F, x) != 0 || (m.ram[0x071F] & 0x07) == 0x07 || m.ram[0x0745] != 0 ||
        m.ram[0x06CD] != 0)
        return false;
    const uint8_t y = m.ram[0x0739];
    const uint16_t base = zp_pointer(m, 0xE9);
    const uint16_t ea0 = static_cast<uint16_t>(base + y);
    const uint16_t ea1 = static_cast<uint16_t>(base + static_cast<uint8_t>(y + 1));
    if (ea0 < 0x8000 || ea1 < 0x8000)
        return false;
    const uint8_t d0 = rom(m, ea0), d1 = rom(m, ea1);
    if (d0 == 0xFF || (d0 & 0x0F) == 0x0E)
        return false;
    // Up to the CPX #$05: LDA $0F,X; PHA; ASL; BCS; PLA; BEQ / LDA $071F; AND;
    // CMP; BEQ; JMP / LDA $0745; BEQ (to the next page) / LDA $06CD; BEQ /
    // LDY $0739; LDA ($E9),Y; CMP; BNE / AND; CMP; BEQ; CPX.
    unsigned cost = 18 + 13 + 8 + 7 + 14 + cross(base, ea0) + 8;
    Regs &r = p.r;
    copy_regs(r, c);
    p.column = p.page = p.slot_page = p.slot_column = 0;
    if (x >= 0x05) {
        // BCC; INY; LDA ($E9),Y; AND #$3F; CMP #$2E; BEQ; RTS.
        if ((d1 & 0x3F) == 0x2E)
            return false;
        load_y(r, static_cast<uint8_t>(y + 1));
        load_a(r, d1 & 0x3F);
        compare(r, r.a, 0x2E);
        cost += 2 + 2 + 5 + cross(base, ea1) + 2 + 2 + 2;
    } else {
        // A set bit 7 in the second byte asks for the next page, which is only
        // taken in closed form when RAM 0x073B says it has been (no increments).
        const bool page_bit = d1 & 0x80;
        if ((page_bit && m.ram[0x073B] == 0) || (d0 & 0x0F) == 0x0F || m.ram[0x06CB] != 0 ||
            m.ram[0x0398] == 0x01)
            return false;
        // 0xC16A: the column and page of the screen's right side.
        load_a(r, m.ram[0x071D]);
        r.carry = 0;
        adc(r, 0x30);
        load_a(r, r.a & 0xF0);
        p.column = r.a;
        load_a(r, m.ram[0x071B]);
        adc(r, 0x00);
        p.page = r.a;
        // LDY; INY; LDA ($E9),Y; ASL; BCC (or, bit 7 set, BCC; LDA $073B; BNE)
        // / DEY; LDA ($E9),Y; AND; CMP; BNE.
        // 0xC1B1: the object's page and column into slot X, compared with the
        // screen's left side (it must not be behind it) ...
        p.slot_page = m.ram[0x073A];
        p.slot_column = d0 & 0xF0;
        compare(r, p.slot_column, m.ram[0x071D]);
        load_a(r, p.slot_page);
        sbc(r, m.ram[0x071B]);
        if (!r.carry)
            return false;
        // ... and with the right side (it must be beyond it).
        compare(r, p.column, p.slot_column);
        load_a(r, p.page);
        sbc(r, p.slot_page);
        if (r.carry)
            return false;
        // 0xC21C: LDA $06CB; BNE; LDA $0398; CMP #$01; BNE; then RTS.
        load_a(r, m.ram[0x0398]);
        compare(r, r.a, 0x01);
        r.y = y;
        cost += 3 + 38 + (page_bit ? 6 : 0) + cross(base, ea1) + 14 + cross(base, ea0) + 34 +
                cross(base, ea0) + 18 + 15;
    }
    p.cost = cost + 6;
    return true;
}

// Applies a plan made on the registers `c` (at 0xC04D), its RTS included.
KVQ_PATH void apply_object_load(Machine &m, Regs &c, const ObjectLoad &p) {
    m.ram[0x100 | c.sp] = 0; // the slot byte that PHA left below the stack
    if (c.x < 0x05) {
        m.ram[0x07] = p.column;
        m.ram[0x06] = p.page;
        m.ram[static_cast<uint8_t>(0x6E + c.x)] = p.slot_page;
        m.ram[static_cast<uint8_t>(0x87 + c.x)] = p.slot_column;
    }
    copy_regs(c, p.r);
    rts(m, c);
}

KVQ_PATH FastPath object_load(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    ObjectLoad p;
    if (!plan_object_load(m, c, p))
        return FastPath::Declined;
    const unsigned cost = p.cost + m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost > kFrameCycleCap - 1)
        return FastPath::Declined;
    m.extra_cycles = 0;
    apply_object_load(m, c, p);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x84C3: the slot check's early return, LDA $0110,X; BEQ to an RTS, when
// RAM 0x0110 + X is 0.
KVQ_PATH unsigned slot_exit_cycles(uint8_t x) {
    return 4 + cross(0x0110, static_cast<uint16_t>(0x0110 + x)) + 3 + 6;
}
KVQ_PATH FastPath slot_exit(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (ram(m, 0x0110u + c.x) != 0)
        return FastPath::Declined;
    const unsigned cost = slot_exit_cycles(c.x) + m.extra_cycles;
    if (3ull * cost >= remaining_dots(m, pending) || cycles + cost > kFrameCycleCap - 1)
        return FastPath::Declined;
    m.extra_cycles = 0;
    load_a(c, 0);
    rts(m, c);
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// The dots a loop's passes may take: up to the next event or the cycle cap.
inline uint64_t pass_limit(const Machine &m, uint32_t cycles, uint64_t pending) {
    const uint64_t cap_dots = cycles < kFrameCycleCap ? 3ull * (kFrameCycleCap - cycles) : 0;
    return std::min(remaining_dots(m, pending), cap_dots);
}

// 0xBB9D: STX $08; LDA $2A,X; BEQ 0xBBF9 / 0xBBF9: DEX; BPL 0xBB9D, over empty
// slots (RAM[0x2A + X] = 0): 15 cycles a pass, 14 for the last (its BPL not
// taken). The passes that end before the next event or the cycle cap are
// applied; the loop is left at its head at the first busy slot (or the limit),
// or at 0xBBFC once X runs out. X from 0x80 up is left to the instructions (the
// slot address could wrap onto RAM 0x0008).
KVQ_PATH FastPath slot_skip(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if (c.x >= 0x80)
        return FastPath::Declined;
    const uint64_t limit = pass_limit(m, cycles, pending);
    uint8_t x = c.x;
    unsigned cost = 0, passes = 0;
    while (m.ram[0x2A + x] == 0) {
        const uint8_t next = static_cast<uint8_t>(x - 1);
        const unsigned pass = (next & 0x80) ? 14 : 15;
        if (3ull * (cost + pass) >= limit)
            break;
        m.ram[0x08] = x;
        cost += pass;
        ++passes;
        x = next;
        if (x & 0x80)
            break;
    }
    if (passes == 0)
        return FastPath::Declined;
    c.a = 0;
    load_x(c, x);
    c.pc = (x & 0x80) ? 0xBBFC : 0xBB9D;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x8131: ROR $07A7,X; INX; DEY; BNE 0x8131: Y bytes from RAM 0x07A7 + X
// rotated right through the carry, 14 cycles a pass and 13 for the last. The
// passes that end before the next event or the cycle cap are applied; the loop
// is left at its head, or at 0x8138 once Y reaches 0.
KVQ_PATH FastPath rotate_chain(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    const uint64_t limit = pass_limit(m, cycles, pending);
    uint8_t x = c.x, y = c.y, carry = c.carry;
    unsigned cost = 0, passes = 0;
    for (;;) {
        const uint8_t next = static_cast<uint8_t>(y - 1);
        const unsigned pass = next ? 14 : 13;
        if (3ull * (cost + pass) >= limit)
            break;
        uint8_t &b = ram(m, 0x07A7u + x);
        const uint8_t old = b;
        b = static_cast<uint8_t>((old >> 1) | (carry << 7));
        carry = old & 1;
        x = static_cast<uint8_t>(x + 1);
        y = next;
        cost += pass;
        ++passes;
        if (y == 0)
            break;
    }
    if (passes == 0)
        return FastPath::Declined;
    c.x = x;
    load_y(c, y);
    c.carry = carry;
    c.pc = y ? 0x8131 : 0x8138;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0xAF03: STX $08; JSR $C04D; JSR $84C3; INX; CPX #$06; BNE 0xAF03, the pass
// over slots X to 5, for the slots where both calls take their paths (the
// loader's quick exits and the slot check's early return). The passes that
// end before the next event or the cycle cap are applied; the loop is left at
// its head where a slot goes another way (or the limit falls), or at 0xAF10
// after slot 5. Declines with extra cycles owed.
KVQ_PATH FastPath slot_loads(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    // The calls' stack bytes (SP - 2 up to SP) must stay clear of the checked
    // bytes at 0x0110..0x0115, which are read after them.
    const uint8_t low = static_cast<uint8_t>(c.sp - 2);
    if (c.x >= 6 || m.extra_cycles != 0 || static_cast<uint8_t>(low - 0x0E) < 0x08)
        return FastPath::Declined;
    const uint64_t limit = pass_limit(m, cycles, pending);
    Regs r;
    copy_regs(r, c);
    unsigned cost = 0, passes = 0;
    while (r.x < 6 && ram(m, 0x0110u + r.x) == 0) {
        Regs in;
        copy_regs(in, r);
        in.sp = static_cast<uint8_t>(r.sp - 2);
        ObjectLoad p;
        if (!plan_object_load(m, in, p))
            break;
        // STX; JSR; the loader; JSR; the slot check; INX; CPX; BNE.
        const unsigned pass = 3 + 6 + p.cost + 6 + slot_exit_cycles(r.x) + 2 + 2 +
                              (r.x + 1 < 6 ? 3 : 2);
        if (3ull * (cost + pass) >= limit)
            break;
        m.ram[0x08] = r.x;
        jsr_push(m, r, 0xAF07);
        apply_object_load(m, r, p);
        jsr_push(m, r, 0xAF0A);
        load_a(r, 0);
        rts(m, r);
        r.x = static_cast<uint8_t>(r.x + 1);
        compare(r, r.x, 0x06);
        cost += pass;
        ++passes;
    }
    if (passes == 0)
        return FastPath::Declined;
    copy_regs(c, r);
    c.pc = c.x == 6 ? 0xAF10 : 0xAF03;
    charge(cycles, pending, cost);
    return FastPath::SyncNone;
}

// 0x8150 holds two switches, told apart by the sprite-zero flag.
KVQ_PATH FastPath sprite_zero(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    const uint32_t on = m.fast_path_switches;
    if (m.ppu.status & 0x40)
        return (on & (1u << kSpriteZeroExitPath)) ? sprite_zero_exit(m, c, cycles, pending)
                                                  : FastPath::Declined;
    return (on & (1u << kSpriteZeroWaitPath)) ? sprite_zero_wait(m, c, cycles, pending)
                                              : FastPath::Declined;
}

using PathFn = FastPath (*)(Machine &, Regs &, uint32_t &, uint64_t &);

// One path, out of line and on a local copy of the registers: byte stores to
// RAM may alias a Regs in memory, so on the caller's copy every register update
// would be a store and every use a load.
template <PathFn Path>
FastPath run_on_copy(Machine &m, Regs &regs, uint32_t &cycles, uint64_t &pending) {
    Regs c;
    copy_regs(c, regs);
    const FastPath path = Path(m, c, cycles, pending);
    if (path != FastPath::Declined)
        copy_regs(regs, c);
    return path;
}

// By switch number.
constexpr PathFn kPaths[kFastPathCount] = {
    run_on_copy<idle_loop>,       run_on_copy<sprite_zero>,   run_on_copy<sprite_zero>,
    run_on_copy<countdown>,       run_on_copy<sprite_buffer_fill>, run_on_copy<table_update>,
    run_on_copy<controller_read>, run_on_copy<digit_compare>, run_on_copy<nibble_table>,
    run_on_copy<block_address>,   run_on_copy<edge_bits>,     run_on_copy<position_divide>,
    run_on_copy<sprite_pair>,     run_on_copy<object_load>,   run_on_copy<slot_skip>,
    run_on_copy<rotate_chain>,    run_on_copy<sprite_pairs>,  run_on_copy<slot_exit>,
    run_on_copy<slot_loads>,
};

} // namespace

FastPath run(Machine &m, Regs &regs, uint32_t &cycles, uint64_t &pending) {
    // The lowest switch of the entry's slot names its path (both of 0x8150 lead
    // to the same one).
    const unsigned first = std::countr_zero(kSlots[regs.pc & 0xFF].switches);
    return kPaths[first](m, regs, cycles, pending);
}

} // namespace kvq::fast_path_detail
