#include "kvq/resize.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVQ_RESIZE_X86 1
#else
#define KVQ_RESIZE_X86 0
#endif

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

// One target row of a 240 -> 84 plan, whatever its height; the source rows
// and the two cell counts come from the plan.
void area_240_to_84_scalar_row(const AreaResizePlan &plan, uint64_t r, const uint8_t *src,
                               uint8_t *dst) {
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

void area_240_to_84_scalar(const AreaResizePlan &plan, const uint8_t *src, uint8_t *dst) {
    for (uint64_t r = 0; r < plan.dst_height; ++r) area_240_to_84_scalar_row(plan, r, src, dst);
}

// The vector kernels sum horizontally first, on bytes, which needs no unpacking.
// Per source row, each group of 20 columns is shuffled into four-byte slots,
// one per target pixel (a 2- or 3-wide cell padded with zeros): 4 + 3 slots
// from two loads at columns 0 and 4 of the group. pmaddubsw against ones sums
// byte pairs into words, which add up over the target row's source rows; then,
// once per group and target row, phaddw joins the word pairs into the seven
// cell sums (lane 7 stays 0). Rows taller than kMaxVectorRows go to the scalar
// row; heights 2 and 3, the ones of the used plans, get unrolled code.
//
// Division: with m = floor(2^16 / d) + 1 and e = m d - 2^16 in 1..d, s m / 2^16
// exceeds s / d by s e / (d 2^16) <= 255 e / 2^16 < 1 / d for every s <= 255 d
// once 255 d^2 < 2^16, i.e. d <= 16; so pmulhuw(s, m) == floor(s / d) for the
// counts 2h and 3h of every height h <= 5. The sums, below 765 * 5, fit the
// signed words of pmaddubsw and phaddw.
constexpr uint64_t kMaxVectorRows = 5;

constexpr uint16_t multiplier_for(uint32_t d) { return uint16_t((1u << 16) / d + 1); }

// Per height h: lane 0 divides by 2h, lanes 1..6 by 3h; twice, for both
// halves of a 256-bit register.
struct alignas(32) RowMultipliers {
    uint16_t lanes[16];
};

constexpr std::array<RowMultipliers, kMaxVectorRows + 1> make_row_multipliers() {
    std::array<RowMultipliers, kMaxVectorRows + 1> table{};
    for (uint32_t h = 1; h <= kMaxVectorRows; ++h)
        for (int i = 0; i < 16; ++i)
            table[h].lanes[i] = i % 8 == 7 ? 0 : multiplier_for(i % 8 == 0 ? 2 * h : 3 * h);
    return table;
}

constexpr auto kRowMultipliers = make_row_multipliers();

constexpr bool multipliers_exact() {
    for (uint32_t d = 2; d <= 3 * kMaxVectorRows; ++d)
        for (uint32_t s = 0; s <= 255 * d; ++s)
            if (((s * multiplier_for(d)) >> 16) != s / d) return false;
    return true;
}
static_assert(multipliers_exact(), "pmulhuw division must be exact for every cell sum");

#if KVQ_RESIZE_X86

constexpr char Z = char(0x80); // pshufb: zero byte

// Group bytes 0..10 into the slots of pixels 0..3 (load at column 0), and
// bytes 11..19 into pixels 4..6 (load at column 4).
alignas(16) constexpr char kSlotsLow[16] = {0, 1, Z, Z, 2, 3, 4, Z, 5, 6, 7, Z, 8, 9, 10, Z};
alignas(16) constexpr char kSlotsHigh[16] = {7, 8, 9, Z, 10, 11, 12, Z, 13, 14, 15, Z, Z, Z, Z, Z};

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i
group_sums_ssse3(const uint8_t *first, uint64_t rows, __m128i low_mask, __m128i high_mask,
                 __m128i ones) {
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    for (uint64_t y = 0; y < rows; ++y, first += 240) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + 4));
        low = _mm_add_epi16(low, _mm_maddubs_epi16(_mm_shuffle_epi8(a, low_mask), ones));
        high = _mm_add_epi16(high, _mm_maddubs_epi16(_mm_shuffle_epi8(b, high_mask), ones));
    }
    return _mm_hadd_epi16(low, high);
}

// One target row; inlined with a constant height for the common ones.
[[gnu::target("ssse3"), gnu::always_inline]] inline void
row_ssse3(const uint8_t *first, uint64_t rows, __m128i mul, __m128i low_mask, __m128i high_mask,
          __m128i ones, uint8_t *out) {
    // Two groups per pack; each 8-byte store carries one junk byte that the
    // next group's store overwrites, so they go left to right.
    for (int g = 0; g < 12; g += 2) {
        const __m128i q0 =
            _mm_mulhi_epu16(group_sums_ssse3(first + 20 * g, rows, low_mask, high_mask, ones), mul);
        const __m128i q1 = _mm_mulhi_epu16(
            group_sums_ssse3(first + 20 * g + 20, rows, low_mask, high_mask, ones), mul);
        const __m128i bytes = _mm_packus_epi16(q0, q1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 7 * g), bytes);
        if (g < 10) {
            _mm_storeh_pi(reinterpret_cast<__m64 *>(out + 7 * g + 7), _mm_castsi128_ps(bytes));
        } else {
            // The row's last seven bytes, without touching the next row.
            const int32_t first4 = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
            const int32_t last4 = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 11));
            std::memcpy(out + 77, &first4, 4);
            std::memcpy(out + 80, &last4, 4);
        }
    }
}

[[gnu::target("ssse3")]] void area_240_to_84_ssse3(const AreaResizePlan &plan, const uint8_t *src,
                                                   uint8_t *dst) {
    const __m128i low_mask = _mm_load_si128(reinterpret_cast<const __m128i *>(kSlotsLow));
    const __m128i high_mask = _mm_load_si128(reinterpret_cast<const __m128i *>(kSlotsHigh));
    const __m128i ones = _mm_set1_epi8(1);
    for (uint64_t r = 0; r < plan.dst_height; ++r) {
        const AreaCell &cell = plan.cells[r * 84];
        const uint64_t rows = cell.y1 - cell.y0;
        if (rows > kMaxVectorRows) {
            area_240_to_84_scalar_row(plan, r, src, dst);
            continue;
        }
        const __m128i mul =
            _mm_load_si128(reinterpret_cast<const __m128i *>(kRowMultipliers[rows].lanes));
        const uint8_t *first = src + cell.y0 * 240;
        uint8_t *out = dst + r * 84;
        if (rows == 2)
            row_ssse3(first, 2, mul, low_mask, high_mask, ones, out);
        else if (rows == 3)
            row_ssse3(first, 3, mul, low_mask, high_mask, ones, out);
        else
            row_ssse3(first, rows, mul, low_mask, high_mask, ones, out);
    }
}

// AVX2: two groups per register. A 32-byte load at column 0 of an even group
// holds its bytes 0..15 in the low half and the next group's bytes 0..11 at
// 4..15 of the high half; one at column 8 holds bytes 8..19 of the group and
// 4..19 of the next one.
alignas(32) constexpr char kPairSlotsLow[32] = {
    0, 1, Z, Z, 2, 3, 4, Z, 5, 6,  7,  Z, 8,  9,  10, Z,  // group at 0
    4, 5, Z, Z, 6, 7, 8, Z, 9, 10, 11, Z, 12, 13, 14, Z}; // next group at 4
alignas(32) constexpr char kPairSlotsHigh[32] = {
    3, 4, 5, Z, 6,  7,  8,  Z, 9,  10, 11, Z, Z, Z, Z, Z,  // group bytes 11.. at 3
    7, 8, 9, Z, 10, 11, 12, Z, 13, 14, 15, Z, Z, Z, Z, Z}; // next group's at 7

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i
pair_sums_avx2(const uint8_t *first, uint64_t rows, __m256i low_mask, __m256i high_mask,
               __m256i ones) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (uint64_t y = 0; y < rows; ++y, first += 240) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + 8));
        low = _mm256_add_epi16(low, _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, low_mask), ones));
        high =
            _mm256_add_epi16(high, _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, high_mask), ones));
    }
    return _mm256_hadd_epi16(low, high);
}

// One target row; inlined with a constant height for the common ones.
[[gnu::target("avx2"), gnu::always_inline]] inline void
row_avx2(const uint8_t *first, uint64_t rows, __m256i mul, __m256i low_mask, __m256i high_mask,
         __m256i ones, uint8_t *out) {
    // Four groups per pack: the low half holds groups g and g + 2, the high
    // half g + 1 and g + 3. Stores go left to right, as in the SSSE3 kernel.
    for (int g = 0; g < 12; g += 4) {
        const __m256i q0 = _mm256_mulhi_epu16(
            pair_sums_avx2(first + 20 * g, rows, low_mask, high_mask, ones), mul);
        const __m256i q1 = _mm256_mulhi_epu16(
            pair_sums_avx2(first + 20 * g + 40, rows, low_mask, high_mask, ones), mul);
        const __m256i bytes = _mm256_packus_epi16(q0, q1);
        const __m128i even = _mm256_castsi256_si128(bytes);
        const __m128i odd = _mm256_extracti128_si256(bytes, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 7 * g), even);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 7 * g + 7), odd);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + 7 * g + 14), _mm_castsi128_ps(even));
        if (g < 8) {
            _mm_storeh_pi(reinterpret_cast<__m64 *>(out + 7 * g + 21), _mm_castsi128_ps(odd));
        } else {
            const int32_t first4 = _mm_cvtsi128_si32(_mm_srli_si128(odd, 8));
            const int32_t last4 = _mm_cvtsi128_si32(_mm_srli_si128(odd, 11));
            std::memcpy(out + 77, &first4, 4);
            std::memcpy(out + 80, &last4, 4);
        }
    }
}

[[gnu::target("avx2")]] void area_240_to_84_avx2(const AreaResizePlan &plan, const uint8_t *src,
                                                 uint8_t *dst) {
    const __m256i low_mask = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairSlotsLow));
    const __m256i high_mask = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairSlotsHigh));
    const __m256i ones = _mm256_set1_epi8(1);
    for (uint64_t r = 0; r < plan.dst_height; ++r) {
        const AreaCell &cell = plan.cells[r * 84];
        const uint64_t rows = cell.y1 - cell.y0;
        if (rows > kMaxVectorRows) {
            area_240_to_84_scalar_row(plan, r, src, dst);
            continue;
        }
        const __m256i mul =
            _mm256_load_si256(reinterpret_cast<const __m256i *>(kRowMultipliers[rows].lanes));
        const uint8_t *first = src + cell.y0 * 240;
        uint8_t *out = dst + r * 84;
        if (rows == 2)
            row_avx2(first, 2, mul, low_mask, high_mask, ones, out);
        else if (rows == 3)
            row_avx2(first, 3, mul, low_mask, high_mask, ones, out);
        else
            row_avx2(first, rows, mul, low_mask, high_mask, ones, out);
    }
}

const detail::Area240To84Kernel kArea240To84Kernels[] = {
    {"scalar", true, area_240_to_84_scalar},
    {"ssse3", bool(__builtin_cpu_supports("ssse3")), area_240_to_84_ssse3},
    {"avx2", bool(__builtin_cpu_supports("avx2")), area_240_to_84_avx2},
};

#else

const detail::Area240To84Kernel kArea240To84Kernels[] = {{"scalar", true, area_240_to_84_scalar}};

#endif

// The last supported entry is the fastest.
detail::Area240To84Fn pick_area_240_to_84() {
    detail::Area240To84Fn best = area_240_to_84_scalar;
    for (const auto &k : kArea240To84Kernels)
        if (k.supported) best = k.run;
    return best;
}

const detail::Area240To84Fn area_240_to_84_best = pick_area_240_to_84();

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
    area_240_to_84_best(plan, src, dst);
}

namespace detail {

std::span<const Area240To84Kernel> area_240_to_84_kernels() { return kArea240To84Kernels; }

} // namespace detail

} // namespace kvq
