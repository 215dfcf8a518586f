// The ROM probe and each fast path on entry states built in memory. The routines
// come from the probe's own byte table, placed in a cartridge whose other bytes
// (the routines' data tables among them) are random; every path is checked
// against running the same instructions one by one.
#include "kvq/fast_paths.hpp"
#include "kvq/rom_probe.hpp"
#include "machine_diff.hpp"
#include "test_support.hpp"

#include <functional>

namespace kvq::test {
namespace {

struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull | 1) {}
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 24); }
};

// Random PRG bytes with the probed routines of `placed` at their offsets
// (through the mask).
Cartridge routine_cartridge(size_t prg_size = 0x8000, uint64_t seed = 7,
                            uint32_t placed = kAllFastPaths) {
    Rng rng(seed);
    Cartridge cart;
    cart.prg.resize(prg_size);
    for (auto &b : cart.prg)
        b = rng.byte();
    const auto probes = fast_path_probes();
    for (size_t k = 0; k < probes.size(); ++k)
        if (placed & (1u << k))
            for (uint16_t i = 0; i < probes[k].length; ++i)
                cart.prg[(probes[k].offset + i) & (prg_size - 1)] = probes[k].bytes[i];
    cart.chr.assign(0x2000, 0);
    return cart;
}

const Cartridge &shared_cartridge() {
    static const Cartridge cart = routine_cartridge();
    return cart;
}

constexpr uint16_t kReturnTo = 0x9000; // outside every routine

// A console at `pc` with random RAM, registers, controller and status, a return
// address to kReturnTo on the stack, and the whole frame ahead of it.
Machine entry_state(uint16_t pc, Rng &rng) {
    Machine m(shared_cartridge());
    m.fast_path_switches = kAllFastPaths;
    for (auto &b : m.ram)
        b = rng.byte();
    m.cpu = {pc,         rng.byte(), rng.byte(),
             rng.byte(), rng.byte(), static_cast<uint8_t>((rng.byte() & 0xCF) | kFlagU)};
    uint16_t ret = kReturnTo - 1;
    m.ram[0x100 | static_cast<uint8_t>(m.cpu.sp + 1)] = ret & 0xFF;
    m.ram[0x100 | static_cast<uint8_t>(m.cpu.sp + 2)] = ret >> 8;
    m.controller_state = rng.byte();
    m.controller_shift = rng.byte();
    m.controller_strobe = rng.byte() & 1;
    m.ppu.status = rng.byte() & 0xC0;
    m.ppu.first_write = rng.byte() & 1;
    m.ppu.frame_dot = 0;
    m.ppu.next_event_dot = kFrameDots;
    return m;
}

// Executes instructions until cpu.pc reaches `stop`; returns their cycles.
uint64_t run_until(Machine &m, uint16_t stop,
                   const std::function<void(const Machine &)> &before_each = {}) {
    uint64_t cycles = 0;
    for (int n = 0; n < 100000 && m.cpu.pc != stop; ++n) {
        if (before_each)
            before_each(m);
        cycles += step(m);
    }
    EXPECT_EQ(m.cpu.pc, stop) << "the routine did not reach its exit";
    return cycles;
}

struct Applied {
    FastPath sync;
    uint32_t cycles;
    uint64_t pending;
};

Applied apply(Machine &m, uint32_t cycles = 0, uint64_t pending = 0) {
    FastPath sync = GameHooks::try_fast_path(m, cycles, pending);
    return {sync, cycles, pending};
}

// One routine: where it starts and ends, how the loop syncs after it, whether it
// takes the pending extra cycles, and how to shape a random entry state for it.
struct Routine {
    int path;
    uint16_t exit; // kReturnTo for routines that end in RTS
    FastPath sync;
    bool absorbs_extra;
    void (*shape)(Machine &, Rng &);
};

void no_shape(Machine &, Rng &) {}

// What the object loader usually finds: nothing pending, and a random object
// pointer into PRG with a random object offset.
void loader_usual_state(Machine &m, Rng &rng) {
    m.ram[0x071F] &= 0xFE;
    m.ram[0x0745] = m.ram[0x06CD] = m.ram[0x06CB] = 0;
    m.ram[0x0398] = rng.byte();
    m.ram[0x073A] = rng.byte();
    m.ram[0xEA] = static_cast<uint8_t>(0x80 + rng.byte() % 0x7F);
    m.ram[0xE9] = rng.byte();
}

// The loader's usual states (an empty slot, nothing pending, the object bytes in
// PRG) for either exit, drawn until the path takes one: the comparisons with
// instruction-level execution then cover whatever it takes.
void shape_object_load(Machine &m, Rng &rng) {
    for (int tries = 0; tries < 10000; ++tries) {
        m.cpu.x = rng.byte() % 8;
        m.ram[static_cast<uint8_t>(0x0F + m.cpu.x)] = 0;
        loader_usual_state(m, rng);
        Machine probe = m;
        if (apply(probe).sync != FastPath::Declined)
            return;
    }
    ADD_FAILURE() << "no state that the object-load path takes";
}

// The slot loop from a random slot with every slot empty and checked, drawn
// until the path runs it to its end.
void shape_slot_loads(Machine &m, Rng &rng) {
    if (static_cast<uint8_t>(m.cpu.sp - 0x10) < 0x08)
        m.cpu.sp = 0xF0; // the calls' stack bytes would land on the checked ones
    for (int tries = 0; tries < 10000; ++tries) {
        m.cpu.x = rng.byte() % 6;
        for (unsigned k = 0; k < 6; ++k)
            m.ram[0x0F + k] = m.ram[0x0110 + k] = 0;
        loader_usual_state(m, rng);
        Machine probe = m;
        if (apply(probe).sync != FastPath::Declined && probe.cpu.pc == 0xAF10)
            return;
    }
    ADD_FAILURE() << "no state that the slot-loop path runs through";
}

const Routine kRoutines[] = {
    {kSpriteZeroExitPath, 0x815C, FastPath::SyncAlways, false,
     [](Machine &m, Rng &) { m.ppu.status |= 0x40; }},
    {kCountdownPath, 0x8119, FastPath::SyncNone, false, [](Machine &m, Rng &) { m.cpu.x &= 0x7F; }},
    {kSpriteBufferFillPath, kReturnTo, FastPath::SyncWhenDue, false, no_shape},
    {kTableUpdatePath, 0x81E8, FastPath::SyncNone, false, no_shape},
    {kControllerReadPath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &) { m.cpu.x &= 1; }},
    {kDigitComparePath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &rng) {
         // Mostly the game's own shape (five or six digits), sometimes anything.
         if (rng.byte() & 1) {
             m.cpu.y = rng.byte() % 6;
             m.cpu.x = static_cast<uint8_t>(m.cpu.y + rng.byte() % 32);
         }
     }},
    {kNibbleTablePath, kReturnTo, FastPath::SyncNone, true, no_shape},
    {kBlockAddressPath, kReturnTo, FastPath::SyncNone, true, no_shape},
    {kEdgeBitsPath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &rng) {
         // Objects near the screen edges reach the divide branches.
         m.ram[0x86 + m.cpu.x % 32] = static_cast<uint8_t>(m.ram[0x071C] + rng.byte() % 64);
         m.ram[0x6D + m.cpu.x % 32] = m.ram[0x071A];
     }},
    {kPositionDividePath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &rng) {
         if (rng.byte() & 1)
             m.cpu.y = 0;
     }},
    {kSpritePairPath, kReturnTo, FastPath::SyncNone, true, no_shape},
    {kObjectLoadPath, kReturnTo, FastPath::SyncNone, true, shape_object_load},
    {kSlotSkipPath, 0xBBFC, FastPath::SyncNone, false,
     [](Machine &m, Rng &) {
         m.cpu.x &= 0x0F;
         for (unsigned k = 0; k <= m.cpu.x; ++k)
             m.ram[0x2A + k] = 0;
     }},
    {kRotateChainPath, 0x8138, FastPath::SyncNone, false, no_shape},
    {kSpritePairsPath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &rng) { m.cpu.a = static_cast<uint8_t>(1 + rng.byte() % 16); }},
    {kSlotExitPath, kReturnTo, FastPath::SyncNone, true,
     [](Machine &m, Rng &rng) {
         // A checked byte clear of the return address on the stack.
         while (static_cast<uint8_t>(m.cpu.x + 0x10 - m.cpu.sp - 1) < 2)
             m.cpu.x = rng.byte();
         m.ram[(0x0110 + m.cpu.x) & 0x07FF] = 0;
     }},
    {kSlotLoadsPath, 0xAF10, FastPath::SyncNone, false, shape_slot_loads},
};

void PrintTo(const Routine &r, std::ostream *os) {
    *os << "switch " << r.path;
}

class FastPathRoutine : public ::testing::TestWithParam<Routine> {};

// Random entry states: the closed form equals running the instructions, in every
// field and in cycles.
TEST_P(FastPathRoutine, MatchesInstructionByInstructionExecution) {
    const Routine &r = GetParam();
    Rng rng(100 + r.path);
    for (int trial = 0; trial < 400; ++trial) {
        Machine fast = entry_state(kFastPathEntries[r.path], rng);
        r.shape(fast, rng);
        if (r.absorbs_extra && trial % 4 == 0)
            fast.extra_cycles = rng.byte();
        Machine slow = fast;

        // The table update is charged no page-cross cycle at 0x06E4 + X.
        unsigned uncharged = 0;
        auto count_uncharged = [&](const Machine &m) {
            if (r.path == kTableUpdatePath && m.cpu.pc == 0x81CF && m.cpu.x >= 0x1C)
                ++uncharged;
        };
        uint64_t expected = run_until(slow, r.exit, count_uncharged) - uncharged;

        Applied got = apply(fast, 100, 30);
        ASSERT_EQ(got.sync, r.sync) << "trial " << trial;
        ASSERT_EQ(got.cycles, 100 + expected) << "trial " << trial;
        ASSERT_EQ(got.pending, 30 + 3 * expected) << "trial " << trial;
        ASSERT_EQ(machine_diff(fast, slow), "") << "trial " << trial;
    }
}

// The loops that, short of their whole run, apply the passes that fit.
bool runs_passes(int path) {
    return path == kCountdownPath || path == kSlotSkipPath || path == kRotateChainPath ||
           path == kSlotLoadsPath;
}

// The dots left before the next event at which a path first applies, from its
// cost in cycles and the extra cycles pending at entry.
uint64_t first_applying_budget(int path, uint64_t cost, const Machine &m) {
    uint64_t extra = m.extra_cycles;
    switch (path) {
    case kSpriteZeroExitPath: return 327;
    case kSpriteBufferFillPath: return 3051;
    case kTableUpdatePath: return 120 * (m.cpu.x >= 0x80 ? 1 : m.cpu.x + 1);
    case kControllerReadPath:
    case kNibbleTablePath: return 3 * cost;
    case kBlockAddressPath: return 3 * extra + 480;
    case kEdgeBitsPath: return 3 * extra + 1981;
    default: return 3 * cost + 1;
    }
}

// Decline thresholds at their edges: one dot short declines and leaves the
// console untouched, the edge itself applies.
TEST_P(FastPathRoutine, DeclinesOneDotShortOfItsBudget) {
    const Routine &r = GetParam();
    Rng rng(200 + r.path);
    for (int trial = 0; trial < 50; ++trial) {
        Machine m = entry_state(kFastPathEntries[r.path], rng);
        r.shape(m, rng);
        if (r.absorbs_extra)
            m.extra_cycles = rng.byte() % 8;
        Machine probe = m;
        uint64_t cost = run_until(probe, r.exit);
        if (r.path == kTableUpdatePath && m.cpu.x >= 0x1C)
            continue; // cost differs there
        if (runs_passes(r.path))
            return; // it runs the passes that fit instead (their own test below)
        uint64_t budget = first_applying_budget(r.path, cost, m);
        ASSERT_GE(budget, 3 * cost) << "the routine could run past the next event";

        // Place the next event `budget` dots away, partly through pending dots.
        const uint64_t pending = 40;
        m.ppu.next_event_dot = kFrameDots;
        m.ppu.frame_dot = kFrameDots - budget - pending + 1;
        Machine before = m;
        Applied got = apply(m, 0, pending);
        ASSERT_EQ(got.sync, FastPath::Declined) << "trial " << trial;
        ASSERT_EQ(got.pending, pending);
        ASSERT_EQ(machine_diff(m, before), "");

        m.ppu.frame_dot -= 1;
        ASSERT_NE(apply(m, 0, pending).sync, FastPath::Declined) << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(EachPath, FastPathRoutine, ::testing::ValuesIn(kRoutines),
                         [](const auto &info) {
                             return "Switch" + std::to_string(info.param.path);
                         });

TEST(FastPaths, CycleCapEdges) {
    // The longest-running paths also decline when the frame's cycle cap would
    // fall inside them.
    Rng rng(3);
    for (int path : {kDigitComparePath, kEdgeBitsPath, kPositionDividePath, kSpritePairPath}) {
        Machine m = entry_state(kFastPathEntries[path], rng);
        m.extra_cycles = 2;
        Machine probe = m;
        uint64_t cost = run_until(probe, kReturnTo);
        uint32_t last =
            static_cast<uint32_t>(path == kEdgeBitsPath ? 39999 - 2 - 660 : 39999 - cost);
        Machine a = m;
        EXPECT_NE(apply(a, last).sync, FastPath::Declined) << "switch " << path;
        Machine b = m;
        EXPECT_EQ(apply(b, last + 1).sync, FastPath::Declined) << "switch " << path;
        EXPECT_EQ(machine_diff(b, m), "");
    }
}

TEST(FastPaths, PathsThatKeepExtraCyclesLeaveThemForTheNextInstruction) {
    Rng rng(4);
    for (int path : {kSpriteZeroExitPath, kCountdownPath, kSpriteBufferFillPath, kTableUpdatePath,
                     kIdleLoopPath, kSpriteZeroWaitPath}) {
        Machine m = entry_state(kFastPathEntries[path], rng);
        m.cpu.x &= 0x0F;
        if (path == kSpriteZeroExitPath)
            m.ppu.status |= 0x40;
        if (path == kSpriteZeroWaitPath)
            m.ppu.status = 0;
        Machine with_extra = m;
        with_extra.extra_cycles = 513;
        Applied plain = apply(m), kept = apply(with_extra);
        EXPECT_EQ(kept.cycles, plain.cycles) << "switch " << path;
        EXPECT_EQ(with_extra.extra_cycles, 513) << "switch " << path;
    }
}

// The game's hooks, noting cpu.pc and the frame dot at every call.
struct Watch {
    static inline std::vector<std::pair<uint16_t, uint64_t>> seen;
    static bool at_entry(const Machine &, uint16_t) { return true; }
    static FastPath try_fast_path(Machine &m, uint32_t &c, uint64_t &p) {
        seen.emplace_back(m.cpu.pc, m.ppu.frame_dot);
        return GameHooks::try_fast_path(m, c, p);
    }
};

TEST(FastPaths, WaitLoopsSkipWholePassesUpToTheNextEvent) {
    struct Case {
        uint16_t pc;
        uint64_t dots_left, pending;
        uint32_t cycles;
    };
    const Case cases[] = {
        {0x8057, 100, 0, 36}, {0x8057, 99, 0, 33},
        {0x8057, 1, 0, 3},    {0x8057, 100, 100, 3}, // already due: still one pass
        {0x8150, 100, 0, 36}, {0x8150, 27, 0, 9},
        {0x8150, 28, 0, 18},  {0x8150, 50, 50, 9},
    };
    for (const Case &c : cases) {
        Machine m(shared_cartridge());
        m.fast_path_switches = kAllFastPaths;
        m.cpu.pc = c.pc;
        m.ppu.frame_dot = kVblankEndDot;
        m.ppu.next_event_dot = kVblankEndDot + c.dots_left;
        Applied got = apply(m, 0, c.pending);
        EXPECT_EQ(got.sync, FastPath::SyncAlways);
        EXPECT_EQ(got.cycles, c.cycles) << c.pc << " with " << c.dots_left << " dots left";
        EXPECT_EQ(got.pending, c.pending + 3 * c.cycles);
    }
}

TEST(FastPaths, IdleLoopSkipsToTheNextEventAndTheLoopAppliesIt) {
    Machine m(shared_cartridge());
    m.fast_path_switches = kAllFastPaths;
    m.cpu.pc = 0x8057;
    m.ppu.frame_dot = kVblankStartDot - 100;
    Machine direct = m;
    Applied got = apply(direct);
    EXPECT_EQ(got.sync, FastPath::SyncAlways);
    EXPECT_EQ(got.cycles, 36u); // 12 passes
    EXPECT_EQ(got.pending, 108u);
    EXPECT_EQ(machine_diff(direct, m), "");

    // In the frame loop the vertical blank starts before the next instruction.
    Watch::seen.clear();
    EXPECT_TRUE(run_frame_with<Watch>(m, 0));
    ASSERT_GE(Watch::seen.size(), 2u);
    EXPECT_EQ(Watch::seen[1].second, kVblankStartDot + 8);
}

TEST(FastPaths, SpriteBufferFillAppliesFrom3051DotsAndSyncsWhenDue) {
    Machine m(shared_cartridge());
    m.fast_path_switches = kAllFastPaths;
    m.cpu.pc = 0x8223;
    m.cpu.sp = 0xF0;
    m.ram[0x1F1] = 0x56; // return to the idle loop at 0x8057
    m.ram[0x1F2] = 0x80;
    m.ppu.status = 0xC0;
    m.ppu.frame_dot = kVblankEndDot - 3050;
    m.ppu.next_event_dot = kVblankEndDot;
    Machine short_of_it = m;
    EXPECT_EQ(apply(short_of_it).sync, FastPath::Declined);

    m.ppu.frame_dot -= 1;
    Watch::seen.clear();
    run_frame_with<Watch>(m, 0);
    ASSERT_GE(Watch::seen.size(), 2u);
    EXPECT_EQ(Watch::seen[1].first, 0x8057);
    EXPECT_EQ(Watch::seen[1].second, kVblankEndDot); // the event went in at once
    for (unsigned a = 0x204; a < 0x300; a += 4)
        ASSERT_EQ(m.ram[a], 0xF8);
}

// Short of the whole loop, the loop paths run the whole passes that end before
// the next event or the cycle cap, and stop at the loop head; they decline when
// not even one pass fits. Compared with running the passes instruction by
// instruction, at every budget from nothing to the whole loop. The slot loop
// also stops at the head before a busy slot.
TEST(FastPaths, LoopsRunThePassesThatFitAndStopAtTheLoopHead) {
    struct Loop {
        int path;
        uint16_t exit;
        void (*shape)(Machine &, Rng &);
        bool (*stops)(const Machine &); // at the head, without a pass
    };
    const Loop loops[] = {
        {kCountdownPath, 0x8119, [](Machine &m, Rng &) { m.cpu.x &= 0x1F; },
         [](const Machine &) { return false; }},
        {kSlotSkipPath, 0xBBFC,
         [](Machine &m, Rng &rng) {
             m.cpu.x &= 0x1F;
             for (unsigned k = 0; k <= m.cpu.x; ++k)
                 m.ram[0x2A + k] = rng.byte() % 4 == 0 ? rng.byte() : 0;
         },
         [](const Machine &m) { return m.ram[0x2A + m.cpu.x] != 0; }},
        {kRotateChainPath, 0x8138, [](Machine &m, Rng &) { m.cpu.y &= 0x1F; },
         [](const Machine &) { return false; }},
        {kSlotLoadsPath, 0xAF10, shape_slot_loads, [](const Machine &) { return false; }},
    };
    for (const Loop &loop : loops) {
        const uint16_t head = kFastPathEntries[loop.path];
        Rng rng(6);
        for (int trial = 0; trial < 6; ++trial) {
            Machine entry = entry_state(head, rng);
            loop.shape(entry, rng);
            const bool by_cap = trial % 2 == 1;
            for (uint64_t budget = 1; budget < 3 * (18 * 32 + 1); budget += 5) {
                Machine fast = entry;
                uint32_t cycles = 0;
                if (by_cap)
                    cycles = kFrameCycleCap - static_cast<uint32_t>((budget + 2) / 3);
                else
                    fast.ppu.frame_dot = kFrameDots - budget;
                const uint64_t limit = by_cap ? 3 * (kFrameCycleCap - cycles) : budget;

                Machine slow = entry;
                uint64_t taken = 0;
                while (!loop.stops(slow)) {
                    Machine next = slow;
                    uint64_t pass = 0;
                    do
                        pass += step(next);
                    while (next.cpu.pc != head && next.cpu.pc != loop.exit);
                    if (3 * (taken + pass) >= limit)
                        break;
                    slow = next;
                    taken += pass;
                    if (slow.cpu.pc == loop.exit)
                        break;
                }
                slow.ppu.frame_dot = fast.ppu.frame_dot;

                Applied got = apply(fast, cycles, 0);
                const std::string at = "switch " + std::to_string(loop.path) + " budget " +
                                       std::to_string(budget);
                if (taken == 0) {
                    ASSERT_EQ(got.sync, FastPath::Declined) << at;
                } else {
                    ASSERT_EQ(got.sync, FastPath::SyncNone) << at;
                    ASSERT_EQ(got.cycles, cycles + taken) << at;
                }
                ASSERT_EQ(machine_diff(fast, slow), "") << at;
            }
        }
    }
}

TEST(FastPaths, CountdownExample) {
    Machine m(shared_cartridge());
    m.fast_path_switches = kAllFastPaths;
    m.cpu.pc = 0x810E;
    m.cpu.x = 2;
    m.ram[0x780] = 0;
    m.ram[0x781] = 5;
    m.ram[0x782] = 1;
    m.ppu.frame_dot = kVblankEndDot;
    m.ppu.next_event_dot = kSpriteZeroHitDot;
    Applied got = apply(m);
    EXPECT_EQ(got.sync, FastPath::SyncNone);
    EXPECT_EQ(got.cycles, 18u + 18u + 11u);
    EXPECT_EQ(m.ram[0x780], 0);
    EXPECT_EQ(m.ram[0x781], 4);
    EXPECT_EQ(m.ram[0x782], 0);
    EXPECT_EQ(m.cpu.a, 0);
    EXPECT_EQ(m.cpu.x, 0xFF);
    EXPECT_EQ(m.cpu.pc, 0x8119);
    EXPECT_EQ(m.cpu.p & (kFlagN | kFlagZ), kFlagN);
}

TEST(FastPaths, DeclinedEntryStates) {
    Rng rng(5);
    Machine controller = entry_state(0x8E6A, rng);
    controller.cpu.x = 2; // no third port
    Machine countdown = entry_state(0x810E, rng);
    countdown.cpu.x = 0x80; // 0x0780 + X would leave the page
    Machine slots = entry_state(0xAF03, rng);
    shape_slot_loads(slots, rng);
    slots.cpu.sp = 0x12; // the calls' return addresses would land on the checked bytes
    for (Machine *m : {&controller, &countdown, &slots}) {
        Machine before = *m;
        EXPECT_EQ(apply(*m).sync, FastPath::Declined);
        EXPECT_EQ(machine_diff(*m, before), "");
    }
}

TEST(FastPaths, SpriteZeroWaitSkipsWholePassesWithoutTouchingTheStatus) {
    Machine m(shared_cartridge());
    m.fast_path_switches = kAllFastPaths;
    m.cpu.pc = 0x8150;
    m.cpu.a = 0x77;
    m.cpu.p = kFlagU | kFlagN;
    m.ppu.first_write = false;
    m.ppu.frame_dot = kSpriteZeroHitDot - 100;
    m.ppu.next_event_dot = kSpriteZeroHitDot;
    ASSERT_EQ(apply(m).sync, FastPath::SyncAlways);
    EXPECT_EQ(m.cpu.a, 0);
    EXPECT_EQ(m.cpu.p, kFlagU | kFlagZ);
    EXPECT_EQ(m.cpu.pc, 0x8150);
    EXPECT_FALSE(m.ppu.first_write); // the skipped reads have no side effects
}

TEST(FastPaths, SwitchesGateEachPath) {
    Rng rng(6);
    // Every address that is not an entry declines at once, whatever the switches.
    Machine m = entry_state(0, rng);
    for (uint32_t pc = 0; pc < 0x10000; ++pc) {
        m.cpu.pc = static_cast<uint16_t>(pc);
        if (fast_path_switch_at(m) >= 0)
            continue;
        uint32_t cycles = 0;
        uint64_t pending = 0;
        ASSERT_EQ(GameHooks::try_fast_path(m, cycles, pending), FastPath::Declined) << pc;
    }
    // At an entry, only the path's own switch lets it run; 0x8150 holds two.
    for (int path = 0; path < kFastPathCount; ++path) {
        Machine e = entry_state(kFastPathEntries[path], rng);
        e.cpu.x &= 1;
        e.ppu.status = path == kSpriteZeroExitPath ? 0x40 : 0x00;
        if (path == kObjectLoadPath)
            shape_object_load(e, rng);
        if (path == kSlotSkipPath)
            e.ram[0x2A + e.cpu.x] = 0;
        if (path == kSpritePairsPath)
            e.cpu.a = 4;
        if (path == kSlotExitPath)
            e.ram[0x0110 + e.cpu.x] = 0;
        if (path == kSlotLoadsPath)
            shape_slot_loads(e, rng);
        ASSERT_EQ(fast_path_switch_at(e), path);
        e.fast_path_switches = kAllFastPaths & ~(1u << path);
        EXPECT_EQ(apply(e).sync, FastPath::Declined) << "switch " << path;
        e.fast_path_switches = 1u << path;
        EXPECT_NE(apply(e).sync, FastPath::Declined) << "switch " << path;
    }
}

TEST(RomProbe, SwitchesOnExactlyTheRoutinesPresent) {
    EXPECT_EQ(probe_fast_paths(shared_cartridge()), kAllFastPaths);

    // One changed byte turns its switch off, and those of routines that need it
    // (directly or through another).
    const auto probes = fast_path_probes();
    for (int k = 0; k < kFastPathCount; ++k) {
        uint32_t expected_off = 1u << k;
        for (int round = 0; round < kFastPathCount; ++round)
            for (int j = 0; j < kFastPathCount; ++j)
                if (probes[j].requires_switch < kFastPathCount &&
                    (expected_off >> probes[j].requires_switch) & 1)
                    expected_off |= 1u << j;
        for (uint16_t at : {uint16_t(0), uint16_t(probes[k].length - 1)}) {
            Cartridge changed = shared_cartridge();
            changed.prg[probes[k].offset + at] ^= 0x01;
            EXPECT_EQ(probe_fast_paths(changed), kAllFastPaths & ~expected_off)
                << "switch " << k << " byte " << at;
        }
    }
}

// The frame loop looks for an entry only at the opcodes of kFastPathEntryOpcodes,
// so each must be the byte that the probe demands there (from the switch's own
// bytes, or those of the switch it requires).
TEST(RomProbe, EntryOpcodesAreTheProbedBytes) {
    const auto probes = fast_path_probes();
    for (int k = 0; k < kFastPathCount; ++k) {
        const uint16_t at = kFastPathEntries[k] & 0x7FFF;
        bool found = false;
        for (int owner : {k, static_cast<int>(probes[k].requires_switch)}) {
            if (owner >= kFastPathCount)
                continue;
            const FastPathProbe &p = probes[owner];
            if (at >= p.offset && at < p.offset + p.length) {
                EXPECT_EQ(p.bytes[at - p.offset], kFastPathEntryOpcodes[k]) << "switch " << k;
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "switch " << k << ": no probed byte at its entry";
    }
}

TEST(RomProbe, SixteenKiBImageIsProbedThroughItsMirroredBank) {
    // The object loader's bytes share the mirrored offsets of the idle loop and
    // others, and the slot loop's those of the sprite-pair loop, so a 16 KiB
    // image cannot hold them beside the rest; they stay out here, with the slot
    // check that requires the loader.
    const uint32_t placed =
        kAllFastPaths & ~((1u << kObjectLoadPath) | (1u << kSlotExitPath) | (1u << kSlotLoadsPath));
    EXPECT_EQ(probe_fast_paths(routine_cartridge(0x4000, 7, placed)), placed);

    // The same bank as the lower half of a 32 KiB image: the upper routines are
    // missing there (their offsets are not masked).
    Cartridge lower_only = routine_cartridge(0x4000, 7, placed);
    Cartridge other = routine_cartridge(0x8000, 99);
    lower_only.prg.resize(0x8000);
    std::copy(other.prg.begin() + 0x4000, other.prg.end(), lower_only.prg.begin() + 0x4000);
    for (const FastPathProbe &p : fast_path_probes())
        if (p.offset >= 0x4000)
            lower_only.prg[p.offset] ^= 0xFF;
    // Off: the upper routines, and the slot check and loop (they require the loader).
    uint32_t off = (1u << kBlockAddressPath) | (1u << kEdgeBitsPath) |
                   (1u << kPositionDividePath) | (1u << kSpritePairPath) |
                   (1u << kObjectLoadPath) | (1u << kSpritePairsPath) | (1u << kSlotExitPath) |
                   (1u << kSlotLoadsPath);
    EXPECT_EQ(probe_fast_paths(lower_only), kAllFastPaths & ~off);
}

} // namespace
} // namespace kvq::test
