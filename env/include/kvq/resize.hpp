#pragma once
/**
 * Resize kernels of the observation pipeline, one u8 plane at a time.
 *
 * Frames are planar: a gray frame is one width x height plane, row-major; an
 * RGB frame is three such planes (red, green, blue) back to back. Callers loop
 * over planes. Data flow: source plane (or planar RGB, converted to gray pixel
 * by pixel) -> area / nearest / bilinear -> target plane.
 *
 * The area kernels follow an AreaResizePlan built once per environment; the
 * others need only the sizes. All kernels allocate nothing, write exactly
 * width x height target bytes and are byte-exact: the area rule uses integer
 * sums and truncating division, bilinear uses single-precision floats with
 * every product rounded (no fused multiply-add, whatever the target CPU).
 * Sizes are never zero; the caller guarantees the buffer sizes.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvq {

// Source pixels x0..x1-1 x y0..y1-1 that make up one target pixel.
struct AreaCell {
    uint64_t x0, x1, y0, y1;
    int32_t count; // (x1 - x0) * (y1 - y0)
};

struct AreaResizePlan {
    uint64_t src_width = 0, src_height = 0, dst_width = 0, dst_height = 0;
    std::vector<AreaCell> cells; // one per target pixel, row-major
};

// Row r spans y0 = floor(src_h*r/dst_h) to max(floor(src_h*(r+1)/dst_h), y0+1),
// capped at src_h; columns likewise. A target larger than the source gets
// one-pixel cells whose start repeats.
AreaResizePlan build_area_resize_plan(uint64_t src_w, uint64_t src_h, uint64_t dst_w,
                                      uint64_t dst_h);

// Target pixel = sum of its cell / count, truncated.
void resize_area(const AreaResizePlan &plan, const uint8_t *src, uint8_t *dst);

// Target (r, c) = source (min(r*sh/dh, sh-1), min(c*sw/dw, sw-1)).
void resize_nearest(const uint8_t *src, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                    uint64_t dh);

// Corner-aligned: sy = float(r) * float(sh-1) / float(dh-1) (0 for dh = 1), and
// sx likewise; blends the four neighbours, then rounds half away from zero.
void resize_bilinear(const uint8_t *src, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                     uint64_t dh);

// Gray of one RGB pixel. The largest intermediate, 256*255 + 128, fits 16 bits.
constexpr uint8_t gray_from_rgb(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((77u * r + 150u * g + 29u * b + 128u) >> 8);
}

// The kernels above over a planar RGB source (three sw x sh planes), each source
// pixel converted with gray_from_rgb first; the target is one gray plane.
void resize_area_gray_from_rgb(const AreaResizePlan &plan, const uint8_t *rgb_src, uint8_t *dst);
void resize_nearest_gray_from_rgb(const uint8_t *rgb_src, uint64_t sw, uint64_t sh, uint8_t *dst,
                                  uint64_t dw, uint64_t dh);
void resize_bilinear_gray_from_rgb(const uint8_t *rgb_src, uint64_t sw, uint64_t sh, uint8_t *dst,
                                   uint64_t dw, uint64_t dh);

// Planar RGB of `pixels` pixels per plane to one gray plane, no resize.
void rgb_to_gray(const uint8_t *rgb_src, size_t pixels, uint8_t *dst);

// dst[i] = max(dst[i], src[i]): combines two frames for max-pooling.
void max_bytes(uint8_t *dst, const uint8_t *src, size_t n);

// `rows` rows of `width` bytes set to `value`.
void fill_rows(uint8_t *dst, uint64_t width, uint64_t rows, uint8_t value);

// The plan maps 240 source columns to 84 target columns (any heights), which
// resize_area_240_to_84 serves.
bool is_area_240_to_84(const AreaResizePlan &plan);

// Same bytes as resize_area for such a plan, faster: 20 source columns give 7
// target pixels (cell widths 2, 3, 3, 3, 3, 3, 3), row ranges come from the
// plan. Used for 240 x 192 -> 84 x 84 and for the playfield rows of a
// 240 x 224 frame (plan 240 x 192 -> 84 x 72). Runs SSSE3 or AVX2 code when the
// processor has it (chosen once at startup), plain code otherwise.
void resize_area_240_to_84(const AreaResizePlan &plan, const uint8_t *src, uint8_t *dst);

namespace detail {

using Area240To84Fn = void (*)(const AreaResizePlan &, const uint8_t *, uint8_t *);

// One implementation of resize_area_240_to_84 (scalar, or for an instruction
// set extension); `supported` says whether this processor runs it.
struct Area240To84Kernel {
    const char *name;
    bool supported;
    Area240To84Fn run;
};

// Every implementation in this build, slowest first, so that tests can hold
// each one to resize_area; resize_area_240_to_84 uses the last supported one.
std::span<const Area240To84Kernel> area_240_to_84_kernels();

} // namespace detail

} // namespace kvq
