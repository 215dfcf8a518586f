// The playfield below the status bar, drawn through the background canvas:
// the canvas holds palette entries for both nametables side by side, so a
// frame costs a windowed copy mapped to gray, the tiles whose nametable bytes
// changed since the last frame, and the sprites.
//
// The canvas is read under the cache's read lock and updated under its write
// lock; the lookup-table lock is not needed, because the canvas holds entries
// and the gray mapping is read straight from the palette gray cache.
#include "kvq/render.hpp"

#include "kvq/byte_moves.hpp"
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

// Entries of four pixels: word [a * 256 + b] holds, in byte k, pixel k of the
// pattern byte b (four 2-bit pixels) as an entry of sub-palette a: 0 where
// the pixel is transparent, else a * 4 + pixel.
struct EntryWords {
    std::array<uint32_t, 4 * 256> words;
    constexpr EntryWords() : words() {
        for (unsigned a = 0; a < 4; ++a)
            for (unsigned b = 0; b < 256; ++b)
                for (unsigned k = 0; k < 4; ++k) {
                    const unsigned pixel = (b >> (2 * k)) & 3u;
                    words[a * 256 + b] |= (pixel ? a * 4 + pixel : 0u) << (8 * k);
                }
    }
};
constexpr EntryWords kEntryWords;

// Canvas rows of one tile from its pattern words (row k: tile_rows[k]) in
// sub-palette `attribute`, at `out` and, when `repeated`, at out + 512 too.
void draw_tile_rows(uint8_t *out, const uint16_t *tile_rows, unsigned n, unsigned attribute,
                    bool repeated) {
    const uint32_t *words = kEntryWords.words.data() + attribute * 256;
    for (unsigned k = 0; k < n; ++k, out += PlayfieldCanvas::kStride) {
        const uint16_t word = tile_rows[k];
        const uint32_t left = words[word & 0xFF], right = words[word >> 8];
        std::memcpy(out, &left, 4);
        std::memcpy(out + 4, &right, 4);
        if (repeated) {
            std::memcpy(out + PlayfieldCanvas::kWidth, &left, 4);
            std::memcpy(out + PlayfieldCanvas::kWidth + 4, &right, 4);
        }
    }
}

void draw_whole_tile_scalar(uint8_t *out, const uint16_t *tile_rows, unsigned attribute,
                            bool repeated) {
    draw_tile_rows(out, tile_rows, 8, attribute, repeated);
}

// All eight rows at once. Byte j of row k is pixel j % 4 of byte 2k + j / 4 of
// the pattern words: a shuffle spreads the bytes, masks keep pixels 0 and 1 of
// each in place (values 0..3 and 0, 4, 8, 12) and pixels 2 and 3 from the high
// nibble, and a second shuffle turns those values into entries.
alignas(32) constexpr char kTileBytesLow[32] = {
    0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  // rows 0 and 1
    4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7}; // rows 2 and 3
alignas(32) constexpr char kTileBytesHigh[32] = {
    8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10, 11, 11, 11, 11,  // rows 4 and 5
    12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15}; // rows 6 and 7
alignas(32) constexpr char kLowPixels[32] = {3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0,
                                             3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0};
alignas(32) constexpr char kHighPixels[32] = {0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12,
                                              0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12, 0, 0, 3, 12};

// Value v (a pixel p as p or 4p) to the entry of sub-palette a: 0 for p = 0.
struct PixelEntries {
    alignas(32) std::array<std::array<char, 32>, 4> tables;
    constexpr PixelEntries() : tables() {
        for (unsigned a = 0; a < 4; ++a)
            for (unsigned v = 0; v < 32; ++v) {
                const unsigned x = v % 16, p = x < 4 ? x : x >> 2;
                tables[a][v] = static_cast<char>(p != 0 && (x < 4 || x % 4 == 0) ? a * 4 + p : 0);
            }
    }
};
constexpr PixelEntries kPixelEntries;

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_constant(const char *p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}

[[gnu::target("avx2")]] void draw_whole_tile_avx2(uint8_t *out, const uint16_t *tile_rows,
                                                  unsigned attribute, bool repeated) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tile_rows)));
    const __m256i low = load_constant(kLowPixels), high = load_constant(kHighPixels);
    const __m256i entries = load_constant(kPixelEntries.tables[attribute].data());
    __m128i quarters[4];
    for (int half = 0; half < 2; ++half) {
        const __m256i spread =
            _mm256_shuffle_epi8(bytes, load_constant(half ? kTileBytesHigh : kTileBytesLow));
        const __m256i values = _mm256_or_si256(_mm256_and_si256(spread, low),
                                               _mm256_and_si256(_mm256_srli_epi16(spread, 4), high));
        const __m256i rows = _mm256_shuffle_epi8(entries, values);
        quarters[2 * half] = _mm256_castsi256_si128(rows);
        quarters[2 * half + 1] = _mm256_extracti128_si256(rows, 1);
    }
    for (int copy = 0; copy < (repeated ? 2 : 1); ++copy, out += PlayfieldCanvas::kWidth)
        for (int q = 0; q < 4; ++q) {
            uint8_t *row = out + 2 * q * PlayfieldCanvas::kStride;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(row), quarters[q]);
            _mm_storeh_pd(reinterpret_cast<double *>(row + PlayfieldCanvas::kStride),
                          _mm_castsi128_pd(quarters[q]));
        }
}

using WholeTileFn = void (*)(uint8_t *, const uint16_t *, unsigned, bool);
const WholeTileFn draw_whole_tile =
    __builtin_cpu_supports("avx2") ? draw_whole_tile_avx2 : draw_whole_tile_scalar;

// Tiles of each nametable to redraw: bit tx of dirty[table][ty].
using DirtyTiles = std::array<std::array<uint32_t, kTileRows>, 2>;

// Bit i set where a[i] == b[i], for 32 bytes.
inline uint32_t equal_bytes32(const uint8_t *a, const uint8_t *b) {
    const auto load = [](const uint8_t *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    const auto low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a), load(b))));
    const auto high =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a + 16), load(b + 16))));
    return low | high << 16;
}

// Each 32 bytes of a nametable are one tile row, so comparing them gives that
// row's marks at once; the last 64 bytes are attributes.
void mark_changed(const uint8_t *now, const uint8_t *was, DirtyTiles &dirty) {
    for (unsigned table = 0; table < 2; ++table) {
        for (unsigned ty = 0; ty < 32; ++ty) {
            const unsigned at = table * 1024 + ty * 32;
            uint32_t changed = ~equal_bytes32(now + at, was + at);
            if (ty < unsigned(kTileRows)) {
                dirty[table][ty] |= changed;
                continue;
            }
            while (changed != 0) {
                // An attribute byte colours a block of 4 x 4 tiles.
                const unsigned off = (ty - kTileRows) * 32 + std::countr_zero(changed);
                changed &= changed - 1;
                const unsigned ay = off / 8, ax = off % 8;
                for (unsigned y = 4 * ay; y < 4 * ay + 4 && y < unsigned(kTileRows); ++y)
                    dirty[table][y] |= 0xFu << (4 * ax);
            }
        }
    }
}

// Redraws the marked tiles on every canvas row they cover, a tile at a time:
// the canvas rows from one tile row of one nametable row share their tiles.
void draw_tiles(const Machine &m, PlayfieldCanvas &canvas, const DirtyTiles &dirty) {
    const uint8_t *vram = m.ppu.vram.data();
    const uint16_t *pattern = m.pattern;
    const unsigned bank = (m.ppu.ctrl & 0x10) ? 0x1000u : 0u;
    unsigned l = 0;
    while (l < unsigned(kPlayfieldRows)) {
        const uint64_t source_row = canvas.first_row + l;
        const unsigned r = static_cast<unsigned>(source_row % 240);
        const unsigned ty = r >> 3;
        const unsigned row_table = static_cast<unsigned>((source_row / 240) & 1);
        // Canvas rows l .. l + n - 1 show pattern rows r & 7 .. of tile row ty.
        const unsigned n = std::min(8 - (r & 7), unsigned(kPlayfieldRows) - l);
        uint64_t cols; // bit cx: canvas tile column cx is marked
        if (m.vertical_mirroring) {
            cols = dirty[0][ty] | uint64_t{dirty[1][ty]} << 32;
        } else {
            const uint32_t d = dirty[row_table][ty];
            cols = d | uint64_t{d} << 32;
        }
        uint8_t *rows = canvas.entries.data() + l * PlayfieldCanvas::kStride;
        // Pattern addresses stay below 0x2000: bank + 255 * 16 + 15 at most.
        const unsigned first_pattern = bank + (r & 7);
        const unsigned attribute_shift = (ty & 2) << 1;
        while (cols != 0) {
            const unsigned cx = static_cast<unsigned>(std::countr_zero(cols));
            cols &= cols - 1;
            const unsigned table = m.vertical_mirroring ? cx >> 5 : row_table;
            const uint8_t *nt = vram + table * 1024;
            const unsigned tx = cx & 31;
            const unsigned t = nt[ty * 32 + tx];
            const unsigned shift = (tx & 2) + attribute_shift;
            const unsigned attribute = (nt[960 + (ty >> 2) * 8 + (tx >> 2)] >> shift) & 3;
            const uint16_t *tile_rows = pattern + first_pattern + t * 16;
            // The repeated columns 512.. hold tile columns 0..31 once more.
            const bool repeated = cx < 32;
            uint8_t *out = rows + cx * 8;
            if (n == 8)
                draw_whole_tile(out, tile_rows, attribute, repeated);
            else
                draw_tile_rows(out, tile_rows, n, attribute, repeated);
        }
        l += n;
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

// The 240 columns at the current scroll, row by row, each entry mapped
// through `gray` (gray levels or colour numbers): one contiguous run per
// canvas row, thanks to its repeated columns.
void map_window_scalar(const uint8_t *src, uint8_t *dst, const uint8_t gray[16]) {
    for (int l = 0; l < kPlayfieldRows; ++l, src += PlayfieldCanvas::kStride, dst += kPlayfieldWidth)
        for (int i = 0; i < kPlayfieldWidth; ++i) dst[i] = gray[src[i]];
}

// Entries are below 16, so a byte shuffle is the lookup: 15 vectors a row.
[[gnu::target("ssse3")]] void map_window_ssse3(const uint8_t *src, uint8_t *dst,
                                                const uint8_t gray[16]) {
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gray));
    for (int l = 0; l < kPlayfieldRows; ++l, src += PlayfieldCanvas::kStride, dst += kPlayfieldWidth)
        for (int i : {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224}) {
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(table, e));
        }
}

// Eight vectors a row, the last one overlapping the one before.
[[gnu::target("avx2")]] void map_window_avx2(const uint8_t *src, uint8_t *dst,
                                              const uint8_t gray[16]) {
    const __m256i table =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(gray)));
    for (int l = 0; l < kPlayfieldRows; ++l, src += PlayfieldCanvas::kStride, dst += kPlayfieldWidth)
        for (int i : {0, 32, 64, 96, 128, 160, 192, 208}) {
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_shuffle_epi8(table, e));
        }
}

const detail::MapWindowKernel kMapWindowKernels[] = {
    {"scalar", true, map_window_scalar},
    {"ssse3", bool(__builtin_cpu_supports("ssse3")), map_window_ssse3},
    {"avx2", bool(__builtin_cpu_supports("avx2")), map_window_avx2},
};

// The last supported entry is the fastest.
const auto map_window = [] {
    auto best = map_window_scalar;
    for (const auto &k : kMapWindowKernels)
        if (k.supported) best = k.run;
    return best;
}();

// The window at the current scroll, mapped through `gray`, or copied as
// entries when `gray` is null.
void copy_window(const Machine &m, uint8_t *dst, const uint8_t gray[16]) {
    const unsigned start =
        static_cast<uint16_t>(kPlayfieldFirstCol + scroll_x(m)) % PlayfieldCanvas::kWidth;
    const uint8_t *src = m.caches.canvas->entries.data() + start;
    if (gray != nullptr) {
        map_window(src, dst, gray);
        return;
    }
    for (int l = 0; l < kPlayfieldRows; ++l, src += PlayfieldCanvas::kStride, dst += kPlayfieldWidth)
        std::memcpy(dst, src, kPlayfieldWidth);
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
        fill_bytes(dst, c.palette_gray[0], kPlayfieldBytes);
    } else {
        uint8_t gray[16];
        gray_of_entries(m, gray);
        copy_playfield(m, dst, gray);
    }
    draw_sprites_gray(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                      kPlayfieldWidth, kPlayfieldRows);
}

void render_playfield_entries(const Machine &m, uint8_t *visible_frame) {
    uint8_t *dst = visible_frame + kPlayfieldFrameRow * VISIBLE_FRAME_WIDTH;
    // The canvas holds entries already: 0 for the backdrop, else sub-palette
    // x 4 + a non-zero pixel.
    if (!background_on(m))
        fill_bytes(dst, 0, kPlayfieldBytes);
    else
        copy_playfield(m, dst, nullptr);
    draw_sprites_entries(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                         kPlayfieldWidth, kPlayfieldRows);
}

namespace detail {

std::span<const MapWindowKernel> map_window_kernels() { return kMapWindowKernels; }

} // namespace detail

} // namespace kvq
