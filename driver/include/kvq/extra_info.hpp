#pragma once
// The 27 extra-information ids a caller may select, and their extraction from
// work RAM into a row of signed 64-bit values.
#include <array>
#include <cstdint>
#include <span>

namespace kvq {

enum class ExtraDtype : uint8_t { Bool = 0, Int8 = 1, Int16 = 2, Int32 = 3 };

const char *extra_dtype_name(ExtraDtype dtype);

struct ExtraInfoDescriptor {
    uint8_t id;
    const char *name;
    ExtraDtype dtype;
    uint8_t width;           // 1, or 6 for the enemy slots
    const char *enumeration; // nullptr when the value is not an enumeration
};

inline constexpr int kExtraInfoCount = 27;
extern const std::array<ExtraInfoDescriptor, kExtraInfoCount> EXTRA_INFO_DESCRIPTORS;

// Sum of the widths of the selected ids (unknown ids count 0).
size_t extra_info_row_width(std::span<const uint8_t> ids);

// Writes the selected ids in the given order. Writes nothing and returns false
// when an id is unknown or the row length differs from the row width.
bool extract_extra_info(const std::array<uint8_t, 2048> &ram, std::span<const uint8_t> ids,
                        std::span<int64_t> row);

} // namespace kvq
