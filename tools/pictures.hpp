#pragma once
// --png / --png-gray: the visible frame of the console as PNG files.
#include "run_options.hpp"

// Returns 0, or 1 after printing why a file could not be written.
int write_pictures(const kvq::Machine &m, const RunOptions &opt);
