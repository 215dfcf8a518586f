#pragma once
// Pieces shared by the renderers: where a picture pixel comes from, the
// background walked tile by tile along one row, the sprites of one row, and
// the refresh of the four-pixel lookup table.
#include "kvq/machine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kvq::render_detail {

static_assert(std::endian::native == std::endian::little,
              "lookup-table words are stored with pixel k in byte k");

inline constexpr int kStatusBarRows = 32;
inline constexpr int kSplitRow = 32;
inline constexpr uint8_t kSplitBackdrop = 0x22;
inline constexpr uint16_t kSplitScroll = 299;
inline constexpr int kSpritesPerRow = 8;

inline bool background_on(const Machine &m) {
    return m.ppu.mask & 0x08;
}
inline bool sprites_on(const Machine &m) {
    return m.ppu.mask & 0x10;
}

// Effective horizontal scroll: a restored override wins over the register value.
inline uint16_t scroll_x(const Machine &m) {
    return m.ppu.scroll_override_x_px.value_or(m.ppu.scroll_x_px);
}

// The game rewrites the horizontal scroll part-way along the status-bar line, so
// on row 32 the columns left of that write still show the unscrolled nametable.
// Returns how many leading columns of row 32 do so (0 when the game's status-bar
// set-up is not in place).
inline uint64_t split_columns(const Machine &m) {
    if ((m.ppu.palette[0] & 0x3F) != kSplitBackdrop || scroll_x(m) != kSplitScroll)
        return 0;
    return m.ppu.last_status_bar_split_x;
}

struct SourcePosition {
    uint64_t row;
    uint16_t col;
};

inline SourcePosition source_position(const Machine &m, uint64_t x, uint64_t y, bool split) {
    if (y < kStatusBarRows)
        return {y, static_cast<uint16_t>(x)};
    if (split && y == kSplitRow && x < split_columns(m))
        return {kSplitRow, static_cast<uint16_t>(x)};
    return {y + m.ppu.scroll_y_px, static_cast<uint16_t>(x + scroll_x(m))};
}

// One tile row of the background: its interleaved pattern word (pixel k in bits
// 2k..2k+1) and its attribute (sub-palette 0..3).
struct TileRow {
    uint16_t word;
    uint8_t attribute;

    uint8_t pixel(unsigned k) const { return (word >> (2 * k)) & 3; }
};

// Everything about one source row that does not depend on the column.
class BackgroundRow {
  public:
    BackgroundRow(const Machine &m, uint64_t source_row)
        : vram_(m.ppu.vram.data()), pattern_(m.pattern),
          vertical_(m.vertical_mirroring) {
        const unsigned r = static_cast<unsigned>(source_row % 240);
        row_table_ = static_cast<unsigned>((source_row / 240) & 1);
        tile_offset_ = (r >> 3) * 32;
        attribute_offset_ = 960 + (r >> 5) * 8;
        attribute_shift_ = ((r >> 3) & 2) << 1;
        pattern_offset_ = ((m.ppu.ctrl & 0x10) ? 0x1000u : 0u) + (r & 7);
    }

    TileRow tile(uint16_t col) const {
        const unsigned table = vertical_ ? (col >> 8) & 1 : row_table_;
        const uint8_t *nt = vram_ + table * 1024;
        const unsigned t = nt[tile_offset_ + ((col >> 3) & 31)];
        const uint16_t word = pattern_[(pattern_offset_ + t * 16) & 0x1FFF];
        const unsigned shift = ((col >> 3) & 2) + attribute_shift_;
        const uint8_t attribute = (nt[attribute_offset_ + ((col >> 5) & 7)] >> shift) & 3;
        return {word, attribute};
    }

  private:
    const uint8_t *vram_;
    const uint16_t *pattern_;
    bool vertical_;
    unsigned row_table_;
    unsigned tile_offset_;
    unsigned attribute_offset_;
    unsigned attribute_shift_;
    unsigned pattern_offset_;
};

// Walks `width` source columns from `col` (wrapping at 16 bits) a tile at a time:
// emit(tile, first pixel k0, pixel count n, output column) for pixels k0..k0+n-1.
template <class Emit>
inline void walk_background_row(const BackgroundRow &row, uint16_t col, int width, Emit &&emit) {
    int i = 0;
    while (i < width) {
        const unsigned k0 = col & 7;
        const int n = std::min(8 - static_cast<int>(k0), width - i);
        emit(row.tile(col), k0, n, i);
        i += n;
        col = static_cast<uint16_t>(col + n);
    }
}

// Gray background run through the lookup table: a whole tile row is two table
// loads; partial tiles at the edges take their pixels from the same word.
inline void draw_gray_run(const BackgroundRow &row, uint16_t col, int width, const uint32_t *lut,
                          uint8_t *out) {
    walk_background_row(row, col, width, [&](TileRow t, unsigned k0, int n, int i) {
        const uint32_t *sub = lut + t.attribute * 256;
        if (n == 8) {
            const uint32_t left = sub[t.word & 0xFF];
            const uint32_t right = sub[t.word >> 8];
            std::memcpy(out + i, &left, 4);
            std::memcpy(out + i + 4, &right, 4);
        } else {
            for (int k = 0; k < n; ++k)
                out[i + k] = static_cast<uint8_t>(sub[t.pixel(k0 + k)]);
        }
    });
}

// Refreshes stale sub-tables of the lookup table (taking the dirty bits with an
// exchange under the write lock, so a concurrent palette write is never lost).
void refresh_lookup_table(const RenderCaches &caches);

// A lock left poisoned by a fault while held guards half-updated data.
void check_lock(const RwLock &lock);

// Byte b with its bit order reversed.
inline constexpr std::array<uint8_t, 256> kReversedBits = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 8; ++k)
            if (b & (1u << k)) t[b] |= static_cast<uint8_t>(0x80u >> k);
    return t;
}();

// For each sprite, the rows it is shown on: bit j of rows[i] is row
// oam[4 i] + 1 + j, set when sprite i is among the first eight in OAM order
// that cover that row (and the row lies in the picture).
struct SpriteRows {
    std::array<uint8_t, 64> rows;
};

void select_sprite_rows(const Machine &m, SpriteRows &shown);

// For each picture row, the set of sprites shown on it: the first eight in OAM
// order that cover the row.
struct SpriteLines {
    std::array<uint64_t, NES_HEIGHT> members;
};

void select_sprite_lines(const Machine &m, SpriteLines &lines);

// Byte k of kSpreadBits[b] is bit k of b: eight one-bit pixels to eight bytes.
inline constexpr std::array<uint64_t, 256> kSpreadBits = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 8; ++k)
            if (b & (1u << k)) t[b] |= uint64_t{1} << (8 * k);
    return t;
}();

// A put that also stores a whole sprite row: put.eight(i, p0, p1, entries)
// gives window columns i..i+7, bit k of the planes p0 and p1 being the pixel
// value of column i + k; its opaque pixels get entries + value.
template <class Put>
concept PutsEight = requires(Put &put) { put.eight(0, 0u, 0u, 0u); };

// What drawing sprite i over a window of picture columns first_col ..
// first_col + width - 1 needs whatever the row.
struct SpriteShape {
    int top;          // OAM Y: the sprite shows on rows top + 1 .. top + 8
    int left;         // picture column of its pixel 0
    int k0, k1;       // its pixels k0 .. k1 - 1 lie inside the window
    unsigned pattern; // pattern address of its row 0
    uint8_t attributes;
    unsigned entries; // palette entry of value 0 in its sub-palette
    bool behind;      // behind the background, with the background drawn
};

// False when none of the sprite's columns lies inside the window.
inline bool sprite_shape(const Machine &m, int i, int first_col, int width, SpriteShape &s) {
    const uint8_t *sprite = &m.ppu.oam[4 * i];
    s.left = sprite[3];
    s.k0 = std::max(0, first_col - s.left);
    s.k1 = std::min(8, first_col + width - s.left);
    if (s.k0 >= s.k1)
        return false;
    s.top = sprite[0];
    s.attributes = sprite[2];
    s.pattern = ((m.ppu.ctrl & 0x08) ? 0x1000u : 0u) + sprite[1] * 16u;
    s.entries = 16 + (s.attributes & 3) * 4;
    s.behind = (s.attributes & 0x20) && background_on(m);
    return true;
}

// The palette entry of the background at picture column x, row y (the split
// applied), or -1 where its pattern pixel is transparent. Out of line: only
// behind-background sprite pixels need it, and the sprite loops stay lean.
[[gnu::noinline]] inline int opaque_background_entry(const Machine &m, int x, int y) {
    const SourcePosition p = source_position(m, uint64_t(x), uint64_t(y), true);
    const TileRow t = BackgroundRow(m, p.row).tile(p.col);
    const uint8_t bg = t.pixel(p.col & 7);
    return bg != 0 ? t.attribute * 4 + bg : -1;
}

// Pattern planes of row w (0..7) of the sprite, bit k of each being pixel k
// from the left: the pattern holds the leftmost pixel in bit 7 unless the
// sprite is flipped horizontally.
struct SpritePlanes {
    unsigned p0, p1;
};

inline SpritePlanes sprite_planes(const Machine &m, const SpriteShape &s, int w) {
    const int pattern_row = (s.attributes & 0x80) ? 7 - w : w;
    // Rows of a tile never cross the end of the pattern tables: at most 0x1FF7 + 8.
    const unsigned a = s.pattern + unsigned(pattern_row);
    unsigned p0 = m.chr[a], p1 = m.chr[a + 8];
    if (!(s.attributes & 0x40)) {
        p0 = kReversedBits[p0];
        p1 = kReversedBits[p1];
    }
    return {p0, p1};
}

// Draws the sprite's picture row y (one it covers), with planes `planes`,
// through put(window column, palette entry); the entry is a sprite colour
// (16..31) or, where a behind-background sprite meets an opaque background
// pixel, that background pixel's entry.
template <class Put>
inline void draw_sprite_pixels(const Machine &m, const SpriteShape &s, int y, SpritePlanes planes,
                               int first_col, Put &&put) {
    const unsigned p0 = planes.p0, p1 = planes.p1;
    unsigned opaque = (p0 | p1) & ((1u << s.k1) - (1u << s.k0));
    if (opaque == 0)
        return;
    if constexpr (PutsEight<std::remove_reference_t<Put>>) {
        if (!s.behind && s.k1 - s.k0 == 8) {
            put.eight(s.left - first_col, p0, p1, s.entries);
            return;
        }
    }
    while (opaque != 0) {
        const int k = std::countr_zero(opaque);
        opaque &= opaque - 1;
        const int x = s.left + k;
        const uint8_t v = static_cast<uint8_t>(((p0 >> k) & 1) | (((p1 >> k) & 1) << 1));
        if (s.behind) {
            // An opaque background pixel wins over a behind-background sprite,
            // and also covers whatever higher-numbered sprite was drawn there.
            const int bg = opaque_background_entry(m, x, y);
            if (bg >= 0) {
                put(x - first_col, static_cast<uint8_t>(bg));
                continue;
            }
        }
        put(x - first_col, static_cast<uint8_t>(s.entries + v));
    }
}

// Draws the sprites of picture row y over one output row holding picture columns
// first_col .. first_col + width - 1, lowest OAM index last so that it ends on
// top, each through draw_sprite_pixels.
template <class Put>
inline void draw_sprite_row(const Machine &m, const SpriteLines &lines, int y, int first_col,
                            int width, Put &&put) {
    uint64_t members = lines.members[y];
    while (members != 0) {
        const int i = 63 - std::countl_zero(members);
        members &= ~(uint64_t{1} << i);
        SpriteShape s;
        if (sprite_shape(m, i, first_col, width, s))
            draw_sprite_pixels(m, s, y, sprite_planes(m, s, y - s.top - 1), first_col, put);
    }
}

// Window and buffer checks shared by every renderer.
void check_window(int first_row, int first_col, int width, int height, size_t out_len,
                  size_t needed);

} // namespace kvq::render_detail
