#pragma once
// State files read by nrom-run: machine payloads and start-state strings.
#include "run_options.hpp"

// --load-state, then --load-start-state, before the run. `done` becomes the
// terminated flag of a restored payload (false after a start-state load).
// Returns 0, or 1 after printing the failure on one line of standard error.
int load_states(kvq::Machine &m, const RunOptions &opt, bool &done);
