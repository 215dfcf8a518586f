// The frame mode of nrom-run: scripted input, per-frame RAM and game
// information, pictures of the last frame, and the frame-rate benchmark.
#include "kvq/game_frame.hpp"
#include "kvq/game_info.hpp"
#include "file_bytes.hpp"
#include "pictures.hpp"
#include "run_options.hpp"
#include "state_files.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

void write_info_row(std::FILE *f, uint64_t frame, const kvq::GameInfo &g) {
    std::fprintf(f, "%llu,%u,%u,%d,%d,%d,%u,%d,%u,%u,%u\n", static_cast<unsigned long long>(frame),
                 g.x_pos, g.coins, g.level_hi, g.level_lo, g.lives, g.score, g.scrolling, g.time,
                 g.xscroll_hi, g.xscroll_lo);
}

} // namespace

int run_frames(kvq::Machine &m, const RunOptions &opt) {
    std::vector<uint8_t> input;
    if (!opt.input.empty() && !read_file_bytes(opt.input, input)) {
        std::fprintf(stderr, "nrom-run: cannot read input file: %s\n", opt.input.c_str());
        return 1;
    }
    if (opt.no_fast_paths) m.fast_path_switches = 0;
    // The lane's terminated flag: set once a frame ends the game, and carried in
    // and out of machine payloads.
    bool done = false;
    if (int status = load_states(m, opt, done)) return status;

    if (opt.bench) {
        auto start = std::chrono::steady_clock::now();
        for (uint64_t f = 0; f < opt.frames; ++f)
            kvq::run_game_frame(m, f < input.size() ? input[f] : 0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("frames=%llu seconds=%.6f\n", static_cast<unsigned long long>(opt.frames), seconds);
        std::printf("frames_per_second=%.1f\n", seconds > 0 ? opt.frames / seconds : 0.0);
        return 0;
    }

    std::FILE *ram_out = nullptr;
    std::FILE *info_out = nullptr;
    auto fail_open = [&](const std::string &path) {
        std::fprintf(stderr, "nrom-run: cannot write %s\n", path.c_str());
        if (ram_out) std::fclose(ram_out);
        if (info_out) std::fclose(info_out);
        return 1;
    };
    if (!opt.ram_out.empty() && !(ram_out = std::fopen(opt.ram_out.c_str(), "wb")))
        return fail_open(opt.ram_out);
    if (!opt.info_out.empty()) {
        if (!(info_out = std::fopen(opt.info_out.c_str(), "w"))) return fail_open(opt.info_out);
        std::fputs("frame,x_pos,coins,level_hi,level_lo,lives,score,scrolling,time,xscroll_hi,"
                   "xscroll_lo\n",
                   info_out);
    }
    kvq::GameInfo before = kvq::decode_game_info(m.ram);
    for (uint64_t f = 0; f < opt.frames; ++f) {
        kvq::run_game_frame(m, f < input.size() ? input[f] : 0);
        const kvq::GameInfo after = kvq::decode_game_info(m.ram);
        done |= kvq::frame_ends_game(before, after);
        before = after;
        if (ram_out) std::fwrite(m.ram.data(), 1, m.ram.size(), ram_out);
        if (info_out) write_info_row(info_out, f + 1, after);
    }
    int status = save_states(m, done, opt);
    if (status == 0) status = write_pictures(m, opt);
    if (ram_out && std::fclose(ram_out) != 0) status = fail_open(opt.ram_out);
    if (info_out && std::fclose(info_out) != 0) status = fail_open(opt.info_out);
    return status;
}
