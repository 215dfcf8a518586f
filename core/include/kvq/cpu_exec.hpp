#pragma once
// The instruction executor: one switch on the opcode over small inline helpers
// per addressing mode. Included by the frame loop so that it inlines.
#include "kvq/bus.hpp"

namespace kvq::cpu_detail {

inline uint8_t fetch8(Machine &m) {
    uint16_t pc = m.cpu.pc++;
    return pc >= 0x8000 ? m.prg[pc & 0x7FFF] : bus_read(m, pc);
}

inline uint16_t fetch16(Machine &m) {
    uint8_t lo = fetch8(m);
    uint8_t hi = fetch8(m);
    return static_cast<uint16_t>(lo | (hi << 8));
}

inline void set_nz(Machine &m, uint8_t v) {
    m.cpu.p = static_cast<uint8_t>((m.cpu.p & ~(kFlagN | kFlagZ)) | (v & kFlagN) | (v ? 0 : kFlagZ));
}

inline void push(Machine &m, uint8_t v) { m.ram[0x100 | m.cpu.sp--] = v; }
inline uint8_t pull(Machine &m) { return m.ram[0x100 | ++m.cpu.sp]; }

// Effective addresses. The indexed modes report a page cross through `cross`.
inline uint8_t addr_zp(Machine &m) { return fetch8(m); }
inline uint8_t addr_zpx(Machine &m) { return static_cast<uint8_t>(fetch8(m) + m.cpu.x); }
inline uint8_t addr_zpy(Machine &m) { return static_cast<uint8_t>(fetch8(m) + m.cpu.y); }
inline uint16_t addr_abs(Machine &m) { return fetch16(m); }
inline uint16_t addr_indexed(Machine &m, uint8_t index, unsigned &cross) {
    uint16_t base = fetch16(m);
    uint16_t ea = static_cast<uint16_t>(base + index);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}
inline uint16_t zp_pointer(const Machine &m, uint8_t z) {
    return static_cast<uint16_t>(m.ram[z] | (m.ram[static_cast<uint8_t>(z + 1)] << 8));
}
inline uint16_t addr_indx(Machine &m) { return zp_pointer(m, static_cast<uint8_t>(fetch8(m) + m.cpu.x)); }
inline uint16_t addr_indy(Machine &m, unsigned &cross) {
    uint16_t base = zp_pointer(m, fetch8(m));
    uint16_t ea = static_cast<uint16_t>(base + m.cpu.y);
    cross = ((base ^ ea) & 0xFF00) ? 1 : 0;
    return ea;
}

inline void adc(Machine &m, uint8_t v) {
    unsigned a = m.cpu.a;
    unsigned sum = a + v + (m.cpu.p & kFlagC);
    uint8_t r = static_cast<uint8_t>(sum);
    uint8_t p = m.cpu.p & ~(kFlagC | kFlagV);
    if (sum > 0xFF) p |= kFlagC;
    if (~(a ^ v) & (a ^ r) & 0x80) p |= kFlagV;
    m.cpu.p = p;
    m.cpu.a = r;
    set_nz(m, r);
}

inline void compare(Machine &m, uint8_t reg, uint8_t v) {
    uint8_t p = m.cpu.p & ~(kFlagC | kFlagZ | kFlagN);
    if (reg >= v) p |= kFlagC;
    if (reg == v) p |= kFlagZ;
    p |= static_cast<uint8_t>(reg - v) & kFlagN;
    m.cpu.p = p;
}

inline void bit(Machine &m, uint8_t v) {
    uint8_t p = m.cpu.p & ~(kFlagZ | kFlagV | kFlagN);
    if ((m.cpu.a & v) == 0) p |= kFlagZ;
    p |= v & (kFlagV | kFlagN);
    m.cpu.p = p;
}

inline void set_carry(Machine &m, bool c) { m.cpu.p = c ? (m.cpu.p | kFlagC) : (m.cpu.p & ~kFlagC); }

inline uint8_t asl(Machine &m, uint8_t v) {
    set_carry(m, v & 0x80);
    uint8_t r = static_cast<uint8_t>(v << 1);
    set_nz(m, r);
    return r;
}
inline uint8_t lsr(Machine &m, uint8_t v) {
    set_carry(m, v & 1);
    uint8_t r = v >> 1;
    set_nz(m, r);
    return r;
}
inline uint8_t rol(Machine &m, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v << 1) | (m.cpu.p & kFlagC));
    set_carry(m, v & 0x80);
    set_nz(m, r);
    return r;
}
inline uint8_t ror(Machine &m, uint8_t v) {
    uint8_t r = static_cast<uint8_t>((v >> 1) | ((m.cpu.p & kFlagC) << 7));
    set_carry(m, v & 1);
    set_nz(m, r);
    return r;
}

inline unsigned branch(Machine &m, bool taken) {
    int8_t offset = static_cast<int8_t>(fetch8(m));
    if (!taken) return 2;
    uint16_t from = m.cpu.pc;
    uint16_t to = static_cast<uint16_t>(from + offset);
    m.cpu.pc = to;
    return ((from ^ to) & 0xFF00) ? 4 : 3;
}

} // namespace kvq::cpu_detail

namespace kvq {

// Runs the instruction `op` (already fetched; cpu.pc points past it).
inline uint16_t execute_inline(Machine &m, uint8_t op) {
    using namespace cpu_detail;
    Cpu &c = m.cpu;
    unsigned cycles;
    unsigned cross = 0;

// Read-type instructions over the eight standard modes. BODY uses `v`.
#define KVQ_READ_OPS(IMM, ZP, ZPX, ABS, ABSX, ABSY, INDX, INDY, BODY)                               \
    case IMM: { uint8_t v = fetch8(m); BODY; cycles = 2; break; }                                   \
    case ZP: { uint8_t v = m.ram[addr_zp(m)]; BODY; cycles = 3; break; }                            \
    case ZPX: { uint8_t v = m.ram[addr_zpx(m)]; BODY; cycles = 4; break; }                          \
    case ABS: { uint8_t v = bus_read(m, addr_abs(m)); BODY; cycles = 4; break; }                    \
    case ABSX: { uint8_t v = bus_read(m, addr_indexed(m, c.x, cross)); BODY; cycles = 4 + cross; break; } \
    case ABSY: { uint8_t v = bus_read(m, addr_indexed(m, c.y, cross)); BODY; cycles = 4 + cross; break; } \
    case INDX: { uint8_t v = bus_read(m, addr_indx(m)); BODY; cycles = 6; break; }                  \
    case INDY: { uint8_t v = bus_read(m, addr_indy(m, cross)); BODY; cycles = 5 + cross; break; }

// Read-modify-write on memory: accumulator, zp, zp,X, abs, abs,X. FN returns the new value.
#define KVQ_RMW_OPS(ACC, ZP, ZPX, ABS, ABSX, FN)                                                    \
    case ACC: c.a = FN(m, c.a); cycles = 2; break;                                                  \
    case ZP: { uint8_t z = addr_zp(m); m.ram[z] = FN(m, m.ram[z]); cycles = 5; break; }             \
    case ZPX: { uint8_t z = addr_zpx(m); m.ram[z] = FN(m, m.ram[z]); cycles = 6; break; }           \
    case ABS: { uint16_t e = addr_abs(m); bus_write(m, e, FN(m, bus_read(m, e))); cycles = 6; break; } \
    case ABSX: { uint16_t e = addr_indexed(m, c.x, cross); bus_write(m, e, FN(m, bus_read(m, e))); cycles = 7; break; }

    switch (op) {
        KVQ_READ_OPS(0xA9, 0xA5, 0xB5, 0xAD, 0xBD, 0xB9, 0xA1, 0xB1, c.a = v; set_nz(m, v))  // LDA
        KVQ_READ_OPS(0x69, 0x65, 0x75, 0x6D, 0x7D, 0x79, 0x61, 0x71, adc(m, v))              // ADC
        KVQ_READ_OPS(0xE9, 0xE5, 0xF5, 0xED, 0xFD, 0xF9, 0xE1, 0xF1, adc(m, v ^ 0xFF))       // SBC
        KVQ_READ_OPS(0x29, 0x25, 0x35, 0x2D, 0x3D, 0x39, 0x21, 0x31, c.a &= v; set_nz(m, c.a)) // AND
        KVQ_READ_OPS(0x09, 0x05, 0x15, 0x0D, 0x1D, 0x19, 0x01, 0x11, c.a |= v; set_nz(m, c.a)) // ORA
        KVQ_READ_OPS(0x49, 0x45, 0x55, 0x4D, 0x5D, 0x59, 0x41, 0x51, c.a ^= v; set_nz(m, c.a)) // EOR
        KVQ_READ_OPS(0xC9, 0xC5, 0xD5, 0xCD, 0xDD, 0xD9, 0xC1, 0xD1, compare(m, c.a, v))     // CMP

        // LDX: imm, zp, zp,Y, abs, abs,Y
        case 0xA2: c.x = fetch8(m); set_nz(m, c.x); cycles = 2; break;
        case 0xA6: c.x = m.ram[addr_zp(m)]; set_nz(m, c.x); cycles = 3; break;
        case 0xB6: c.x = m.ram[addr_zpy(m)]; set_nz(m, c.x); cycles = 4; break;
        case 0xAE: c.x = bus_read(m, addr_abs(m)); set_nz(m, c.x); cycles = 4; break;
        case 0xBE: c.x = bus_read(m, addr_indexed(m, c.y, cross)); set_nz(m, c.x); cycles = 4 + cross; break;
        // LDY: imm, zp, zp,X, abs, abs,X
        case 0xA0: c.y = fetch8(m); set_nz(m, c.y); cycles = 2; break;
        case 0xA4: c.y = m.ram[addr_zp(m)]; set_nz(m, c.y); cycles = 3; break;
        case 0xB4: c.y = m.ram[addr_zpx(m)]; set_nz(m, c.y); cycles = 4; break;
        case 0xAC: c.y = bus_read(m, addr_abs(m)); set_nz(m, c.y); cycles = 4; break;
        case 0xBC: c.y = bus_read(m, addr_indexed(m, c.x, cross)); set_nz(m, c.y); cycles = 4 + cross; break;
        // CPX, CPY: imm, zp, abs
        case 0xE0: compare(m, c.x, fetch8(m)); cycles = 2; break;
        case 0xE4: compare(m, c.x, m.ram[addr_zp(m)]); cycles = 3; break;
        case 0xEC: compare(m, c.x, bus_read(m, addr_abs(m))); cycles = 4; break;
        case 0xC0: compare(m, c.y, fetch8(m)); cycles = 2; break;
        case 0xC4: compare(m, c.y, m.ram[addr_zp(m)]); cycles = 3; break;
        case 0xCC: compare(m, c.y, bus_read(m, addr_abs(m))); cycles = 4; break;
        // BIT: zp, abs
        case 0x24: bit(m, m.ram[addr_zp(m)]); cycles = 3; break;
        case 0x2C: bit(m, bus_read(m, addr_abs(m))); cycles = 4; break;

        // STA: zp, zp,X, abs, abs,X, abs,Y, (z,X), (z),Y
        case 0x85: m.ram[addr_zp(m)] = c.a; cycles = 3; break;
        case 0x95: m.ram[addr_zpx(m)] = c.a; cycles = 4; break;
        case 0x8D: bus_write(m, addr_abs(m), c.a); cycles = 4; break;
        case 0x9D: bus_write(m, addr_indexed(m, c.x, cross), c.a); cycles = 5; break;
        case 0x99: bus_write(m, addr_indexed(m, c.y, cross), c.a); cycles = 5; break;
        case 0x81: bus_write(m, addr_indx(m), c.a); cycles = 6; break;
        case 0x91: bus_write(m, addr_indy(m, cross), c.a); cycles = 6; break;
        // STX: zp, zp,Y, abs; STY: zp, zp,X, abs
        case 0x86: m.ram[addr_zp(m)] = c.x; cycles = 3; break;
        case 0x96: m.ram[addr_zpy(m)] = c.x; cycles = 4; break;
        case 0x8E: bus_write(m, addr_abs(m), c.x); cycles = 4; break;
        case 0x84: m.ram[addr_zp(m)] = c.y; cycles = 3; break;
        case 0x94: m.ram[addr_zpx(m)] = c.y; cycles = 4; break;
        case 0x8C: bus_write(m, addr_abs(m), c.y); cycles = 4; break;

        KVQ_RMW_OPS(0x0A, 0x06, 0x16, 0x0E, 0x1E, asl)
        KVQ_RMW_OPS(0x4A, 0x46, 0x56, 0x4E, 0x5E, lsr)
        KVQ_RMW_OPS(0x2A, 0x26, 0x36, 0x2E, 0x3E, rol)
        KVQ_RMW_OPS(0x6A, 0x66, 0x76, 0x6E, 0x7E, ror)

        // INC, DEC: zp, zp,X, abs, abs,X
#define KVQ_STEP(v, d) [&](Machine &mm, uint8_t x) { uint8_t r = static_cast<uint8_t>(x + (d)); set_nz(mm, r); return r; }(m, v)
        case 0xE6: { uint8_t z = addr_zp(m); m.ram[z] = KVQ_STEP(m.ram[z], 1); cycles = 5; break; }
        case 0xF6: { uint8_t z = addr_zpx(m); m.ram[z] = KVQ_STEP(m.ram[z], 1); cycles = 6; break; }
        case 0xEE: { uint16_t e = addr_abs(m); bus_write(m, e, KVQ_STEP(bus_read(m, e), 1)); cycles = 6; break; }
        case 0xFE: { uint16_t e = addr_indexed(m, c.x, cross); bus_write(m, e, KVQ_STEP(bus_read(m, e), 1)); cycles = 7; break; }
        case 0xC6: { uint8_t z = addr_zp(m); m.ram[z] = KVQ_STEP(m.ram[z], -1); cycles = 5; break; }
        case 0xD6: { uint8_t z = addr_zpx(m); m.ram[z] = KVQ_STEP(m.ram[z], -1); cycles = 6; break; }
        case 0xCE: { uint16_t e = addr_abs(m); bus_write(m, e, KVQ_STEP(bus_read(m, e), -1)); cycles = 6; break; }
        case 0xDE: { uint16_t e = addr_indexed(m, c.x, cross); bus_write(m, e, KVQ_STEP(bus_read(m, e), -1)); cycles = 7; break; }
#undef KVQ_STEP

        // Register increments, decrements and transfers.
        case 0xE8: set_nz(m, ++c.x); cycles = 2; break;
        case 0xC8: set_nz(m, ++c.y); cycles = 2; break;
        case 0xCA: set_nz(m, --c.x); cycles = 2; break;
        case 0x88: set_nz(m, --c.y); cycles = 2; break;
        case 0xAA: c.x = c.a; set_nz(m, c.x); cycles = 2; break;
        case 0xA8: c.y = c.a; set_nz(m, c.y); cycles = 2; break;
        case 0x8A: c.a = c.x; set_nz(m, c.a); cycles = 2; break;
        case 0x98: c.a = c.y; set_nz(m, c.a); cycles = 2; break;
        case 0xBA: c.x = c.sp; set_nz(m, c.x); cycles = 2; break;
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
        case 0x10: cycles = branch(m, !(c.p & kFlagN)); break;
        case 0x30: cycles = branch(m, c.p & kFlagN); break;
        case 0x50: cycles = branch(m, !(c.p & kFlagV)); break;
        case 0x70: cycles = branch(m, c.p & kFlagV); break;
        case 0x90: cycles = branch(m, !(c.p & kFlagC)); break;
        case 0xB0: cycles = branch(m, c.p & kFlagC); break;
        case 0xD0: cycles = branch(m, !(c.p & kFlagZ)); break;
        case 0xF0: cycles = branch(m, c.p & kFlagZ); break;

        // Stack.
        case 0x48: push(m, c.a); cycles = 3; break;
        case 0x08: push(m, c.p | kFlagB | kFlagU); cycles = 3; break;
        case 0x68: c.a = pull(m); set_nz(m, c.a); cycles = 4; break;
        case 0x28: c.p = (pull(m) & 0xCF) | kFlagU; cycles = 4; break;

        // Jumps, calls, returns.
        case 0x4C: c.pc = fetch16(m); cycles = 3; break;
        case 0x6C: {
            uint16_t v = fetch16(m);
            uint8_t lo = bus_read(m, v);
            uint8_t hi = bus_read(m, static_cast<uint16_t>((v & 0xFF00) | ((v + 1) & 0x00FF)));
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            cycles = 5;
            break;
        }
        case 0x20: {
            uint16_t target = fetch16(m);
            uint16_t ret = static_cast<uint16_t>(c.pc - 1);
            push(m, ret >> 8);
            push(m, ret & 0xFF);
            c.pc = target;
            cycles = 6;
            break;
        }
        case 0x60: {
            uint8_t lo = pull(m);
            uint8_t hi = pull(m);
            c.pc = static_cast<uint16_t>((lo | (hi << 8)) + 1);
            cycles = 6;
            break;
        }
        case 0x40: {
            c.p = (pull(m) & 0xCF) | kFlagU;
            uint8_t lo = pull(m);
            uint8_t hi = pull(m);
            c.pc = static_cast<uint16_t>(lo | (hi << 8));
            cycles = 6;
            break;
        }
        case 0x00: {
            uint16_t ret = static_cast<uint16_t>(c.pc + 1);
            push(m, ret >> 8);
            push(m, ret & 0xFF);
            push(m, c.p | kFlagB | kFlagU);
            c.p |= kFlagI;
            c.pc = m.vector(0x7FFE);
            cycles = 7;
            break;
        }

        default: // NOP and every undocumented opcode: one byte, two cycles.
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

} // namespace kvq
