#pragma once
// The instruction executor: one switch on the opcode over small inline helpers
// per addressing mode. Included by the frame loop so that it inlines.
//
// The helpers take the register file separately from the Machine, so that the
// frame loop can keep the registers in a local copy (host registers) while the
// Machine's memory is reached through the Machine.
#include "kvq/bus.hpp"

#include <cstring>

#define KVQ_INLINE [[gnu::always_inline]] inline

namespace kvq::cpu_detail {

KVQ_INLINE uint8_t fetch8(Machine &m, Cpu &c) {
    uint16_t pc = c.pc++;
    if (pc >= 0x8000) [[likely]]
        return m.prg[pc & 0x7FFF];
    return bus_read(m, pc);
}

KVQ_INLINE uint16_t fetch16(Machine &m, Cpu &c) {
    uint16_t pc = c.pc;
    c.pc = static_cast<uint16_t>(pc + 2);
    if (pc >= 0x8000 && pc != 0xFFFF) [[likely]] {
        uint16_t v;
        std::memcpy(&v, &m.prg[pc & 0x7FFF], 2); // little-endian host
        return v;
    }
    uint8_t lo = pc >= 0x8000 ? m.prg[pc & 0x7FFF] : bus_read(m, pc);
    uint16_t next = static_cast<uint16_t>(pc + 1);
    uint8_t hi = next >= 0x8000 ? m.prg[next & 0x7FFF] : bus_read(m, next);
    return static_cast<uint16_t>(lo | (hi << 8));
}

KVQ_INLINE void set_nz(Cpu &c, uint8_t v) {
    c.p = static_cast<uint8_t>((c.p & ~(kFlagN | kFlagZ)) | (v & kFlagN) | (v ? 0 : kFlagZ));
}

KVQ_INLINE void push(Machine &m, Cpu &c, uint8_t v) { m.ram[0x100 | c.sp--] = v; }
KVQ_INLINE uint8_t pull(Machine &m, Cpu &c) { return m.ram[0x100 | ++c.sp]; }

// Effective addresses. The indexed modes report a page cross through `cross`.
KVQ_INLINE uint8_t addr_zp(Machine &m, Cpu &c) { return fetch8(m, c); }
KVQ_INLINE uint8_t addr_zpx(Machine &m, Cpu &c) { return static_cast<uint8_t>(fetch8(m, c) + c.x); }
KVQ_INLINE uint8_t addr_zpy(Machine &m, Cpu &c) { return static_cast<uint8_t>(fetch8(m, c) + c.y); }
KVQ_INLINE uint16_t addr_abs(Machine &m, Cpu &c) { return fetch16(m, c); }
KVQ_INLINE uint16_t addr_indexed(Machine &m, Cpu &c, uint8_t index, unsigned &cross) {
    uint16_t base = fetch16(m, c);
    uint16_t ea = static_cast<uint16_t>(base + index);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}
KVQ_INLINE uint16_t zp_pointer(const Machine &m, uint8_t z) {
    return static_cast<uint16_t>(m.ram[z] | (m.ram[static_cast<uint8_t>(z + 1)] << 8));
}
KVQ_INLINE uint16_t addr_indx(Machine &m, Cpu &c) {
    return zp_pointer(m, static_cast<uint8_t>(fetch8(m, c) + c.x));
}
KVQ_INLINE uint16_t addr_indy(Machine &m, Cpu &c, unsigned &cross) {
    uint16_t base = zp_pointer(m, fetch8(m, c));
    uint16_t ea = static_cast<uint16_t>(base + c.y);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}

KVQ_INLINE void adc(Cpu &c, uint8_t v) {
    unsigned a = c.a;
    unsigned sum = a + v + (c.p & kFlagC);
    uint8_t r = static_cast<uint8_t>(sum);
    uint8_t p = c.p & ~(kFlagC | kFlagV);
    if (sum > 0xFF) p |= kFlagC;
    if (~(a ^ v) & (a ^ r) & 0x80) p |= kFlagV;
    c.p = p;
    c.a = r;
    set_nz(c, r);
}

KVQ_INLINE void compare(Cpu &c, uint8_t reg, uint8_t v) {
    uint8_t p = c.p & ~(kFlagC | kFlagZ | kFlagN);
    if (reg >= v) p |= kFlagC;
    if (reg == v) p |= kFlagZ;
    p |= static_cast<uint8_t>(reg - v) & kFlagN;
    c.p = p;
}

KVQ_INLINE void bit(Cpu &c, uint8_t v) {
    uint8_t p = c.p & ~(kFlagZ | kFlagV | kFlagN);
    if ((c.a & v) == 0) p |= kFlagZ;
    p |= v & (kFlagV | kFlagN);
    c.p = p;
}

KVQ_INLINE void set_carry(Cpu &c, bool carry) { c.p = carry ? (c.p | kFlagC) : (c.p & ~kFlagC); }

KVQ_INLINE uint8_t asl(Cpu &c, uint8_t v) {
    set_carry(c, v & 0x80);
    uint8_t r = static_cast<uint8_t>(v << 1);
    set_nz(c, r);
    return r;
}
KVQ_INLINE uint8_t lsr(Cpu &c, uint8_t v) {
    set_carry(c, v & 1);
    uint8_t r = v >> 1;
    set_nz(c, r);
    return r;
}
KVQ_INLINE uint8_t rol(Cpu &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v << 1) | (c.p & kFlagC));
    set_carry(c, v & 0x80);
    set_nz(c, r);
    return r;
}
KVQ_INLINE uint8_t ror(Cpu &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v >> 1) | ((c.p & kFlagC) << 7));
    set_carry(c, v & 1);
    set_nz(c, r);
    return r;
}
KVQ_INLINE uint8_t inc(Cpu &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>(v + 1);
    set_nz(c, r);
    return r;
}
KVQ_INLINE uint8_t dec(Cpu &c, uint8_t v) {
    uint8_t r = static_cast<uint8_t>(v - 1);
    set_nz(c, r);
    return r;
}

KVQ_INLINE unsigned branch(Machine &m, Cpu &c, bool taken) {
    int8_t offset = static_cast<int8_t>(fetch8(m, c));
    if (!taken) return 2;
    uint16_t from = c.pc;
    uint16_t to = static_cast<uint16_t>(from + offset);
    c.pc = to;
    return ((from ^ to) & 0xFF00) ? 4 : 3;
}

// Machine-register forms, for code that works on the Machine's own registers.
inline uint8_t fetch8(Machine &m) { return fetch8(m, m.cpu); }
inline uint16_t fetch16(Machine &m) { return fetch16(m, m.cpu); }
inline void set_nz(Machine &m, uint8_t v) { set_nz(m.cpu, v); }
inline void push(Machine &m, uint8_t v) { push(m, m.cpu, v); }
inline uint8_t pull(Machine &m) { return pull(m, m.cpu); }
inline void adc(Machine &m, uint8_t v) { adc(m.cpu, v); }
inline void compare(Machine &m, uint8_t reg, uint8_t v) { compare(m.cpu, reg, v); }
inline uint8_t asl(Machine &m, uint8_t v) { return asl(m.cpu, v); }
inline uint8_t lsr(Machine &m, uint8_t v) { return lsr(m.cpu, v); }
inline uint8_t rol(Machine &m, uint8_t v) { return rol(m.cpu, v); }
inline uint8_t ror(Machine &m, uint8_t v) { return ror(m.cpu, v); }

} // namespace kvq::cpu_detail

namespace kvq {

// Runs the instruction `op` (already fetched; c.pc points past it) on the
// registers `c` and the memory of `m`. Always inlined: the call itself would
// cost about as much as a simple instruction.
KVQ_INLINE uint16_t execute_inline(Machine &m, Cpu &c, uint8_t op) {
    using namespace cpu_detail;
    unsigned cycles;
    unsigned cross = 0;

// Read-type instructions over the eight standard modes. BODY uses `v`.
#define KVQ_READ_OPS(IMM, ZP, ZPX, ABS, ABSX, ABSY, INDX, INDY, BODY)                               \
    case IMM: { uint8_t v = fetch8(m, c); BODY; cycles = 2; break; }                                   \
    case ZP: { uint8_t v = m.ram[addr_zp(m, c)]; BODY; cycles = 3; break; }                            \
    case ZPX: { uint8_t v = m.ram[addr_zpx(m, c)]; BODY; cycles = 4; break; }                          \
    case ABS: { uint8_t v = bus_read(m, addr_abs(m, c)); BODY; cycles = 4; break; }                    \
    case ABSX: { uint8_t v = bus_read(m, addr_indexed(m, c, c.x, cross)); BODY; cycles = 4 + cross; break; } \
    case ABSY: { uint8_t v = bus_read(m, addr_indexed(m, c, c.y, cross)); BODY; cycles = 4 + cross; break; } \
    case INDX: { uint8_t v = bus_read(m, addr_indx(m, c)); BODY; cycles = 6; break; }                  \
    case INDY: { uint8_t v = bus_read(m, addr_indy(m, c, cross)); BODY; cycles = 5 + cross; break; }

// Read-modify-write on memory: accumulator, zp, zp,X, abs, abs,X. FN returns the new value.
#define KVQ_RMW_OPS(ACC, ZP, ZPX, ABS, ABSX, FN)                                                    \
    case ACC: c.a = FN(c, c.a); cycles = 2; break;                                                  \
    case ZP: { uint8_t z = addr_zp(m, c); m.ram[z] = FN(c, m.ram[z]); cycles = 5; break; }             \
    case ZPX: { uint8_t z = addr_zpx(m, c); m.ram[z] = FN(c, m.ram[z]); cycles = 6; break; }           \
    case ABS: { uint16_t e = addr_abs(m, c); bus_write(m, e, FN(c, bus_read(m, e))); cycles = 6; break; } \
    case ABSX: { uint16_t e = addr_indexed(m, c, c.x, cross); bus_write(m, e, FN(c, bus_read(m, e))); cycles = 7; break; }

    switch (op) {
        KVQ_READ_OPS(0xA9, 0xA5, 0xB5, 0xAD, 0xBD, 0xB9, 0xA1, 0xB1, c.a = v; set_nz(c, v))  // LDA
        KVQ_READ_OPS(0x69, 0x65, 0x75, 0x6D, 0x7D, 0x79, 0x61, 0x71, adc(c, v))              // ADC
        KVQ_READ_OPS(0xE9, 0xE5, 0xF5, 0xED, 0xFD, 0xF9, 0xE1, 0xF1, adc(c, v ^ 0xFF))       // SBC
        KVQ_READ_OPS(0x29, 0x25, 0x35, 0x2D, 0x3D, 0x39, 0x21, 0x31, c.a &= v; set_nz(c, c.a)) // AND
        KVQ_READ_OPS(0x09, 0x05, 0x15, 0x0D, 0x1D, 0x19, 0x01, 0x11, c.a |= v; set_nz(c, c.a)) // ORA
        KVQ_READ_OPS(0x49, 0x45, 0x55, 0x4D, 0x5D, 0x59, 0x41, 0x51, c.a ^= v; set_nz(c, c.a)) // EOR
        KVQ_READ_OPS(0xC9, 0xC5, 0xD5, 0xCD, 0xDD, 0xD9, 0xC1, 0xD1, compare(c, c.a, v))     // CMP

        // LDX: imm, zp, zp,Y, abs, abs,Y
        case 0xA2: c.x = fetch8(m, c); set_nz(c, c.x); cycles = 2; break;
        case 0xA6: c.x = m.ram[addr_zp(m, c)]; set_nz(c, c.x); cycles = 3; break;
        case 0xB6: c.x = m.ram[addr_zpy(m, c)]; set_nz(c, c.x); cycles = 4; break;
        case 0xAE: c.x = bus_read(m, addr_abs(m, c)); set_nz(c, c.x); cycles = 4; break;
        case 0xBE: c.x = bus_read(m, addr_indexed(m, c, c.y, cross)); set_nz(c, c.x); cycles = 4 + cross; break;
        // LDY: imm, zp, zp,X, abs, abs,X
        case 0xA0: c.y = fetch8(m, c); set_nz(c, c.y); cycles = 2; break;
        case 0xA4: c.y = m.ram[addr_zp(m, c)]; set_nz(c, c.y); cycles = 3; break;
        case 0xB4: c.y = m.ram[addr_zpx(m, c)]; set_nz(c, c.y); cycles = 4; break;
        case 0xAC: c.y = bus_read(m, addr_abs(m, c)); set_nz(c, c.y); cycles = 4; break;
        case 0xBC: c.y = bus_read(m, addr_indexed(m, c, c.x, cross)); set_nz(c, c.y); cycles = 4 + cross; break;
        // CPX, CPY: imm, zp, abs
        case 0xE0: compare(c, c.x, fetch8(m, c)); cycles = 2; break;
        case 0xE4: compare(c, c.x, m.ram[addr_zp(m, c)]); cycles = 3; break;
        case 0xEC: compare(c, c.x, bus_read(m, addr_abs(m, c))); cycles = 4; break;
        case 0xC0: compare(c, c.y, fetch8(m, c)); cycles = 2; break;
        case 0xC4: compare(c, c.y, m.ram[addr_zp(m, c)]); cycles = 3; break;
        case 0xCC: compare(c, c.y, bus_read(m, addr_abs(m, c))); cycles = 4; break;
        // BIT: zp, abs
        case 0x24: bit(c, m.ram[addr_zp(m, c)]); cycles = 3; break;
        case 0x2C: bit(c, bus_read(m, addr_abs(m, c))); cycles = 4; break;

        // STA: zp, zp,X, abs, abs,X, abs,Y, (z,X), (z),Y
        case 0x85: m.ram[addr_zp(m, c)] = c.a; cycles = 3; break;
        case 0x95: m.ram[addr_zpx(m, c)] = c.a; cycles = 4; break;
        case 0x8D: bus_write(m, addr_abs(m, c), c.a); cycles = 4; break;
        case 0x9D: bus_write(m, addr_indexed(m, c, c.x, cross), c.a); cycles = 5; break;
        case 0x99: bus_write(m, addr_indexed(m, c, c.y, cross), c.a); cycles = 5; break;
        case 0x81: bus_write(m, addr_indx(m, c), c.a); cycles = 6; break;
        case 0x91: bus_write(m, addr_indy(m, c, cross), c.a); cycles = 6; break;
        // STX: zp, zp,Y, abs; STY: zp, zp,X, abs
        case 0x86: m.ram[addr_zp(m, c)] = c.x; cycles = 3; break;
        case 0x96: m.ram[addr_zpy(m, c)] = c.x; cycles = 4; break;
        case 0x8E: bus_write(m, addr_abs(m, c), c.x); cycles = 4; break;
        case 0x84: m.ram[addr_zp(m, c)] = c.y; cycles = 3; break;
        case 0x94: m.ram[addr_zpx(m, c)] = c.y; cycles = 4; break;
        case 0x8C: bus_write(m, addr_abs(m, c), c.y); cycles = 4; break;

        KVQ_RMW_OPS(0x0A, 0x06, 0x16, 0x0E, 0x1E, asl)
        KVQ_RMW_OPS(0x4A, 0x46, 0x56, 0x4E, 0x5E, lsr)
        KVQ_RMW_OPS(0x2A, 0x26, 0x36, 0x2E, 0x3E, rol)
        KVQ_RMW_OPS(0x6A, 0x66, 0x76, 0x6E, 0x7E, ror)

        // INC, DEC: zp, zp,X, abs, abs,X
        case 0xE6: { uint8_t z = addr_zp(m, c); m.ram[z] = inc(c, m.ram[z]); cycles = 5; break; }
        case 0xF6: { uint8_t z = addr_zpx(m, c); m.ram[z] = inc(c, m.ram[z]); cycles = 6; break; }
        case 0xEE: { uint16_t e = addr_abs(m, c); bus_write(m, e, inc(c, bus_read(m, e))); cycles = 6; break; }
        case 0xFE: { uint16_t e = addr_indexed(m, c, c.x, cross); bus_write(m, e, inc(c, bus_read(m, e))); cycles = 7; break; }
        case 0xC6: { uint8_t z = addr_zp(m, c); m.ram[z] = dec(c, m.ram[z]); cycles = 5; break; }
        case 0xD6: { uint8_t z = addr_zpx(m, c); m.ram[z] = dec(c, m.ram[z]); cycles = 6; break; }
        case 0xCE: { uint16_t e = addr_abs(m, c); bus_write(m, e, dec(c, bus_read(m, e))); cycles = 6; break; }
        case 0xDE: { uint16_t e = addr_indexed(m, c, c.x, cross); bus_write(m, e, dec(c, bus_read(m, e))); cycles = 7; break; }

        // Register increments, decrements and transfers.
        case 0xE8: set_nz(c, ++c.x); cycles = 2; break;
        case 0xC8: set_nz(c, ++c.y); cycles = 2; break;
        case 0xCA: set_nz(c, --c.x); cycles = 2; break;
        case 0x88: set_nz(c, --c.y); cycles = 2; break;
        case 0xAA: c.x = c.a; set_nz(c, c.x); cycles = 2; break;
        case 0xA8: c.y = c.a; set_nz(c, c.y); cycles = 2; break;
        case 0x8A: c.a = c.x; set_nz(c, c.a); cycles = 2; break;
        case 0x98: c.a = c.y; set_nz(c, c.a); cycles = 2; break;
        case 0xBA: c.x = c.sp; set_nz(c, c.x); cycles = 2; break;
        case 0x9A: c.sp = c.x; cycles = 2; break;

        // Flags.
        case 0x18: c.p &= ~kFlagC; cycles = 2; break;
        case 0x38: c.p |= kFlagC; cycles = 2; break;
        case 0x58: c.p &= ~kFlagI; cycles = 2; break;
        case 0x78: c.p |= kFlagI; cycles = 2; break;
        case 0xB8: c.p &= ~kFlagV; cycles = 2; break;
        case 0xD8: c.p &= ~kFlagD; cycles = 2; break;
        case 0xF8: c.p |= kFlagD; cycles = 2; break;

        // Branches.
        case 0x10: cycles = branch(m, c, !(c.p & kFlagN)); break;
        case 0x30: cycles = branch(m, c, c.p & kFlagN); break;
        case 0x50: cycles = branch(m, c, !(c.p & kFlagV)); break;
        case 0x70: cycles = branch(m, c, c.p & kFlagV); break;
        case 0x90: cycles = branch(m, c, !(c.p & kFlagC)); break;
        case 0xB0: cycles = branch(m, c, c.p & kFlagC); break;
        case 0xD0: cycles = branch(m, c, !(c.p & kFlagZ)); break;
        case 0xF0: cycles = branch(m, c, c.p & kFlagZ); break;

        // Stack.
        case 0x48: push(m, c, c.a); cycles = 3; break;
        case 0x08: push(m, c, c.p | kFlagB | kFlagU); cycles = 3; break;
        case 0x68: c.a = pull(m, c); set_nz(c, c.a); cycles = 4; break;
        case 0x28: c.p = (pull(m, c) & 0xCF) | kFlagU; cycles = 4; break;

        // Jumps, calls, returns.
        case 0x4C: c.pc = fetch16(m, c); cycles = 3; break;
        case 0x6C: {
            uint16_t v = fetch16(m, c);
            uint8_t lo = bus_read(m, v);
            uint8_t hi = bus_read(m, static_cast<uint16_t>((v & 0xFF00) | ((v + 1) & 0x00FF)));
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            cycles = 5;
            break;
        }
        case 0x20: {
            uint16_t target = fetch16(m, c);
            uint16_t ret = static_cast<uint16_t>(c.pc - 1);
            push(m, c, ret >> 8);
            push(m, c, ret & 0xFF);
            c.pc = target;
            cycles = 6;
            break;
        }
        case 0x60: {
            uint8_t lo = pull(m, c);
            uint8_t hi = pull(m, c);
            c.pc = static_cast<uint16_t>((lo | (hi << 8)) + 1);
            cycles = 6;
            break;
        }
        case 0x40: {
            c.p = (pull(m, c) & 0xCF) | kFlagU;
            uint8_t lo = pull(m, c);
            uint8_t hi = pull(m, c);
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            cycles = 6;
            break;
        }
        case 0x00: {
            uint16_t ret = static_cast<uint16_t>(c.pc + 1);
            push(m, c, ret >> 8);
            push(m, c, ret & 0xFF);
            push(m, c, c.p | kFlagB | kFlagU);
            c.p |= kFlagI;
            c.pc = m.vector(0x7FFE);
            cycles = 7;
            break;
        }

        // NOP and every undocumented opcode: one byte, two cycles. 0xFF is named so
        // that the jump table spans every byte and needs no range check.
        case 0xFF:
        default:
            cycles = 2;
            break;
    }
#undef KVQ_READ_OPS
#undef KVQ_RMW_OPS

    if (m.extra_cycles) [[unlikely]] {
        cycles += m.extra_cycles;
        m.extra_cycles = 0;
        if (cycles > 0xFFFF) cycles = 0xFFFF;
    }
    return static_cast<uint16_t>(cycles);
}

// The same on the Machine's own registers.
KVQ_INLINE uint16_t execute_inline(Machine &m, uint8_t op) { return execute_inline(m, m.cpu, op); }

} // namespace kvq

#undef KVQ_INLINE
