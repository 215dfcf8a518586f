"""Host instructions per step, counted by callgrind: the whole lane step, the
emulation per frame and the observation per step, for the standard
configuration or its max-pooled twin.

    KVQ_ROM=path/to/game.nes python3 bench/count_step.py [--pool] [--lanes 16]
        [--steps 200] [--warm 100]

The lanes play (random playing actions, sticky actions 0.25) on one thread,
starting from the first level's start state; instructions are counted only
over the measured steps (callgrind collects inside the environment's step only),
not over start-up. Counts are repeatable whatever else the machine does.
An ended game is restarted outside the count. Frames are counted as 4 per
lane step, an upper bound (a step whose game ends stops early).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Inclusive cost of each part: (label, function-name pattern).
PARTS = [
    ("lane step", r"kvq::KorvoVecEnv::step_lane\("),
    ("emulation", r"kvq::run_lane_frame\("),
    ("observation: frame", r"kvq::ObservationPipeline::build_frame\("),
    ("observation: stack shift", r"kvq::ObservationPipeline::shift_stack\("),
    ("observation: pooled sources", r"kvq::ObservationPipeline::render_pool_source\("),
    ("observation: pooled frame", r"kvq::ObservationPipeline::build_pooled_frame\("),
    ("machine copies", r"kvq::Machine::operator=\("),
]


def child(args):
    import numpy as np

    import korvoquestnes_vantra as kvq

    env = kvq.VectorEnv(os.environ["KVQ_ROM"], args.lanes, seed=1, actions="basic",
                        num_threads=1, frame_maxpool=args.pool, copy=False)
    env.reset(seed=1)
    core, table = env._core, np.asarray(env._action_table)
    arrays = (env._action_bytes, env._obs, env._rewards, env._terminated, env._truncated,
              *env._info_arrays)
    ended = np.zeros(args.lanes, np.bool_)
    rng = np.random.default_rng(1)
    batches = [rng.integers(0, len(table), args.lanes) for _ in range(args.warm + args.steps)]

    def restart():
        if arrays[3].any() or arrays[4].any():
            np.logical_or(arrays[3], arrays[4], out=ended)
            env._choose_levels(ended, None)
            core.reset_masked_into(arrays[1], ended, env._state_indices, env._no_seeds)

    for k in range(args.warm):
        np.take(table, batches[k], out=arrays[0])
        core.step_into(*arrays)
        restart()
    for k in range(args.warm, args.warm + args.steps):
        np.take(table, batches[k], out=arrays[0])
        core.step_into(*arrays)  # counted: callgrind collects inside step_into only
        restart()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pool", action="store_true", help="max-pool the last two frames")
    parser.add_argument("--lanes", type=int, default=16)
    parser.add_argument("--steps", type=int, default=200, help="measured steps")
    parser.add_argument("--warm", type=int, default=100, help="steps before the count")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if not os.environ.get("KVQ_ROM"):
        sys.exit("count_step: set KVQ_ROM to the game image")
    if min(args.lanes, args.steps) < 1 or args.warm < 0:
        sys.exit("count_step: --lanes and --steps must be positive, --warm not negative")
    for tool in ("valgrind", "callgrind_annotate"):
        if shutil.which(tool) is None:
            sys.exit(f"count_step: {tool} is not installed (apt-get install valgrind)")
    python = os.path.realpath(sys.executable)  # valgrind must see the interpreter, not a shim
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        # Collect only inside the step call, and only after the warm-up steps:
        # the warm-up's calls are counted too, so run a second time without
        # the measured steps and subtract.
        totals = []
        for steps in (args.steps, 0):
            command = [
                "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                "--collect-atstart=no",
                "--toggle-collect=kvq::KorvoVecEnv::step(kvq::StepArrays const&)",
                python, os.path.abspath(__file__), "--child", f"--lanes={args.lanes}",
                f"--steps={steps}", f"--warm={args.warm}",
            ] + (["--pool"] if args.pool else [])
            run = subprocess.run(command, capture_output=True, text=True, cwd=tmp)
            if run.returncode != 0:
                sys.exit(f"count_step: the counted run failed:\n{run.stderr[-2000:]}")
            annotated = subprocess.run(
                ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                capture_output=True, text=True, check=True,
            ).stdout
            totals.append(parse(annotated))
    measured = {label: totals[0].get(label, 0) - totals[1].get(label, 0) for label, _ in PARTS}
    lane_steps = args.lanes * args.steps
    frames = 4 * lane_steps
    print(f"{'pooled' if args.pool else 'standard'} configuration, {args.lanes} lanes, "
          f"{args.steps} steps ({lane_steps} lane steps), one thread")
    for label, _ in PARTS:
        count = measured[label]
        if count == 0:
            continue
        if label == "emulation":
            print(f"  {label:<30}{count / lane_steps:>12,.0f} per lane step"
                  f"{count / frames:>12,.0f} per frame (at least)")
        else:
            print(f"  {label:<30}{count / lane_steps:>12,.0f} per lane step")
    observation = sum(v for k, v in measured.items() if k.startswith("observation"))
    print(f"  {'observation, all parts':<30}{observation / lane_steps:>12,.0f} per lane step")


def parse(annotated):
    found = {}
    for line in annotated.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*?:(.*)", line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        for label, pattern in PARTS:
            if label not in found and re.search(pattern, m.group(2)):
                found[label] = count
    return found


if __name__ == "__main__":
    main()
