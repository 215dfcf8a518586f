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

struct NoHooks {
    static FastPath try_fast_path(Machine &, uint32_t &, uint64_t &) { return FastPath::Declined; }
};

template <class Hooks> bool run_frame_with(Machine &m, uint8_t buttons) {
    m.controller_state = buttons;
    uint32_t cycles = 0;
    uint64_t pending = 0;
    for (;;) {
        if (m.ppu.nmi_pending) [[unlikely]]
            enter_nmi(m);

        FastPath path = Hooks::try_fast_path(m, cycles, pending);
        if (path == FastPath::Declined) [[likely]] {
            uint16_t pc = m.cpu.pc++;
            uint8_t op = pc >= 0x8000 ? m.prg[pc & 0x7FFF] : bus_read(m, pc);
            uint16_t n = execute_inline(m, op);
            cycles += n;
            pending += kDotsPerCycle * n;
        }

        if (m.ppu.horizontal_scroll_write_pending) [[unlikely]]
            time_scroll_write(m, pending);

        bool sync;
        switch (path) {
            case FastPath::SyncNone: continue;
            case FastPath::SyncAlways: sync = true; break;
            case FastPath::SyncWhenDue:
                sync = pending >= m.ppu.next_event_dot - m.ppu.frame_dot || cycles >= kFrameCycleCap;
                break;
            default:
                sync = cycles >= kFrameCycleCap || pending >= m.ppu.next_event_dot - m.ppu.frame_dot;
                break;
        }
        if (sync) {
            bool completed = advance_timeline(m, pending);
            pending = 0;
            if (completed || cycles >= kFrameCycleCap) return completed;
        }
    }
}

// One frame with the plain processor (no game fast paths).
bool run_frame(Machine &m, uint8_t buttons);

} // namespace kvq
