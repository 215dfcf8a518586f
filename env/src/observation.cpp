#include "kvq/observation.hpp"

#include "kvq/byte_moves.hpp"
#include "kvq/profiler.hpp"
#include "kvq/palette.hpp"
#include "kvq/render.hpp"
#include "kvq/resize.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <immintrin.h>

namespace kvq {

namespace {

constexpr uint64_t kFusedTopRows = 32;
constexpr uint64_t kFusedTargetTopRows = 12; // target rows whose cells lie in the border

template <class F>
inline void timed(Profiler *prof, uint64_t Profiler::*calls, uint64_t Profiler::*ns, F &&work) {
    ScopedTimer timer(prof, calls, ns);
    work();
}

// Gray of the per-channel maximum of two master-palette colours: what a gray
// max-pool makes of two pixels, whose RGB pictures it would otherwise draw,
// pool and convert.
constexpr std::array<uint8_t, 64 * 64> pooled_gray_table() {
    std::array<uint8_t, 64 * 64> t{};
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b)
            t[a * 64 + b] = gray_from_rgb(std::max(rgb_red(a), rgb_red(b)),
                                          std::max(rgb_green(a), rgb_green(b)),
                                          std::max(rgb_blue(a), rgb_blue(b)));
    return t;
}
constexpr std::array<uint8_t, 64 * 64> kPooledGray = pooled_gray_table();

// gray[p] = kPooledGray[a[p] * 64 + b[p]] for colour numbers 0..63.
void pool_colours_scalar(const uint8_t *a, const uint8_t *b, uint8_t *gray, size_t n) {
    const uint8_t *table = kPooledGray.data();
    for (size_t p = 0; p < n; ++p) gray[p] = table[a[p] * 64 + b[p]];
}

// The same, 32 pixels at a time: each colour's R, G and B by byte shuffles
// over four 16-entry quarters of the master palette, the per-channel maximum,
// then the gray formula in 16-bit lanes (the largest sum, 65,408, fits).
struct ColourQuarters {
    __m256i quarter[3][4]; // channel, colours 16q .. 16q + 15 in both 128-bit lanes
    __m256i gray[4];       // the gray of each colour, likewise
};

[[gnu::target("avx2")]] ColourQuarters colour_quarters() {
    ColourQuarters q;
    for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 4; ++k) {
            alignas(32) uint8_t bytes[32];
            for (int i = 0; i < 32; ++i) {
                const uint8_t c = static_cast<uint8_t>(16 * k + i % 16);
                bytes[i] = ch == 0 ? rgb_red(c) : ch == 1 ? rgb_green(c) : rgb_blue(c);
            }
            q.quarter[ch][k] = _mm256_load_si256(reinterpret_cast<const __m256i *>(bytes));
        }
    for (int k = 0; k < 4; ++k) {
        alignas(32) uint8_t bytes[32];
        for (int i = 0; i < 32; ++i) bytes[i] = kPooledGray[(16 * k + i % 16) * 65];
        q.gray[k] = _mm256_load_si256(reinterpret_cast<const __m256i *>(bytes));
    }
    return q;
}

// Index k: colour - 16k, saturated so that colours outside quarter k have
// their top bit set and shuffle to 0.
[[gnu::target("avx2"), gnu::always_inline]] inline void quarter_indices(__m256i colours,
                                                                        __m256i index[4]) {
    for (int k = 0; k < 4; ++k)
        index[k] = _mm256_adds_epu8(_mm256_sub_epi8(colours, _mm256_set1_epi8(char(16 * k))),
                                    _mm256_set1_epi8(0x70));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lookup(const __m256i table[4],
                                                                  const __m256i index[4]) {
    __m256i v = _mm256_shuffle_epi8(table[0], index[0]);
    for (int k = 1; k < 4; ++k) v = _mm256_or_si256(v, _mm256_shuffle_epi8(table[k], index[k]));
    return v;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void
channels_of(const ColourQuarters &q, __m256i colours, __m256i out[3]) {
    __m256i index[4];
    quarter_indices(colours, index);
    for (int ch = 0; ch < 3; ++ch) out[ch] = lookup(q.quarter[ch], index);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i gray_of(const __m256i rgb[3]) {
    // 77 R + 29 B from byte pairs in one multiply-add (at most 27,030, no
    // saturation), 150 G in 16-bit lanes; the sum, at most 65,408, is read
    // unsigned.
    const __m256i red_blue_weights = _mm256_set1_epi16(29 << 8 | 77);
    const __m256i zero = _mm256_setzero_si256();
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i red_blue = h ? _mm256_unpackhi_epi8(rgb[0], rgb[2])
                                   : _mm256_unpacklo_epi8(rgb[0], rgb[2]);
        const __m256i green = h ? _mm256_unpackhi_epi8(rgb[1], zero)
                                : _mm256_unpacklo_epi8(rgb[1], zero);
        __m256i sum = _mm256_maddubs_epi16(red_blue, red_blue_weights);
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(green, _mm256_set1_epi16(150)));
        sum = _mm256_add_epi16(sum, _mm256_set1_epi16(128));
        half[h] = _mm256_srli_epi16(sum, 8);
    }
    return _mm256_packus_epi16(half[0], half[1]); // unpack and pack keep lane order
}

[[gnu::target("avx2")]] void pool_colours_avx2(const uint8_t *a, const uint8_t *b, uint8_t *gray,
                                               size_t n) {
    static const ColourQuarters q = colour_quarters();
    size_t p = 0;
    for (; p + 32 <= n; p += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + p));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + p));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)) == -1) {
            // Both frames alike here, as most of a picture is: one colour's gray.
            __m256i index[4];
            quarter_indices(va, index);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(gray + p), lookup(q.gray, index));
            continue;
        }
        __m256i ca[3], cb[3];
        channels_of(q, va, ca);
        channels_of(q, vb, cb);
        for (int ch = 0; ch < 3; ++ch) ca[ch] = _mm256_max_epu8(ca[ch], cb[ch]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(gray + p), gray_of(ca));
    }
    pool_colours_scalar(a + p, b + p, gray + p, n - p);
}

using PoolFn = void (*)(const uint8_t *, const uint8_t *, uint8_t *, size_t);
const PoolFn pool_colours =
    __builtin_cpu_supports("avx2") ? pool_colours_avx2 : pool_colours_scalar;

// The pool of two pictures of palette entries (0..31), each with the colours
// its frame's palette gave the entries.
void pool_entries_scalar(const uint8_t *a, const uint8_t *b, const uint8_t colours_a[32],
                         const uint8_t colours_b[32], uint8_t *gray, size_t n) {
    const uint8_t *table = kPooledGray.data();
    for (size_t p = 0; p < n; ++p) gray[p] = table[colours_a[a[p]] * 64 + colours_b[b[p]]];
}

// A 32-entry table as two 16-entry halves in both 128-bit lanes.
struct EntryTable {
    __m256i low, high;
};

[[gnu::target("avx2")]] EntryTable entry_table(const uint8_t values[32]) {
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(values))),
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(values + 16)))};
}

// table[entry] for 32 entries (0..31): bit 4 of each entry, shifted to the
// byte's top bit, picks the half.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lookup_entries(const EntryTable &t,
                                                                          __m256i entries) {
    const __m256i high = _mm256_slli_epi16(entries, 3);
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(t.low, entries),
                              _mm256_shuffle_epi8(t.high, entries), high);
}

[[gnu::target("avx2")]] void pool_entries_avx2(const uint8_t *a, const uint8_t *b,
                                               const uint8_t colours_a[32],
                                               const uint8_t colours_b[32], uint8_t *gray,
                                               size_t n) {
    // Each frame's red, green, blue and gray of its 32 entries.
    uint8_t values[2][4][32];
    const uint8_t *colours[2] = {colours_a, colours_b};
    for (int f = 0; f < 2; ++f)
        for (int e = 0; e < 32; ++e) {
            const uint8_t c = colours[f][e];
            values[f][0][e] = rgb_red(c);
            values[f][1][e] = rgb_green(c);
            values[f][2][e] = rgb_blue(c);
            values[f][3][e] = kPooledGray[c * 65];
        }
    EntryTable ta[3], tb[3];
    for (int ch = 0; ch < 3; ++ch) ta[ch] = entry_table(values[0][ch]), tb[ch] = entry_table(values[1][ch]);
    const EntryTable gray_a = entry_table(values[0][3]);
    // Alike entries are alike colours only when both frames coloured them alike.
    const bool same_colours = std::memcmp(colours_a, colours_b, 32) == 0;
    size_t p = 0;
    for (; p + 32 <= n; p += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + p));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + p));
        if (same_colours && _mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)) == -1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(gray + p), lookup_entries(gray_a, va));
            continue;
        }
        __m256i rgb[3];
        for (int ch = 0; ch < 3; ++ch)
            rgb[ch] = _mm256_max_epu8(lookup_entries(ta[ch], va), lookup_entries(tb[ch], vb));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(gray + p), gray_of(rgb));
    }
    pool_entries_scalar(a + p, b + p, colours_a, colours_b, gray + p, n - p);
}

using PoolEntriesFn = void (*)(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                               uint8_t *, size_t);
const PoolEntriesFn pool_entries =
    __builtin_cpu_supports("avx2") ? pool_entries_avx2 : pool_entries_scalar;

bool takes_fused_route(const EnvConfig &c) {
    return c.grayscale && !c.frame_maxpool && c.crop_mode == CropMode::Mask &&
           c.crop_top == kFusedTopRows && c.crop_bottom == 0 && c.crop_left == 0 &&
           c.crop_right == 0 && c.resize_algorithm == ResizeAlgorithm::Area &&
           c.resize_width == 84 && c.resize_height == 84;
}

} // namespace

void pool_colours_gray(const uint8_t *a, const uint8_t *b, uint8_t *gray, size_t n) {
    pool_colours(a, b, gray, n);
}

void pool_entries_gray(const uint8_t *a, const uint8_t *b, const uint8_t colours_a[32],
                       const uint8_t colours_b[32], uint8_t *gray, size_t n) {
    pool_entries(a, b, colours_a, colours_b, gray, n);
}

ObservationPipeline::ObservationPipeline(const EnvConfig &config, bool specialised)
    : config_(config),
      plan_(build_area_resize_plan(config.source_width(), config.source_height(),
                                   config.resize_width, config.resize_height)) {
    source_bytes_ = config.source_width() * config.source_height();
    area_240_to_84_ =
        specialised && config.resize_algorithm == ResizeAlgorithm::Area && is_area_240_to_84(plan_);
    // Gray max-pool with at least the status bar masked: the pooled frames'
    // playfield rows come from the canvas the standard route keeps.
    playfield_pool_ = specialised && config.grayscale && config.frame_maxpool &&
                      config.crop_mode == CropMode::Mask && config.crop_top >= kFusedTopRows;
    // The same layout pooled: the pooled gray playfield rows are resized as
    // the fused route resizes its rows, with no border painted or resized.
    EnvConfig unpooled = config;
    unpooled.frame_maxpool = false;
    pooled_playfield_resize_ = playfield_pool_ && takes_fused_route(unpooled);
    if (specialised && takes_fused_route(config))
        route_ = Route::FusedPlayfield;
    if (route_ == Route::FusedPlayfield || pooled_playfield_resize_) {
        playfield_plan_ = build_area_resize_plan(VISIBLE_FRAME_WIDTH,
                                                 VISIBLE_FRAME_HEIGHT - kFusedTopRows, 84,
                                                 84 - kFusedTargetTopRows);
    }
}

void ObservationPipeline::paint_border(uint8_t *frame, uint64_t planes) const {
    const uint64_t w = VISIBLE_FRAME_WIDTH, h = VISIBLE_FRAME_HEIGHT;
    const uint8_t fill = config_.crop_fill;
    for (uint64_t p = 0; p < planes; ++p) {
        uint8_t *plane = frame + p * w * h;
        std::memset(plane, fill, config_.crop_top * w);
        std::memset(plane + (h - config_.crop_bottom) * w, fill, config_.crop_bottom * w);
        for (uint64_t y = config_.crop_top; y < h - config_.crop_bottom; ++y) {
            std::memset(plane + y * w, fill, config_.crop_left);
            std::memset(plane + y * w + w - config_.crop_right, fill, config_.crop_right);
        }
    }
}

void ObservationPipeline::render_source(const Machine &m, uint8_t *out) const {
    const int w = static_cast<int>(config_.source_width());
    const int h = static_cast<int>(config_.source_height());
    const bool masked = config_.crop_mode == CropMode::Mask;
    const int row = 8 + (masked ? 0 : static_cast<int>(config_.crop_top));
    const int col = 8 + (masked ? 0 : static_cast<int>(config_.crop_left));
    if (config_.grayscale)
        render_gray(m, out, source_bytes_, row, col, w, h);
    else
        render_rgb_planar(m, out, 3 * source_bytes_, row, col, w, h, true);
    if (masked) paint_border(out, config_.channels());
}

void ObservationPipeline::resize_planes(const uint8_t *src, uint8_t *dst, uint64_t planes) const {
    const uint64_t sw = config_.source_width(), sh = config_.source_height();
    const uint64_t dw = config_.resize_width, dh = config_.resize_height;
    for (uint64_t p = 0; p < planes; ++p) {
        const uint8_t *s = src + p * sw * sh;
        uint8_t *d = dst + p * dw * dh;
        switch (config_.resize_algorithm) {
        case ResizeAlgorithm::Area:
            if (area_240_to_84_)
                resize_area_240_to_84(plan_, s, d);
            else
                resize_area(plan_, s, d);
            break;
        case ResizeAlgorithm::Nearest: resize_nearest(s, sw, sh, d, dw, dh); break;
        case ResizeAlgorithm::Bilinear: resize_bilinear(s, sw, sh, d, dw, dh); break;
        }
    }
}

void ObservationPipeline::resize_gray_from_rgb(const uint8_t *rgb, uint8_t *dst) const {
    const uint64_t sw = config_.source_width(), sh = config_.source_height();
    const uint64_t dw = config_.resize_width, dh = config_.resize_height;
    if (!config_.resize_needed()) {
        rgb_to_gray(rgb, source_bytes_, dst);
        return;
    }
    switch (config_.resize_algorithm) {
    case ResizeAlgorithm::Area: resize_area_gray_from_rgb(plan_, rgb, dst); break;
    case ResizeAlgorithm::Nearest: resize_nearest_gray_from_rgb(rgb, sw, sh, dst, dw, dh); break;
    case ResizeAlgorithm::Bilinear: resize_bilinear_gray_from_rgb(rgb, sw, sh, dst, dw, dh); break;
    }
}

void ObservationPipeline::resize_playfield(const uint8_t *gray, uint8_t *slot) const {
    // Every cell of the top target rows lies in the border: its mean is the fill.
    std::memset(slot, config_.crop_fill, kFusedTargetTopRows * 84);
    resize_area_240_to_84(playfield_plan_, gray + kFusedTopRows * VISIBLE_FRAME_WIDTH,
                          slot + kFusedTargetTopRows * 84);
}

void ObservationPipeline::build_frame(const Machine &m, uint8_t *scratch, uint8_t *slot,
                                      Profiler *prof) const {
    if (route_ == Route::FusedPlayfield) {
        timed(prof, &Profiler::render_calls, &Profiler::rendering,
              [&] { render_playfield_gray(m, scratch); });
        timed(prof, &Profiler::resize_calls, &Profiler::resize,
              [&] { resize_playfield(scratch, slot); });
        return;
    }
    if (!config_.resize_needed()) {
        timed(prof, &Profiler::render_calls, &Profiler::rendering,
              [&] { render_source(m, slot); });
        return;
    }
    timed(prof, &Profiler::render_calls, &Profiler::rendering, [&] { render_source(m, scratch); });
    timed(prof, &Profiler::resize_calls, &Profiler::resize,
          [&] { resize_planes(scratch, slot, config_.channels()); });
}

void ObservationPipeline::render_pool_source(const Machine &m, uint8_t *scratch,
                                             uint64_t frame_index, Profiler *prof) const {
    // Gray: one plane of colour numbers per frame (the border is painted on
    // the pooled gray plane). RGB: three planes, border painted.
    const uint64_t planes = config_.grayscale ? 1 : 3;
    uint8_t *half = scratch + ((frame_index - 1) % 2) * planes * source_bytes_;
    timed(prof, &Profiler::render_calls, &Profiler::rendering, [&] {
        const bool masked = config_.crop_mode == CropMode::Mask;
        const int row = 8 + (masked ? 0 : static_cast<int>(config_.crop_top));
        const int col = 8 + (masked ? 0 : static_cast<int>(config_.crop_left));
        const int w = static_cast<int>(config_.source_width());
        const int h = static_cast<int>(config_.source_height());
        if (playfield_pool_) {
            // Rows 0..31 are masked anyway. Entries, with the colours the
            // frame's palette gives them kept beside the planes.
            render_playfield_entries(m, half);
            uint8_t *colours = pool_colours_of(scratch, frame_index - 1);
            for (unsigned e = 0; e < 32; ++e) colours[e] = palette_entry_colour(m, e);
            return;
        }
        if (config_.grayscale) {
            render_colours(m, half, source_bytes_, row, col, w, h, true);
            return;
        }
        render_rgb_planar(m, half, 3 * source_bytes_, row, col, w, h, true);
        if (masked) paint_border(half, 3);
    });
}

uint8_t *ObservationPipeline::pool_colours_of(uint8_t *scratch, uint64_t half) const {
    // After the two entry planes and the pooled gray plane.
    return scratch + 3 * source_bytes_ + 32 * (half % 2);
}

void ObservationPipeline::build_pooled_frame(uint8_t *scratch, uint64_t frames_run, uint8_t *slot,
                                             Profiler *prof) const {
    if (frames_run == 0) return;
    if (config_.grayscale) {
        // Gray of the per-channel maximum, per pixel, from the two colour
        // planes: the bytes of pooling the RGB pictures and converting them.
        const uint8_t *a = scratch, *b = scratch + source_bytes_;
        uint8_t *gray = scratch + 2 * source_bytes_;
        const uint8_t *table = kPooledGray.data();
        // The playfield route leaves the masked top rows undrawn.
        const uint64_t first = playfield_pool_ ? kFusedTopRows * VISIBLE_FRAME_WIDTH : 0;
        if (playfield_pool_) {
            const uint8_t *colours_a = pool_colours_of(scratch, 0);
            // One frame: pooled with itself.
            const uint8_t *colours_b = pool_colours_of(scratch, frames_run >= 2 ? 1 : 0);
            pool_entries_gray(a + first, (frames_run >= 2 ? b : a) + first, colours_a, colours_b,
                              gray + first, source_bytes_ - first);
        } else if (frames_run >= 2) {
            pool_colours_gray(a + first, b + first, gray + first, source_bytes_ - first);
        } else {
            for (uint64_t p = first; p < source_bytes_; ++p) gray[p] = table[a[p] * 65];
        }
        if (pooled_playfield_resize_) {
            timed(prof, &Profiler::resize_calls, &Profiler::resize,
                  [&] { resize_playfield(gray, slot); });
            return;
        }
        if (config_.crop_mode == CropMode::Mask) paint_border(gray, 1);
        timed(prof, &Profiler::resize_calls, &Profiler::resize, [&] {
            if (config_.resize_needed())
                resize_planes(gray, slot, 1);
            else
                std::memcpy(slot, gray, source_bytes_);
        });
        return;
    }
    if (frames_run >= 2) max_bytes(scratch, scratch + 3 * source_bytes_, 3 * source_bytes_);
    timed(prof, &Profiler::resize_calls, &Profiler::resize, [&] {
        if (config_.grayscale)
            resize_gray_from_rgb(scratch, slot);
        else if (config_.resize_needed())
            resize_planes(scratch, slot, 3);
        else
            std::memcpy(slot, scratch, 3 * source_bytes_);
    });
}

void ObservationPipeline::shift_stack(uint8_t *lane_obs, Profiler *prof) const {
    if (config_.frame_stack < 2) return;
    const uint64_t frame = config_.frame_bytes();
    timed(prof, &Profiler::stack_shifts, &Profiler::stack_shift, [&] {
        move_bytes_down(lane_obs, lane_obs + frame, (config_.frame_stack - 1) * frame);
    });
}

void ObservationPipeline::fill_stack(const Machine &m, uint8_t *scratch, uint8_t *lane_obs,
                                     Profiler *prof) const {
    const uint64_t frame = config_.frame_bytes();
    uint8_t *first = lane_obs;
    build_frame(m, scratch, first, prof);
    for (uint64_t k = 1; k < config_.frame_stack; ++k)
        std::memcpy(lane_obs + k * frame, first, frame);
}

} // namespace kvq
