/*
 * Reads the files named by --load-state and --load-start-state and applies them in that order to
 * the powered-on machine, so when both are given the start-state string is loaded after the
 * payload is restored. A read or decode failure is reported on one line and returns 1.
 */
#include "state_files.hpp"

#include "file_bytes.hpp"
#include "messages.hpp"

#include "kvq/game_states.hpp"

#include <vector>

int load_states(kvq::Machine &m, const RunOptions &opt, bool &done) {
    std::vector<uint8_t> bytes;
    kvq::GameInfo info;
    if (!opt.load_state.empty()) {
        if (std::string why = read_file_bytes(opt.load_state, bytes); !why.empty())
            return report(1, "cannot read --load-state", opt.load_state, why);
        // The powered-on console is the template: same cartridge, same switches.
        if (kvq::Status s = kvq::restore_game_machine(bytes, m, m, done, info); !s)
            return report(1, "cannot load --load-state", opt.load_state, s.error());
    }
    if (!opt.load_start_state.empty()) {
        if (std::string why = read_file_bytes(opt.load_start_state, bytes); !why.empty())
            return report(1, "cannot read --load-start-state", opt.load_start_state, why);
        if (kvq::Status s = kvq::load_game_start_state(m, bytes, done, info); !s)
            return report(1, "cannot load --load-start-state", opt.load_start_state, s.error());
    }
    return 0;
}
