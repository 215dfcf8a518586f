#include "run_options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char kUsage[] =
    "usage: nrom-run IMAGE (--trace START --count N | --frames N) [options]\n"
    "\n"
    "Headless runner, tracer and benchmark for the console core.\n"
    "\n"
    "Modes:\n"
    "  --trace START --count N  power on, set the program counter to START (hex, e.g. C000)\n"
    "                           and print N lines, one per instruction, with the registers\n"
    "                           before it: 'C000 A:00 X:00 Y:00 P:24 SP:FD CYC:7'.\n"
    "                           Only the processor runs.\n"
    "  --frames N               power on and run N frames.\n"
    "\n"
    "Options of the frame mode:\n"
    "  --input FILE             byte k of FILE is the controller byte of frame k (0-based);\n"
    "                           frames past its end get 0.\n"
    "  --ram-out FILE           append the 2048 RAM bytes after every frame.\n"
    "  --info-out FILE          CSV of the game information after every frame.\n"
    "  --png FILE               the visible frame after the last frame, RGB, 240x224.\n"
    "  --png-gray FILE          the same in gray.\n"
    "  --bench                  write nothing; print 'frames_per_second=...' last.\n"
    "  --no-fast-paths          run every game routine instruction by instruction.\n"
    "  --load-state FILE        restore a machine payload into the console before running.\n"
    "  --load-start-state FILE  load a start-state string before running.\n"
    "  --save-state FILE        after the run, write the console's machine payload.\n"
    "  --write-start-state FILE after the run, write the console as a start-state string.\n"
    "\n"
    "Common options:\n"
    "  --any-image              load with the header checks alone (no digest check),\n"
    "                           for test images.\n"
    "  -h, --help               show this text.\n"
    "\n"
    "Exit status: 0 on success, 1 when the image or a state fails to load (the message\n"
    "is printed on standard error), 2 for bad usage.\n";

int usage_error(const char *message, const char *arg = nullptr) {
    if (arg)
        std::fprintf(stderr, "nrom-run: %s: %s\n", message, arg);
    else
        std::fprintf(stderr, "nrom-run: %s\n", message);
    std::fprintf(stderr, "try 'nrom-run --help'\n");
    return 2;
}

bool parse_u64(const char *text, int base, uint64_t &out) {
    if (!text || !*text || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, base);
    if (errno || *end) return false;
    out = v;
    return true;
}

} // namespace

int parse_run_options(int argc, char **argv, RunOptions &opt) {
    bool have_trace = false, have_count = false, have_frames = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--any-image") {
            opt.any_image = true;
        } else if (a == "--bench") {
            opt.bench = true;
        } else if (a == "--no-fast-paths") {
            opt.no_fast_paths = true;
        } else if (a == "--trace") {
            const char *v = value("--trace");
            uint64_t start;
            if (!parse_u64(v, 16, start) || start > 0xFFFF)
                return usage_error("--trace needs a hexadecimal address 0000..FFFF", v);
            opt.trace_start = static_cast<uint16_t>(start);
            have_trace = true;
        } else if (a == "--count") {
            const char *v = value("--count");
            if (!parse_u64(v, 10, opt.count)) return usage_error("--count needs a whole number", v);
            have_count = true;
        } else if (a == "--frames") {
            const char *v = value("--frames");
            if (!parse_u64(v, 10, opt.frames)) return usage_error("--frames needs a whole number", v);
            have_frames = true;
        } else if (a == "--input" || a == "--ram-out" || a == "--info-out" || a == "--png" ||
                   a == "--png-gray" || a == "--save-state" || a == "--load-state" ||
                   a == "--load-start-state" || a == "--write-start-state") {
            const char *v = value(argv[i]);
            if (!v) return usage_error("option needs a file name", argv[i]);
            std::string *target = a == "--input"              ? &opt.input
                                  : a == "--ram-out"          ? &opt.ram_out
                                  : a == "--info-out"         ? &opt.info_out
                                  : a == "--png"              ? &opt.png
                                  : a == "--png-gray"         ? &opt.png_gray
                                  : a == "--save-state"       ? &opt.save_state
                                  : a == "--load-state"       ? &opt.load_state
                                  : a == "--load-start-state" ? &opt.load_start_state
                                                              : &opt.write_start_state;
            *target = v;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option", argv[i]);
        } else if (opt.image.empty()) {
            opt.image = argv[i];
        } else {
            return usage_error("more than one image given", argv[i]);
        }
    }
    if (opt.image.empty()) return usage_error("no image given");
    if (have_trace != have_count) return usage_error("--trace and --count go together");
    if (have_trace && have_frames) return usage_error("--trace and --frames exclude each other");
    if (!have_trace && !have_frames) return usage_error("give --trace START --count N or --frames N");
    opt.mode = have_trace ? RunOptions::Mode::Trace : RunOptions::Mode::Frames;
    return -1;
}
