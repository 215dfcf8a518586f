#pragma once
// One emulated frame of the game, with the fast paths that the console's
// switches allow.
#include "kvq/machine.hpp"
#include "kvq/profiler.hpp"

namespace kvq {

bool run_game_frame(Machine &m, uint8_t buttons);

// The same frame (the Machine ends bit for bit as with run_game_frame), counted
// into `p`: instructions executed (not those a fast path stood in for), timeline
// catch-ups, and the frame step with its time.
bool run_game_frame_profiled(Machine &m, uint8_t buttons, Profiler &p);

} // namespace kvq
