#pragma once
// Consoles for the state-format suites: one with every serialised field set to
// a distinct, non-default value, a field-by-field comparison that does not go
// through the formats under test, and the input script that reaches play.
#include "kvq/machine.hpp"
#include "machine_diff.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kvq::test {

// JMP $8000, with a vertical-blank handler at $8010 that counts into RAM $10.
inline Cartridge state_test_cartridge() {
    Cartridge cart = program_cartridge({0x4C, 0x00, 0x80});
    const uint8_t handler[] = {0xE6, 0x10, 0x40}; // INC $10; RTI
    for (size_t i = 0; i < sizeof handler; ++i)
        cart.prg[0x10 + i] = handler[i];
    cart.prg[0x7FFA] = 0x10;
    cart.prg[0x7FFB] = 0x80;
    // Some pattern data so that pictures are not blank.
    for (size_t i = 0; i < cart.chr.size(); ++i)
        cart.chr[i] = static_cast<uint8_t>(i * 37 + 11);
    return cart;
}

inline void fill_distinct(Machine &m) {
    m.cpu = Cpu{.pc = 0x8123, .a = 0x11, .x = 0x22, .y = 0x33, .sp = 0x44, .p = 0xE5};
    for (size_t i = 0; i < m.ram.size(); ++i)
        m.ram[i] = static_cast<uint8_t>(i * 7 + 3);
    m.controller_state = 0x81;
    m.controller_shift = 0x5A;
    m.controller_strobe = true;
    m.extra_cycles = 0x0201;
    Ppu &p = m.ppu;
    p.ctrl = 0x91;
    p.mask = 0x1E;
    p.status = 0xE3;
    p.oam_addr = 0x37;
    for (size_t i = 0; i < p.oam.size(); ++i)
        p.oam[i] = static_cast<uint8_t>(i ^ 0xA5);
    for (size_t i = 0; i < p.vram.size(); ++i)
        p.vram[i] = static_cast<uint8_t>(i * 13 + 1);
    // Entries of 0x40 and above are legal and render as their low six bits.
    for (size_t i = 0; i < p.palette.size(); ++i)
        p.palette[i] = static_cast<uint8_t>(i * 9 + 2);
    p.data_buffer = 0x6C;
    p.addr = 0x2ABC;
    p.temp_addr = 0x1234;
    p.scroll_addr = 0x0567;
    p.render_addr = 0x2345;
    p.first_write = false;
    p.fine_x = 5;
    p.scroll_x_px = 421;
    p.scroll_y_px = 200;
    p.scroll_x_low = 0xA5;
    p.scroll_override_x_px = 300;
    p.frame_dot = 45678;
    p.next_event_dot = 89342;
    p.frame = 0x0123456789ABCDEFull;
    p.nmi_pending = true;
    p.horizontal_scroll_write_pending = true;
    p.current_status_bar_split_x = 200;
    p.last_status_bar_split_x = 256;
}

// Every field a console state carries, compared one by one; names the first
// field that differs.
inline void expect_same_state(const Machine &want, const Machine &got) {
    EXPECT_EQ(machine_diff(want, got), "") << "the consoles differ in this field";
}

// The machine payload, field by field. Offsets are payload offsets (the core
// state starts at 9); `value` is what the payload of fill_distinct with done =
// true holds there (scalars only).
struct FieldAt {
    enum Kind { Plain, Magic, Boolean, Tag };
    const char *name;
    size_t offset;
    size_t size;
    Kind kind;
    uint64_t value;
};

inline constexpr size_t kCoreAt = 9;
inline constexpr FieldAt kPayloadLayout[] = {
    {"machine magic", 0, 8, FieldAt::Magic, 0},
    {"machine.done", 8, 1, FieldAt::Boolean, 1},
    {"core magic", kCoreAt + 0, 8, FieldAt::Magic, 0},
    {"cpu.a", kCoreAt + 8, 1, FieldAt::Plain, 0x11},
    {"cpu.x", kCoreAt + 9, 1, FieldAt::Plain, 0x22},
    {"cpu.y", kCoreAt + 10, 1, FieldAt::Plain, 0x33},
    {"cpu.sp", kCoreAt + 11, 1, FieldAt::Plain, 0x44},
    {"cpu.pc", kCoreAt + 12, 2, FieldAt::Plain, 0x8123},
    {"cpu.p", kCoreAt + 14, 1, FieldAt::Plain, 0xE5},
    {"ram", kCoreAt + 15, 2048, FieldAt::Plain, 0},
    {"controller_state", kCoreAt + 2063, 1, FieldAt::Plain, 0x81},
    {"controller_shift", kCoreAt + 2064, 1, FieldAt::Plain, 0x5A},
    {"controller_strobe", kCoreAt + 2065, 1, FieldAt::Boolean, 1},
    {"extra_cycles", kCoreAt + 2066, 2, FieldAt::Plain, 0x0201},
    {"ppu.ctrl", kCoreAt + 2068, 1, FieldAt::Plain, 0x91},
    {"ppu.mask", kCoreAt + 2069, 1, FieldAt::Plain, 0x1E},
    {"ppu.status", kCoreAt + 2070, 1, FieldAt::Plain, 0xE3},
    {"ppu.oam_addr", kCoreAt + 2071, 1, FieldAt::Plain, 0x37},
    {"ppu.oam", kCoreAt + 2072, 256, FieldAt::Plain, 0},
    {"ppu.vram", kCoreAt + 2328, 2048, FieldAt::Plain, 0},
    {"ppu.palette", kCoreAt + 4376, 32, FieldAt::Plain, 0},
    {"ppu.data_buffer", kCoreAt + 4408, 1, FieldAt::Plain, 0x6C},
    {"ppu.addr", kCoreAt + 4409, 2, FieldAt::Plain, 0x2ABC},
    {"ppu.temp_addr", kCoreAt + 4411, 2, FieldAt::Plain, 0x1234},
    {"ppu.scroll_addr", kCoreAt + 4413, 2, FieldAt::Plain, 0x0567},
    {"ppu.render_addr", kCoreAt + 4415, 2, FieldAt::Plain, 0x2345},
    {"ppu.first_write", kCoreAt + 4417, 1, FieldAt::Boolean, 0},
    {"ppu.fine_x", kCoreAt + 4418, 1, FieldAt::Plain, 5},
    {"ppu.scroll_x_px", kCoreAt + 4419, 2, FieldAt::Plain, 421},
    {"ppu.scroll_y_px", kCoreAt + 4421, 2, FieldAt::Plain, 200},
    {"ppu.scroll_x_low", kCoreAt + 4423, 1, FieldAt::Plain, 0xA5},
    {"ppu.scroll_override_x_px.tag", kCoreAt + 4424, 1, FieldAt::Tag, 1},
    {"ppu.scroll_override_x_px.value", kCoreAt + 4425, 2, FieldAt::Plain, 300},
    {"ppu.frame_dot", kCoreAt + 4427, 4, FieldAt::Plain, 45678},
    {"ppu.next_event_dot", kCoreAt + 4431, 4, FieldAt::Plain, 89342},
    {"ppu.frame", kCoreAt + 4435, 8, FieldAt::Plain, 0x0123456789ABCDEFull},
    {"ppu.nmi_pending", kCoreAt + 4443, 1, FieldAt::Boolean, 1},
    {"ppu.horizontal_scroll_write_pending", kCoreAt + 4444, 1, FieldAt::Boolean, 1},
    {"ppu.current_status_bar_split_x", kCoreAt + 4445, 2, FieldAt::Plain, 200},
    {"ppu.last_status_bar_split_x", kCoreAt + 4447, 2, FieldAt::Plain, 256},
};

inline const FieldAt &payload_field(std::string_view name) {
    for (const FieldAt &f : kPayloadLayout)
        if (name == f.name)
            return f;
    throw std::logic_error("no such payload field");
}

inline uint64_t get_le(const std::vector<uint8_t> &b, size_t offset, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size && i < 8; ++i)
        v |= uint64_t{b[offset + i]} << (8 * i);
    return v;
}

inline void set_field(std::vector<uint8_t> &b, std::string_view name, uint64_t v) {
    const FieldAt &f = payload_field(name);
    for (size_t i = 0; i < f.size; ++i)
        b[f.offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Start on frames 200..205, then run right, jumping now and then.
inline uint8_t play_buttons(uint64_t frame) {
    if (frame < 200)
        return 0;
    if (frame < 206)
        return 0x08;
    return frame % 40 < 10 ? 0x81 : 0x80;
}

} // namespace kvq::test
