#include "state_files.hpp"

#include <cstdio>

int load_states(kvq::Machine &, const RunOptions &opt) {
    if (!opt.load_state.empty() || !opt.load_start_state.empty()) {
        std::fprintf(stderr, "nrom-run: state files are not supported yet\n");
        return 2;
    }
    return 0;
}

int save_states(const kvq::Machine &, const RunOptions &opt) {
    if (!opt.save_state.empty() || !opt.write_start_state.empty()) {
        std::fprintf(stderr, "nrom-run: state files are not supported yet\n");
        return 2;
    }
    return 0;
}
