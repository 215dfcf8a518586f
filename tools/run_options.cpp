/*
 * Parses the nrom-run command line against one table of options, which records for each option
 * where it applies and which RunOptions string holds its file. The arguments are read in one pass:
 * help prints the usage at once, a bare word is the image, flags set booleans, and every other
 * option takes the next argument as a path or a number. After the pass the mode is chosen and each
 * given option is checked against its scope. files_read and files_written walk the same table, so
 * the order of kOptions is the order of their lists.
 */
#include "run_options.hpp"

#include "messages.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

// This is the text printed by -h and --help. Its option list describes kOptions and the checks in
// parse_run_options, so it has to be kept in step with them by hand.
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
    "N is plain decimal digits, START plain hexadecimal digits.\n"
    "\n"
    "Options of the frame mode:\n"
    "  --input FILE             byte k of FILE is the controller byte of frame k (0-based);\n"
    "                           frames past its end get 0.\n"
    "  --ram-out FILE           append the 2048 RAM bytes after every frame.\n"
    "  --info-out FILE          CSV of the game information after every frame.\n"
    "  --png FILE               the visible frame after the last frame, RGB, 240x224.\n"
    "  --png-gray FILE          the same in gray.\n"
    "  --bench                  write no file; print 'frames_per_second=...' last.\n"
    "  --no-fast-paths          run every game routine instruction by instruction.\n"
    "  --load-state FILE        restore a machine payload into the console before running.\n"
    "  --load-start-state FILE  load a start-state string before running.\n"
    "  --save-state FILE        after the run, write the console's machine payload.\n"
    "  --write-start-state FILE after the run, write the console as a start-state string.\n"
    "Output files appear only when the whole run succeeds. No output may be the image,\n"
    "a file the run reads or another output. Each option is given at most once.\n"
    "\n"
    "Common options:\n"
    "  --any-image              load with the header checks alone (no digest check),\n"
    "                           for test images.\n"
    "  -h, --help               show this text.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, decoded or written,\n"
    "2 for bad usage; either failure is one line on standard error.\n";

// Where an option applies: any mode, the trace, the frame mode, or the frame
// mode when it writes files (not with --bench).
enum class Scope { Any, Trace, Frames, Written };

// One row of kOptions: the exact argument, where it applies and, for a file option, a pointer to
// the RunOptions member that receives the path.
struct OptionSpec {
    std::string_view name;
    Scope scope;
    std::string RunOptions::*file; // null for flags and numbers
};

// The row order sets the order of files_read and files_written. Any file option whose scope is not
// Written is listed as a file the run reads.
constexpr OptionSpec kOptions[] = {
    {"--any-image", Scope::Any, nullptr},
    {"--trace", Scope::Trace, nullptr},
    {"--count", Scope::Trace, nullptr},
    {"--frames", Scope::Frames, nullptr},
    {"--input", Scope::Frames, &RunOptions::input},
    {"--ram-out", Scope::Written, &RunOptions::ram_out},
    {"--info-out", Scope::Written, &RunOptions::info_out},
    {"--png", Scope::Written, &RunOptions::png},
    {"--png-gray", Scope::Written, &RunOptions::png_gray},
    {"--bench", Scope::Frames, nullptr},
    {"--no-fast-paths", Scope::Frames, nullptr},
    {"--load-state", Scope::Frames, &RunOptions::load_state},
    {"--load-start-state", Scope::Frames, &RunOptions::load_start_state},
    {"--save-state", Scope::Written, &RunOptions::save_state},
    {"--write-start-state", Scope::Written, &RunOptions::write_start_state},
};

// Searches by exact name only. A prefix or a --name=value form is not matched, so it falls to the
// unknown-option branch.
const OptionSpec *find_option(std::string_view name) {
    for (const OptionSpec &option : kOptions)
        if (option.name == name)
            return &option;
    return nullptr;
}

// Plain digits of `base` and nothing else: no sign, blank or prefix.
int parse_number(std::string_view name, std::string_view text, int base, uint64_t max,
                 uint64_t &out) {
    const std::string quoted = std::string(name) + " '" + std::string(text) + "': ";
    // For an unsigned result, from_chars accepts no sign, skips no blank and reads no 0x prefix,
    // so each of these stops the parse early or fails. On result_out_of_range it still consumes
    // all the digits, which is why that case is passed on to the size check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    if (text.empty() || end != text.data() + text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return usage_error(quoted + (base == 16 ? "needs plain hexadecimal digits"
                                                : "needs plain decimal digits"));
    // For --trace the limit is 0xFFFF, so 10000 is refused with "at most FFFF". For --count and
    // --frames only overflow of 64 bits is refused.
    if (ec == std::errc::result_out_of_range || out > max)
        return usage_error(quoted + "too large, at most " +
                           (base == 16 ? "FFFF" : std::to_string(max)));
    return 0;
}

} // namespace

int parse_run_options(int argc, char **argv, RunOptions &opt) {
    std::vector<const OptionSpec *> given;
    // Compares names, so a repeated option is caught wherever it appears on the line.
    auto was_given = [&](std::string_view name) {
        for (const OptionSpec *option : given)
            if (option->name == name)
                return true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Help takes effect at once, even when later arguments are bad or no image is given, and
        // the caller receives 0 as the exit status.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const OptionSpec *option = find_option(a);
        // Any unlisted argument that starts with '-' is an unknown option; a lone "-" also lands
        // here, so it cannot name the image.
        if (!option && !a.empty() && a[0] == '-')
            return usage_error("unknown option " + std::string(a));
        if (!option) {
            if (a.empty())
                return usage_error("image '': empty file name");
            if (!opt.image.empty())
                return usage_error("more than one image given: " + std::string(a));
            opt.image = a;
            continue;
        }
        // This check comes before the flag and value branches, so a repeated flag and a repeated
        // path option are refused in the same way.
        if (was_given(option->name))
            return usage_error(std::string(a) + " given twice");
        given.push_back(option);
        // These three flags take no value; the conditional picks which bool is set to true.
        if (a == "--any-image" || a == "--bench" || a == "--no-fast-paths") {
            (a == "--any-image" ? opt.any_image
             : a == "--bench"   ? opt.bench
                                : opt.no_fast_paths) = true;
            continue;
        }
        // The value is the next argument whatever it looks like, so "--frames --bench" fails with
        // "--frames '--bench': needs plain decimal digits".
        if (i + 1 >= argc)
            return usage_error(std::string(a) + " needs a value");
        std::string_view v = argv[++i];
        if (option->file) {
            if (v.empty())
                return usage_error(std::string(a) + " '': empty file name");
            opt.*option->file = v;
        } else if (a == "--trace") {
            uint64_t start = 0;
            if (int status = parse_number(a, v, 16, 0xFFFF, start))
                return status;
            // parse_number has already capped START at 0xFFFF, so the cast loses no bits.
            opt.trace_start = static_cast<uint16_t>(start);
        } else if (int status = parse_number(a, v, 10, UINT64_MAX,
                                             a == "--count" ? opt.count : opt.frames)) {
            return status;
        }
    }
    // The mode checks run after the whole pass, so the order of arguments on the line does not
    // matter.
    const bool trace = was_given("--trace"), frames = was_given("--frames");
    if (opt.image.empty())
        return usage_error("no image given");
    // Either both --trace and --count were given or neither was.
    if (trace != was_given("--count"))
        return usage_error("--trace and --count go together");
    if (trace && frames)
        return usage_error("--trace and --frames exclude each other");
    if (!trace && !frames)
        return usage_error("give --trace START --count N or --frames N");
    // With --trace every frame-mode option is refused. With --bench the options that write files
    // are refused, so the benchmark never opens an output.
    for (const OptionSpec *option : given) {
        if (trace && (option->scope == Scope::Frames || option->scope == Scope::Written))
            return usage_error(std::string(option->name) + " does not apply to --trace");
        if (opt.bench && option->scope == Scope::Written)
            return usage_error(std::string(option->name) +
                               " does not apply to --bench, which writes no file");
    }
    opt.mode = trace ? RunOptions::Mode::Trace : RunOptions::Mode::Frames;
    // -1 tells the caller to go on, which keeps 0 free for the --help exit.
    return -1;
}

// The image always comes first, followed by the given file options outside the Written scope in
// table order, such as --input and --load-state. The names are string literals, so their data()
// pointers end in a null character.
std::vector<NamedPath> files_read(const RunOptions &opt) {
    std::vector<NamedPath> files{{"image", &opt.image}};
    for (const OptionSpec &option : kOptions)
        if (option.file && option.scope != Scope::Written && !(opt.*option.file).empty())
            files.push_back({option.name.data(), &(opt.*option.file)});
    return files;
}

// Every Written row has a file member, so option.file can be dereferenced here without a null
// check.
std::vector<NamedPath> files_written(const RunOptions &opt) {
    std::vector<NamedPath> files;
    for (const OptionSpec &option : kOptions)
        if (option.scope == Scope::Written && !(opt.*option.file).empty())
            files.push_back({option.name.data(), &(opt.*option.file)});
    return files;
}
