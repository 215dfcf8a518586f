/*
 * Each check compares one member of both consoles and returns its path as text on the first
 * mismatch, so the field order below decides which difference is reported when several fields
 * differ. An empty string means every listed field matched.
 */
#pragma once
// Field-by-field comparison of two consoles' emulated state (not the cartridge,
// the caches or the fast-path switches), naming the first field that differs.
#include "kvq/machine.hpp"

#include <string>

namespace kvq::test {

inline std::string machine_diff(const Machine &a, const Machine &b) {
// Tests with !(a == b) so that members offering only operator== work, and #f turns the member path
// into the returned name, such as "ppu.fine_x".
#define KVQ_FIELD(f)                                                                               \
    if (!(a.f == b.f))                                                                             \
        return #f;
    // CPU registers come first; RAM is then walked byte by byte so a mismatch at index 16 is
    // reported as "ram[16]".
    KVQ_FIELD(cpu.pc)
    KVQ_FIELD(cpu.a)
    KVQ_FIELD(cpu.x)
    KVQ_FIELD(cpu.y)
    KVQ_FIELD(cpu.sp)
    KVQ_FIELD(cpu.p)
    for (size_t i = 0; i < a.ram.size(); ++i)
        if (a.ram[i] != b.ram[i])
            return "ram[" + std::to_string(i) + "]";
    // OAM, VRAM and palette are compared as whole members, so a mismatch names only the array, not
    // the index.
    KVQ_FIELD(extra_cycles)
    KVQ_FIELD(controller_state)
    KVQ_FIELD(controller_shift)
    KVQ_FIELD(controller_strobe)
    KVQ_FIELD(ppu.ctrl)
    KVQ_FIELD(ppu.mask)
    KVQ_FIELD(ppu.status)
    KVQ_FIELD(ppu.oam_addr)
    KVQ_FIELD(ppu.oam)
    KVQ_FIELD(ppu.vram)
    KVQ_FIELD(ppu.palette)
    KVQ_FIELD(ppu.data_buffer)
    KVQ_FIELD(ppu.addr)
    KVQ_FIELD(ppu.temp_addr)
    KVQ_FIELD(ppu.scroll_addr)
    KVQ_FIELD(ppu.render_addr)
    KVQ_FIELD(ppu.first_write)
    KVQ_FIELD(ppu.fine_x)
    KVQ_FIELD(ppu.scroll_x_low)
    KVQ_FIELD(ppu.scroll_x_px)
    KVQ_FIELD(ppu.scroll_y_px)
    KVQ_FIELD(ppu.scroll_override_x_px)
    KVQ_FIELD(ppu.frame_dot)
    KVQ_FIELD(ppu.next_event_dot)
    KVQ_FIELD(ppu.frame)
    KVQ_FIELD(ppu.nmi_pending)
    KVQ_FIELD(ppu.horizontal_scroll_write_pending)
    KVQ_FIELD(ppu.current_status_bar_split_x)
    KVQ_FIELD(ppu.last_status_bar_split_x)
#undef KVQ_FIELD
    return "";
}

} // namespace kvq::test
