// The sprite pass: which sprites each row shows (the first eight in OAM order
// that cover it), and the gray sprite pass over a drawn window.
#include "kvq/render.hpp"

#include "render_rows.hpp"

#include <cstring>

namespace kvq {

using namespace render_detail;

namespace render_detail {

void select_sprite_lines(const Machine &m, SpriteLines &lines) {
    lines.members.fill(0);
    std::array<uint8_t, NES_HEIGHT> count{};
    for (int i = 0; i < 64; ++i) {
        const int top = m.ppu.oam[4 * i];
        // A sprite is shown from the row below its Y; it never reaches past row 239.
        const int last = std::min(top + 8, NES_HEIGHT - 1);
        for (int y = top + 1; y <= last; ++y) {
            if (count[y] < kSpritesPerRow) {
                ++count[y];
                lines.members[y] |= uint64_t{1} << i;
            }
        }
    }
}

} // namespace render_detail

namespace {

// Stores palette entries as map[entry] into one output row; whole sprite rows
// as one eight-byte merge.
struct MappedRow {
    uint8_t *row;
    const uint8_t *map;

    void operator()(int i, uint8_t entry) const { row[i] = map[entry]; }

    void eight(int i, unsigned p0, unsigned p1, unsigned entries) const {
        // Pixel values 1, 2 and 3 as bytes of 1 times their colours (no carries).
        const uint64_t colours = kSpreadBits[p0 & ~p1 & 0xFF] * map[entries + 1] +
                                 kSpreadBits[p1 & ~p0 & 0xFF] * map[entries + 2] +
                                 kSpreadBits[p0 & p1 & 0xFF] * map[entries + 3];
        const uint64_t opaque = kSpreadBits[(p0 | p1) & 0xFF] * 0xFF;
        uint64_t bytes;
        std::memcpy(&bytes, row + i, 8);
        bytes = (bytes & ~opaque) | colours;
        std::memcpy(row + i, &bytes, 8);
    }
};

// The sprite pass over a drawn window, each sprite pixel's palette entry
// (0..31) written as map[entry]. Sprite by sprite, highest OAM index first:
// every row then gets its sprites in the order of drawing row by row, while
// what a sprite needs whatever the row is worked out once.
void draw_sprites_mapped(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                         int first_col, int width, int height, const uint8_t *map) {
    check_window(first_row, first_col, width, height, out_len, size_t(width) * size_t(height));
    if (!sprites_on(m) || width == 0)
        return;
    SpriteLines lines;
    select_sprite_lines(m, lines);
    const int last_row = std::min(first_row + height, NES_HEIGHT) - 1;
    for (int i = 63; i >= 0; --i) {
        const int top = m.ppu.oam[4 * i];
        const int y0 = std::max(top + 1, first_row), y1 = std::min(top + 8, last_row);
        SpriteShape s;
        if (y0 > y1 || !sprite_shape(m, i, first_col, width, s))
            continue;
        const uint64_t bit = uint64_t{1} << i;
        for (int y = y0; y <= y1; ++y)
            if (lines.members[y] & bit)
                draw_sprite_line(m, s, y, first_col,
                                 MappedRow{out + size_t(y - first_row) * size_t(width), map});
    }
}

} // namespace

void draw_sprites_gray(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                       int width, int height) {
    draw_sprites_mapped(m, out, out_len, first_row, first_col, width, height,
                        m.caches.palette_gray.data());
}

void draw_sprites_colours(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                          int first_col, int width, int height) {
    uint8_t colours[32];
    for (int i = 0; i < 32; ++i) colours[i] = m.ppu.palette[i] & 0x3F;
    draw_sprites_mapped(m, out, out_len, first_row, first_col, width, height, colours);
}

} // namespace kvq
