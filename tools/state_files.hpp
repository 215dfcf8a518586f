#pragma once
// State files of nrom-run: machine payloads and start-state strings.
#include "run_options.hpp"

// --load-state, then --load-start-state, before the run. `done` becomes the
// terminated flag of a restored payload (false after a start-state load).
// Returns 0, or 1 after printing the failure on one line of standard error.
int load_states(kvq::Machine &m, const RunOptions &opt, bool &done);

// --save-state (with `done` as the payload's terminated flag) and
// --write-start-state, after the run. Returns 0, or 1 when a file cannot be
// written.
int save_states(const kvq::Machine &m, bool done, const RunOptions &opt);
