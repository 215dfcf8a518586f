#pragma once
// State files of nrom-run: machine payloads and start-state strings.
#include "run_options.hpp"

// --load-state / --load-start-state, before the run. Returns 0, or the exit
// status after printing the failure on standard error.
int load_states(kvq::Machine &m, const RunOptions &opt);

// --save-state / --write-start-state, after the run.
int save_states(const kvq::Machine &m, const RunOptions &opt);
