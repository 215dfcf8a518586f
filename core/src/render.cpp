// The gray and RGB renderers and the background-pixel query.
#include "kvq/render.hpp"

#include "kvq/internal_fault.hpp"
#include "kvq/palette.hpp"
#include "render_rows.hpp"

#include <cstring>
#include <string>

namespace kvq {

using namespace render_detail;

namespace {

// Shifts each packed master-palette colour right and keeps the low eight bits in the cast, so each
// table holds one channel byte for each of the 64 colours.
template <int Shift> constexpr std::array<uint8_t, 64> channel_table() {
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; ++i)
        t[i] = static_cast<uint8_t>(MASTER_RGB_PALETTE[i] >> Shift);
    return t;
}
constexpr std::array<uint8_t, 64> kRed = channel_table<16>();
constexpr std::array<uint8_t, 64> kGreen = channel_table<8>();
constexpr std::array<uint8_t, 64> kBlue = channel_table<0>();

} // namespace

namespace render_detail {

// Every renderer calls this before writing. It faults on a negative value, a window reaching past
// NES_WIDTH by NES_HEIGHT, or an output shorter than needed.
void check_window(int first_row, int first_col, int width, int height, size_t out_len,
                  size_t needed) {
    if (first_row < 0 || first_col < 0 || width < 0 || height < 0 ||
        first_row + height > NES_HEIGHT || first_col + width > NES_WIDTH) {
        internal_fault("render window (" + std::to_string(first_row) + ", " +
                       std::to_string(first_col) + ", " + std::to_string(width) + ", " +
                       std::to_string(height) + ") is outside the picture");
    }
    if (out_len < needed) {
        internal_fault("render output holds " + std::to_string(out_len) + " bytes, needs " +
                       std::to_string(needed));
    }
}

void check_lock(const RwLock &lock) {
    if (lock.poisoned())
        internal_fault("renderer cache lock is poisoned");
}

// dirty is a mask with one bit per background sub-palette whose gray subtable is stale. A zero
// mask returns without locking. Example: a mask of 0b0101 rebuilds subtables 0 and 2.
void refresh_lookup_table(const RenderCaches &caches) {
    if (caches.dirty.load(std::memory_order_acquire) == 0)
        return;
    RwLock::WriteGuard guard(caches.lut_lock);
    check_lock(caches.lut_lock);
    // exchange reads and clears the mask in one step, so a bit set after this point stays for the
    // next call instead of being lost.
    const uint8_t stale = caches.dirty.exchange(0, std::memory_order_acq_rel);
    for (int p = 0; p < 4; ++p) {
        if (stale & (1u << p))
            rebuild_lut_subtable(caches, p);
    }
}

} // namespace render_detail

// Writes width * height gray bytes, row-major, then draws sprites over them.
void render_gray(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                 int width, int height) {
    check_window(first_row, first_col, width, height, out_len, size_t(width) * size_t(height));
    if (!background_on(m)) {
        // Background off fills the whole out_len, not only the window, with the backdrop gray.
        std::memset(out, m.caches.palette_gray[0], out_len);
    } else if (width > 0 && height > 0) {
        const RenderCaches &c = m.caches;
        // The refresh runs before the read guard is taken, because it takes the write guard
        // itself.
        refresh_lookup_table(c);
        RwLock::ReadGuard guard(c.lut_lock);
        check_lock(c.lut_lock);
        const uint16_t s = scroll_x(m);
        const uint64_t v = m.ppu.scroll_y_px;
        for (int j = 0; j < height; ++j) {
            const int y = first_row + j;
            uint8_t *row_out = out + size_t(j) * size_t(width);
            // Status-bar rows are drawn unscrolled. Lower rows read background row y +
            // scroll_y_px, shifted right by scroll_x; e.g. y 100 with v 16 reads row 116.
            if (y < kStatusBarRows) {
                draw_gray_run(BackgroundRow(m, y), static_cast<uint16_t>(first_col), width,
                              c.lut.data(), row_out);
            } else {
                draw_gray_run(BackgroundRow(m, y + v), static_cast<uint16_t>(first_col + s), width,
                              c.lut.data(), row_out);
            }
        }
    }
    draw_sprites_gray(m, out, out_len, first_row, first_col, width, height);
}

namespace {

// For each colour channel and background sub-palette, a byte of four 2-bit pixels
// -> four channel bytes (pixel k in byte k): the gray lookup table's trick, built
// per call because RGB frames are far rarer than gray ones.
struct ChannelTables {
    // One 1024-word table per channel (red, green, blue), each holding four 256-entry sub-palette
    // sections.
    std::array<std::array<uint32_t, 4 * 256>, 3> lut;
};

// A byte of four 2-bit pixels of each background sub-palette -> the four
// pixels' `level` of their colours, pixel k in byte k.
void build_level_table(const Machine &m, const std::array<uint8_t, 64> &level,
                       std::array<uint32_t, 4 * 256> &t) {
    const auto &pal = m.ppu.palette;
    for (int p = 0; p < 4; ++p) {
        // Slot 0 is always the backdrop pal[0], so pixel value 0 in any sub-palette shows the
        // backdrop; & 0x3F keeps the index within the 64 master colours.
        const uint8_t c[4] = {level[pal[0] & 0x3F], level[pal[4 * p + 1] & 0x3F],
                              level[pal[4 * p + 2] & 0x3F], level[pal[4 * p + 3] & 0x3F]};
        uint16_t pair[16]; // two pixels -> two bytes
        for (int n = 0; n < 16; ++n)
            pair[n] = static_cast<uint16_t>(c[n & 3] | (c[n >> 2] << 8));
        for (int b = 0; b < 256; ++b)
            t[p * 256 + b] = pair[b & 15] | (uint32_t{pair[b >> 4]} << 16);
    }
}

void build_channel_tables(const Machine &m, ChannelTables &t) {
    build_level_table(m, kRed, t.lut[0]);
    build_level_table(m, kGreen, t.lut[1]);
    build_level_table(m, kBlue, t.lut[2]);
}

// The window's background row by row: the status bar unscrolled, the split's
// leading columns of row 32 unscrolled when `split`, the rest at the scroll.
// draw(row, first source column, width, row of the window, first column).
template <class Draw>
void walk_window(const Machine &m, int first_row, int first_col, int width, int height,
                 bool split, Draw &&draw) {
    const uint16_t s = scroll_x(m);
    const uint64_t v = m.ppu.scroll_y_px;
    const uint64_t split_end = split ? split_columns(m) : 0;
    // Number of leading window columns taken from the unscrolled split row. Example: split_end 64,
    // first_col 16, width 240 gives 48; it is 0 when the split ends at or before first_col.
    const int split_width =
        split_end > uint64_t(first_col)
            ? static_cast<int>(std::min<uint64_t>(split_end - first_col, width))
            : 0;
    for (int j = 0; j < height; ++j) {
        const int y = first_row + j;
        if (y < kStatusBarRows) {
            draw(BackgroundRow(m, y), static_cast<uint16_t>(first_col), width, j, 0);
            continue;
        }
        const int left = y == kSplitRow ? split_width : 0;
        if (left > 0)
            draw(BackgroundRow(m, kSplitRow), static_cast<uint16_t>(first_col), left, j, 0);
        // The remaining width - left columns start at source column first_col + left + scroll_x
        // and land at window column left.
        draw(BackgroundRow(m, y + v), static_cast<uint16_t>(first_col + left + s), width - left,
             j, left);
    }
}

// One output row in the three planes.
struct PlaneRow {
    uint8_t *ch[3];

    PlaneRow operator+(int i) const { return {{ch[0] + i, ch[1] + i, ch[2] + i}}; }
};

void draw_rgb_run(const BackgroundRow &row, uint16_t col, int width, const ChannelTables &t,
                  PlaneRow out) {
    // Each callback covers n pixels of one tile, starting at pixel k0, written at output index i.
    // A whole tile takes two lookups of four bytes each. Partial tiles look up one 2-bit pixel at
    // a time, and the uint8_t cast keeps byte 0, which is that pixel's level.
    walk_background_row(row, col, width, [&](TileRow tile, unsigned k0, int n, int i) {
        const unsigned sub = tile.attribute * 256;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t *lut = t.lut[ch].data() + sub;
            if (n == 8) {
                const uint32_t left = lut[tile.word & 0xFF];
                const uint32_t right = lut[tile.word >> 8];
                std::memcpy(out.ch[ch] + i, &left, 4);
                std::memcpy(out.ch[ch] + i + 4, &right, 4);
            } else {
                for (int k = 0; k < n; ++k)
                    out.ch[ch][i + k] = static_cast<uint8_t>(lut[tile.pixel(k0 + k)]);
            }
        }
    });
}

} // namespace

void render_rgb_planar(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                       int width, int height, bool split) {
    // The output is three planes, red then green then blue, each width * height bytes; a zero-area
    // window returns after the check without writing.
    const size_t plane = size_t(width) * size_t(height);
    check_window(first_row, first_col, width, height, out_len, 3 * plane);
    if (plane == 0)
        return;

    // Palette bytes reduced to master colour numbers, indexed by the entries the sprite drawer
    // reports.
    std::array<uint8_t, 32> colour_of;
    for (int i = 0; i < 32; ++i)
        colour_of[i] = m.ppu.palette[i] & 0x3F;

    if (!background_on(m)) {
        std::memset(out, kRed[colour_of[0]], plane);
        std::memset(out + plane, kGreen[colour_of[0]], plane);
        std::memset(out + 2 * plane, kBlue[colour_of[0]], plane);
    } else {
        // The tables are built on every call from the current palette, so no cache or lock is
        // involved.
        ChannelTables tables;
        build_channel_tables(m, tables);
        walk_window(m, first_row, first_col, width, height, split,
                    [&](const BackgroundRow &row, uint16_t col, int n, int j, int at) {
                        // Row j of the red plane starts at j * width plus the run's column; green
                        // and blue sit one and two planes further on.
                        uint8_t *red = out + size_t(j) * size_t(width) + at;
                        draw_rgb_run(row, col, n, tables, {{red, red + plane, red + 2 * plane}});
                    });
    }

    // Sprites are drawn after the background, so their pixels overwrite it.
    if (!sprites_on(m))
        return;
    SpriteLines lines;
    // Sprite lines are chosen once per frame, then each output row draws from them.
    select_sprite_lines(m, lines);
    for (int j = 0; j < height; ++j) {
        uint8_t *red = out + size_t(j) * size_t(width);
        draw_sprite_row(m, lines, first_row + j, first_col, width, [&](int i, uint8_t entry) {
            const uint8_t c = colour_of[entry];
            red[i] = kRed[c];
            red[plane + i] = kGreen[c];
            red[2 * plane + i] = kBlue[c];
        });
    }
}

namespace {

using ColourTable = std::array<uint32_t, 4 * 256>;

// Identity levels: build_level_table with this table yields colour numbers 0..63 instead of
// channel bytes, so render_colours writes one colour number per pixel.
constexpr std::array<uint8_t, 64> kColourNumber = [] {
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(i);
    return t;
}();

} // namespace

void render_colours(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                    int width, int height, bool split) {
    const size_t plane = size_t(width) * size_t(height);
    check_window(first_row, first_col, width, height, out_len, plane);
    if (plane == 0)
        return;
    if (!background_on(m)) {
        // Background off gives every pixel the backdrop's colour number.
        std::memset(out, m.ppu.palette[0] & 0x3F, plane);
    } else {
        ColourTable table;
        build_level_table(m, kColourNumber, table);
        walk_window(m, first_row, first_col, width, height, split,
                    [&](const BackgroundRow &row, uint16_t col, int n, int j, int at) {
                        // A run of one byte per pixel, as the gray renderer draws.
                        draw_gray_run(row, col, n, table.data(),
                                      out + size_t(j) * size_t(width) + at);
                    });
    }
    draw_sprites_colours(m, out, out_len, first_row, first_col, width, height);
}

// Returns the palette byte at (x, y) and whether the background pixel there is opaque. Background
// off or pixel value 0 gives the backdrop and false; otherwise, e.g. attribute 2 with pixel 3, it
// gives palette[11] and true.
BackgroundPixel background_pixel(const Machine &m, uint64_t x, uint64_t y) {
    if (!background_on(m))
        return {m.ppu.palette[0], false};
    const SourcePosition p = source_position(m, x, y, true);
    const TileRow t = BackgroundRow(m, p.row).tile(p.col);
    const uint8_t v = t.pixel(p.col & 7);
    if (v == 0)
        return {m.ppu.palette[0], false};
    return {m.ppu.palette[t.attribute * 4 + v], true};
}

} // namespace kvq
