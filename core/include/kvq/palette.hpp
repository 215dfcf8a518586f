/*
 * Turns a colour number into RGB channels or a gray level; each accessor masks with 0x3F, so any
 * byte selects one of the 64 entries, and unpacks the 24-bit word.
 */
#pragma once
// The console's colour tables: 64 RGB triples and 64 gray levels, indexed by
// the low six bits of a palette entry. The gray levels are tabled, not computed.
#include <array>
#include <cstdint>

namespace kvq {

// Each entry packs red in bits 16..23, green in 8..15 and blue in 0..7.
inline constexpr std::array<uint32_t, 64> MASTER_RGB_PALETTE = {
    0x707470, 0x201888, 0x0000A8, 0x400098, 0x880070, 0xA80010, 0xA00000, 0x780800,
    0x402C00, 0x004400, 0x005000, 0x003C10, 0x183C58, 0x000000, 0x000000, 0x000000,
    0xB8BCB8, 0x0070E8, 0x2038E8, 0x8000F0, 0xB800B8, 0xE00058, 0xD82800, 0xC84C08,
    0x887000, 0x009400, 0x00A800, 0x009038, 0x008088, 0x000000, 0x000000, 0x000000,
    0xF8FCF8, 0x38BCF8, 0x5894F8, 0x4088F8, 0xF078F8, 0xF874B0, 0xF87460, 0xF89838,
    0xF0BC38, 0x80D010, 0x48DC48, 0x58F898, 0x00E8D8, 0x787878, 0x000000, 0x000000,
    0xF8FCF8, 0xA8E4F8, 0xC0D4F8, 0xD0C8F8, 0xF8C4F8, 0xF8C4D8, 0xF8BCB0, 0xF8D8A8,
    0xF8E4A0, 0xE0FCA0, 0xA8F0B8, 0xB0FCC8, 0x98FCF0, 0xC0C4C0, 0x000000, 0x000000,
};

// Read by RenderCaches::palette_gray as GRAY_PALETTE[palette[i] & 0x3F].
inline constexpr std::array<uint8_t, 64> GRAY_PALETTE = {
    114, 39,  19,  36,  54,  52,  48,  41,  45,  40,  47,  37,  52,  0,   0,   0,
    186, 92,  69,  66,  76,  77,  88,  106, 107, 87,  98,  91,  90,  0,   0,   0,
    250, 155, 141, 127, 171, 163, 153, 170, 189, 162, 159, 189, 160, 120, 0,   0,
    250, 212, 210, 208, 218, 214, 205, 220, 226, 233, 212, 223, 221, 194, 0,   0,
};

// Entries stay below 2^24, so the shift alone leaves red; for example, colour 0x41 masks to 1, and
// 0x201888 >> 16 gives 0x20.
inline constexpr uint8_t rgb_red(uint8_t colour) { return MASTER_RGB_PALETTE[colour & 0x3F] >> 16; }
inline constexpr uint8_t rgb_green(uint8_t colour) {
    // The mask drops red; colour 1 gives 0x18.
    return (MASTER_RGB_PALETTE[colour & 0x3F] >> 8) & 0xFF;
}
inline constexpr uint8_t rgb_blue(uint8_t colour) { return MASTER_RGB_PALETTE[colour & 0x3F] & 0xFF; }

} // namespace kvq
