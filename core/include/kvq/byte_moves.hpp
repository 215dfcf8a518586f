#pragma once
// Large byte moves as explicit vector loops: 32 bytes a step with AVX2, 16 with
// SSE2, chosen once at startup. The library routines switch to `rep movsb`
// for blocks of a few kilobytes, which is not always the fastest move and
// which callgrind counts once per byte, hiding every other cost of a step.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvq {

// What memmove(dst, src, n) does, for dst at or below src (the two ranges may
// overlap): the stack shift of the observation frames.
void move_bytes_down(uint8_t *dst, const uint8_t *src, size_t n);

// What memset(dst, value, n) does: a frame of one colour.
void fill_bytes(uint8_t *dst, uint8_t value, size_t n);

namespace detail {

// Each implementation of move_bytes_down (and of fill_bytes) in this build, with whether this
// processor runs it, so that tests can hold every one to memmove.
struct MoveDownKernel {
    const char *name;
    bool supported;
    void (*run)(uint8_t *, const uint8_t *, size_t);
};
std::span<const MoveDownKernel> move_down_kernels();

struct FillKernel {
    const char *name;
    bool supported;
    void (*run)(uint8_t *, uint8_t, size_t);
};
std::span<const FillKernel> fill_kernels();

} // namespace detail

} // namespace kvq
