#include "kvq/game_states.hpp"

#include "kvq/game_frame.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/start_state.hpp"

namespace kvq {

Status restore_game_machine(std::span<const uint8_t> payload, const Machine &templ, Machine &out,
                            bool &done, GameInfo &info) {
    Status s = restore_machine(payload, templ, out, done);
    if (s)
        info = decode_game_info(out.ram);
    return s;
}

Status load_game_start_state(Machine &m, std::span<const uint8_t> bytes, bool &done,
                             GameInfo &info) {
    // The loader clears the scroll override around its frame itself; only the
    // game information after that frame can be observed, so it is decoded once.
    Status s = load_start_state(m, bytes, run_game_frame);
    if (s) {
        done = false;
        info = decode_game_info(m.ram);
    }
    return s;
}

} // namespace kvq
