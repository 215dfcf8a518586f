// The playfield below the status bar, drawn through the background canvas:
// the canvas holds palette entries for both nametables side by side, so a
// frame costs a windowed copy mapped to gray, the tiles whose nametable bytes
// changed since the last frame, and the sprites.
//
// The canvas is read under the cache's read lock and updated under its write
// lock; the lookup-table lock is not needed, because the canvas holds entries
// and the gray mapping is read straight from the palette gray cache.
#include "kvq/render.hpp"

#include "render_rows.hpp"

#include <cstring>
#include <immintrin.h>

namespace kvq {

using namespace render_detail;

namespace {

// Visible-frame row of picture row 40, the first playfield row.
constexpr int kPlayfieldFrameRow = kPlayfieldFirstRow - 8;
constexpr int kPlayfieldFirstCol = 8;
constexpr int kCanvasTileCols = PlayfieldCanvas::kWidth / 8;
constexpr int kTileRows = 30;

// A byte of four 2-bit pixels -> four pixel values (pixel k in byte k).
struct PixelSpread {
    std::array<uint32_t, 256> words;
    constexpr PixelSpread() : words() {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned k = 0; k < 4; ++k) words[b] |= ((b >> (2 * k)) & 3u) << (8 * k);
    }
};
constexpr PixelSpread kSpread;

// Four entries per pixel value: transparent stays 0, others get the sub-palette.
inline uint32_t entries_of(uint8_t byte, uint8_t attribute) {
    const uint32_t pixels = kSpread.words[byte];
    // Add attribute * 4 to every non-zero byte.
    uint32_t nonzero = (pixels | (pixels >> 1)) & 0x01010101u;
    return pixels + nonzero * (uint32_t{attribute} * 4);
}

// Tiles of each nametable to redraw: bit tx of dirty[table][ty].
using DirtyTiles = std::array<std::array<uint32_t, kTileRows>, 2>;

void mark_changed(const uint8_t *now, const uint8_t *was, DirtyTiles &dirty) {
    for (unsigned w = 0; w < 2048; w += 8) {
        uint64_t a, b;
        std::memcpy(&a, now + w, 8);
        std::memcpy(&b, was + w, 8);
        if (a == b) continue;
        for (unsigned i = w; i < w + 8; ++i) {
            if (now[i] == was[i]) continue;
            const unsigned table = i >> 10, off = i & 1023;
            if (off < 960) {
                dirty[table][off / 32] |= 1u << (off % 32);
            } else {
                // An attribute byte colours a block of 4 x 4 tiles.
                const unsigned ay = (off - 960) / 8, ax = (off - 960) % 8;
                for (unsigned ty = 4 * ay; ty < 4 * ay + 4 && ty < kTileRows; ++ty)
                    dirty[table][ty] |= 0xFu << (4 * ax);
            }
        }
    }
}

// Redraws the marked tiles on every canvas row they cover.
void draw_tiles(const Machine &m, PlayfieldCanvas &canvas, const DirtyTiles &dirty) {
    for (unsigned l = 0; l < unsigned(kPlayfieldRows); ++l) {
        const uint64_t source_row = canvas.first_row + l;
        const unsigned ty = static_cast<unsigned>(source_row % 240) >> 3;
        uint64_t cols; // bit cx: canvas tile column cx is marked
        if (m.vertical_mirroring) {
            cols = dirty[0][ty] | uint64_t{dirty[1][ty]} << 32;
        } else {
            const uint32_t d = dirty[(source_row / 240) & 1][ty];
            cols = d | uint64_t{d} << 32;
        }
        if (cols == 0) continue;
        const BackgroundRow row(m, source_row);
        uint8_t *out = canvas.entries.data() + l * PlayfieldCanvas::kWidth;
        while (cols != 0) {
            const int cx = std::countr_zero(cols);
            cols &= cols - 1;
            const TileRow t = row.tile(static_cast<uint16_t>(cx * 8));
            const uint32_t left = entries_of(t.word & 0xFF, t.attribute);
            const uint32_t right = entries_of(t.word >> 8, t.attribute);
            std::memcpy(out + cx * 8, &left, 4);
            std::memcpy(out + cx * 8 + 4, &right, 4);
        }
    }
}

// Brings the canvas up to the console's nametables, drawing only what changed.
// Needs the cache's write lock.
void refresh_canvas(const Machine &m) {
    const RenderCaches &c = m.caches;
    if (!c.canvas) {
        c.canvas = std::make_unique<PlayfieldCanvas>();
        c.background_valid = false;
    }
    PlayfieldCanvas &canvas = *c.canvas;
    const uint64_t first = kPlayfieldFirstRow + uint64_t{m.ppu.scroll_y_px};
    const uint8_t bank = m.ppu.ctrl & 0x10;
    DirtyTiles dirty{};
    if (!c.background_valid || canvas.first_row != first || canvas.pattern_bank != bank) {
        for (auto &table : dirty) table.fill(0xFFFFFFFFu);
        canvas.first_row = first;
        canvas.pattern_bank = bank;
        c.background_valid = true;
    } else {
        mark_changed(m.ppu.vram.data(), canvas.vram.data(), dirty);
    }
    canvas.vram = m.ppu.vram;
    draw_tiles(m, canvas, dirty);
}

bool canvas_current(const Machine &m) {
    const RenderCaches &c = m.caches;
    return c.canvas && c.background_valid &&
           c.canvas->first_row == kPlayfieldFirstRow + uint64_t{m.ppu.scroll_y_px} &&
           c.canvas->pattern_bank == (m.ppu.ctrl & 0x10) &&
           std::memcmp(c.canvas->vram.data(), m.ppu.vram.data(), 2048) == 0;
}

// Entries to gray: transparent and every sub-palette's pixel 0 show the backdrop.
void gray_of_entries(const Machine &m, uint8_t gray[16]) {
    for (int e = 0; e < 16; ++e) gray[e] = m.caches.palette_gray[e % 4 ? e : 0];
}

void map_scalar(const uint8_t *src, uint8_t *dst, size_t n, const uint8_t gray[16]) {
    for (size_t i = 0; i < n; ++i) dst[i] = gray[src[i]];
}

[[gnu::target("ssse3")]] void map_ssse3(const uint8_t *src, uint8_t *dst, size_t n,
                                         const uint8_t gray[16]) {
    if (n < 16) {
        map_scalar(src, dst, n, gray);
        return;
    }
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gray));
    // Whole vectors, the last one overlapping the one before instead of a byte loop.
    for (size_t i = 0;; i += 16) {
        if (i + 16 > n) i = n - 16;
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(table, e));
        if (i + 16 == n) break;
    }
}

using MapFn = void (*)(const uint8_t *, uint8_t *, size_t, const uint8_t *);
const MapFn map_entries = __builtin_cpu_supports("ssse3") ? map_ssse3 : map_scalar;

// The 240 columns at the current scroll, row by row, wrapping at the canvas
// edge, each entry mapped through `gray` (gray levels or colour numbers), or
// copied as it is when `gray` is null.
void copy_window(const Machine &m, uint8_t *dst, const uint8_t gray[16]) {
    const unsigned start =
        static_cast<uint16_t>(kPlayfieldFirstCol + scroll_x(m)) % PlayfieldCanvas::kWidth;
    const unsigned first = std::min<unsigned>(kPlayfieldWidth, PlayfieldCanvas::kWidth - start);
    const uint8_t *rows = m.caches.canvas->entries.data();
    for (int l = 0; l < kPlayfieldRows; ++l) {
        const uint8_t *src = rows + l * PlayfieldCanvas::kWidth;
        uint8_t *out = dst + l * kPlayfieldWidth;
        if (gray == nullptr) {
            std::memcpy(out, src + start, first);
            std::memcpy(out + first, src, kPlayfieldWidth - first);
            continue;
        }
        map_entries(src + start, out, first, gray);
        map_entries(src, out + first, kPlayfieldWidth - first, gray);
    }
}

// The playfield rows of the visible frame from the canvas, brought up to date
// first; `table` maps canvas entries (gray levels or colour numbers; null
// keeps the entries).
void copy_playfield(const Machine &m, uint8_t *dst, const uint8_t table[16]) {
    const RenderCaches &c = m.caches;
    {
        RwLock::ReadGuard guard(c.background_lock);
        check_lock(c.background_lock);
        if (canvas_current(m)) {
            copy_window(m, dst, table);
            return;
        }
    }
    RwLock::WriteGuard guard(c.background_lock);
    check_lock(c.background_lock);
    refresh_canvas(m);
    copy_window(m, dst, table);
}

} // namespace

void render_playfield_gray(const Machine &m, uint8_t *visible_frame) {
    static_assert(kPlayfieldWidth == VISIBLE_FRAME_WIDTH, "playfield rows are whole frame rows");
    static_assert(kCanvasTileCols == 64, "one bit per canvas tile column");
    uint8_t *dst = visible_frame + kPlayfieldFrameRow * VISIBLE_FRAME_WIDTH;
    const RenderCaches &c = m.caches;
    if (!background_on(m)) {
        std::memset(dst, c.palette_gray[0], kPlayfieldBytes);
    } else {
        uint8_t gray[16];
        gray_of_entries(m, gray);
        copy_playfield(m, dst, gray);
    }
    draw_sprites_gray(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                      kPlayfieldWidth, kPlayfieldRows);
}

void render_playfield_colours(const Machine &m, uint8_t *visible_frame) {
    uint8_t *dst = visible_frame + kPlayfieldFrameRow * VISIBLE_FRAME_WIDTH;
    if (!background_on(m)) {
        std::memset(dst, m.ppu.palette[0] & 0x3F, kPlayfieldBytes);
    } else {
        uint8_t colours[16];
        for (int e = 0; e < 16; ++e) colours[e] = m.ppu.palette[e % 4 ? e : 0] & 0x3F;
        copy_playfield(m, dst, colours);
    }
    draw_sprites_colours(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                         kPlayfieldWidth, kPlayfieldRows);
}

void render_playfield_entries(const Machine &m, uint8_t *visible_frame) {
    uint8_t *dst = visible_frame + kPlayfieldFrameRow * VISIBLE_FRAME_WIDTH;
    // The canvas holds entries already: 0 for the backdrop, else sub-palette
    // x 4 + a non-zero pixel.
    if (!background_on(m))
        std::memset(dst, 0, kPlayfieldBytes);
    else
        copy_playfield(m, dst, nullptr);
    draw_sprites_entries(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                         kPlayfieldWidth, kPlayfieldRows);
}

} // namespace kvq
