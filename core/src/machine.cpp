// Power-on, the picture-processor registers, the controller port, sprite DMA and
// the event timeline.
#include "kvq/bus.hpp"
#include "kvq/frame_loop.hpp"
#include "kvq/palette.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kvq {

// PRG is repeated modulo the cartridge's size to fill the fixed array, so a shorter image appears
// several times. CHR is copied up to the shorter of the two lengths. Then each 8-pixel row of all
// 512 tiles becomes one word with two bits per pixel, leftmost pixel in the lowest bits. For
// example, planes b = 0x01 and c = 0x00 set only pixel 7, giving the word 1 << 14.
CartridgeImage::CartridgeImage(const Cartridge &cartridge) {
    const size_t n = cartridge.prg.size();
    for (size_t i = 0; i < prg.size(); ++i) prg[i] = cartridge.prg[i % n];
    prg_mask = cartridge.prg_mask();
    refresh_opcodes();
    std::copy_n(cartridge.chr.begin(), std::min<size_t>(chr.size(), cartridge.chr.size()),
                chr.begin());
    vertical_mirroring = cartridge.vertical_mirroring;
    for (int tile = 0; tile < 512; ++tile) {
        for (int r = 0; r < 8; ++r) {
            uint8_t b = chr[tile * 16 + r];
            uint8_t c = chr[tile * 16 + r + 8];
            uint16_t word = 0;
            for (int k = 0; k < 8; ++k) {
                unsigned lo = (b >> (7 - k)) & 1;
                unsigned hi = (c >> (7 - k)) & 1;
                word |= static_cast<uint16_t>((lo | (hi << 1)) << (2 * k));
            }
            pattern[tile * 16 + r] = word;
        }
    }
}

void CartridgeImage::refresh_opcodes() {
    // These asserts pin opcodes and marked at the fixed distances kOpcodesOffset and kMarkedOffset
    // past prg.
    static_assert(offsetof(CartridgeImage, opcodes) == offsetof(CartridgeImage, prg) + kOpcodesOffset);
    static_assert(offsetof(CartridgeImage, marked) == offsetof(CartridgeImage, prg) + kMarkedOffset);
    // Every address outside the copied PRG range reads as kOffTrackOpcode.
    opcodes.fill(kOffTrackOpcode);
    std::copy(prg.begin(), prg.end() - 2, opcodes.begin() + 0x8000);
}

const uint8_t *CartridgeImage::marked_opcodes(std::span<const uint16_t> entries) const {
    // The marked copy is built once per image. Only the entries passed by the first caller are
    // applied; later calls with other entries get the same table. Concurrent first callers wait
    // for the single build.
    std::call_once(marks_made_.flag, [&] {
        marked = opcodes;
        for (uint16_t a : entries)
            marked[a] = kOffTrackOpcode;
    });
    return marked.data();
}

Machine::Machine(const Cartridge &cartridge)
    : Machine(std::make_shared<const CartridgeImage>(cartridge)) {}

Machine::Machine(std::shared_ptr<const CartridgeImage> shared) {
    use_image(std::move(shared));
    power_on();
}

// Raw pointers into the image are cached here. They stay valid because the machine holds the
// shared image.
void Machine::use_image(std::shared_ptr<const CartridgeImage> shared) {
    image = std::move(shared);
    prg = image->prg.data();
    chr = image->chr.data();
    pattern = image->pattern.data();
    prg_mask = image->prg_mask;
    vertical_mirroring = image->vertical_mirroring;
}

// Resets the CPU, RAM (all 0xFF), controller and PPU. It then resets the palette and lookup caches
// and invalidates the background cache, each under its own write lock. pc is read last, after the
// CPU reset.
void Machine::power_on() {
    cpu = Cpu{};
    ram.fill(0xFF);
    extra_cycles = 0;
    controller_state = 0;
    controller_shift = 0;
    controller_strobe = false;
    ppu = Ppu{};
    {
        RwLock::WriteGuard guard(caches.lut_lock);
        caches.palette_gray.fill(GRAY_PALETTE[0]);
        caches.lut.fill(0x72727272u);
        caches.dirty.store(0);
    }
    {
        RwLock::WriteGuard guard(caches.background_lock);
        caches.background_valid = false;
    }
    cpu.pc = vector(0x7FFC);
}

// Keeps the gray cache in step with the palette and records which palettes need rebuilding. Index
// 0 marks all four bits. Indices 1..15 that are not multiples of 4 set bit index >> 2, so index 6
// sets 0x02. Indices 4, 8, 12 and 16 and above mark nothing.
void palette_write(Machine &m, uint8_t index, uint8_t value) {
    m.ppu.palette[index] = value;
    m.caches.palette_gray[index] = GRAY_PALETTE[value & 0x3F];
    if (index == 0) {
        m.caches.dirty.store(0x0F, std::memory_order_relaxed);
    } else if (index < 16 && (index & 3) != 0) {
        m.caches.dirty.fetch_or(static_cast<uint8_t>(1u << (index >> 2)), std::memory_order_relaxed);
    }
}

namespace {

// While the strobe is high, every read returns bit 0 of the live state. Otherwise each read shifts
// out one bit and fills with ones from the top. A latched 0x05 reads 1, 0, 1, 0, 0, 0, 0, 0 and
// then 1 forever. Bit 6 is always set.
uint8_t controller_read(Machine &m) {
    if (m.controller_strobe) return (m.controller_state & 1) | 0x40;
    uint8_t r = m.controller_shift & 1;
    m.controller_shift = static_cast<uint8_t>((m.controller_shift >> 1) | 0x80);
    return r | 0x40;
}

uint16_t data_port_step(const Machine &m) { return (m.ppu.ctrl & 0x04) ? 32 : 1; }

// The register is chosen by the low three bits, so the eight registers repeat through
// 0x2000..0x3FFF. A status read clears bit 7 and resets the shared write toggle. A data read below
// 0x3F00 returns the previous buffer contents and refills the buffer, while palette reads answer
// at once. The address steps and wraps at 14 bits before the read.
uint8_t ppu_register_read(Machine &m, uint16_t address) {
    Ppu &p = m.ppu;
    switch (address & 7) {
        case 2: {
            uint8_t s = p.status;
            p.status &= 0x7F;
            p.first_write = true;
            return s;
        }
        case 4: return p.oam[p.oam_addr];
        case 7: {
            uint16_t a = p.addr;
            p.addr = static_cast<uint16_t>((a + data_port_step(m)) & 0x3FFF);
            a &= 0x3FFF;
            if (a >= 0x3F00) return p.palette[palette_index(a)];
            uint8_t old = p.data_buffer;
            p.data_buffer = (a & 0x2000) ? p.vram[nametable_index(m, a)] : m.chr[a & 0x1FFF];
            return old;
        }
        default: return 0;
    }
}

// True when the write raised an interrupt or left a scroll write to time.
bool ppu_register_write(Machine &m, uint16_t address, uint8_t value) {
    Ppu &p = m.ppu;
    switch (address & 7) {
        case 0: {
            uint8_t old = p.ctrl;
            p.ctrl = value;
            // The nametable select goes into bits 10-11 of both temp_addr and scroll_addr. An
            // interrupt is raised only when bit 7 turns on while status bit 7 is already set. The
            // return value reports nmi_pending even if it was set earlier.
            uint16_t nt = static_cast<uint16_t>((value & 3) << 10);
            p.temp_addr = static_cast<uint16_t>((p.temp_addr & ~0x0C00) | nt);
            p.scroll_addr = static_cast<uint16_t>((p.scroll_addr & ~0x0C00) | nt);
            p.scroll_x_px = static_cast<uint16_t>((value & 1) * 256 + p.scroll_x_low);
            if ((value & 0x80) && !(old & 0x80) && (p.status & 0x80)) p.nmi_pending = true;
            return p.nmi_pending;
        }
        case 1: p.mask = value; break;
        case 3: p.oam_addr = value; break;
        case 4: p.oam[p.oam_addr++] = value; break;
        case 5:
            // The first write sets fine x and puts coarse x in bits 0-4. It flags a pending
            // horizontal write only when the value differs from the last one.
            if (p.first_write) {
                p.fine_x = value & 7;
                p.scroll_x_px = static_cast<uint16_t>((p.ctrl & 1) * 256 + value);
                p.horizontal_scroll_write_pending = value != p.scroll_x_low;
                p.scroll_x_low = value;
                p.temp_addr = static_cast<uint16_t>((p.temp_addr & 0xFFE0) | (value >> 3));
            } else {
                // The mask 0x8C1F keeps bits 15, 10-11 and 0-4. For value 43, fine y 3 gives
                // 0x3000 and coarse y 5 gives 0xA0. The return below repeats the flag left by the
                // first write.
                p.scroll_y_px = value;
                p.temp_addr = static_cast<uint16_t>((p.temp_addr & 0x8C1F) | ((value & 7) << 12) |
                                                    ((value >> 3) << 5));
            }
            p.scroll_addr = p.temp_addr;
            p.first_write = !p.first_write;
            return p.horizontal_scroll_write_pending;
        case 6:
            if (p.first_write) {
                // The first write keeps only six bits of the high byte. The second write completes
                // temp_addr and copies it into addr.
                p.temp_addr = static_cast<uint16_t>(((value & 0x3F) << 8) | (p.temp_addr & 0xFF));
            } else {
                p.temp_addr = static_cast<uint16_t>((p.temp_addr & 0xFF00) | value);
                p.addr = p.temp_addr;
            }
            p.first_write = !p.first_write;
            break;
        case 7: {
            uint16_t a = p.addr;
            uint16_t a14 = a & 0x3FFF;
            // Writes below 0x2000 change nothing, but the address still steps.
            if (a14 >= 0x3F00) {
                palette_write(m, palette_index(a14), value);
            } else if (a14 >= 0x2000) {
                p.vram[nametable_index(m, a14)] = value;
            }
            p.addr = static_cast<uint16_t>((a + data_port_step(m)) & 0x3FFF);
            break;
        }
        default: break; // 2: status is read-only
    }
    return false;
}

void sprite_dma(Machine &m, uint8_t page) {
    uint16_t base = static_cast<uint16_t>(page << 8);
    // RAM pages are read through the 2 KiB mirror. Any other page below 0x8000 goes through
    // bus_read byte by byte, so its read side effects happen. For example, with oam_addr 0x10 the
    // first 240 bytes fill oam[0x10..0x100) and the last 16 fill oam[0..0x10). oam_addr itself is
    // left as it was.
    const uint8_t *plain = base < 0x2000    ? &m.ram[base & 0x07FF]
                           : base >= 0x8000 ? &m.prg[base & 0x7FFF]
                                            : nullptr;
    if (plain) {
        // RAM and PRG pages have no read side effects: copy them in two pieces
        // around the wrap of the sprite address.
        unsigned start = m.ppu.oam_addr;
        std::memcpy(&m.ppu.oam[start], plain, 256 - start);
        std::memcpy(&m.ppu.oam[0], plain + (256 - start), start);
    } else {
        for (unsigned k = 0; k < 256; ++k)
            m.ppu.oam[(m.ppu.oam_addr + k) & 0xFF] = bus_read(m, static_cast<uint16_t>(base + k));
    }
    m.extra_cycles = static_cast<uint16_t>(m.extra_cycles + 513);
}

} // namespace

// RAM repeats every 2 KiB below 0x2000. PRG is masked to a 32 KiB window. Unmapped addresses read
// 0.
uint8_t io_read(Machine &m, uint16_t address) {
    if (address < 0x2000) return m.ram[address & 0x07FF];
    if (address < 0x4000) return ppu_register_read(m, address);
    if (address == 0x4016) return controller_read(m);
    if (address >= 0x8000) return m.prg[address & 0x7FFF];
    return 0;
}

// Returns true after sprite DMA and when ppu_register_write reports an interrupt or a pending
// scroll write. Raising the strobe latches the current button state into the shift register.
bool io_write(Machine &m, uint16_t address, uint8_t value) {
    if (address < 0x2000) {
        m.ram[address & 0x07FF] = value;
    } else if (address < 0x4000) {
        return ppu_register_write(m, address, value);
    } else if (address == 0x4014) {
        sprite_dma(m, value);
        return true;
    } else if (address == 0x4016) {
        m.controller_strobe = value & 1;
        if (m.controller_strobe) m.controller_shift = m.controller_state;
    }
    return false;
}

// Jumps from event to event instead of stepping dot by dot. Each turn moves to the next event dot
// or uses up the remaining dots. The schedule runs vblank start, vblank end, sprite-zero hit, then
// frame end, which wraps to dot 0. The result is true if any frame ended during the call, and a
// zero count returns false at once. The off-schedule fallback relies on that order of the four
// dots.
bool advance_timeline(Machine &m, uint64_t dots) {
    Ppu &p = m.ppu;
    bool completed = false;
    while (dots > 0) {
        uint64_t gap = p.next_event_dot > p.frame_dot ? p.next_event_dot - p.frame_dot : 0;
        uint64_t step = std::min(gap, dots);
        p.frame_dot += step;
        dots -= step;
        if (p.frame_dot == kSpriteZeroHitDot) {
            p.status |= 0x40;
            p.next_event_dot = kFrameDots;
        } else if (p.frame_dot == kVblankStartDot) {
            p.status |= 0x80;
            if (p.ctrl & 0x80) p.nmi_pending = true;
            p.next_event_dot = kVblankEndDot;
        } else if (p.frame_dot == kVblankEndDot) {
            p.status &= static_cast<uint8_t>(~0xC0);
            p.next_event_dot = kSpriteZeroHitDot;
        } else if (p.frame_dot == kFrameDots) {
            p.frame_dot = 0;
            p.next_event_dot = kVblankStartDot;
            p.frame += 1;
            p.last_status_bar_split_x = p.current_status_bar_split_x;
            p.current_status_bar_split_x = 0;
            completed = true;
        } else if (p.frame_dot >= p.next_event_dot) {
            // Only a restored state can hold an event dot off the schedule; resume
            // the schedule instead of stalling on it.
            p.next_event_dot = p.frame_dot < kVblankStartDot   ? kVblankStartDot
                               : p.frame_dot < kVblankEndDot   ? kVblankEndDot
                               : p.frame_dot < kSpriteZeroHitDot ? kSpriteZeroHitDot
                                                                 : kFrameDots;
        }
    }
    return completed;
}

// Converts the Cpu into working registers and back around the register-level entry, as
// execute_instruction does.
void enter_nmi(Machine &m) {
    Regs c = regs_of(m.cpu);
    enter_nmi(m, c);
    m.cpu = cpu_of(c);
}

bool run_frame(Machine &m, uint8_t buttons) { return run_frame_with<NoHooks>(m, buttons); }

} // namespace kvq
