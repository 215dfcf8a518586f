#pragma once
/**
 * The frame loop: processor instructions interleaved with the picture
 * processor's four timeline events. Dots owed to the timeline accumulate in
 * `pending` and are applied only when the next event is due, so between events
 * the loop costs one comparison per instruction.
 *
 * The loop is a template over a hook policy so that the game's fast paths (a
 * later layer) and counting variants compile into their own copies of the loop
 * without slowing the plain one.
 */
#include "kvq/cpu_exec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kvq {

// What a fast path did at the current cpu.pc, and how the loop syncs afterwards.
enum class FastPath : uint8_t {
    Declined,    // nothing changed: execute the instruction at cpu.pc
    SyncAlways,  // advance the timeline by the pending dots at once
    SyncWhenDue, // advance only when the next event is due or the cycle cap is reached
    SyncNone,    // continue; the next executed instruction performs the usual check
};

// Applies all events up to ppu.frame_dot + dots; true when the frame completed.
bool advance_timeline(Machine &m, uint64_t dots);

// Enters the vertical-blank interrupt (no cycles charged).
void enter_nmi(Machine &m);

// Records the column of a horizontal-scroll write timed on the status-bar line.
inline void time_scroll_write(Machine &m, uint64_t pending) {
    m.ppu.horizontal_scroll_write_pending = false;
    uint64_t x = m.ppu.frame_dot + pending;
    if (x < m.ppu.frame_dot) x = UINT64_MAX;
    if (x >= kStatusBarFirstDot && x <= kStatusBarLastDot) {
        uint64_t c = x - kStatusBarFirstDot;
        if (c > 0) c -= 1;
        m.ppu.current_status_bar_split_x = static_cast<uint16_t>(c < 256 ? c : 256);
    }
}

// A hook policy has two static functions:
//   at_entry(const Machine &, uint16_t pc): tested before every instruction, so
//     it must be cheap; true where try_fast_path may act;
//   try_fast_path(Machine &, uint32_t &cycles, uint64_t &pending): called only
//     where at_entry is true, with the Machine's registers current; it either
//     declines or applies a routine, adding its cycles and 3 dots per cycle.
struct NoHooks {
    static bool at_entry(const Machine &, uint16_t) { return false; }
    static FastPath try_fast_path(Machine &, uint32_t &, uint64_t &) { return FastPath::Declined; }
};

namespace frame_detail {

// The two flags that need the loop's attention after an instruction (an
// interrupt to enter, a scroll write to time) sit side by side, so one load
// tests both.
static_assert(offsetof(Ppu, horizontal_scroll_write_pending) == offsetof(Ppu, nmi_pending) + 1);
inline bool needs_attention(const Machine &m) {
    uint16_t flags;
    std::memcpy(&flags, &m.ppu.nmi_pending, sizeof flags);
    return flags != 0;
}

// Dots from the current frame dot to the next event (wrapping like the event test).
inline uint64_t event_gap(const Machine &m) {
    return m.ppu.next_event_dot - m.ppu.frame_dot;
}

// Field by field, and stores through an out-of-line call on the rare paths,
// so that the compiler keeps each register in a host register of its own
// instead of packing the record into one word on the hot path.
inline void load_registers(Cpu &c, const Cpu &from) {
    c.pc = from.pc;
    c.a = from.a;
    c.x = from.x;
    c.y = from.y;
    c.sp = from.sp;
    c.p = from.p;
}
[[gnu::noinline, gnu::cold]] inline void store_registers(Cpu &to, uint16_t pc, uint8_t a, uint8_t x,
                                                         uint8_t y, uint8_t sp, uint8_t p) {
    to = Cpu{pc, a, x, y, sp, p};
}
inline void store_registers(Cpu &to, const Cpu &c) {
    store_registers(to, c.pc, c.a, c.x, c.y, c.sp, c.p);
}

// The pending count at which the loop must advance the timeline: the next event
// is due, or the cycle cap is reached.
inline uint64_t sync_limit(const Machine &m, uint32_t synced_cycles) {
    return std::min<uint64_t>(event_gap(m), kDotsPerCycle * (kFrameCycleCap - synced_cycles));
}

} // namespace frame_detail

template <class Hooks> bool run_frame_with(Machine &m, uint8_t buttons) {
    using namespace frame_detail;
    m.controller_state = buttons;
    // Every cycle adds 3 dots to `pending`, so the cycles of the step are those
    // before the last timeline advance plus pending / 3, and the hot loop needs
    // one counter and one comparison against `limit`.
    uint32_t synced_cycles = 0;
    uint64_t pending = 0;
    uint64_t limit = sync_limit(m, synced_cycles);
    bool completed = false;
    // The registers live in a local copy (host registers) and are written back
    // whenever code outside the executor needs them.
    Cpu c;
    if (m.ppu.nmi_pending) [[unlikely]]
        enter_nmi(m);
    load_registers(c, m.cpu);
    for (;;) {
        FastPath path = FastPath::Declined;
        if (Hooks::at_entry(m, c.pc)) [[unlikely]] {
            uint32_t hook_cycles = synced_cycles + static_cast<uint32_t>(pending / kDotsPerCycle);
            uint64_t hook_pending = pending;
            store_registers(m.cpu, c);
            path = Hooks::try_fast_path(m, hook_cycles, hook_pending);
            load_registers(c, m.cpu);
            synced_cycles = hook_cycles - static_cast<uint32_t>(hook_pending / kDotsPerCycle);
            pending = hook_pending;
        }
        bool due;
        if (path == FastPath::Declined) [[likely]] {
            uint16_t pc = c.pc++;
            uint8_t op;
            if (pc >= 0x8000) [[likely]]
                op = m.prg[pc & 0x7FFF];
            else
                op = bus_read(m, pc);
            pending += kDotsPerCycle * execute_inline(m, c, op);
            due = pending >= limit;
            if (!needs_attention(m) && !due) [[likely]]
                continue;
            if (m.ppu.horizontal_scroll_write_pending)
                time_scroll_write(m, pending);
        } else {
            if (m.ppu.horizontal_scroll_write_pending)
                time_scroll_write(m, pending);
            uint32_t cycles = synced_cycles + static_cast<uint32_t>(pending / kDotsPerCycle);
            due = path == FastPath::SyncAlways ||
                  (path == FastPath::SyncWhenDue &&
                   (pending >= event_gap(m) || cycles >= kFrameCycleCap));
            if (!due)
                limit = sync_limit(m, synced_cycles);
        }
        if (due) {
            synced_cycles += static_cast<uint32_t>(pending / kDotsPerCycle);
            completed = advance_timeline(m, pending);
            pending = 0;
            if (completed || synced_cycles >= kFrameCycleCap)
                break;
            limit = sync_limit(m, synced_cycles);
        }
        if (m.ppu.nmi_pending) [[unlikely]] {
            store_registers(m.cpu, c);
            enter_nmi(m);
            load_registers(c, m.cpu);
        }
    }
    store_registers(m.cpu, c);
    return completed;
}

// One frame with the plain processor (no game fast paths).
bool run_frame(Machine &m, uint8_t buttons);

} // namespace kvq
