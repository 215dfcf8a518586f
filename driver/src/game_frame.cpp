#include "kvq/game_frame.hpp"

#include "kvq/frame_loop.hpp"

namespace kvq {

bool run_game_frame(Machine &m, uint8_t buttons) { return run_frame_with<NoHooks>(m, buttons); }

} // namespace kvq
