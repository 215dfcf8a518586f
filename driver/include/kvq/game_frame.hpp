#pragma once
// One emulated frame of the game, with the fast paths that the console's
// switches allow.
#include "kvq/machine.hpp"

namespace kvq {

bool run_game_frame(Machine &m, uint8_t buttons);

} // namespace kvq
