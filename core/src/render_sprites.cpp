// The sprite pass: which sprites each row shows (the first eight in OAM order
// that cover it), and the gray sprite pass over a drawn window.
#include "kvq/render.hpp"

#include "render_rows.hpp"

#include <cstring>

namespace kvq {

using namespace render_detail;

namespace render_detail {

// Rows are counted eight at a time: the counts of a sprite's eight rows are
// one 64-bit word, and a row takes the sprite while its count is below eight
// (counts never exceed eight, so adding 0x78 sets a byte's top bit exactly at
// eight, without carries).
void select_sprite_rows(const Machine &m, SpriteRows &shown) {
    static_assert(kSpritesPerRow == 8, "a count reaches eight at 0x78 + 8 = 0x80");
    constexpr uint64_t kOnes = 0x0101010101010101u;
    // Room for the eight rows below any Y, the ones past row 239 never counted.
    std::array<uint8_t, 256 + 8> count{};
    for (int i = 0; i < 64; ++i) {
        const int top = m.ppu.oam[4 * i];
        // A sprite is shown from the row below its Y; it never reaches past row 239.
        const int rows = std::min(8, NES_HEIGHT - 1 - top);
        if (rows <= 0) {
            shown.rows[i] = 0;
            continue;
        }
        uint64_t counts;
        std::memcpy(&counts, count.data() + top + 1, 8);
        const uint64_t in_picture = rows == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * rows)) - 1;
        const uint64_t takes = ~((counts + 0x78 * kOnes) >> 7) & kOnes & in_picture;
        counts += takes;
        std::memcpy(count.data() + top + 1, &counts, 8);
        // Byte j's bit to bit j.
        shown.rows[i] = static_cast<uint8_t>((takes * 0x0102040810204080u) >> 56);
    }
}

void select_sprite_lines(const Machine &m, SpriteLines &lines) {
    lines.members.fill(0);
    SpriteRows shown;
    select_sprite_rows(m, shown);
    for (int i = 0; i < 64; ++i)
        for (unsigned rows = shown.rows[i]; rows != 0; rows &= rows - 1)
            lines.members[m.ppu.oam[4 * i] + 1 + std::countr_zero(rows)] |= uint64_t{1} << i;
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
    SpriteRows shown;
    select_sprite_rows(m, shown);
    const int last_row = first_row + height - 1;
    for (int i = 63; i >= 0; --i) {
        unsigned rows = shown.rows[i];
        if (rows == 0)
            continue;
        // Rows top + 1 + j of the sprite, for j from j0 to j1, lie in the window.
        const int top = m.ppu.oam[4 * i];
        const int j0 = std::max(0, first_row - top - 1), j1 = std::min(7, last_row - top - 1);
        if (j0 > j1)
            continue;
        rows &= (2u << j1) - (1u << j0);
        SpriteShape s;
        if (rows == 0 || !sprite_shape(m, i, first_col, width, s))
            continue;
        // The sprite's two planes, eight rows each (byte w is row w), upside
        // down for a vertical flip.
        uint64_t plane0, plane1;
        std::memcpy(&plane0, m.chr + s.pattern, 8);
        std::memcpy(&plane1, m.chr + s.pattern + 8, 8);
        if (s.attributes & 0x80) {
            plane0 = __builtin_bswap64(plane0);
            plane1 = __builtin_bswap64(plane1);
        }
        const bool mirrored = !(s.attributes & 0x40);
        for (; rows != 0; rows &= rows - 1) {
            const int w = std::countr_zero(rows);
            unsigned p0 = (plane0 >> (8 * w)) & 0xFF, p1 = (plane1 >> (8 * w)) & 0xFF;
            if (mirrored) {
                p0 = kReversedBits[p0];
                p1 = kReversedBits[p1];
            }
            const int y = top + 1 + w;
            draw_sprite_pixels(m, s, y, {p0, p1}, first_col,
                               MappedRow{out + size_t(y - first_row) * size_t(width), map});
        }
    }
}

} // namespace

void draw_sprites_gray(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                       int width, int height) {
    draw_sprites_mapped(m, out, out_len, first_row, first_col, width, height,
                        m.caches.palette_gray.data());
}

void draw_sprites_entries(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                          int first_col, int width, int height) {
    static constexpr auto kIdentity = [] {
        std::array<uint8_t, 32> map{};
        for (int i = 0; i < 32; ++i) map[i] = uint8_t(i);
        return map;
    }();
    draw_sprites_mapped(m, out, out_len, first_row, first_col, width, height, kIdentity.data());
}

void draw_sprites_colours(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                          int first_col, int width, int height) {
    uint8_t colours[32];
    for (int i = 0; i < 32; ++i) colours[i] = m.ppu.palette[i] & 0x3F;
    draw_sprites_mapped(m, out, out_len, first_row, first_col, width, height, colours);
}

} // namespace kvq
