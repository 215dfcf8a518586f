#pragma once
// The state formats seen from a lane: besides the console itself, a restore or a
// start-state load leaves the terminated flag and the game-information cache
// consistent with the console's work RAM.
#include "kvq/game_info.hpp"
#include "kvq/machine.hpp"
#include "kvq/result.hpp"

#include <cstdint>
#include <span>

namespace kvq {

// Restores a machine payload against `templ` into `out`; `done` becomes the
// payload's terminated flag and `info` is decoded from the restored RAM. On
// failure none of `out`, `done` and `info` changes.
Status restore_game_machine(std::span<const uint8_t> payload, const Machine &templ, Machine &out,
                            bool &done, GameInfo &info);

// Loads a start state and runs its frame with the game's fast paths; the lane
// is no longer terminated and `info` reflects the state after that frame. On
// failure none of `m`, `done` and `info` changes.
Status load_game_start_state(Machine &m, std::span<const uint8_t> bytes, bool &done,
                             GameInfo &info);

} // namespace kvq
