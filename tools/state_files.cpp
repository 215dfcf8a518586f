#include "state_files.hpp"

#include "file_bytes.hpp"

#include "kvq/game_states.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/start_state.hpp"

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

int write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "nrom-run: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

int cannot_read(const std::string &path) {
    std::fprintf(stderr, "nrom-run: cannot read state file: %s\n", path.c_str());
    return 1;
}

} // namespace

int load_states(kvq::Machine &m, const RunOptions &opt, bool &done) {
    std::vector<uint8_t> bytes;
    kvq::GameInfo info;
    if (!opt.load_state.empty()) {
        if (!read_file_bytes(opt.load_state, bytes))
            return cannot_read(opt.load_state);
        // The powered-on console is the template: same cartridge, same switches.
        if (kvq::Status s = kvq::restore_game_machine(bytes, m, m, done, info); !s) {
            std::fprintf(stderr, "%s\n", s.error().c_str());
            return 1;
        }
    }
    if (!opt.load_start_state.empty()) {
        if (!read_file_bytes(opt.load_start_state, bytes))
            return cannot_read(opt.load_start_state);
        if (kvq::Status s = kvq::load_game_start_state(m, bytes, done, info); !s) {
            std::fprintf(stderr, "%s\n", s.error().c_str());
            return 1;
        }
    }
    return 0;
}

int save_states(const kvq::Machine &m, bool done, const RunOptions &opt) {
    if (!opt.save_state.empty()) {
        if (int status = write_file(opt.save_state, kvq::write_machine_payload(m, done)))
            return status;
    }
    if (!opt.write_start_state.empty())
        return write_file(opt.write_start_state, kvq::write_start_state(m));
    return 0;
}
