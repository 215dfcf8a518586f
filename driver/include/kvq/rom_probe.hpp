#pragma once
/**
 * The ROM probe: switches a fast path on only when the cartridge holds, byte for
 * byte, the routine that the fast path replaces. The expected bytes are those of
 * the supported image, compiled in; a 16 KiB image is probed through its single
 * mirrored bank, as the processor sees it.
 */
#include "kvq/cartridge.hpp"

#include <cstdint>
#include <span>

namespace kvq {

// The routine bytes one switch needs: `length` bytes at PRG offset `offset`,
// and switch `requires_switch` on (kNoRequirement when none).
struct FastPathProbe {
    uint16_t offset;
    uint16_t length;
    const uint8_t *bytes;
    uint8_t requires_switch;
};
inline constexpr uint8_t kNoRequirement = 0xFF;

// One entry per switch, indexed by switch number.
std::span<const FastPathProbe> fast_path_probes();

// Bit k set = switch k on. Offsets are read at (offset AND prg_mask).
uint32_t probe_fast_paths(std::span<const uint8_t> prg, uint16_t prg_mask);
uint32_t probe_fast_paths(const Cartridge &cartridge);

} // namespace kvq
