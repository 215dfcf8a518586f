#pragma once
/**
 * The frame loop: processor instructions interleaved with the picture
 * processor's four timeline events. Dots owed to the timeline accumulate in
 * `pending` and are applied only when the next event is due, so between events
 * the loop costs one subtraction and one sign test per instruction.
 *
 * Instructions run inside the executor (cpu_exec.hpp), which fetches and
 * dispatches one after the other from PRG and returns to this loop only when
 * it must look up: an event or the cycle cap is due, an I/O write left work
 * (extra cycles, an interrupt, a split to time), a fast path wants the timeline
 * synced, or the program counter leaves 0x8000..0xFFFD (then one instruction
 * runs the careful way, through the bus).
 *
 * The loop is a template over a hook policy so that the game's fast paths (a
 * later layer) and counting variants compile into their own copies of the loop
 * without slowing the plain one. The profiled loop (run_frame_profiled) is such a
 * copy too: the plain one has no counter and reads no clock.
 */
#include "kvq/cpu_exec.hpp"
#include "kvq/profiler.hpp"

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

// Enters the vertical-blank interrupt on the Machine's registers (no cycles charged).
void enter_nmi(Machine &m);

// The same on the loop's registers.
inline void enter_nmi(Machine &m, Regs &c) {
    using cpu_detail::push;
    m.ppu.nmi_pending = false;
    push(m, c, static_cast<uint8_t>(c.pc >> 8));
    push(m, c, static_cast<uint8_t>(c.pc));
    push(m, c, (status_byte(c) & 0xCF) | kFlagU);
    c.p |= 0x24;
    c.pc = m.vector(0x7FFA);
}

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
//   at_entry(const Machine &, uint16_t pc): true where try_fast_path may act;
//     asked before every instruction unless the policy narrows it (below);
//   try_fast_path(Machine &, uint32_t &cycles, uint64_t &pending): called only
//     where at_entry is true, with the Machine's registers current; it either
//     declines or applies a routine, adding its cycles and 3 dots per cycle.
// It may also have
//   kEntries: a span of the addresses where at_entry can be true; the loop then
//     asks only there (they are marked in the image's opcode view);
//   template <int Op> at_entry_of(const Machine &, uint16_t pc): at_entry for an
//     instruction with opcode Op (-1: an opcode without a case of its own in the
//     executor), so that the opcodes found at no entry pay nothing;
//   try_fast_path(Machine &, Regs &, uint32_t &, uint64_t &): the same on the
//     loop's registers, which then need not be stored and reloaded.
struct NoHooks {
    static bool at_entry(const Machine &, uint16_t) { return false; }
    template <int Op> static bool at_entry_of(const Machine &, uint16_t) { return false; }
    static FastPath try_fast_path(Machine &, uint32_t &, uint64_t &) { return FastPath::Declined; }
};

namespace frame_detail {

// What the loop counts. The plain loop counts nothing; the profiled one counts
// into a Profiler: every instruction that runs (by opcode and address) and every
// timeline catch-up.
struct NoCounts {
    static constexpr bool kOn = false;
};
struct ProfileCounts {
    static constexpr bool kOn = true;
    Profiler *p;

    [[gnu::always_inline]] void instruction(uint8_t op, uint64_t pc) const {
        p->cpu_steps += 1;
        p->opcode_counts[op] += 1;
        p->pc_counts[pc & 0xFFFF] += 1;
    }
    void timeline(uint64_t dots, bool completed) const {
        p->ppu_tick_calls += 1;
        p->ppu_tick_cycles += dots;
        p->ppu_completed_frames += completed;
    }
};

// Dots from the current frame dot to the next event (wrapping like the event test).
inline uint64_t event_gap(const Machine &m) {
    return m.ppu.next_event_dot - m.ppu.frame_dot;
}

// The pending count at which the loop must advance the timeline: the next event
// is due, or the cycle cap is reached.
inline uint64_t sync_limit(const Machine &m, uint32_t synced_cycles) {
    return std::min<uint64_t>(event_gap(m), kDotsPerCycle * (kFrameCycleCap - synced_cycles));
}

// Work that the loop must do before the next instruction runs the fast way. The
// two flags sit side by side, so one load tests both.
static_assert(offsetof(Ppu, horizontal_scroll_write_pending) == offsetof(Ppu, nmi_pending) + 1);
inline bool owed(const Machine &m) {
    uint16_t flags;
    std::memcpy(&flags, &m.ppu.nmi_pending, sizeof flags);
    return flags != 0 || m.extra_cycles != 0;
}

template <class Hooks>
FastPath call_hook(Machine &m, Regs &c, uint32_t &cycles, uint64_t &pending) {
    if constexpr (requires { Hooks::try_fast_path(m, c, cycles, pending); }) {
        return Hooks::try_fast_path(m, c, cycles, pending);
    } else {
        m.cpu = cpu_of(c);
        FastPath path = Hooks::try_fast_path(m, cycles, pending);
        c = regs_of(m.cpu);
        return path;
    }
}

// The step's bookkeeping. The dots not yet applied to the timeline (`pending`)
// are kept as a countdown, so that an instruction costs one subtraction and one
// sign test: the loop must look up once `left` is negative, and pending =
// mark - left. The executor keeps `left` in a host register of its own (see
// LoopRunner) and the rest here.
struct StepState {
    int64_t left;
    int64_t mark;
    uint32_t synced_cycles; // cycles of this step before the last timeline advance
    FastPath path;          // the path applied when the executor stopped after one

    uint64_t pending() const { return static_cast<uint64_t>(mark - left); }
    void restart(uint64_t pending, uint64_t limit) {
        mark = static_cast<int64_t>(limit) - 1;
        left = mark - static_cast<int64_t>(pending);
    }
};

// The hooks at t.pc, with the step's cycles and pending dots.
template <class Hooks>
[[gnu::always_inline]] inline FastPath hook(Machine &m, Regs &t, StepState &s) {
    uint64_t dots = s.pending();
    uint32_t cycles = s.synced_cycles + static_cast<uint32_t>(dots / kDotsPerCycle);
    FastPath applied = call_hook<Hooks>(m, t, cycles, dots);
    if (applied != FastPath::Declined) {
        s.synced_cycles = cycles - static_cast<uint32_t>(dots / kDotsPerCycle);
        s.left = s.mark - static_cast<int64_t>(dots);
    }
    return applied;
}

// The executor's surroundings in the frame loop.
template <class Hooks, class Counts = NoCounts> struct LoopRunner {
    static constexpr bool kRomOperands = true;
    // A policy that lists its entry addresses is asked at those alone, through
    // the image's marked opcode view.
    static constexpr bool kMarkedEntries = requires { Hooks::kEntries; };
    int64_t left; // the executor's copy of state->left
    StepState *state;
    [[no_unique_address]] Counts counts; // empty in the plain loop

    // Present only when counting, so that the plain executor has no call at all.
    [[gnu::always_inline]] void count(uint8_t op, uint64_t pc)
        requires(Counts::kOn)
    {
        counts.instruction(op, pc);
    }

    [[gnu::always_inline]] void took(unsigned cycles) {
        left -= static_cast<int64_t>(kDotsPerCycle * cycles);
    }
    [[gnu::always_inline]] bool go_on() const { return left >= 0; }
    // Work left by an I/O write: look up after this instruction.
    [[gnu::always_inline]] void io_written(bool attention) {
        if (attention) {
            state->mark -= left + 1;
            left = -1;
        }
    }

    template <int Op> [[gnu::always_inline]] bool at_entry(const Machine &m, const Regs &c) const {
        const uint16_t pc = static_cast<uint16_t>(c.pc - 1);
        if constexpr (kMarkedEntries)
            return false;
        else if constexpr (requires { Hooks::template at_entry_of<Op>(m, pc); })
            return Hooks::template at_entry_of<Op>(m, pc);
        else
            return Hooks::at_entry(m, pc);
    }

    // At a mark of the marked view (c.pc past it): an entry when the policy says so.
    [[gnu::always_inline]] Entry enter_marked(Machine &m, Regs &c) {
        if (!Hooks::at_entry(m, static_cast<uint16_t>(c.pc - 1)))
            return Entry::Declined;
        return enter(m, c);
    }

    // At an entry inside the executor (c.pc past the opcode). A path that leaves
    // the timeline alone lets the executor go on at once.
    // The step's cycles before the last timeline advance stay as they are: a
    // path charges 3 dots per cycle it adds.
    [[gnu::always_inline]] Entry enter(Machine &m, Regs &c) {
        Regs t;
        copy_regs(t, c);
        t.pc -= 1;
        uint64_t dots = static_cast<uint64_t>(state->mark - left);
        uint32_t cycles = state->synced_cycles + static_cast<uint32_t>(dots / kDotsPerCycle);
        const FastPath path = call_hook<Hooks>(m, t, cycles, dots);
        if (path == FastPath::Declined)
            return Entry::Declined;
        state->path = path;
        left = state->mark - static_cast<int64_t>(dots);
        copy_regs(c, t);
        return path == FastPath::SyncNone && !owed(m) ? Entry::Continue : Entry::Stop;
    }
};

// Instructions straight from PRG until the loop must look up or the program
// counter leaves 0x8000..0xFFFD.
template <class Hooks, class Counts>
[[gnu::always_inline]] inline Stop run_instructions(Machine &m, Regs &c, StepState &s,
                                                    Counts counts) {
    const uint64_t at = c.pc - 0x8000;
    if (at > cpu_detail::kLastRomOpcodeOffset) [[unlikely]]
        return Stop::OffTrack;
    Regs t;
    copy_regs(t, c);
    t.pc += 1;
    using Runner = LoopRunner<Hooks, Counts>;
    Runner run{s.left, &s, counts};
    Stop stop = execute(m, t, m.prg[opcode_view<Runner>() + c.pc], run);
    s.left = run.left;
    copy_regs(c, t);
    return stop;
}

// One instruction at any address, through the out-of-line executor, which also
// takes extra cycles left from before this frame step.
template <class Counts> inline void step_one(Machine &m, Regs &c, StepState &s, Counts counts) {
    Regs t;
    copy_regs(t, c);
    const uint64_t pc = t.pc;
    t.pc = (pc + 1) & 0xFFFF;
    const uint8_t op = bus_read(m, static_cast<uint16_t>(pc));
    if constexpr (Counts::kOn)
        counts.instruction(op, pc);
    s.left -= static_cast<int64_t>(kDotsPerCycle * execute_one(m, t, op));
    copy_regs(c, t);
}

// The hooks outside the executor: at the first instruction when work is owed,
// or off the PRG track.
template <class Hooks> FastPath hook_here(Machine &m, Regs &c, StepState &s) {
    if (!Hooks::at_entry(m, static_cast<uint16_t>(c.pc)))
        return FastPath::Declined;
    Regs t;
    copy_regs(t, c);
    FastPath path = hook<Hooks>(m, t, s);
    copy_regs(c, t);
    return path;
}

// The record a profiled frame counts into, set by run_frame_profiled for the
// length of the frame; the loop reads it once per frame.
inline constinit thread_local Profiler *frame_profiler = nullptr;

template <class Hooks> auto counts_of() {
    if constexpr (requires { Hooks::kProfiled; })
        return ProfileCounts{frame_profiler};
    else
        return NoCounts{};
}

} // namespace frame_detail

// A hook policy whose loop also counts, into the record run_frame_profiled names
// for the frame (run it only through that).
template <class Hooks> struct Profiled : Hooks {
    static constexpr bool kProfiled = true;
};

template <class Hooks> bool run_frame_with(Machine &m, uint8_t buttons) {
    using namespace frame_detail;
    // Empty unless the policy is Profiled: then the lane's record, in a register.
    const auto counts = counts_of<Hooks>();
    using Counts = decltype(counts);
    m.controller_state = buttons;
    if constexpr (LoopRunner<Hooks>::kMarkedEntries)
        m.image->marked_opcodes(Hooks::kEntries);
    // Every cycle adds 3 dots to the pending count, so the cycles of the step are
    // those before the last timeline advance plus pending / 3.
    StepState step;
    step.synced_cycles = 0;
    uint64_t limit = sync_limit(m, step.synced_cycles);
    step.restart(0, limit);
    bool completed = false;
    // The registers live in a local copy (host registers) and are written back
    // when the step ends.
    Regs c = regs_of(m.cpu);
    for (;;) {
        if (m.ppu.nmi_pending) [[unlikely]]
            enter_nmi(m, c);
        // Extra cycles or a scroll write owed from before this step go with the
        // next instruction, which then runs the careful way.
        FastPath path = FastPath::Declined;
        Stop stop = Stop::OffTrack;
        if (!owed(m)) [[likely]]
            stop = run_instructions<Hooks>(m, c, step, counts);
        if (stop == Stop::Entered) {
            path = step.path;
        } else if (stop == Stop::OffTrack) {
            path = hook_here<Hooks>(m, c, step);
            if (path == FastPath::Declined)
                step_one(m, c, step, counts);
        }
        // Sprite DMA during an instruction of the fast track (the careful way
        // charges its own).
        if (path == FastPath::Declined && m.extra_cycles) [[unlikely]] {
            step.left -= static_cast<int64_t>(kDotsPerCycle * m.extra_cycles);
            m.extra_cycles = 0;
        }
        const uint64_t pending = step.pending();
        if (m.ppu.horizontal_scroll_write_pending)
            time_scroll_write(m, pending);
        bool due;
        if (path == FastPath::Declined) {
            due = pending >= limit;
        } else {
            uint32_t cycles = step.synced_cycles + static_cast<uint32_t>(pending / kDotsPerCycle);
            due = path == FastPath::SyncAlways ||
                  (path == FastPath::SyncWhenDue &&
                   (pending >= event_gap(m) || cycles >= kFrameCycleCap));
            if (!due)
                limit = sync_limit(m, step.synced_cycles);
        }
        if (due) {
            step.synced_cycles += static_cast<uint32_t>(pending / kDotsPerCycle);
            completed = advance_timeline(m, pending);
            if constexpr (Counts::kOn)
                counts.timeline(pending, completed);
            if (completed || step.synced_cycles >= kFrameCycleCap)
                break;
            limit = sync_limit(m, step.synced_cycles);
            step.restart(0, limit);
        } else {
            step.restart(pending, limit);
        }
    }
    m.cpu = cpu_of(c);
    return completed;
}

// The same frame, bit for bit, counted into `p`: the instructions that run (not
// those a fast path stands in for), the timeline catch-ups, and the frame step
// with its time. A copy of the loop of its own, so the plain one counts nothing.
template <class Hooks> bool run_frame_profiled(Machine &m, uint8_t buttons, Profiler &p) {
    if (p.pc_counts.size() != Profiler::kAddresses) [[unlikely]] // e.g. a moved-from record
        p.pc_counts.resize(Profiler::kAddresses, 0);
    Profiler *const outer = frame_detail::frame_profiler;
    frame_detail::frame_profiler = &p;
    const uint64_t start = monotonic_ns();
    const bool completed = run_frame_with<Profiled<Hooks>>(m, buttons);
    p.frame_steps += 1;
    p.frame_stepping += monotonic_ns() - start;
    frame_detail::frame_profiler = outer;
    return completed;
}

// One frame with the plain processor (no game fast paths).
bool run_frame(Machine &m, uint8_t buttons);

} // namespace kvq
