/*
 * Runs one emulated frame of a Machine with the game's fast-path hooks, with an optional variant
 * that counts the frame into a Profiler.
 */
#include "kvq/game_frame.hpp"

#include "kvq/fast_paths.hpp"

namespace kvq {

bool run_game_frame(Machine &m, uint8_t buttons) {
    return run_frame_with<GameHooks>(m, buttons);
}

bool run_game_frame_profiled(Machine &m, uint8_t buttons, Profiler &p) {
    return run_frame_profiled<GameHooks>(m, buttons, p);
}

} // namespace kvq
