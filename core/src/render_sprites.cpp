// The sprite pass: which sprites each row shows (the first eight in OAM order
// that cover it), and the gray sprite pass over a drawn window.
#include "kvq/render.hpp"

#include "render_rows.hpp"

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

// The sprite pass over a drawn window, each sprite pixel's palette entry
// (0..31) written as map[entry].
void draw_sprites_mapped(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                         int first_col, int width, int height, const uint8_t *map) {
    check_window(first_row, first_col, width, height, out_len, size_t(width) * size_t(height));
    if (!sprites_on(m) || width == 0)
        return;
    SpriteLines lines;
    select_sprite_lines(m, lines);
    for (int j = 0; j < height; ++j) {
        uint8_t *row = out + size_t(j) * size_t(width);
        draw_sprite_row(m, lines, first_row + j, first_col, width,
                        [&](int i, uint8_t entry) { row[i] = map[entry]; });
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
