// Resize kernels against plain per-pixel references on random planes, the area
// plan against hand-computed cells, every implementation of the 240 -> 84 area
// kernel against the general one (including every possible cell sum), and the
// gray-from-RGB path.
#include "kvq/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// The bilinear reference must round every float product, like the kernels.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace kvq::test {
namespace {

struct Size {
    uint64_t sw, sh, dw, dh;
};

std::ostream &operator<<(std::ostream &os, const Size &s) {
    return os << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh;
}

// Downscales (odd, uneven and the common ones), upscales, identity, 1-wide and
// 1-high targets and sources, targets wider than one column block (256), and
// area cases off its fast paths: a source wider than 1024, cells taller than
// 257 rows, a cell of more than 65535 pixels.
const Size kSizes[] = {
    {240, 192, 84, 84}, {240, 224, 84, 84}, {256, 240, 84, 84}, {160, 210, 84, 84},
    {7, 5, 3, 2},       {31, 17, 30, 16},   {13, 9, 13, 9},     {5, 3, 11, 7},
    {2, 2, 3, 3},       {17, 11, 1, 1},     {17, 11, 1, 6},     {17, 11, 6, 1},
    {1, 1, 5, 4},       {1, 9, 3, 3},       {9, 1, 3, 3},       {300, 4, 700, 3},
    {600, 3, 257, 5},   {1100, 5, 9, 2},    {7, 600, 3, 2},     {300, 300, 1, 1},
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Cell bounds of target index i straight from the rule.
void span(uint64_t i, uint64_t src_n, uint64_t dst_n, uint64_t &lo, uint64_t &hi) {
    lo = src_n * i / dst_n;
    hi = std::min(std::max(src_n * (i + 1) / dst_n, lo + 1), src_n);
}

std::vector<uint8_t> reference_area(const std::vector<uint8_t> &src, const Size &s) {
    std::vector<uint8_t> out(s.dw * s.dh);
    for (uint64_t r = 0; r < s.dh; ++r)
        for (uint64_t c = 0; c < s.dw; ++c) {
            uint64_t x0, x1, y0, y1, sum = 0;
            span(c, s.sw, s.dw, x0, x1);
            span(r, s.sh, s.dh, y0, y1);
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) sum += src[y * s.sw + x];
            out[r * s.dw + c] = static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
        }
    return out;
}

std::vector<uint8_t> reference_nearest(const std::vector<uint8_t> &src, const Size &s) {
    std::vector<uint8_t> out(s.dw * s.dh);
    for (uint64_t r = 0; r < s.dh; ++r)
        for (uint64_t c = 0; c < s.dw; ++c) {
            const uint64_t y = std::min(r * s.sh / s.dh, s.sh - 1);
            const uint64_t x = std::min(c * s.sw / s.dw, s.sw - 1);
            out[r * s.dw + c] = src[y * s.sw + x];
        }
    return out;
}

std::vector<uint8_t> reference_bilinear(const std::vector<uint8_t> &src, const Size &s) {
    std::vector<uint8_t> out(s.dw * s.dh);
    auto p = [&](uint64_t y, uint64_t x) { return static_cast<float>(src[y * s.sw + x]); };
    for (uint64_t r = 0; r < s.dh; ++r)
        for (uint64_t c = 0; c < s.dw; ++c) {
            const float sy = s.dh == 1 ? 0.0f : float(r * (s.sh - 1)) / float(s.dh - 1);
            const float sx = s.dw == 1 ? 0.0f : float(c * (s.sw - 1)) / float(s.dw - 1);
            const auto y0 = static_cast<uint64_t>(std::floor(sy));
            const auto x0 = static_cast<uint64_t>(std::floor(sx));
            const uint64_t y1 = std::min(y0 + 1, s.sh - 1), x1 = std::min(x0 + 1, s.sw - 1);
            const float fy = sy - float(y0), fx = sx - float(x0);
            float v = (1 - fy) * ((1 - fx) * p(y0, x0) + fx * p(y0, x1)) +
                      fy * ((1 - fx) * p(y1, x0) + fx * p(y1, x1));
            v = std::clamp(std::round(std::clamp(v, 0.0f, 255.0f)), 0.0f, 255.0f);
            out[r * s.dw + c] = static_cast<uint8_t>(v);
        }
    return out;
}

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGuard = 33; // bytes past the target that must stay untouched

using Kernel = std::function<void(const uint8_t *, const Size &, uint8_t *)>;

// Runs the kernel into a sentinel-filled buffer; returns the target bytes and
// fails when anything past them was written.
std::vector<uint8_t> run_kernel(const Kernel &kernel, const std::vector<uint8_t> &src,
                                const Size &s) {
    std::vector<uint8_t> dst(s.dw * s.dh + kGuard, kSentinel);
    kernel(src.data(), s, dst.data());
    for (size_t i = s.dw * s.dh; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], kSentinel) << "write past the target at byte " << i;
    dst.resize(s.dw * s.dh);
    return dst;
}

const Kernel kArea = [](const uint8_t *src, const Size &s, uint8_t *dst) {
    resize_area(build_area_resize_plan(s.sw, s.sh, s.dw, s.dh), src, dst);
};
const Kernel kNearest = [](const uint8_t *src, const Size &s, uint8_t *dst) {
    resize_nearest(src, s.sw, s.sh, dst, s.dw, s.dh);
};
const Kernel kBilinear = [](const uint8_t *src, const Size &s, uint8_t *dst) {
    resize_bilinear(src, s.sw, s.sh, dst, s.dw, s.dh);
};

void expect_kernel_matches(const Kernel &kernel,
                           std::vector<uint8_t> (*reference)(const std::vector<uint8_t> &,
                                                             const Size &)) {
    uint32_t seed = 1;
    for (const Size &s : kSizes) {
        SCOPED_TRACE(::testing::Message() << s);
        for (int round = 0; round < 3; ++round) {
            const auto src = random_bytes(s.sw * s.sh, seed++);
            EXPECT_EQ(run_kernel(kernel, src, s), reference(src, s)) << "seed " << seed - 1;
        }
        // The largest sums.
        const std::vector<uint8_t> white(s.sw * s.sh, 255);
        EXPECT_EQ(run_kernel(kernel, white, s), reference(white, s)) << "all 255";
    }
}

// A frame whose cells (of a grid-shaped plan) hold the given sums, spread as
// evenly as possible over each cell's pixels.
std::vector<uint8_t> frame_with_cell_sums(const AreaResizePlan &plan,
                                          const std::vector<uint64_t> &sums) {
    std::vector<uint8_t> frame(plan.src_width * plan.src_height);
    for (size_t i = 0; i < plan.cells.size(); ++i) {
        const AreaCell &cell = plan.cells[i];
        const uint64_t base = sums[i] / cell.count, extra = sums[i] % cell.count;
        uint64_t k = 0;
        for (uint64_t y = cell.y0; y < cell.y1; ++y)
            for (uint64_t x = cell.x0; x < cell.x1; ++x, ++k)
                frame[y * plan.src_width + x] = uint8_t(base + (k < extra ? 1 : 0));
    }
    return frame;
}

struct PlanCase {
    Size size;
    std::vector<AreaCell> cells;
};

TEST(ResizePlan, CellsMatchHandComputedTable) {
    const PlanCase cases[] = {
        // Downscale with uneven cells: rows [0,1) [1,3), columns [0,2) [2,5).
        {{5, 3, 2, 2}, {{0, 2, 0, 1, 2}, {2, 5, 0, 1, 3}, {0, 2, 1, 3, 4}, {2, 5, 1, 3, 6}}},
        // Upscale: one-pixel cells, starts repeat (0, 0, 0, 1, 1), both rows on row 0.
        {{2, 1, 5, 2},
         {{0, 1, 0, 1, 1}, {0, 1, 0, 1, 1}, {0, 1, 0, 1, 1}, {1, 2, 0, 1, 1}, {1, 2, 0, 1, 1},
          {0, 1, 0, 1, 1}, {0, 1, 0, 1, 1}, {0, 1, 0, 1, 1}, {1, 2, 0, 1, 1}, {1, 2, 0, 1, 1}}},
        // Identity.
        {{3, 2, 3, 2},
         {{0, 1, 0, 1, 1}, {1, 2, 0, 1, 1}, {2, 3, 0, 1, 1}, {0, 1, 1, 2, 1}, {1, 2, 1, 2, 1},
          {2, 3, 1, 2, 1}}},
        // Everything into one pixel.
        {{4, 3, 1, 1}, {{0, 4, 0, 3, 12}}},
        {{1, 1, 1, 1}, {{0, 1, 0, 1, 1}}},
    };
    for (const PlanCase &pc : cases) {
        SCOPED_TRACE(::testing::Message() << pc.size);
        const Size &s = pc.size;
        const AreaResizePlan plan = build_area_resize_plan(s.sw, s.sh, s.dw, s.dh);
        EXPECT_EQ(plan.src_width, s.sw);
        EXPECT_EQ(plan.src_height, s.sh);
        EXPECT_EQ(plan.dst_width, s.dw);
        EXPECT_EQ(plan.dst_height, s.dh);
        ASSERT_EQ(plan.cells.size(), pc.cells.size());
        for (size_t i = 0; i < pc.cells.size(); ++i) {
            const AreaCell &a = plan.cells[i], &e = pc.cells[i];
            EXPECT_TRUE(a.x0 == e.x0 && a.x1 == e.x1 && a.y0 == e.y0 && a.y1 == e.y1 &&
                        a.count == e.count)
                << "cell " << i << ": got (" << a.x0 << ", " << a.x1 << ", " << a.y0 << ", "
                << a.y1 << ", " << a.count << ")";
        }
    }
}

TEST(ResizePlan, CommonPlanRepeatsSevenCellPattern) {
    // 240 / 84 = 20 / 7 across, 192 / 84 = 16 / 7 down: starts 0 2 5 8 11 14 17
    // and 0 2 4 6 9 11 13, repeating every 20 columns and 16 rows.
    const AreaResizePlan plan = build_area_resize_plan(240, 192, 84, 84);
    const uint64_t xs[] = {0, 2, 5, 8, 11, 14, 17, 20};
    const uint64_t ys[] = {0, 2, 4, 6, 9, 11, 13, 16};
    for (uint64_t r = 0; r < 84; ++r)
        for (uint64_t c = 0; c < 84; ++c) {
            const AreaCell &cell = plan.cells[r * 84 + c];
            const uint64_t x0 = 20 * (c / 7) + xs[c % 7], x1 = 20 * (c / 7) + xs[c % 7 + 1];
            const uint64_t y0 = 16 * (r / 7) + ys[r % 7], y1 = 16 * (r / 7) + ys[r % 7 + 1];
            ASSERT_TRUE(cell.x0 == x0 && cell.x1 == x1 && cell.y0 == y0 && cell.y1 == y1 &&
                        cell.count == int32_t((x1 - x0) * (y1 - y0)))
                << "cell (" << r << ", " << c << ")";
        }
}

TEST(ResizeKernels, AreaMatchesReference) { expect_kernel_matches(kArea, reference_area); }
TEST(ResizeKernels, NearestMatchesReference) {
    expect_kernel_matches(kNearest, reference_nearest);
}
TEST(ResizeKernels, BilinearMatchesReference) {
    expect_kernel_matches(kBilinear, reference_bilinear);
}

TEST(ResizeKernels, AreaDividesLargeCellsExactly) {
    // 254 * 66231 + 66230 over a 223 x 297 cell is 254.99998..., where a
    // reciprocal with 40 fractional bits would already reach 255.
    const AreaResizePlan plan = build_area_resize_plan(223, 297, 1, 1);
    const auto frame = frame_with_cell_sums(plan, {254 * 66231 + 66230});
    uint8_t out = 0;
    resize_area(plan, frame.data(), &out);
    EXPECT_EQ(out, 254);
}

TEST(ResizeKernels, AreaFollowsTheCellsOfTheGivenPlan) {
    // Cells that do not line up in rows (no built plan has them) are still
    // summed as given.
    const Size s = {6, 4, 3, 2};
    AreaResizePlan plan = build_area_resize_plan(s.sw, s.sh, s.dw, s.dh);
    plan.cells[1] = {0, 6, 0, 4, 24};
    plan.cells[4] = {5, 6, 3, 4, 1};
    const auto src = random_bytes(s.sw * s.sh, 3);
    auto expected = reference_area(src, s);
    uint64_t all = 0;
    for (uint8_t v : src) all += v;
    expected[1] = uint8_t(all / 24);
    expected[4] = src[3 * 6 + 5];
    const Kernel area = [&](const uint8_t *p, const Size &, uint8_t *dst) {
        resize_area(plan, p, dst);
    };
    EXPECT_EQ(run_kernel(area, src, s), expected);
}

TEST(ResizeBilinear, HandExamplesRoundHalfAwayFromZero) {
    struct Case {
        Size size;
        std::vector<uint8_t> src, expected;
    };
    const Case cases[] = {
        // Weights 0, .25, .5, .75, 1 between 0 and 1: 0.25 -> 0, 0.5 -> 1, 0.75 -> 1.
        {{2, 1, 5, 1}, {0, 1}, {0, 0, 1, 1, 1}},
        {{2, 1, 3, 1}, {10, 21}, {10, 16, 21}},
        // Centre 0.25 * (0 + 100 + 200 + 255) = 138.75; edges 50, 100, 177.5, 227.5.
        {{2, 2, 3, 3}, {0, 100, 200, 255}, {0, 50, 100, 100, 139, 178, 200, 228, 255}},
        // Corner-aligned downscale keeps the corners: columns 0, 2, 4 of each end row.
        {{5, 2, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 3, 5, 6, 8, 10}},
        // Row 1 is 11 * 5/6 + 8 * 1/6 = 10.5 exactly, but with each float product
        // rounded it is 10.499999 -> 10 (a fused multiply-add gives 11).
        {{2, 2, 2, 7},
         {11, 80, 8, 72},
         {11, 80, 10, 79, 10, 77, 10, 76, 9, 75, 9, 73, 8, 72}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size);
        EXPECT_EQ(run_kernel(kBilinear, c.src, c.size), c.expected);
    }
}

TEST(ResizeBilinear, WidthOneSamplesColumnZeroOnly) {
    const Size wide = {9, 7, 1, 5};
    auto src = random_bytes(wide.sw * wide.sh, 11);
    std::vector<uint8_t> column(wide.sh);
    for (uint64_t y = 0; y < wide.sh; ++y) column[y] = src[y * wide.sw];
    const auto expected = run_kernel(kBilinear, column, {1, wide.sh, 1, wide.dh});
    EXPECT_EQ(run_kernel(kBilinear, src, wide), expected);
    // Whatever lies right of column 0 does not matter.
    for (uint64_t y = 0; y < wide.sh; ++y)
        for (uint64_t x = 1; x < wide.sw; ++x) src[y * wide.sw + x] ^= 0xFF;
    EXPECT_EQ(run_kernel(kBilinear, src, wide), expected);
}

// Plans with 240 -> 84 columns: the two used ones, every row height up to 6
// (the vector kernels take heights up to 5 and hand taller rows to the scalar
// one, within one plan for 240 x 23 -> 84 x 4: heights 5, 6, 6, 6), row
// upscales, tall cells that need 32-bit column sums, and counts on both sides
// of the scalar multiply-shift limit.
const Size k240Sizes[] = {
    {240, 192, 84, 84}, {240, 192, 84, 72}, {240, 224, 84, 84}, {240, 84, 84, 84},
    {240, 252, 84, 84}, {240, 11, 84, 3},   {240, 17, 84, 4},   {240, 23, 84, 4},
    {240, 6, 84, 1},    {240, 7, 84, 13},   {240, 1, 84, 1},    {240, 1000, 84, 84},
    {240, 170, 84, 2},  {240, 172, 84, 2},  {240, 300, 84, 3},  {240, 280, 84, 1},
};

struct Area240To84Impl {
    std::string name;
    detail::Area240To84Fn run;
};

// resize_area_240_to_84 itself and every implementation behind it that this
// processor runs, so that a machine with the widest extension still checks the
// narrower ones and the scalar fallback.
std::vector<Area240To84Impl> area_240_to_84_impls() {
    std::vector<Area240To84Impl> impls = {{"dispatched", resize_area_240_to_84}};
    static bool told = false;
    for (const detail::Area240To84Kernel &k : detail::area_240_to_84_kernels()) {
        if (k.supported)
            impls.push_back({k.name, k.run});
        else if (!told)
            std::cout << "[   INFO   ] 240 -> 84 kernel " << k.name
                      << " not checked: this processor lacks it\n";
    }
    told = true;
    return impls;
}

// Runs the kernel with source and target `offset` bytes into their buffers (the
// source buffer ends where the frame does); fails when a byte before or after
// the target changes.
std::vector<uint8_t> run_240_to_84(const Area240To84Impl &impl, const AreaResizePlan &plan,
                                   const std::vector<uint8_t> &frame, size_t offset = 0) {
    std::vector<uint8_t> src(offset, 0);
    src.insert(src.end(), frame.begin(), frame.end());
    const size_t n = plan.dst_width * plan.dst_height;
    std::vector<uint8_t> dst(offset + n + kGuard, kSentinel);
    impl.run(plan, src.data() + offset, dst.data() + offset);
    for (size_t i = 0; i < dst.size(); ++i) {
        if (i >= offset && i < offset + n) continue;
        EXPECT_EQ(dst[i], kSentinel) << impl.name << ": write outside the target at byte " << i
                                     << " (offset " << offset << ")";
    }
    return {dst.begin() + offset, dst.begin() + offset + n};
}

TEST(ResizeArea240To84, MatchesGeneralKernelOnRandomFrames) {
    const auto impls = area_240_to_84_impls();
    uint32_t seed = 100;
    for (const Size &s : k240Sizes) {
        SCOPED_TRACE(::testing::Message() << s);
        const AreaResizePlan plan = build_area_resize_plan(s.sw, s.sh, s.dw, s.dh);
        ASSERT_TRUE(is_area_240_to_84(plan));
        // Rounds 1 and 2 also move source and target off any alignment.
        for (size_t round = 0; round < 3; ++round) {
            const auto src = random_bytes(s.sw * s.sh, seed++);
            const auto expected = run_kernel(kArea, src, s);
            for (const Area240To84Impl &impl : impls)
                EXPECT_EQ(run_240_to_84(impl, plan, src, round), expected)
                    << impl.name << ", seed " << seed - 1;
        }
        for (uint8_t level : {0, 255}) {
            const std::vector<uint8_t> flat(s.sw * s.sh, level);
            for (const Area240To84Impl &impl : impls)
                EXPECT_EQ(run_240_to_84(impl, plan, flat), std::vector<uint8_t>(s.dw * s.dh, level))
                    << impl.name;
        }
    }
}

TEST(ResizeArea240To84, EveryCellSumDividesExactly) {
    // Each cell count d sees every sum 0..255 d once over the frames; every
    // kernel must give exactly sum / d. Heights 1..5 give the counts 2 and 3,
    // 4 and 6, 6 and 9, 8 and 12, 10 and 15 that the vector kernels divide by
    // multiply-high; height 6 (12 and 18) goes to the scalar row. Counts 170
    // and 255 are the largest the scalar kernel divides by multiply-shift; with
    // 267 that would go wrong.
    const Size sizes[] = {{240, 192, 84, 84}, {240, 224, 84, 84}, {240, 84, 84, 84},
                          {240, 336, 84, 84}, {240, 420, 84, 84}, {240, 504, 84, 84},
                          {240, 170, 84, 2},  {240, 178, 84, 2}};
    const auto impls = area_240_to_84_impls();
    for (const Size &s : sizes) {
        SCOPED_TRACE(::testing::Message() << s);
        const AreaResizePlan plan = build_area_resize_plan(s.sw, s.sh, s.dw, s.dh);
        std::map<int32_t, uint64_t> cells_per_count;
        for (const AreaCell &cell : plan.cells) ++cells_per_count[cell.count];
        uint64_t frames = 0;
        for (auto [count, cells] : cells_per_count)
            frames = std::max(frames, (255 * uint64_t(count) + cells) / cells);
        std::vector<uint64_t> sums(plan.cells.size());
        std::vector<uint8_t> expected(plan.cells.size()), general(plan.cells.size());
        for (uint64_t f = 0; f < frames; ++f) {
            std::map<int32_t, uint64_t> seen;
            for (size_t i = 0; i < plan.cells.size(); ++i) {
                const int32_t d = plan.cells[i].count;
                sums[i] = (f * cells_per_count[d] + seen[d]++) % (255 * uint64_t(d) + 1);
                expected[i] = uint8_t(sums[i] / d);
            }
            const auto frame = frame_with_cell_sums(plan, sums);
            resize_area(plan, frame.data(), general.data());
            ASSERT_EQ(general, expected) << "frame " << f;
            for (const Area240To84Impl &impl : impls)
                ASSERT_EQ(run_240_to_84(impl, plan, frame), expected)
                    << impl.name << ", frame " << f;
        }
    }
}

TEST(ResizeArea240To84, PlayfieldPlanIsLowerPartOfFullPlan) {
    // Target rows 12..83 of 240x224 -> 84x84 are the cells of 240x192 -> 84x72
    // moved down 32 source rows; rows 0..11 lie wholly in source rows 0..31.
    const AreaResizePlan full = build_area_resize_plan(240, 224, 84, 84);
    const AreaResizePlan lower = build_area_resize_plan(240, 192, 84, 72);
    ASSERT_EQ(lower.cells.size(), 72u * 84);
    for (size_t i = 0; i < 12 * 84; ++i) EXPECT_LE(full.cells[i].y1, 32u) << "cell " << i;
    for (size_t i = 0; i < lower.cells.size(); ++i) {
        const AreaCell &a = lower.cells[i], &b = full.cells[12 * 84 + i];
        ASSERT_TRUE(a.x0 == b.x0 && a.x1 == b.x1 && a.y0 + 32 == b.y0 && a.y1 + 32 == b.y1 &&
                    a.count == b.count)
            << "cell " << i;
    }
    // So fill rows plus the fast kernel over the playfield give the full resize.
    for (uint8_t fill : {0, 77}) {
        auto frame = random_bytes(240 * 224, 7 + fill);
        std::fill(frame.begin(), frame.begin() + 32 * 240, fill);
        std::vector<uint8_t> expected(84 * 84);
        resize_area(full, frame.data(), expected.data());
        for (const Area240To84Impl &impl : area_240_to_84_impls()) {
            std::vector<uint8_t> fused(84 * 84);
            fill_rows(fused.data(), 84, 12, fill);
            impl.run(lower, frame.data() + 32 * 240, fused.data() + 12 * 84);
            EXPECT_EQ(fused, expected) << impl.name << ", fill " << int(fill);
        }
    }
}

TEST(ResizeArea240To84, RecognisesOnlyItsPlans) {
    EXPECT_TRUE(is_area_240_to_84(build_area_resize_plan(240, 192, 84, 84)));
    EXPECT_TRUE(is_area_240_to_84(build_area_resize_plan(240, 224, 84, 7)));
    EXPECT_FALSE(is_area_240_to_84(build_area_resize_plan(239, 192, 84, 84)));
    EXPECT_FALSE(is_area_240_to_84(build_area_resize_plan(240, 192, 85, 84)));
    EXPECT_FALSE(is_area_240_to_84(build_area_resize_plan(240, 192, 42, 84)));
}

TEST(ResizeGrayFromRgb, ConvertsWithRoundedWeights) {
    struct Case {
        uint8_t r, g, b, gray;
    };
    const Case cases[] = {
        {0, 0, 0, 0},       {255, 255, 255, 255}, {255, 0, 0, 77}, {0, 255, 0, 149},
        {0, 0, 255, 29},    {1, 0, 0, 0},         {2, 0, 0, 1},    {1, 1, 1, 1},
        {100, 150, 200, 141}, // (7700 + 22500 + 5800 + 128) >> 8 = 36128 >> 8
    };
    const size_t n = std::size(cases);
    std::vector<uint8_t> rgb(3 * n), gray(n + kGuard, kSentinel);
    for (size_t i = 0; i < n; ++i) {
        rgb[i] = cases[i].r;
        rgb[n + i] = cases[i].g;
        rgb[2 * n + i] = cases[i].b;
    }
    rgb_to_gray(rgb.data(), n, gray.data());
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(gray[i], cases[i].gray) << "case " << i;
        EXPECT_EQ(gray_from_rgb(cases[i].r, cases[i].g, cases[i].b), cases[i].gray);
    }
    EXPECT_EQ(gray[n], kSentinel);
}

TEST(ResizeGrayFromRgb, KernelsEqualConvertThenResize) {
    uint32_t seed = 500;
    for (const Size &s : kSizes) {
        SCOPED_TRACE(::testing::Message() << s);
        const uint64_t pixels = s.sw * s.sh;
        const auto rgb = random_bytes(3 * pixels, seed++);
        std::vector<uint8_t> gray(pixels);
        rgb_to_gray(rgb.data(), pixels, gray.data());
        const AreaResizePlan plan = build_area_resize_plan(s.sw, s.sh, s.dw, s.dh);
        const Kernel area = [&](const uint8_t *src, const Size &, uint8_t *dst) {
            resize_area_gray_from_rgb(plan, src, dst);
        };
        const Kernel nearest = [](const uint8_t *src, const Size &z, uint8_t *dst) {
            resize_nearest_gray_from_rgb(src, z.sw, z.sh, dst, z.dw, z.dh);
        };
        const Kernel bilinear = [](const uint8_t *src, const Size &z, uint8_t *dst) {
            resize_bilinear_gray_from_rgb(src, z.sw, z.sh, dst, z.dw, z.dh);
        };
        EXPECT_EQ(run_kernel(area, rgb, s), reference_area(gray, s));
        EXPECT_EQ(run_kernel(nearest, rgb, s), reference_nearest(gray, s));
        EXPECT_EQ(run_kernel(bilinear, rgb, s), reference_bilinear(gray, s));
    }
}

TEST(ResizeMaxBytes, TakesBytewiseMaximumAtAnyOffset) {
    const auto a = random_bytes(1031, 21), b = random_bytes(1031, 22);
    for (size_t offset : {0, 1, 7}) {
        const size_t n = a.size() - offset - 3;
        std::vector<uint8_t> dst = a;
        max_bytes(dst.data() + offset, b.data() + offset, n);
        for (size_t i = 0; i < a.size(); ++i) {
            const bool inside = i >= offset && i < offset + n;
            ASSERT_EQ(dst[i], inside ? std::max(a[i], b[i]) : a[i]) << "offset " << offset
                                                                    << ", byte " << i;
        }
    }
}

TEST(ResizeFillRows, FillsExactlyTheRows) {
    std::vector<uint8_t> dst(5 * 3 + kGuard, kSentinel);
    fill_rows(dst.data(), 5, 3, 9);
    for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], i < 15 ? 9 : kSentinel) << i;
}

} // namespace
} // namespace kvq::test
