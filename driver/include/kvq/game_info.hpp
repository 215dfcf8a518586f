#pragma once
// The game information read from a console's work RAM after every frame, and
// the rule that recognises game over.
#include <array>
#include <cstdint>

namespace kvq {

struct GameInfo {
    uint32_t score = 0;
    uint16_t x_pos = 0;
    int16_t level_hi = 0;
    int16_t level_lo = 0;
    int16_t lives = 0;
    int16_t scrolling = 0;
    uint16_t time = 0;
    uint8_t coins = 0;
    uint8_t xscroll_hi = 0;
    uint8_t xscroll_lo = 0;

    bool operator==(const GameInfo &) const = default;
};

GameInfo decode_game_info(const std::array<uint8_t, 2048> &ram);

// The cache of a freshly powered-on console: the decoding of all-0xFF RAM.
GameInfo power_on_game_info();

// Game over: the lives byte reads 0xFF after a frame and read another value
// before it. Work RAM is all 0xFF until the game clears it, so a lives byte that
// already read 0xFF before the frame does not end the episode.
inline bool frame_ends_game(const GameInfo &before, const GameInfo &after) {
    return after.lives == -1 && before.lives != -1;
}

} // namespace kvq
