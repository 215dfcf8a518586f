// The memory map, register side effects, sprite DMA, controller port and the
// frame timeline, on small programs built in memory.
#include "kvq/bus.hpp"
#include "kvq/frame_loop.hpp"
#include "kvq/palette.hpp"
#include "machine_diff.hpp"
#include "test_support.hpp"

namespace kvq::test {
namespace {

const std::vector<uint8_t> kSpin = {0x4C, 0x00, 0x80}; // JMP $8000

TEST(Bus, PowerOnState) {
    Cartridge cart = program_cartridge(kSpin);
    cart.prg.resize(0x4000);
    cart.prg[16380] = 0x34;
    cart.prg[16381] = 0x92;
    Machine m(cart);
    EXPECT_EQ(m.cpu.pc, 0x9234);
    EXPECT_EQ(m.cpu.sp, 0xFD);
    EXPECT_EQ(m.cpu.p, 0x24);
    for (uint8_t b : m.ram) ASSERT_EQ(b, 0xFF);
    for (uint8_t b : m.ppu.vram) ASSERT_EQ(b, 0);
    for (uint8_t b : m.ppu.oam) ASSERT_EQ(b, 0);
    for (uint8_t b : m.ppu.palette) ASSERT_EQ(b, 0);
    EXPECT_TRUE(m.ppu.first_write);
    EXPECT_EQ(m.ppu.next_event_dot, 341u);
    EXPECT_FALSE(m.ppu.scroll_override_x_px.has_value());
    EXPECT_EQ(m.caches.palette_gray[0], 114);
}

TEST(Bus, MemoryMapMirrorsAndOpenRanges) {
    auto m = program_machine(kSpin);
    bus_write(*m, 0x1801, 0x5A);
    EXPECT_EQ(m->ram[1], 0x5A);
    EXPECT_EQ(bus_read(*m, 0x0801), 0x5A);
    EXPECT_EQ(bus_read(*m, 0x4017), 0);
    EXPECT_EQ(bus_read(*m, 0x5000), 0);
    EXPECT_EQ(bus_read(*m, 0x2000), 0); // write-only registers read 0
    bus_write(*m, 0x8000, 0x00);        // ROM is not writable
    EXPECT_EQ(bus_read(*m, 0x8000), 0x4C);
}

TEST(Bus, StatusReadClearsVblankAndTheWriteToggle) {
    auto m = program_machine(kSpin);
    m->ppu.status = 0xC0;
    m->ppu.first_write = false;
    EXPECT_EQ(bus_read(*m, 0x2002), 0xC0);
    EXPECT_TRUE(m->ppu.first_write);
    EXPECT_EQ(bus_read(*m, 0x3FFA), 0x40); // a mirror of 0x2002
}

TEST(Bus, EnablingTheInterruptInVblankRaisesItOnce) {
    auto m = program_machine(kSpin);
    m->ppu.status = 0x80;
    bus_write(*m, 0x2000, 0x80);
    EXPECT_TRUE(m->ppu.nmi_pending);
    m->ppu.nmi_pending = false;
    bus_write(*m, 0x2000, 0x80);
    EXPECT_FALSE(m->ppu.nmi_pending);
    m->ppu.status = 0;
    bus_write(*m, 0x2000, 0x00);
    bus_write(*m, 0x2000, 0x80);
    EXPECT_FALSE(m->ppu.nmi_pending);
}

TEST(Bus, ControlScrollAndAddressRegisters) {
    auto m = program_machine(kSpin);
    Ppu &p = m->ppu;
    bus_write(*m, 0x2005, 0x7D); // first write: x
    EXPECT_EQ(p.fine_x, 5);
    EXPECT_EQ(p.scroll_x_px, 0x7D);
    EXPECT_EQ(p.temp_addr, 0x0F);
    EXPECT_TRUE(p.horizontal_scroll_write_pending);
    bus_write(*m, 0x2005, 0x5E); // second write: y
    EXPECT_EQ(p.scroll_y_px, 0x5E);
    EXPECT_EQ(p.temp_addr, 0x616F);
    EXPECT_EQ(p.scroll_addr, 0x616F);
    bus_write(*m, 0x2000, 0x03);
    EXPECT_EQ(p.scroll_x_px, 256 + 0x7D);
    EXPECT_EQ(p.temp_addr, 0x6D6F);
    EXPECT_EQ(p.scroll_addr, 0x6D6F);
    bus_write(*m, 0x2006, 0xFF); // first write keeps six bits
    bus_write(*m, 0x2006, 0x12);
    EXPECT_EQ(p.addr, 0x3F12);
    EXPECT_EQ(p.scroll_addr, 0x6D6F); // address writes leave the scroll address alone

    p.horizontal_scroll_write_pending = false;
    bus_write(*m, 0x2005, 0x7D); // the same x again: no split to time
    EXPECT_FALSE(p.horizontal_scroll_write_pending);
    bus_write(*m, 0x2005, 0);

    bus_write(*m, 0x2003, 0xFE);
    bus_write(*m, 0x2004, 0x11);
    bus_write(*m, 0x2004, 0x22);
    bus_write(*m, 0x2004, 0x33);
    EXPECT_EQ(p.oam[0xFE], 0x11);
    EXPECT_EQ(p.oam[0xFF], 0x22);
    EXPECT_EQ(p.oam[0x00], 0x33);
    EXPECT_EQ(p.oam_addr, 0x01);
    EXPECT_EQ(bus_read(*m, 0x2004), p.oam[1]);
    EXPECT_EQ(p.oam_addr, 0x01);
}

void set_address(Machine &m, uint16_t a) {
    bus_write(m, 0x2006, a >> 8);
    bus_write(m, 0x2006, a & 0xFF);
}

TEST(Bus, PaletteWritesFoldMirrorsAndMarkStaleSubTables) {
    struct Case {
        uint16_t address;
        uint8_t entry;
        uint8_t dirty;
    };
    const Case cases[] = {{0x3F10, 0, 0x0F}, {0x3F00, 0, 0x0F}, {0x3F05, 5, 0x02},
                          {0x3F0F, 15, 0x08}, {0x3F04, 4, 0x00}, {0x3F15, 21, 0x00},
                          {0x3F1C, 12, 0x00}, {0x3F3D, 29, 0x00}, {0x3F11, 17, 0x00}};
    for (const Case &c : cases) {
        auto m = program_machine(kSpin);
        set_address(*m, c.address);
        bus_write(*m, 0x2007, 0x71);
        EXPECT_EQ(m->ppu.palette[c.entry], 0x71) << std::hex << c.address;
        EXPECT_EQ(m->caches.palette_gray[c.entry], GRAY_PALETTE[0x31]) << std::hex << c.address;
        EXPECT_EQ(m->caches.dirty.load(), c.dirty) << std::hex << c.address;
        EXPECT_EQ(m->ppu.addr, c.address + 1) << std::hex << c.address;
    }
}

TEST(Bus, NametableMirroring) {
    for (bool vertical : {true, false}) {
        Machine m(program_cartridge(kSpin, 0x8000, vertical));
        uint16_t same = vertical ? 0x2C00 : 0x2C00;
        uint16_t other = vertical ? 0x2400 : 0x2800;
        set_address(m, other);
        bus_write(m, 0x2007, 0xAB);
        set_address(m, same);
        bus_read(m, 0x2007);                  // primes the buffer
        EXPECT_EQ(bus_read(m, 0x2007), 0xAB) << vertical;
        set_address(m, 0x3000 + (other & 0x0FFF)); // 0x3000.. repeats 0x2000..
        bus_read(m, 0x2007);
        EXPECT_EQ(bus_read(m, 0x2007), 0xAB) << vertical;
        // The other nametable is separate memory.
        set_address(m, vertical ? 0x2800 : 0x2400);
        bus_read(m, 0x2007);
        EXPECT_EQ(bus_read(m, 0x2007), 0x00) << vertical;
    }
}

TEST(Bus, DataPortBufferAndIncrement) {
    Cartridge cart = program_cartridge(kSpin);
    cart.chr[0x0123] = 0x99;
    Machine m(cart);
    m.ppu.vram[5] = 0x42;
    m.ppu.palette[1] = 0x2A;
    m.ppu.data_buffer = 0x17;
    set_address(m, 0x2005);
    EXPECT_EQ(bus_read(m, 0x2007), 0x17); // the previous buffer
    EXPECT_EQ(m.ppu.data_buffer, 0x42);
    set_address(m, 0x3F01);
    EXPECT_EQ(bus_read(m, 0x2007), 0x2A); // palette at once
    EXPECT_EQ(m.ppu.data_buffer, 0x42);
    set_address(m, 0x0123);
    bus_read(m, 0x2007);
    EXPECT_EQ(m.ppu.data_buffer, 0x99); // pattern tables read through the buffer
    bus_write(m, 0x2000, 0x04);         // step 32
    set_address(m, 0x0123);
    bus_write(m, 0x2007, 0x55); // pattern tables are read-only
    EXPECT_EQ(m.chr[0x0123], 0x99);
    EXPECT_EQ(m.ppu.addr, 0x0143);
    set_address(m, 0x3FFF);
    bus_write(m, 0x2007, 0x01);
    EXPECT_EQ(m.ppu.addr, 0x001F); // wraps at 14 bits
}

TEST(Bus, SpriteDmaCopiesAPageAndCostsCycles) {
    auto m = program_machine({0xA9, 0x02, 0x8D, 0x14, 0x40});
    for (int k = 0; k < 256; ++k) m->ram[0x200 + k] = static_cast<uint8_t>(k ^ 0x5A);
    m->ppu.oam_addr = 0x10;
    step(*m);
    EXPECT_EQ(step(*m), 517u);
    EXPECT_EQ(m->extra_cycles, 0);
    EXPECT_EQ(m->ppu.oam_addr, 0x10);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(m->ppu.oam[(0x10 + k) & 0xFF], k ^ 0x5A) << k;
}

TEST(Bus, ControllerShiftsEightButtonsThenOnes) {
    auto m = program_machine(kSpin);
    m->controller_state = 0x81;
    bus_write(*m, 0x4016, 1);
    EXPECT_EQ(bus_read(*m, 0x4016), 0x41); // strobe high: bit 0, nothing shifts
    EXPECT_EQ(bus_read(*m, 0x4016), 0x41);
    bus_write(*m, 0x4016, 0);
    const uint8_t want[] = {0x41, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x41, 0x41, 0x41};
    for (uint8_t w : want) EXPECT_EQ(bus_read(*m, 0x4016), w);
    EXPECT_EQ(m->controller_shift, 0xFF);
}

TEST(Timeline, FirstFrameFromPowerOn) {
    auto m = program_machine(kSpin);
    EXPECT_TRUE(run_frame(*m, 0x12));
    EXPECT_EQ(m->controller_state, 0x12);
    EXPECT_EQ(m->ppu.frame, 1u);
    // 9,927 jumps of 9 dots: the dot left over after the wrap carries into the next frame.
    EXPECT_EQ(m->ppu.frame_dot, 1u);
    EXPECT_EQ(m->ppu.next_event_dot, 341u);
    EXPECT_EQ(m->ppu.status, 0x40); // sprite-zero hit stands until the next vblank end
    const uint64_t d = m->ppu.frame_dot;
    EXPECT_FALSE(advance_timeline(*m, 340 - d));
    EXPECT_EQ(m->ppu.status, 0x40);
    EXPECT_FALSE(advance_timeline(*m, 1));
    EXPECT_EQ(m->ppu.status, 0xC0);
    EXPECT_FALSE(advance_timeline(*m, 7161 - 341 - 1));
    EXPECT_EQ(m->ppu.status, 0xC0);
    EXPECT_FALSE(advance_timeline(*m, 1));
    EXPECT_EQ(m->ppu.status, 0x00);
    EXPECT_FALSE(advance_timeline(*m, 17733 - 7161));
    EXPECT_EQ(m->ppu.status, 0x40);
    EXPECT_TRUE(advance_timeline(*m, 89342 - 17733));
    EXPECT_EQ(m->ppu.frame, 2u);
    EXPECT_EQ(m->ppu.frame_dot, 0u);
    EXPECT_FALSE(advance_timeline(*m, 0));
}

TEST(Timeline, VblankInterruptRunsOncePerFrame) {
    // 8000: LDA #$80; STA $2000; JMP $8005.  9000: INC $10; RTI.
    auto m = program_machine({0xA9, 0x80, 0x8D, 0x00, 0x20, 0x4C, 0x05, 0x80});
    poke_prg(*m, 0x1000, 0xE6);
    poke_prg(*m, 0x1001, 0x10);
    poke_prg(*m, 0x1002, 0x40);
    poke_prg(*m, 0x7FFA, 0x00);
    poke_prg(*m, 0x7FFB, 0x90);
    m->ram[0x10] = 0;
    EXPECT_TRUE(run_frame(*m, 0));
    EXPECT_EQ(m->ram[0x10], 1);
    EXPECT_TRUE(run_frame(*m, 0));
    EXPECT_EQ(m->ram[0x10], 2);
    EXPECT_EQ(m->cpu.sp, 0xFD);
    EXPECT_EQ(m->cpu.p, 0xA4); // restored by RTI from the main loop's flags
}

TEST(Timeline, InterruptEntryPushesAndSetsI) {
    auto m = program_machine(kSpin);
    poke_prg(*m, 0x7FFA, 0x00);
    poke_prg(*m, 0x7FFB, 0x90);
    poke_prg(*m, 0x1000, 0x4C); // 9000: JMP $9000
    poke_prg(*m, 0x1001, 0x00);
    poke_prg(*m, 0x1002, 0x90);
    m->cpu.p = 0xD3;
    m->ppu.ctrl = 0x80;
    run_frame(*m, 0);
    EXPECT_EQ(m->cpu.pc, 0x9000);
    EXPECT_EQ(m->cpu.sp, 0xFA);
    EXPECT_EQ(m->ram[0x1FD], 0x80);
    EXPECT_EQ(m->ram[0x1FB], 0xE3); // B clear, bit 5 set in the pushed copy
    EXPECT_EQ(m->cpu.p, 0xF7);
}

// Runs `LDA #v; STA $2005; JMP self` from a chosen dot, so that the store ends
// at dot `end` (LDA 6 dots, STA 12 dots).
uint16_t split_after_store_ending_at(uint64_t end, uint16_t before) {
    auto m = program_machine({0xA9, 0x01, 0x8D, 0x05, 0x20, 0x4C, 0x05, 0x80});
    m->ppu.frame_dot = end - 18;
    m->ppu.next_event_dot = 89342;
    m->ppu.status = 0x40;
    m->ppu.current_status_bar_split_x = before;
    run_frame(*m, 0);
    EXPECT_EQ(m->ppu.current_status_bar_split_x, 0);
    return m->ppu.last_status_bar_split_x;
}

TEST(Timeline, StatusBarSplitTiming) {
    EXPECT_EQ(split_after_store_ending_at(18200, 0), 126);
    EXPECT_EQ(split_after_store_ending_at(18073, 99), 0);
    EXPECT_EQ(split_after_store_ending_at(18074, 99), 0);
    EXPECT_EQ(split_after_store_ending_at(18075, 99), 1);
    EXPECT_EQ(split_after_store_ending_at(18413, 99), 256);
    EXPECT_EQ(split_after_store_ending_at(18414, 99), 99);
    EXPECT_EQ(split_after_store_ending_at(18500, 99), 99);
    EXPECT_EQ(split_after_store_ending_at(18072, 99), 99);
}

TEST(Timeline, EventsSeeTheWritesOfTheInstructionThatReachesThem) {
    // The STA $2000 that enables the interrupt ends exactly on dot 341.
    auto m = program_machine({0xA9, 0x80, 0x8D, 0x00, 0x20, 0x4C, 0x05, 0x80});
    m->ppu.frame_dot = 341 - 18;
    poke_prg(*m, 0x7FFA, 0x00);
    poke_prg(*m, 0x7FFB, 0x90);
    poke_prg(*m, 0x1000, 0x4C);
    poke_prg(*m, 0x1001, 0x00);
    poke_prg(*m, 0x1002, 0x90);
    run_frame(*m, 0);
    EXPECT_EQ(m->cpu.pc, 0x9000);
}

// The frame loop leaves its fast track for code in RAM and for the last bytes
// of the address space (operands wrapping to 0x0000), and comes back; the frame
// ends exactly as when every instruction is stepped and its dots applied at once.
TEST(Timeline, CodeOutsideTheFastTrackRunsAsWhenStepped) {
    struct Case {
        const char *name;
        uint16_t start;
        std::vector<uint8_t> code;                           // at `start`
        std::vector<std::pair<uint16_t, uint8_t>> prg, ram;  // more bytes
    };
    const Case cases[] = {
        // 8000: JMP $0300.  0300: INC $10; JMP $8000.
        {"jump into RAM and back", 0x8000, {0x4C, 0x00, 0x03}, {},
         {{0x300, 0xE6}, {0x301, 0x10}, {0x302, 0x4C}, {0x303, 0x00}, {0x304, 0x80}}},
        // 80EA: JMP $FFFB.  FFFB: NOP; FFFC, FFFD (the reset vector EA 80) and
        // FFFE: no-ops; FFFF: INC zp with its operand at 0x0000 (RAM 0 = 0x10);
        // then 0001: JMP $80EA.
        {"straight off the end", 0x80EA, {0x4C, 0xFB, 0xFF},
         {{0x7FFB, 0xEA}, {0x7FFE, 0xEA}, {0x7FFF, 0xE6}},
         {{0x000, 0x10}, {0x001, 0x4C}, {0x002, 0xEA}, {0x003, 0x80}}},
    };
    for (const Case &k : cases) {
        auto m = program_machine(k.code, k.start);
        for (auto [at, v] : k.prg)
            poke_prg(*m, at, v);
        for (auto [at, v] : k.ram)
            m->ram[at] = v;
        m->ram[0x10] = 0;
        Machine stepped = *m;
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_TRUE(run_frame(*m, 0)) << k.name;
            bool done = false;
            while (!done)
                done = advance_timeline(stepped, kDotsPerCycle * step(stepped));
        }
        EXPECT_GT(m->ram[0x10], 0) << k.name;
        EXPECT_EQ(machine_diff(*m, stepped), "") << k.name;
    }
}

TEST(Timeline, EventDotOffTheScheduleDoesNotStall) {
    auto m = program_machine(kSpin);
    m->ppu.frame_dot = 500;
    m->ppu.next_event_dot = 500;
    EXPECT_FALSE(advance_timeline(*m, 10));
    EXPECT_EQ(m->ppu.frame_dot, 510u);
    EXPECT_EQ(m->ppu.next_event_dot, 7161u);
    EXPECT_TRUE(run_frame(*m, 0));
}

// Extra cycles belong to their instruction: those of a sprite DMA to the store
// that starts it, so that an event its transfer reaches is seen by the next
// instruction, and those still owed when a step starts (a restored state) to
// the step's first instruction. The split column of a later 0x2005 write shows
// where the time went.
TEST(Timeline, ExtraCyclesCountTowardsTheirInstruction) {
    // LDA #$02; STA $4014; LDA $2002; STA $00; LDA #$01; STA $2005; JMP $800F:
    // 6 + 1551 + 12 + 9 + 6 + 12 dots, the sprite-zero hit inside the transfer.
    for (uint16_t owed : {0, 10}) {
        auto m = program_machine({0xA9, 0x02, 0x8D, 0x14, 0x40, 0xAD, 0x02, 0x20, 0x85, 0x00,
                                  0xA9, 0x01, 0x8D, 0x05, 0x20, 0x4C, 0x0F, 0x80});
        m->extra_cycles = owed;
        m->ppu.frame_dot = 18200 - 1596 - 3 * owed;
        m->ppu.next_event_dot = kSpriteZeroHitDot;
        EXPECT_TRUE(run_frame(*m, 0));
        EXPECT_EQ(m->ram[0x00], 0x40) << owed;
        EXPECT_EQ(m->ppu.last_status_bar_split_x, 126) << owed;
        EXPECT_EQ(m->extra_cycles, 0);
    }
}

TEST(Timeline, HugeInstructionCostsAreAppliedWhole) {
    auto m = program_machine(kSpin);
    m->extra_cycles = 0xFFFF;
    EXPECT_TRUE(run_frame(*m, 0));
    // The cost saturates at 65,535 cycles = 196,605 dots: two frames and 17,921 dots.
    EXPECT_EQ(m->ppu.frame, 2u);
    EXPECT_EQ(m->ppu.frame_dot, 196605u - 2 * 89342u);
}

} // namespace
} // namespace kvq::test
