#pragma once
// The processor's memory map. RAM and PRG are served inline; the picture
// processor, the controller port and sprite DMA (0x2000-0x7FFF) go through one
// out-of-line call each way.
#include "kvq/machine.hpp"

namespace kvq {

uint8_t io_read(Machine &m, uint16_t address);
// True when the write left work for the frame loop: extra cycles to charge, an
// interrupt to enter or a scroll write to time.
bool io_write(Machine &m, uint16_t address, uint8_t value);

inline uint8_t bus_read(Machine &m, uint16_t address) {
    if (address < 0x2000) return m.ram[address & 0x07FF];
    if (address >= 0x8000) return m.prg[address & 0x7FFF];
    return io_read(m, address);
}

inline void bus_write(Machine &m, uint16_t address, uint8_t value) {
    if (address < 0x2000) {
        m.ram[address & 0x07FF] = value;
    } else if (address < 0x8000) {
        io_write(m, address, value);
    }
    // 0x8000 and up: ROM is not writable.
}

// 14-bit picture-processor address (0x2000..0x3EFF) -> index into ppu.vram.
inline uint16_t nametable_index(const Machine &m, uint16_t a) {
    uint16_t table = m.vertical_mirroring ? ((a >> 10) & 1) : ((a >> 11) & 1);
    return static_cast<uint16_t>((a & 0x3FF) + 1024 * table);
}

// Palette RAM index with the sprite mirrors of the backdrop entries folded.
inline uint8_t palette_index(uint16_t a) {
    uint8_t i = a & 0x1F;
    if ((i & 0x13) == 0x10) i &= 0x0F;
    return i;
}

// Stores a palette byte and keeps the gray cache and dirty mask current.
void palette_write(Machine &m, uint8_t index, uint8_t value);

} // namespace kvq
