/*
 * Copies bytes toward lower addresses and fills bytes, each with an SSE2 kernel and an AVX2
 * kernel. The AVX2 kernel is chosen once, during static initialisation, when the CPU reports AVX2
 * support. move_bytes_down and fill_bytes call through these chosen function pointers. The detail
 * accessors expose both kernel tables with each kernel's name and support flag. Every kernel ends
 * with one whole-vector store that finishes at byte n, which overlaps bytes already written,
 * instead of running a byte loop.
 */
#include "kvq/byte_moves.hpp"

#include <cstring>
#include <immintrin.h>

namespace kvq {

namespace {

// Forward steps never overwrite a byte still to be read when dst <= src: every
// store lands below the next load. The last, possibly partial step is one
// whole vector ending at byte n, loaded before anything is stored. Four
// vectors a turn; blocks shorter than one vector go to memmove.
void move_down_sse2(uint8_t *dst, const uint8_t *src, size_t n) {
    if (n < 16) {
        std::memmove(dst, src, n);
        return;
    }
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    auto store = [](uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); };
    // The tail is loaded before any store because the loop's stores can reach into it when the
    // blocks overlap. With n = 20 and dst = src - 4, the loop writes src-4..src+12, which clobbers
    // src+4..src+12 of the tail range src+4..src+20. The early load still holds the original
    // bytes.
    const __m128i tail = load(src + n - 16);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i a = load(src + i), b = load(src + i + 16);
        const __m128i c = load(src + i + 32), d = load(src + i + 48);
        store(dst + i, a);
        store(dst + i + 16, b);
        store(dst + i + 32, c);
        store(dst + i + 48, d);
    }
    for (; i + 16 <= n; i += 16) store(dst + i, load(src + i));
    // This store rewrites up to 15 bytes the loop already stored, with the same source values,
    // because the tail was captured before anything changed.
    store(dst + n - 16, tail);
}

// This is the same scheme in 32-byte vectors. It is compiled for AVX2 alone, and the table below
// selects it only when the CPU reports support.
[[gnu::target("avx2")]] void move_down_avx2(uint8_t *dst, const uint8_t *src, size_t n) {
    if (n < 32) {
        std::memmove(dst, src, n);
        return;
    }
    const auto *s = reinterpret_cast<const __m256i *>(src);
    auto *d = reinterpret_cast<__m256i *>(dst);
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + n - 32));
    // This counts whole 32-byte vectors. For n = 100 it is 3: the loops copy bytes 0..96 and the
    // tail store covers 68..100.
    const size_t vectors = n / 32;
    size_t i = 0;
    for (; i + 4 <= vectors; i += 4) {
        const __m256i a = _mm256_loadu_si256(s + i), b = _mm256_loadu_si256(s + i + 1);
        const __m256i c = _mm256_loadu_si256(s + i + 2), e = _mm256_loadu_si256(s + i + 3);
        _mm256_storeu_si256(d + i, a);
        _mm256_storeu_si256(d + i + 1, b);
        _mm256_storeu_si256(d + i + 2, c);
        _mm256_storeu_si256(d + i + 3, e);
    }
    for (; i < vectors; ++i) _mm256_storeu_si256(d + i, _mm256_loadu_si256(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n - 32), tail);
}

// Whole vectors, the last one ending at byte n.
void fill_sse2(uint8_t *dst, uint8_t value, size_t n) {
    if (n < 16) {
        std::memset(dst, value, n);
        return;
    }
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (size_t i = 0; i + 16 <= n; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16), v);
}

// For n = 200 this makes one 128-byte turn, then two single stores up to byte 192, then the final
// store at 168..200.
[[gnu::target("avx2")]] void fill_avx2(uint8_t *dst, uint8_t value, size_t n) {
    if (n < 32) {
        std::memset(dst, value, n);
        return;
    }
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 64), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 96), v);
    }
    for (; i + 32 <= n; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n - 32), v);
}

// Support is probed once per process. Entry 1 must stay the AVX2 entry, because the selection
// below reads it by index.
const detail::FillKernel kFillKernels[] = {
    {"sse2", true, fill_sse2},
    {"avx2", bool(__builtin_cpu_supports("avx2")), fill_avx2},
};

using FillFn = void (*)(uint8_t *, uint8_t, size_t);
// The pointer is chosen once, from the table defined just above in this unit, so every later call
// skips the feature test.
const FillFn fill = kFillKernels[1].supported ? fill_avx2 : fill_sse2;

const detail::MoveDownKernel kMoveDownKernels[] = {
    {"sse2", true, move_down_sse2},
    {"avx2", bool(__builtin_cpu_supports("avx2")), move_down_avx2},
};

using MoveFn = void (*)(uint8_t *, const uint8_t *, size_t);
const MoveFn move_down = kMoveDownKernels[1].supported ? move_down_avx2 : move_down_sse2;

} // namespace

// dst must not lie above src, by the forward-step rule of the kernels. When n is 0 the call
// reaches memmove with a length of zero.
void move_bytes_down(uint8_t *dst, const uint8_t *src, size_t n) { move_down(dst, src, n); }

void fill_bytes(uint8_t *dst, uint8_t value, size_t n) { fill(dst, value, n); }

namespace detail {

// Returns the table so that callers can list each move kernel and whether this CPU can run it.
std::span<const MoveDownKernel> move_down_kernels() { return kMoveDownKernels; }

std::span<const FillKernel> fill_kernels() { return kFillKernels; }

} // namespace detail

} // namespace kvq
