#pragma once
/**
 * The game's fast paths: eighteen routines (nineteen switches) whose whole effect
 * is applied at once instead of instruction by instruction: registers, flags,
 * RAM, the bytes pushes leave on the stack, the return jump and the exact cycle
 * count. Each path declines when the routine would not end before the next
 * timeline event, so no event falls inside a routine.
 *
 * frame loop -> GameHooks::try_fast_path (one table load and compare on cpu.pc)
 *            -> the path's closed form -> FastPath outcome (how the loop syncs).
 */
#include "kvq/frame_loop.hpp"

#include <array>
#include <span>
#include <cstdint>
#include <utility>

namespace kvq {

// Switch numbers (bit k of Machine::fast_path_switches).
enum FastPathSwitch : uint8_t {
    kIdleLoopPath = 0,         // 0x8057 jump to itself
    kSpriteZeroWaitPath = 1,   // 0x8150 while the sprite-zero flag is clear
    kSpriteZeroExitPath = 2,   // 0x8150 once it is set, with the delay loop after it
    kCountdownPath = 3,        // 0x810E
    kSpriteBufferFillPath = 4, // 0x8223
    kTableUpdatePath = 5,      // 0x81CF
    kControllerReadPath = 6,   // 0x8E6A
    kDigitComparePath = 7,     // 0x8FA1
    kNibbleTablePath = 8,      // 0x9BE3
    kBlockAddressPath = 9,     // 0xE3F8
    kEdgeBitsPath = 10,        // 0xF1C7
    kPositionDividePath = 11,  // 0xF274
    kSpritePairPath = 12,      // 0xF289
    kObjectLoadPath = 13,      // 0xC04D, its two quick exits
    kSlotSkipPath = 14,        // 0xBB9D
    kRotateChainPath = 15,     // 0x8131
    kSpritePairsPath = 16,     // 0xEFC5
    kSlotExitPath = 17,        // 0x84C3, its early return
    kSlotLoadsPath = 18,       // 0xAF03
};
inline constexpr int kFastPathCount = 19;
inline constexpr uint32_t kAllFastPaths = (1u << kFastPathCount) - 1;

// Entry address of each switch's routine (switches 1 and 2 share one).
inline constexpr std::array<uint16_t, kFastPathCount> kFastPathEntries = {
    0x8057, 0x8150, 0x8150, 0x810E, 0x8223, 0x81CF, 0x8E6A,
    0x8FA1, 0x9BE3, 0xE3F8, 0xF1C7, 0xF274, 0xF289, 0xC04D, 0xBB9D, 0x8131, 0xEFC5, 0x84C3, 0xAF03,
};

// The opcode at each entry. The probe checks it with the rest of the routine, so
// a switch that is on guarantees it, and the frame loop tests for an entry only
// in the executor's cases for these opcodes.
inline constexpr std::array<uint8_t, kFastPathCount> kFastPathEntryOpcodes = {
    0x4C, 0xAD, 0xAD, 0xBD, 0xA0, 0xBD, 0xA0, 0xBD, 0x48, 0x48, 0x98, 0x85, 0xA5, 0xB5, 0x86, 0x7E, 0x85, 0xBD, 0x86,
};

namespace fast_path_detail {

// The entry addresses have distinct low bytes, so one slot per low byte holds the
// full address: every other address costs one load and one compare.
struct Slot {
    uint16_t pc;
    uint32_t switches; // the switch bits that may run at this address
};

constexpr std::array<Slot, 256> make_slots() {
    std::array<Slot, 256> slots{};
    // An unused slot holds an address whose low byte differs from its index.
    for (unsigned k = 0; k < 256; ++k)
        slots[k] = {static_cast<uint16_t>(k ^ 1), 0};
    for (unsigned s = 0; s < kFastPathCount; ++s) {
        Slot &slot = slots[kFastPathEntries[s] & 0xFF];
        slot.pc = kFastPathEntries[s];
        slot.switches |= 1u << s;
    }
    return slots;
}
inline constexpr std::array<Slot, 256> kSlots = make_slots();

// Runs the path at c.pc (an entry address with at least one of its switches on)
// on the registers `c`.
FastPath run(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending);

} // namespace fast_path_detail

// The switch whose path would run at the Machine's cpu.pc, or -1. Switches 1 and
// 2 share 0x8150 and are told apart by the sprite-zero flag.
inline int fast_path_switch_at(const Machine &m) {
    const auto &slot = fast_path_detail::kSlots[m.cpu.pc & 0xFF];
    if (slot.pc != m.cpu.pc)
        return -1;
    if (m.cpu.pc == kFastPathEntries[kSpriteZeroWaitPath])
        return (m.ppu.status & 0x40) ? kSpriteZeroExitPath : kSpriteZeroWaitPath;
    for (int s = 0; s < kFastPathCount; ++s)
        if (kFastPathEntries[s] == m.cpu.pc)
            return s;
    return -1;
}

// Dots left before the next timeline event once `pending` is applied (0 when due).
inline uint64_t remaining_dots(const Machine &m, uint64_t pending) {
    uint64_t gap =
        m.ppu.next_event_dot > m.ppu.frame_dot ? m.ppu.next_event_dot - m.ppu.frame_dot : 0;
    return gap > pending ? gap - pending : 0;
}

// The hook policy of the frame loop for this game.
struct GameHooks {
    // The frame loop asks at these addresses alone (marked in the image's opcode
    // view), through at_entry.
    static constexpr std::span<const uint16_t> kEntries{kFastPathEntries};
    static bool at_entry(const Machine &m, uint16_t pc) {
        const auto &slot = fast_path_detail::kSlots[pc & 0xFF];
        return slot.pc == pc && (slot.switches & m.fast_path_switches);
    }
    // The entries whose opcode is Op, compared one by one (at most three).
    template <int Op> static bool at_entry_of(const Machine &m, uint16_t pc) {
        return [&]<size_t... K>(std::index_sequence<K...>) {
            return ((kFastPathEntryOpcodes[K] == Op && pc == kFastPathEntries[K] &&
                     (m.fast_path_switches & (1u << K))) ||
                    ...);
        }(std::make_index_sequence<kFastPathCount>{});
    }
    // The frame loop's form, on its registers; only where at_entry is true.
    static FastPath try_fast_path(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
        return fast_path_detail::run(m, c, cycles, pending);
    }
    static FastPath try_fast_path(Machine &m, uint32_t &cycles, uint64_t &pending) {
        if (!at_entry(m, m.cpu.pc))
            return FastPath::Declined;
        Regs c = regs_of(m.cpu);
        FastPath path = fast_path_detail::run(m, c, cycles, pending);
        if (path != FastPath::Declined)
            m.cpu = cpu_of(c);
        return path;
    }
};

} // namespace kvq
