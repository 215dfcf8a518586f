#pragma once
// A deliberately plain picture renderer for the tests: every pixel on its own,
// straight from the tile and sprite rules, with no tables, caches or runs. The
// real renderers must match it byte for byte.
#include "kvq/machine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kvq::test {

struct RefBackground {
    uint8_t entry; // palette entry: attribute * 4 + pixel, or 0 for a transparent pixel
    bool opaque;
};

inline uint16_t ref_scroll_x(const Machine &m) {
    return m.ppu.scroll_override_x_px ? *m.ppu.scroll_override_x_px : m.ppu.scroll_x_px;
}

inline RefBackground ref_background(const Machine &m, int x, int y, bool split) {
    if (!(m.ppu.mask & 0x08))
        return {0, false};
    const unsigned s = ref_scroll_x(m);
    const unsigned v = m.ppu.scroll_y_px;
    unsigned row, col;
    if (y < 32) {
        row = y;
        col = x;
    } else if (split && y == 32 && (m.ppu.palette[0] & 0x3F) == 0x22 && s == 299 &&
               unsigned(x) < m.ppu.last_status_bar_split_x) {
        row = 32;
        col = x;
    } else {
        row = y + v;
        col = (x + s) & 0xFFFF;
    }
    const unsigned n = m.vertical_mirroring ? (col >> 8) & 1 : (row / 240) & 1;
    const unsigned r = row % 240;
    const unsigned tile = m.ppu.vram[n * 1024 + (r >> 3) * 32 + ((col >> 3) & 31)];
    const unsigned a = tile * 16 + (r & 7) + ((m.ppu.ctrl & 0x10) ? 0x1000 : 0);
    const unsigned p0 = m.chr[a & 0x1FFF];
    const unsigned p1 = m.chr[(a | 8) & 0x1FFF];
    const unsigned bit = 7 - (col & 7);
    const unsigned pixel = ((p0 >> bit) & 1) + 2 * ((p1 >> bit) & 1);
    const unsigned shift = ((col >> 3) & 2) + (((r >> 3) & 2) << 1);
    const unsigned q = (m.ppu.vram[n * 1024 + 960 + (r >> 5) * 8 + ((col >> 5) & 7)] >> shift) & 3;
    if (pixel == 0)
        return {0, false};
    return {static_cast<uint8_t>(q * 4 + pixel), true};
}

// Colour number (0..63) of picture pixel (x, y); `split` applies the status-bar
// split to the background pass (the behind-background test always applies it).
inline uint8_t ref_colour(const Machine &m, int x, int y, bool split) {
    const auto &pal = m.ppu.palette;
    uint8_t out = pal[ref_background(m, x, y, split).entry] & 0x3F;
    if (!(m.ppu.mask & 0x10))
        return out;

    bool shown[64] = {};
    int count = 0;
    for (int i = 0; i < 64; ++i) {
        const int top = m.ppu.oam[4 * i];
        if (top < 239 && y >= top + 1 && y <= std::min(top + 8, 239) && count < 8) {
            ++count;
            shown[i] = true;
        }
    }
    for (int i = 63; i >= 0; --i) {
        if (!shown[i])
            continue;
        const uint8_t *o = &m.ppu.oam[4 * i];
        const int k = x - o[3];
        if (k < 0 || k > 7)
            continue;
        const int w = y - o[0] - 1;
        const int pattern_row = (o[2] & 0x80) ? 7 - w : w;
        const unsigned a = o[1] * 16 + pattern_row + ((m.ppu.ctrl & 0x08) ? 0x1000 : 0);
        const unsigned p0 = m.chr[a & 0x1FFF];
        const unsigned p1 = m.chr[(a + 8) & 0x1FFF];
        const int bit = (o[2] & 0x40) ? k : 7 - k;
        const unsigned v = ((p0 >> bit) & 1) + 2 * ((p1 >> bit) & 1);
        if (v == 0)
            continue;
        if ((o[2] & 0x20) && (m.ppu.mask & 0x08)) {
            const RefBackground bg = ref_background(m, x, y, true);
            if (bg.opaque) {
                out = pal[bg.entry] & 0x3F;
                continue;
            }
        }
        out = pal[16 + (o[2] & 3) * 4 + v] & 0x3F;
    }
    return out;
}

// The whole 256 x 240 picture as colour numbers.
struct RefPicture {
    std::array<uint8_t, NES_WIDTH * NES_HEIGHT> colour;
    uint8_t at(int x, int y) const { return colour[y * NES_WIDTH + x]; }
};

inline RefPicture ref_picture(const Machine &m, bool split) {
    RefPicture p;
    for (int y = 0; y < NES_HEIGHT; ++y)
        for (int x = 0; x < NES_WIDTH; ++x)
            p.colour[y * NES_WIDTH + x] = ref_colour(m, x, y, split);
    return p;
}

} // namespace kvq::test
