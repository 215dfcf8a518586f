#pragma once
/**
 * One lane: a console, the game information read from its RAM after its last
 * frame, and the terminated flag of its episode. Frames run through the game's
 * fast paths; a terminated lane runs nothing until it is reset.
 *
 * run_lane_frame(byte) -> controller -> one emulated frame -> RAM -> game
 * information -> reward (increase of the screen position's low byte) and the
 * game-over test.
 */
#include "kvq/game_info.hpp"
#include "kvq/machine.hpp"

#include <cstdint>
#include <memory>

namespace kvq {

struct Profiler;

struct Lane {
    Machine machine;
    GameInfo info;
    bool done = false;

    // A powered-on console whose game information holds the all-0xFF decoding;
    // lanes of one environment share one cartridge image.
    Lane(std::shared_ptr<const CartridgeImage> image, uint32_t fast_path_switches);
    Lane(const Cartridge &cartridge, uint32_t fast_path_switches);
};

// Runs one frame with `buttons` unless the lane is terminated; returns the
// frame's reward. With a profiler the frame is counted into it.
float run_lane_frame(Lane &lane, uint8_t buttons, Profiler *profiler = nullptr);

// Back to power-on: console, game information and terminated flag.
void power_on_lane(Lane &lane);

// The per-lane random generator (xorshift64 with shifts 13, 7, 17); the state
// is never 0.
inline uint64_t xorshift64(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

} // namespace kvq
