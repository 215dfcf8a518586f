#include "kvq/resize.hpp"

#include <algorithm>
#include <cfloat>
#include <cstring>

// Bilinear output bytes must not depend on the build: every float product is
// rounded before it is added, as in a plain x86-64 build. With -march=native
// the compiler would otherwise fuse them into multiply-adds and move some
// results across a rounding boundary. Integer code is unaffected. Ignoring
// floating-point traps changes no value; it lets g++ vectorise the clamps.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "no-trapping-math")
#endif
// Wider intermediates (x87) would round differently as well.
static_assert(FLT_EVAL_METHOD == 0, "bilinear resize needs plain single-precision arithmetic");

namespace kvq {

namespace {

// Target columns are processed in blocks whose source positions live on the
// stack, so that no kernel allocates.
constexpr uint64_t kColumnBlock = 256;

struct PlaneFetch {
    const uint8_t *src;
    uint8_t operator()(uint64_t i) const { return src[i]; }
};

struct GrayFetch {
    const uint8_t *r, *g, *b;
    uint8_t operator()(uint64_t i) const { return gray_from_rgb(r[i], g[i], b[i]); }
};

GrayFetch gray_fetch(const uint8_t *rgb_src, uint64_t pixels) {
    return {rgb_src, rgb_src + pixels, rgb_src + 2 * pixels};
}

// Divides cell sums by their counts. A built plan has only a few distinct
// counts, so each gets a multiplier once: floor(s / d) == (s * m) >> 40 with
// m = floor(2^40 / d) + 1 for every s <= 255 d when d <= 65535, because the
// error m d - 2^40 is at most d and 255 d * d < 2^40; s * m stays below 2^48.
class CellDivider {
  public:
    uint8_t mean(uint64_t sum, int32_t count) {
        const auto d = static_cast<uint64_t>(count);
        if (d > 65535) return static_cast<uint8_t>(sum / d);
        Entry &e = entries_[d % kEntries];
        if (e.divisor != d) e = {d, (uint64_t{1} << 40) / d + 1};
        return static_cast<uint8_t>((sum * e.multiplier) >> 40);
    }

  private:
    struct Entry {
        uint64_t divisor, multiplier;
    };
    static constexpr uint64_t kEntries = 16;
    Entry entries_[kEntries] = {}; // divisor 0 never matches a count
};

// Built plans give every cell of a target row the same source rows. Such rows
// are summed column by column first (vectorised) into running column totals,
// so that a cell's sum is one difference. The sums use 16 bits and live on the
// stack, which bounds the width and height of a band. Any other cell is summed
// pixel by pixel.
constexpr uint64_t kMaxBandWidth = 1024;
constexpr uint64_t kMaxBandRows = 257; // 255 * 257 < 2^16

template <typename Fetch>
void area_kernel(const AreaResizePlan &plan, Fetch fetch, uint8_t *dst) {
    const uint64_t sw = plan.src_width, dw = plan.dst_width;
    CellDivider divider;
    uint16_t sums[kMaxBandWidth];
    uint32_t totals[kMaxBandWidth + 1]; // totals[x] = sums[0] + ... + sums[x - 1]
    for (uint64_t r = 0; r < plan.dst_height; ++r) {
        const AreaCell *cells = plan.cells.data() + r * dw;
        uint8_t *out = dst + r * dw;
        const uint64_t y0 = cells[0].y0, y1 = cells[0].y1;
        const bool banded = sw <= kMaxBandWidth && y1 - y0 <= kMaxBandRows;
        if (banded) {
            for (uint64_t x = 0; x < sw; ++x) sums[x] = fetch(y0 * sw + x);
            for (uint64_t y = y0 + 1; y < y1; ++y)
                for (uint64_t x = 0; x < sw; ++x)
                    sums[x] = static_cast<uint16_t>(sums[x] + fetch(y * sw + x));
            uint32_t total = 0;
            for (uint64_t x = 0; x < sw; ++x) {
                totals[x] = total;
                total += sums[x];
            }
            totals[sw] = total;
        }
        for (uint64_t c = 0; c < dw; ++c) {
            const AreaCell &cell = cells[c];
            uint64_t sum = 0;
            if (banded && cell.y0 == y0 && cell.y1 == y1) {
                sum = totals[cell.x1] - totals[cell.x0];
            } else {
                for (uint64_t y = cell.y0; y < cell.y1; ++y)
                    for (uint64_t x = cell.x0; x < cell.x1; ++x) sum += fetch(y * sw + x);
            }
            out[c] = divider.mean(sum, cell.count);
        }
    }
}

template <typename Fetch>
void nearest_kernel(Fetch fetch, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                    uint64_t dh) {
    uint64_t columns[kColumnBlock];
    for (uint64_t c0 = 0; c0 < dw; c0 += kColumnBlock) {
        const uint64_t n = std::min(kColumnBlock, dw - c0);
        for (uint64_t i = 0; i < n; ++i) columns[i] = std::min((c0 + i) * sw / dw, sw - 1);
        for (uint64_t r = 0; r < dh; ++r) {
            const uint64_t row = std::min(r * sh / dh, sh - 1) * sw;
            uint8_t *out = dst + r * dw + c0;
            for (uint64_t i = 0; i < n; ++i) out[i] = fetch(row + columns[i]);
        }
    }
}

// Source coordinate of target index i, corner-aligned. float(i) * float(n - 1)
// is exact below 2^24, so it equals float(i * (n - 1)) for any frame size.
float bilinear_coord(uint64_t i, uint64_t src_n, uint64_t dst_n) {
    if (dst_n == 1) return 0.0f;
    return static_cast<float>(i) * static_cast<float>(src_n - 1) / static_cast<float>(dst_n - 1);
}

// Clamp, round half away from zero, clamp. v - trunc(v) is exact, so comparing
// it with 0.5 rounds correctly where floor(v + 0.5f) would not (0.49999997).
// Written with 32-bit lanes and selects so that the row loop vectorises.
uint8_t round_to_byte(float v) {
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    const int32_t whole = static_cast<int32_t>(v);
    const int32_t rounded = whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0);
    return static_cast<uint8_t>(rounded > 255 ? 255 : rounded);
}

template <typename Fetch>
void bilinear_kernel(Fetch fetch, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                     uint64_t dh) {
    // Per target column: the two source columns and their weights (gx = 1 - fx
    // weighs x0). Per row the four neighbours are gathered first, so that the
    // arithmetic runs as one vectorised loop.
    uint64_t x0s[kColumnBlock], x1s[kColumnBlock];
    float fxs[kColumnBlock], gxs[kColumnBlock];
    uint8_t p00[kColumnBlock], p01[kColumnBlock], p10[kColumnBlock], p11[kColumnBlock];
    for (uint64_t c0 = 0; c0 < dw; c0 += kColumnBlock) {
        const uint64_t n = std::min(kColumnBlock, dw - c0);
        for (uint64_t i = 0; i < n; ++i) {
            const float sx = bilinear_coord(c0 + i, sw, dw);
            const uint64_t x0 = static_cast<uint64_t>(sx); // sx >= 0: truncation is floor
            x0s[i] = x0;
            x1s[i] = std::min(x0 + 1, sw - 1);
            fxs[i] = sx - static_cast<float>(x0);
            gxs[i] = 1.0f - fxs[i];
        }
        for (uint64_t r = 0; r < dh; ++r) {
            const float sy = bilinear_coord(r, sh, dh);
            const uint64_t y0 = static_cast<uint64_t>(sy);
            const float fy = sy - static_cast<float>(y0);
            const float gy = 1.0f - fy;
            const uint64_t top = y0 * sw;
            const uint64_t bottom = std::min(y0 + 1, sh - 1) * sw;
            for (uint64_t i = 0; i < n; ++i) {
                p00[i] = fetch(top + x0s[i]);
                p01[i] = fetch(top + x1s[i]);
                p10[i] = fetch(bottom + x0s[i]);
                p11[i] = fetch(bottom + x1s[i]);
            }
            uint8_t *out = dst + r * dw + c0;
            for (uint64_t i = 0; i < n; ++i) {
                const float upper = gxs[i] * static_cast<float>(p00[i]) +
                                    fxs[i] * static_cast<float>(p01[i]);
                const float lower = gxs[i] * static_cast<float>(p10[i]) +
                                    fxs[i] * static_cast<float>(p11[i]);
                out[i] = round_to_byte(gy * upper + fy * lower);
            }
        }
    }
}

// The 32-bit form of CellDivider's reciprocal for the small counts of the
// 240 -> 84 kernel: floor(s / d) == (s * m) >> 24 with m = floor(2^24 / d) + 1
// for every s <= 255 d when d <= 256, since 255 d * d < 2^24; s * m < 2^32.
constexpr uint32_t kMagicShift = 24;
constexpr uint32_t kMaxMagicDivisor = 256;

uint32_t magic_for(uint32_t d) { return (1u << kMagicShift) / d + 1; }

// One target row of the 240 -> 84 area resize: column sums over the row's
// source rows (vectorised), then 12 groups of 20 columns -> 7 pixels.
// Sum is uint16_t up to kMaxBandRows rows.
template <typename Sum>
void area_240_to_84_row(const uint8_t *src, uint64_t y0, uint64_t y1, uint32_t d2, uint32_t d3,
                        uint8_t *out) {
    Sum sums[240];
    const uint8_t *row = src + y0 * 240;
    for (int x = 0; x < 240; ++x) sums[x] = row[x];
    for (uint64_t y = y0 + 1; y < y1; ++y) {
        row += 240;
        for (int x = 0; x < 240; ++x) sums[x] = static_cast<Sum>(sums[x] + row[x]);
    }
    if (d3 <= kMaxMagicDivisor) {
        const uint32_t m2 = magic_for(d2), m3 = magic_for(d3);
        for (int g = 0; g < 12; ++g) {
            const Sum *s = sums + 20 * g;
            uint8_t *o = out + 7 * g;
            o[0] = static_cast<uint8_t>(((uint32_t(s[0]) + s[1]) * m2) >> kMagicShift);
            for (int k = 1; k < 7; ++k) {
                const uint32_t sum = uint32_t(s[3 * k - 1]) + s[3 * k] + s[3 * k + 1];
                o[k] = static_cast<uint8_t>((sum * m3) >> kMagicShift);
            }
        }
    } else {
        for (int g = 0; g < 12; ++g) {
            const Sum *s = sums + 20 * g;
            uint8_t *o = out + 7 * g;
            o[0] = static_cast<uint8_t>((uint64_t(s[0]) + s[1]) / d2);
            for (int k = 1; k < 7; ++k) {
                const uint64_t sum = uint64_t(s[3 * k - 1]) + s[3 * k] + s[3 * k + 1];
                o[k] = static_cast<uint8_t>(sum / d3);
            }
        }
    }
}

} // namespace

AreaResizePlan build_area_resize_plan(uint64_t src_w, uint64_t src_h, uint64_t dst_w,
                                      uint64_t dst_h) {
    AreaResizePlan plan{src_w, src_h, dst_w, dst_h, {}};
    plan.cells.reserve(dst_w * dst_h);
    for (uint64_t r = 0; r < dst_h; ++r) {
        const uint64_t y0 = src_h * r / dst_h;
        const uint64_t y1 = std::min(std::max(src_h * (r + 1) / dst_h, y0 + 1), src_h);
        for (uint64_t c = 0; c < dst_w; ++c) {
            const uint64_t x0 = src_w * c / dst_w;
            const uint64_t x1 = std::min(std::max(src_w * (c + 1) / dst_w, x0 + 1), src_w);
            plan.cells.push_back({x0, x1, y0, y1, static_cast<int32_t>((y1 - y0) * (x1 - x0))});
        }
    }
    return plan;
}

void resize_area(const AreaResizePlan &plan, const uint8_t *src, uint8_t *dst) {
    area_kernel(plan, PlaneFetch{src}, dst);
}

void resize_nearest(const uint8_t *src, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                    uint64_t dh) {
    nearest_kernel(PlaneFetch{src}, sw, sh, dst, dw, dh);
}

void resize_bilinear(const uint8_t *src, uint64_t sw, uint64_t sh, uint8_t *dst, uint64_t dw,
                     uint64_t dh) {
    bilinear_kernel(PlaneFetch{src}, sw, sh, dst, dw, dh);
}

void resize_area_gray_from_rgb(const AreaResizePlan &plan, const uint8_t *rgb_src, uint8_t *dst) {
    area_kernel(plan, gray_fetch(rgb_src, plan.src_width * plan.src_height), dst);
}

void resize_nearest_gray_from_rgb(const uint8_t *rgb_src, uint64_t sw, uint64_t sh, uint8_t *dst,
                                  uint64_t dw, uint64_t dh) {
    nearest_kernel(gray_fetch(rgb_src, sw * sh), sw, sh, dst, dw, dh);
}

void resize_bilinear_gray_from_rgb(const uint8_t *rgb_src, uint64_t sw, uint64_t sh, uint8_t *dst,
                                   uint64_t dw, uint64_t dh) {
    bilinear_kernel(gray_fetch(rgb_src, sw * sh), sw, sh, dst, dw, dh);
}

void rgb_to_gray(const uint8_t *rgb_src, size_t pixels, uint8_t *dst) {
    const uint8_t *r = rgb_src, *g = rgb_src + pixels, *b = rgb_src + 2 * pixels;
    // The sum stays below 2^16, so 16-bit lanes give the exact value.
    for (size_t i = 0; i < pixels; ++i) {
        const auto sum = static_cast<uint16_t>(77 * r[i] + 150 * g[i] + 29 * b[i] + 128);
        dst[i] = static_cast<uint8_t>(sum >> 8);
    }
}

void max_bytes(uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
}

void fill_rows(uint8_t *dst, uint64_t width, uint64_t rows, uint8_t value) {
    std::memset(dst, value, width * rows);
}

bool is_area_240_to_84(const AreaResizePlan &plan) {
    return plan.src_width == 240 && plan.dst_width == 84 &&
           plan.cells.size() == 84 * plan.dst_height;
}

void resize_area_240_to_84(const AreaResizePlan &plan, const uint8_t *src, uint8_t *dst) {
    for (uint64_t r = 0; r < plan.dst_height; ++r) {
        // Cells of one target row share their rows; the counts of columns 0 and 1
        // are those of the 2- and 3-wide cells.
        const AreaCell *cells = plan.cells.data() + r * 84;
        const uint64_t y0 = cells[0].y0, y1 = cells[0].y1;
        const uint32_t d2 = uint32_t(cells[0].count), d3 = uint32_t(cells[1].count);
        uint8_t *out = dst + r * 84;
        if (y1 - y0 <= kMaxBandRows)
            area_240_to_84_row<uint16_t>(src, y0, y1, d2, d3, out);
        else
            area_240_to_84_row<uint32_t>(src, y0, y1, d2, d3, out);
    }
}

} // namespace kvq
