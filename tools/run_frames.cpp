// The frame mode of nrom-run: scripted input, per-frame RAM and game
// information, pictures of the last frame, and the frame-rate benchmark.
#include "input_script.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/game_info.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/start_state.hpp"
#include "messages.hpp"
#include "output_files.hpp"
#include "pictures.hpp"
#include "run_options.hpp"
#include "state_files.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Writes one CSV row whose columns follow the header written in run_frames. The frame number is
// 1-based, so the row after the first frame starts with 1.
bool write_info_row(OutputFile &f, uint64_t frame, const kvq::GameInfo &g) {
    char row[160];
    int n = std::snprintf(row, sizeof row, "%llu,%u,%u,%d,%d,%d,%u,%d,%u,%u,%u\n",
                          static_cast<unsigned long long>(frame), g.x_pos, g.coins, g.level_hi,
                          g.level_lo, g.lives, g.score, g.scrolling, g.time, g.xscroll_hi,
                          g.xscroll_lo);
    return f.write(row, static_cast<size_t>(n));
}

int bench(kvq::Machine &m, const RunOptions &opt, InputScript &script) {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < opt.frames; ++f) {
        uint8_t buttons;
        if (!script.next(buttons))
            return report(1, "cannot read --input", opt.input, script.error());
        kvq::run_game_frame(m, buttons);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("frames=%llu seconds=%.6f\n", static_cast<unsigned long long>(opt.frames), seconds);
    std::printf("frames_per_second=%.1f\n", seconds > 0 ? opt.frames / seconds : 0.0);
    return 0;
}

} // namespace

// Opens the input script, applies --no-fast-paths and restores any states, then either benchmarks
// or runs the frames. Every output is opened first, written during and after the loop, closed, and
// only then committed, so a failure before the commits leaves every target untouched.
int run_frames(kvq::Machine &m, const RunOptions &opt) {
    InputScript script;
    if (std::string why = script.open(opt.input, opt.frames); !why.empty())
        return report(1, "cannot read --input", opt.input, why);
    if (opt.no_fast_paths)
        m.fast_path_switches = 0;
    // The lane's terminated flag: set once a frame ends the game, and carried in
    // and out of machine payloads.
    bool done = false;
    if (int status = load_states(m, opt, done))
        return status;
    if (opt.bench)
        return bench(m, opt, script);

    OutputFile ram("--ram-out", opt.ram_out), info("--info-out", opt.info_out),
        png("--png", opt.png), png_gray("--png-gray", opt.png_gray),
        save("--save-state", opt.save_state), start("--write-start-state", opt.write_start_state);
    OutputFile *const outputs[] = {&ram, &info, &png, &png_gray, &save, &start};
    // Every target is checked before the first frame, so a bad path costs no run.
    for (OutputFile *out : outputs)
        if (!out->open())
            return out->report();

    if (info.wanted() && !info.write("frame,x_pos,coins,level_hi,level_lo,lives,score,scrolling,"
                                     "time,xscroll_hi,xscroll_lo\n"))
        return info.report();
    // Holds the game information from before the first frame, so the first frame's end-of-game
    // check compares against the loaded or powered-on state.
    kvq::GameInfo before = kvq::decode_game_info(m.ram);
    for (uint64_t f = 0; f < opt.frames; ++f) {
        uint8_t buttons;
        if (!script.next(buttons))
            return report(1, "cannot read --input", opt.input, script.error());
        kvq::run_game_frame(m, buttons);
        const kvq::GameInfo after = kvq::decode_game_info(m.ram);
        // The flag only ever turns on: once any frame ends the game, it stays set for the saved
        // payload.
        done |= kvq::frame_ends_game(before, after);
        before = after;
        // This write needs no wanted() check, because an unwanted output accepts every write and
        // does nothing. The whole RAM is therefore appended each frame only when --ram-out is
        // given.
        if (!ram.write(m.ram.data(), m.ram.size()))
            return ram.report();
        if (info.wanted() && !write_info_row(info, f + 1, after))
            return info.report();
    }

    auto write_all = [](OutputFile &out, const std::vector<uint8_t> &bytes) {
        return out.write(bytes.data(), bytes.size());
    };
    // The pictures and states are taken from the machine after the last frame, so they show the
    // final state rather than any frame in between.
    if (png.wanted() && !write_all(png, picture_png(m, false)))
        return png.report();
    if (png_gray.wanted() && !write_all(png_gray, picture_png(m, true)))
        return png_gray.report();
    if (save.wanted() && !write_all(save, kvq::write_machine_payload(m, done)))
        return save.report();
    if (start.wanted() && !write_all(start, kvq::write_start_state(m)))
        return start.report();
    // All outputs are closed before any is committed, so a failure while writing out buffered
    // bytes cannot leave some targets already replaced.
    for (OutputFile *out : outputs)
        if (!out->close())
            return out->report();
    for (OutputFile *out : outputs)
        if (!out->commit())
            return out->report();
    return 0;
}
