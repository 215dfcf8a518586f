/*
 * Keeps the renderer's palette caches in step with the PPU palette. rebuild_palette_caches maps
 * the 32 palette bytes to gray, then under the lookup-table write lock rebuilds all four 256-word
 * subtables and clears the dirty mask. clear_background_cache marks the background canvas invalid
 * under its own lock.
 */
#include "kvq/render_caches.hpp"

#include "kvq/machine.hpp"
#include "kvq/palette.hpp"

namespace kvq {

void rebuild_lut_subtable(const RenderCaches &caches, int p) {
    const uint8_t colours[4] = {caches.palette_gray[0], caches.palette_gray[4 * p + 1],
                                caches.palette_gray[4 * p + 2], caches.palette_gray[4 * p + 3]};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint32_t word = 0;
        for (unsigned k = 0; k < 4; ++k) word |= uint32_t{colours[(byte >> (2 * k)) & 3]} << (8 * k);
        caches.lut[p * 256 + byte] = word;
    }
}

void rebuild_palette_caches(Machine &m) {
    RenderCaches &c = m.caches;
    for (int i = 0; i < 32; ++i) c.palette_gray[i] = GRAY_PALETTE[m.ppu.palette[i] & 0x3F];
    RwLock::WriteGuard guard(c.lut_lock);
    for (int p = 0; p < 4; ++p) rebuild_lut_subtable(c, p);
    c.dirty.store(0);
}

void clear_background_cache(const Machine &m) {
    RwLock::WriteGuard guard(m.caches.background_lock);
    m.caches.background_valid = false;
}

} // namespace kvq
