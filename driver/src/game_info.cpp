/*
 * Decodes a 2048-byte RAM snapshot into a GameInfo. Digit fields keep only their low nibble,
 * signed fields are sign-extended from one byte, and the position joins two bytes.
 */
#include "kvq/game_info.hpp"

namespace kvq {

namespace {

int16_t sign_extend(uint8_t b) { return static_cast<int16_t>(static_cast<int8_t>(b)); }

} // namespace

GameInfo decode_game_info(const std::array<uint8_t, 2048> &ram) {
    GameInfo g;
    uint32_t score = 0;
    // Six decimal digits, most significant first; digits 0,0,1,2,5,0 give 1250.
    for (int i = 0; i < 6; ++i) score = score * 10 + (ram[0x07DD + i] & 0x0F);
    g.score = score;
    g.x_pos = static_cast<uint16_t>((ram[0x006D] << 8) | ram[0x0086]);
    g.level_hi = sign_extend(ram[0x075F]);
    g.level_lo = sign_extend(ram[0x075C]);
    g.lives = sign_extend(ram[0x075A]);
    g.scrolling = sign_extend(ram[0x0778]);
    g.time = static_cast<uint16_t>((ram[0x07F8] & 0x0F) * 100 + (ram[0x07F9] & 0x0F) * 10 +
                                   (ram[0x07FA] & 0x0F));
    g.coins = ram[0x075E];
    g.xscroll_hi = ram[0x071A];
    g.xscroll_lo = ram[0x071C];
    return g;
}

GameInfo power_on_game_info() {
    std::array<uint8_t, 2048> ram;
    // With all-0xFF RAM, each signed field decodes to -1 and each digit to 15.
    ram.fill(0xFF);
    return decode_game_info(ram);
}

} // namespace kvq
