/*
 * Copies chosen values out of the 2048-byte work RAM into a caller's row of signed 64-bit numbers.
 * extract_extra_info checks every id and the row length first, then calls extract_one for each id
 * in the caller's order. After each call it moves the output pointer on by that id's descriptor
 * width. Each width in EXTRA_INFO_DESCRIPTORS must equal the number of values extract_one writes
 * for that id: six for ids 16 to 22 and one for the rest.
 */
#include "kvq/extra_info.hpp"

namespace kvq {

namespace {

using D = ExtraDtype;

// Sign-extends a byte, so 0xFE becomes -2 and 0x7F stays 127.
int64_t sx(uint8_t b) { return static_cast<int8_t>(b); }
// Bytes at or above `limit` map to -1; with limit 4, byte 3 gives 3 and byte 4 gives -1.
int64_t enum_or_minus1(uint8_t b, uint8_t limit) { return b < limit ? b : -1; }
// Byte 1 gives 1, byte 2 gives -1, and any other byte gives 0.
int64_t facing(uint8_t b) { return b == 1 ? 1 : b == 2 ? -1 : 0; }
// Slot k (0 to 5) counts as active when its byte at 0x000F + k is nonzero; the six-wide ids below
// read slot k's bytes only then.
bool enemy_active(const std::array<uint8_t, 2048> &ram, int k) { return ram[0x000F + k] != 0; }

// Writes id's values at out[0..width); out has room for its width.
void extract_one(const std::array<uint8_t, 2048> &r, uint8_t id, int64_t *out) {
    switch (id) {
        case 0: out[0] = r[0x0760]; break;
        case 1: out[0] = enum_or_minus1(r[0x074E], 4); break;
        // Combines a high and a low byte, so bytes 0x01 and 0x20 give 288.
        case 2: out[0] = r[0x00B5] * 256 + r[0x00CE]; break;
        case 3: out[0] = r[0x03B8]; break;
        case 4: out[0] = enum_or_minus1(r[0x001D], 4); break;
        case 5: out[0] = enum_or_minus1(r[0x0756], 3); break;
        case 6: out[0] = r[0x0754] == 0 ? 1 : 0; break;
        case 7: out[0] = sx(r[0x0057]); break;
        case 8: out[0] = sx(r[0x009F]); break;
        case 9: out[0] = facing(r[0x0033]); break;
        case 10: out[0] = r[0x0714] != 0; break;
        case 11: out[0] = r[0x0704] != 0; break;
        case 12: out[0] = r[0x079E]; break;
        case 13: out[0] = r[0x079F]; break;
        case 14: out[0] = enum_or_minus1(r[0x0770], 4); break;
        case 15: out[0] = enum_or_minus1(r[0x000E], 13); break;
        case 16:
            for (int k = 0; k < 6; ++k) out[k] = enemy_active(r, k);
            break;
        case 17:
            // An inactive slot writes -1 here and in the two position ids, but 0 in the velocity
            // and facing ids.
            for (int k = 0; k < 6; ++k) out[k] = enemy_active(r, k) ? r[0x0016 + k] : -1;
            break;
        case 18:
            for (int k = 0; k < 6; ++k)
                out[k] = enemy_active(r, k) ? r[0x006E + k] * 256 + r[0x0087 + k] : -1;
            break;
        case 19:
            for (int k = 0; k < 6; ++k)
                out[k] = enemy_active(r, k) ? r[0x00B6 + k] * 256 + r[0x00CF + k] : -1;
            break;
        case 20:
            for (int k = 0; k < 6; ++k) out[k] = enemy_active(r, k) ? sx(r[0x0058 + k]) : 0;
            break;
        case 21:
            for (int k = 0; k < 6; ++k) out[k] = enemy_active(r, k) ? sx(r[0x00A0 + k]) : 0;
            break;
        case 22:
            for (int k = 0; k < 6; ++k) out[k] = enemy_active(r, k) ? facing(r[0x0046 + k]) : 0;
            break;
        case 23: out[0] = r[0x0750]; break;
        case 24: out[0] = r[0x0745] != 0; break;
        case 25: out[0] = r[0x06D9]; break;
        case 26: out[0] = r[0x06DA]; break;
        // Unknown ids write nothing, but extract_extra_info has already rejected them.
        default: break;
    }
}

} // namespace

// Indexed by id: each entry's id equals its index, and extract_extra_info checks this before use.
const std::array<ExtraInfoDescriptor, kExtraInfoCount> EXTRA_INFO_DESCRIPTORS = {{
    {0, "area_id", D::Int16, 1, nullptr},
    {1, "area_type", D::Int8, 1, "AreaType"},
    {2, "y_pos", D::Int32, 1, nullptr},
    {3, "y_screen_pos", D::Int16, 1, nullptr},
    {4, "player_motion", D::Int8, 1, "PlayerMotion"},
    {5, "player_power", D::Int8, 1, "PlayerPower"},
    {6, "is_large", D::Bool, 1, nullptr},
    {7, "x_velocity", D::Int16, 1, nullptr},
    {8, "y_velocity", D::Int16, 1, nullptr},
    {9, "facing", D::Int8, 1, "Direction"},
    {10, "is_crouching", D::Bool, 1, nullptr},
    {11, "is_swimming", D::Bool, 1, nullptr},
    {12, "injury_timer", D::Int16, 1, nullptr},
    {13, "star_timer", D::Int16, 1, nullptr},
    {14, "game_mode", D::Int8, 1, "GameMode"},
    {15, "player_task", D::Int8, 1, "PlayerTask"},
    {16, "enemy_active", D::Bool, 6, nullptr},
    {17, "enemy_type_id", D::Int16, 6, nullptr},
    {18, "enemy_x_pos", D::Int32, 6, nullptr},
    {19, "enemy_y_pos", D::Int32, 6, nullptr},
    {20, "enemy_x_velocity", D::Int16, 6, nullptr},
    {21, "enemy_y_velocity", D::Int16, 6, nullptr},
    {22, "enemy_facing", D::Int8, 6, "Direction"},
    {23, "area_pointer", D::Int16, 1, nullptr},
    {24, "loop_command_active", D::Bool, 1, nullptr},
    {25, "loop_correct_count", D::Int16, 1, nullptr},
    {26, "loop_pass_count", D::Int16, 1, nullptr},
}};

const char *extra_dtype_name(ExtraDtype dtype) {
    switch (dtype) {
        case D::Bool: return "bool";
        case D::Int8: return "int8";
        case D::Int16: return "int16";
        case D::Int32: return "int32";
    }
    // Reached only by a value outside the four enumerators.
    return "int32";
}

size_t extra_info_row_width(std::span<const uint8_t> ids) {
    size_t width = 0;
    for (uint8_t id : ids)
        if (id < kExtraInfoCount) width += EXTRA_INFO_DESCRIPTORS[id].width;
    return width;
}

bool extract_extra_info(const std::array<uint8_t, 2048> &ram, std::span<const uint8_t> ids,
                        std::span<int64_t> row) {
    // Every id is checked before anything is written, so a rejected call leaves the row untouched.
    // For example, ids {0, 16} need a row of exactly 1 + 6 = 7 values.
    for (uint8_t id : ids) {
        if (id >= kExtraInfoCount || EXTRA_INFO_DESCRIPTORS[id].id != id) return false;
    }
    if (row.size() != extra_info_row_width(ids)) return false;
    int64_t *out = row.data();
    for (uint8_t id : ids) {
        extract_one(ram, id, out);
        // Moves past this id's values, so a six-wide id fills out[0..6) and the next id starts at
        // out[6].
        out += EXTRA_INFO_DESCRIPTORS[id].width;
    }
    return true;
}

} // namespace kvq
