#pragma once
// Command line of nrom-run.
#include "kvq/machine.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct RunOptions {
    enum class Mode { Trace, Frames };
    Mode mode = Mode::Frames;
    std::string image;
    bool any_image = false;
    uint16_t trace_start = 0;
    uint64_t count = 0;
    uint64_t frames = 0;
    std::string input;
    std::string ram_out;
    std::string info_out;
    std::string png;
    std::string png_gray;
    bool bench = false;
    bool no_fast_paths = false;
    std::string save_state;
    std::string load_state;
    std::string load_start_state;
    std::string write_start_state;
};

// Returns -1 when the run should go on, else the exit status (0 after --help,
// 2 for bad usage, with the reason on one line of standard error).
int parse_run_options(int argc, char **argv, RunOptions &opt);

// A file named on the command line: the option ("image" for the image) and its path.
struct NamedPath {
    const char *option;
    const std::string *path;
};

// The files the run reads (the image first) and the outputs it writes, in the
// order of the usage text; options not given are left out.
std::vector<NamedPath> files_read(const RunOptions &opt);
std::vector<NamedPath> files_written(const RunOptions &opt);

// The frame-running mode; returns the exit status.
int run_frames(kvq::Machine &m, const RunOptions &opt);
