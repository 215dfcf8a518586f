// The processor on small programs built in memory.
#include "test_support.hpp"

namespace kvq::test {
namespace {

// One case: the code runs from 0x8000 with A and P preset, and the test checks A and P after one
// step.
struct AluCase {
    const char *name;
    std::vector<uint8_t> code; // runs from 0x8000, one instruction after setup
    uint8_t a;
    uint8_t p;
    uint8_t want_a;
    uint8_t want_p;
};

TEST(Cpu, ArithmeticAndLogicFlags) {
    // P uses the usual bits: N 0x80, V 0x40, bit 5 0x20, D 0x08, I 0x04, Z 0x02, C 0x01. For
    // example, 0x50 + 0x50 = 0xA0 turns two positive operands negative, so N and V join 0x24 to
    // make 0xE4. With D set (0x2C) the sum is still binary, giving 0xEC. In "SBC signed overflow",
    // 0x80 - 0x01 = 0x7F with no borrow, which sets V and C: 0x65.
    const AluCase cases[] = {
        {"ADC overflow to negative", {0x69, 0x50}, 0x50, 0x24, 0xA0, 0xE4},
        {"ADC ignores decimal mode", {0x69, 0x50}, 0x50, 0x2C, 0xA0, 0xEC},
        {"ADC carry out and zero", {0x69, 0x01}, 0xFF, 0x24, 0x00, 0x27},
        {"ADC carry in", {0x69, 0x00}, 0x7F, 0x25, 0x80, 0xE4},
        {"SBC borrow", {0xE9, 0xF0}, 0x50, 0x25, 0x60, 0x24},
        {"SBC equal", {0xE9, 0x40}, 0x40, 0x25, 0x00, 0x27},
        {"SBC signed overflow", {0xE9, 0x01}, 0x80, 0x25, 0x7F, 0x65},
        {"AND keeps V and C", {0x29, 0x0F}, 0xF0, 0x65, 0x00, 0x67},
        {"EOR negative", {0x49, 0xFF}, 0x00, 0x24, 0xFF, 0xA4},
        {"CMP greater", {0xC9, 0x10}, 0x20, 0x24, 0x20, 0x25},
        {"CMP less sets N from difference", {0xC9, 0x30}, 0x20, 0x27, 0x20, 0xA4},
        {"ASL A carry out", {0x0A}, 0x81, 0x24, 0x02, 0x25},
        {"LSR A clears N", {0x4A}, 0x01, 0xA4, 0x00, 0x27},
        {"ROL A carry in", {0x2A}, 0x80, 0x25, 0x01, 0x25},
        {"ROR A carry in", {0x6A}, 0x01, 0x25, 0x80, 0xA5},
    };
    for (const AluCase &c : cases) {
        // Each case gets a new machine, so no register or flag state carries over between cases.
        auto m = program_machine(c.code);
        m->cpu.a = c.a;
        m->cpu.p = c.p;
        step(*m);
        EXPECT_EQ(m->cpu.a, c.want_a) << c.name;
        EXPECT_EQ(m->cpu.p, c.want_p) << c.name;
    }
}

TEST(Cpu, BitTakesNAndVFromMemory) {
    auto m = program_machine({0x24, 0x10});
    m->ram[0x10] = 0xC0;
    m->cpu.a = 0x3F;
    step(*m);
    // The operand at 0x10 is 0xC0, so bits 7 and 6 give N and V. A & 0xC0 = 0x3F & 0xC0 = 0, which
    // sets Z.
    EXPECT_EQ(m->cpu.p, 0x24 | kFlagN | kFlagV | kFlagZ);
}

struct CycleCase {
    const char *name;
    std::vector<uint8_t> code;
    uint8_t x;
    uint8_t y;
    unsigned want;
};

TEST(Cpu, AddressingModeCycles) {
    // Indexed reads add a cycle only when the sum leaves the page: 0x1200 + 0x20 stays in page
    // 0x12, while 0x12F0 + 0x20 = 0x1310 does not. Indexed stores take 5 cycles either way.
    const CycleCase cases[] = {
        {"LDA abs,X no cross", {0xBD, 0x00, 0x12}, 0x20, 0, 4},
        {"LDA abs,X cross", {0xBD, 0xF0, 0x12}, 0x20, 0, 5},
        {"LDA abs,Y cross", {0xB9, 0xF0, 0x12}, 0, 0x20, 5},
        {"STA abs,X never crosses", {0x9D, 0x00, 0x12}, 0x01, 0, 5},
        {"STA abs,X crossing", {0x9D, 0xF0, 0x12}, 0x20, 0, 5},
        {"LDA (z),Y cross", {0xB1, 0x10}, 0, 0xFF, 6},
        {"LDA (z),Y no cross", {0xB1, 0x10}, 0, 0x00, 5},
        {"STA (z),Y", {0x91, 0x10}, 0, 0xFF, 6},
        {"LDA (z,X)", {0xA1, 0x10}, 0, 0, 6},
        {"INC abs,X", {0xFE, 0x00, 0x03}, 0, 0, 7},
        {"ASL zp", {0x06, 0x10}, 0, 0, 5},
        {"LDX zp,Y", {0xB6, 0x10}, 0, 1, 4},
        {"JMP (ind)", {0x6C, 0x00, 0x03}, 0, 0, 5},
        {"JSR", {0x20, 0x00, 0x90}, 0, 0, 6},
        {"PHA", {0x48}, 0, 0, 3},
        {"PLA", {0x68}, 0, 0, 4},
        {"BRK", {0x00}, 0, 0, 7},
        {"branch not taken", {0xF0, 0x10}, 0, 0, 2},
        {"undocumented 0x02", {0x02}, 0, 0, 2},
    };
    for (const CycleCase &c : cases) {
        auto m = program_machine(c.code);
        m->cpu.x = c.x;
        m->cpu.y = c.y;
        // These two bytes form the pointer 0x0280 for (z),Y and (z,X). With Y = 0xFF, 0x0280 +
        // 0xFF = 0x037F crosses a page, so the read costs 6 cycles.
        m->ram[0x10] = 0x80;
        m->ram[0x11] = 0x02;
        EXPECT_EQ(step(*m), c.want) << c.name;
    }
}

TEST(Cpu, BranchCyclesAcrossPages) {
    // BEQ at 0x80FD: the next instruction is at 0x80FF.
    for (auto [offset, want_pc, want_cycles] : {std::tuple{0x01, 0x8100, 4u}, {0x00, 0x80FF, 3u},
                                                {0x80, 0x807F, 3u}, {0x7F, 0x817E, 4u}}) {
        // BEQ sits at 0x80FD with the next instruction at 0x80FF. The offset 0x01 lands on 0x8100
        // in a new page, which costs 4 cycles. The offset 0x80 is -128, giving 0x807F in the same
        // page, which costs 3.
        auto m = program_machine({0xF0, static_cast<uint8_t>(offset)}, 0x80FD);
        // Z is set so that every branch in the loop is taken.
        m->cpu.p |= kFlagZ;
        EXPECT_EQ(step(*m), want_cycles) << offset;
        EXPECT_EQ(m->cpu.pc, want_pc) << offset;
    }
}

TEST(Cpu, IndirectJumpWrapsWithinPage) {
    auto m = program_machine({0x6C, 0xFF, 0x10});
    // RAM repeats every 0x800 bytes, hence the masks. The high byte of the pointer comes from
    // 0x1000, not 0x1100, so the 0x56 at 0x1100's slot catches a read that crosses the page.
    m->ram[0x10FF & 0x7FF] = 0x34;
    m->ram[0x1000 & 0x7FF] = 0x12;
    m->ram[0x1100 & 0x7FF] = 0x56;
    step(*m);
    EXPECT_EQ(m->cpu.pc, 0x1234);
}

TEST(Cpu, ZeroPagePointersWrap) {
    auto m = program_machine({0xB1, 0xFF});
    // The pointer at 0xFF takes its high byte from 0x00, not 0x100: 0x0300 + Y (5) = 0x0305.
    m->ram[0xFF] = 0x00;
    m->ram[0x00] = 0x03;
    m->ram[0x0305] = 0x77;
    m->cpu.y = 5;
    step(*m);
    EXPECT_EQ(m->cpu.a, 0x77);
    // (z,X) wraps the sum inside the zero page too.
    auto n = program_machine({0xA1, 0xF0});
    // 0xF0 + 0x0F = 0xFF, so the pointer is read from 0xFF and 0x00, giving 0x0305.
    n->cpu.x = 0x0F;
    n->ram[0xFF] = 0x05;
    n->ram[0x00] = 0x03;
    n->ram[0x0305] = 0x66;
    step(*n);
    EXPECT_EQ(n->cpu.a, 0x66);
}

TEST(Cpu, StatusPushAndPull) {
    auto m = program_machine({0x08, 0x68, 0xA9, 0xFF, 0x48, 0x28});
    step(*m); // PHP
    step(*m); // PLA
    // PHP pushes P with bits 4 and 5 set: 0x24 | 0x30 = 0x34.
    EXPECT_EQ(m->cpu.a, 0x24 | 0x30);
    step(*m); // LDA #$FF
    step(*m); // PHA
    step(*m); // PLP
    // PLP of 0xFF leaves bit 4 clear and bit 5 set, giving 0xEF.
    EXPECT_EQ(m->cpu.p, 0xEF);
}

TEST(Cpu, CallAndReturn) {
    auto m = program_machine({0x20, 0x00, 0x90});
    // PRG offset 0x1000 is CPU address 0x9000.
    poke_prg(*m, 0x1000, 0x60); // RTS at 0x9000
    step(*m);
    EXPECT_EQ(m->cpu.pc, 0x9000);
    // JSR pushes the address of its own last byte, 0x8002, high byte first, and SP drops from 0xFD
    // to 0xFB. RTS pulls it and adds one, giving 0x8003.
    EXPECT_EQ(m->ram[0x1FD], 0x80);
    EXPECT_EQ(m->ram[0x1FC], 0x02);
    EXPECT_EQ(m->cpu.sp, 0xFB);
    step(*m);
    EXPECT_EQ(m->cpu.pc, 0x8003);
    EXPECT_EQ(m->cpu.sp, 0xFD);
}

TEST(Cpu, BreakAndReturnFromInterrupt) {
    auto m = program_machine({0x00, 0xEE});
    // The vector at PRG 0x7FFE and 0x7FFF (CPU 0xFFFE) points to 0xA000.
    poke_prg(*m, 0x7FFE, 0x00);
    poke_prg(*m, 0x7FFF, 0xA0);
    poke_prg(*m, 0x2000, 0x40); // RTI at 0xA000
    m->cpu.p = 0xC3;
    step(*m);
    EXPECT_EQ(m->cpu.pc, 0xA000);
    EXPECT_EQ(m->ram[0x1FD], 0x80);
    EXPECT_EQ(m->ram[0x1FC], 0x02);
    // BRK skips its padding byte, so it pushes 0x8002, then P with bits 4 and 5 set: 0xC3 | 0x30 =
    // 0xF3. It then sets I, so P becomes 0xC7.
    EXPECT_EQ(m->ram[0x1FB], 0xF3);
    EXPECT_EQ(m->cpu.p, 0xC7);
    EXPECT_EQ(step(*m), 6u);
    EXPECT_EQ(m->cpu.pc, 0x8002);
    EXPECT_EQ(m->cpu.p, 0xE3); // B dropped, bit 5 set
}

TEST(Cpu, StackPointerWrapsInPageOne) {
    auto m = program_machine({0x48, 0x68, 0x68});
    m->cpu.sp = 0x00;
    m->cpu.a = 0x42;
    step(*m);
    // At SP 0x00, PHA writes to 0x100 and SP wraps to 0xFF. PLA wraps SP back and reads the same
    // byte.
    EXPECT_EQ(m->ram[0x100], 0x42);
    EXPECT_EQ(m->cpu.sp, 0xFF);
    step(*m);
    EXPECT_EQ(m->cpu.sp, 0x00);
    EXPECT_EQ(m->cpu.a, 0x42);
}

TEST(Cpu, CallAndReturnWrapInPageOne) {
    // 8000: JSR $8010.  8010: RTS. The return address straddles the wrap of page
    // 1 or sits at either end of it.
    for (uint8_t sp : {0x00, 0x01, 0x02, 0x80, 0xFE, 0xFF}) {
        auto m = program_machine({0x20, 0x10, 0x80});
        poke_prg(*m, 0x0010, 0x60);
        m->cpu.sp = sp;
        EXPECT_EQ(step(*m), 6);
        EXPECT_EQ(m->cpu.pc, 0x8010);
        EXPECT_EQ(m->cpu.sp, static_cast<uint8_t>(sp - 2));
        // JSR writes its high byte at 0x100 + SP and its low byte one below, wrapped within page
        // 1. For example, SP 0x00 writes to 0x100 and 0x1FF and ends at 0xFE.
        EXPECT_EQ(m->ram[0x100 + sp], 0x80) << int(sp);
        EXPECT_EQ(m->ram[0x100 + static_cast<uint8_t>(sp - 1)], 0x02) << int(sp);
        EXPECT_EQ(step(*m), 6);
        EXPECT_EQ(m->cpu.pc, 0x8003) << int(sp);
        EXPECT_EQ(m->cpu.sp, sp);
    }
}

TEST(Cpu, UndocumentedOpcodesAreOneByteNoOps) {
    // Each opcode here takes 2 cycles, advances PC by one byte and changes neither A nor P. The
    // LDA #$01 after it is left for the next step.
    for (uint8_t op : {0x02, 0x80, 0xFF, 0x1A, 0xA7, 0xEB, 0x0C}) {
        auto m = program_machine({op, 0xA9, 0x01});
        Cpu before = m->cpu;
        EXPECT_EQ(step(*m), 2u) << int(op);
        EXPECT_EQ(m->cpu.pc, before.pc + 1) << int(op);
        EXPECT_EQ(m->cpu.a, before.a) << int(op);
        EXPECT_EQ(m->cpu.p, before.p) << int(op);
    }
}

TEST(Cpu, ExtraCyclesFoldIntoTheInstructionAndSaturate) {
    auto m = program_machine({0x8D, 0x14, 0x40, 0xEA});
    // STA $4014 takes 4 cycles of its own plus 513 charged through extra_cycles. The step folds
    // them into its total and resets the counter to zero.
    EXPECT_EQ(step(*m), 517u); // sprite DMA charges 513
    EXPECT_EQ(m->extra_cycles, 0);
    m->extra_cycles = 0xFFFF;
    // 0xFFFF plus the NOP's cycles would exceed 0xFFFF, but the total is capped at that value
    // rather than wrapped, and extra_cycles is still cleared.
    EXPECT_EQ(step(*m), 0xFFFFu);
    EXPECT_EQ(m->extra_cycles, 0);
}

TEST(Cpu, ReadModifyWriteWritesOnce) {
    // INC on the controller strobe register would latch twice if written twice;
    // on RAM check the value and flags.
    auto m = program_machine({0xEE, 0x00, 0x03, 0xCE, 0x01, 0x03});
    // INC turns 0x7F into 0x80, which sets N. DEC turns 0x00 into 0xFF. A second write would leave
    // a different value.
    m->ram[0x300] = 0x7F;
    m->ram[0x301] = 0x00;
    step(*m);
    EXPECT_EQ(m->ram[0x300], 0x80);
    EXPECT_TRUE(m->cpu.p & kFlagN);
    step(*m);
    EXPECT_EQ(m->ram[0x301], 0xFF);
}

TEST(Cpu, SixteenKilobyteImageIsMirrored) {
    Cartridge cart = program_cartridge({0xA9, 0x5A});
    cart.prg.resize(0x4000);
    // In a 16 KiB image, PRG offset 0x3FFC is read at CPU 0xFFFC, the reset vector, which here
    // points to 0xC000. That address shows the code placed at offset 0, so the LDA executes there.
    cart.prg[0x3FFC] = 0x00;
    cart.prg[0x3FFD] = 0xC0;
    Machine m(cart);
    EXPECT_EQ(m.cpu.pc, 0xC000);
    step(m);
    EXPECT_EQ(m.cpu.a, 0x5A);
}

} // namespace
} // namespace kvq::test
