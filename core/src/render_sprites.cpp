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
    lines.shown.fill(0);
    std::array<uint8_t, NES_HEIGHT> count{};
    for (int i = 0; i < 64; ++i) {
        const int top = m.ppu.oam[4 * i];
        // A sprite is shown from the row below its Y; it never reaches past row 239.
        const int last = std::min(top + 8, NES_HEIGHT - 1);
        if (last <= top)
            continue;
        // Each row it covers shows a sprite: this one or eight before it.
        const int first = top + 1, n = last - top, bit = first % 64;
        const uint64_t rows = (uint64_t{1} << n) - 1;
        lines.shown[first / 64] |= rows << bit;
        if (bit + n > 64)
            lines.shown[first / 64 + 1] |= rows >> (64 - bit);
        for (int y = first; y <= last; ++y) {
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
// (0..31) written as map[entry]. Only rows that show a sprite are visited.
void draw_sprites_mapped(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                         int first_col, int width, int height, const uint8_t *map) {
    check_window(first_row, first_col, width, height, out_len, size_t(width) * size_t(height));
    if (!sprites_on(m) || width == 0)
        return;
    SpriteLines lines;
    select_sprite_lines(m, lines);
    const int end = first_row + height;
    for (int word = first_row / 64; word * 64 < end; ++word) {
        uint64_t rows = lines.shown[word];
        while (rows != 0) {
            const int y = word * 64 + std::countr_zero(rows);
            rows &= rows - 1;
            if (y < first_row || y >= end)
                continue;
            const MappedRow put{out + size_t(y - first_row) * size_t(width), map};
            draw_sprite_row(m, lines, y, first_col, width, put);
        }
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
