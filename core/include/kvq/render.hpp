#pragma once
/**
 * Pictures drawn from a Machine's state at the end of its last frame.
 *
 * A window is (first picture row, first picture column, width, height) on the
 * 256 x 240 picture; the visible frame is (8, 8, 240, 224). Gray output is one
 * byte per pixel, row-major; RGB output is three planes (red, green, blue) of
 * width x height bytes each.
 *
 * Data flow: nametables + attributes + interleaved pattern words -> background
 * row (eight pixels per tile, through the four-pixel lookup table for gray) ->
 * sprites of that row (at most eight, lower OAM index on top) -> output.
 * Rows 0..31 (the status bar) are drawn unscrolled, later rows with the scroll
 * that holds at the end of the frame.
 *
 * Renderers only read the Machine, apart from the lookup table and the cached
 * playfield image, which they refresh under the caches' own locks. They
 * allocate nothing and accept any Machine state; the caller guarantees that
 * the window lies inside the picture and that the output is large enough
 * (breaking either is an internal fault).
 */
#include "kvq/machine.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvq {

// Bytes of the gray visible frame (240 x 224).
inline constexpr size_t kVisibleFrameBytes = size_t{VISIBLE_FRAME_WIDTH} * VISIBLE_FRAME_HEIGHT;

// The window as three colour planes. `split` enables the status-bar split for the
// background of row 32 (the behind-background test of sprites always uses it).
void render_rgb_planar(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                       int width, int height, bool split);

// The window as one plane of master-palette colour numbers (0..63), the picture
// render_rgb_planar draws before its colours are looked up: colour c of a pixel
// is drawn by that renderer as MASTER_RGB_PALETTE[c].
void render_colours(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                    int width, int height, bool split);

// The window in gray: background (row 32 always scrolled), then draw_sprites_gray.
// With the background switched off every one of the out_len bytes gets the
// universal background gray, not only the window.
void render_gray(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                 int width, int height);

// The sprite pass of render_colours over an already drawn window.
void draw_sprites_colours(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                          int first_col, int width, int height);

// The sprite pass of render_gray over an already drawn window.
void draw_sprites_gray(const Machine &m, uint8_t *out, size_t out_len, int first_row, int first_col,
                       int width, int height);

// Rows 32..223 of a gray visible frame (at least kVisibleFrameBytes bytes), the
// background through the cached playfield image, then sprites. Rows 0..31 are
// left as they are.
void render_playfield_gray(const Machine &m, uint8_t *visible_frame);

// The same rows as palette entries (0..31): where render_colours draws colour
// c, this draws an entry e with palette_entry_colour(m, e) == c. Background
// pixels are entries 0..15 (0 for the backdrop), sprite pixels 16..31.
void render_playfield_entries(const Machine &m, uint8_t *visible_frame);

// The colour number (0..63) of palette entry e (0..31): entries 4, 8, 12, 16,
// ... show the backdrop, as every background pixel 0 does.
inline uint8_t palette_entry_colour(const Machine &m, unsigned e) {
    return m.ppu.palette[e % 4 ? e : 0] & 0x3F;
}

// The sprite pass of render_playfield_entries over an already drawn window.
void draw_sprites_entries(const Machine &m, uint8_t *out, size_t out_len, int first_row,
                          int first_col, int width, int height);

struct BackgroundPixel {
    uint8_t palette_byte; // palette RAM byte as stored (not masked to a colour number)
    bool opaque;          // the pattern pixel is non-zero
};

// The background at picture column x, row y, with the status-bar split applied.
// Any x and y are accepted; columns wrap at 16 bits.
BackgroundPixel background_pixel(const Machine &m, uint64_t x, uint64_t y);

namespace detail {

// Each implementation of the playfield window copy in this build: 192 rows of
// 240 canvas entries (0..15), rows PlayfieldCanvas::kStride apart, to 240
// bytes a row through a 16-entry table. `supported` says whether this
// processor runs it; tests hold every one to the table lookup.
struct MapWindowKernel {
    const char *name;
    bool supported;
    void (*run)(const uint8_t *src, uint8_t *dst, const uint8_t table[16]);
};
std::span<const MapWindowKernel> map_window_kernels();

} // namespace detail

} // namespace kvq
