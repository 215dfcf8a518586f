"""Steps per second of the extension module in the standard configuration,
beside the C++ benchmark's figure for the same lanes and threads.

    KVQ_ROM=path/to/game.nes python3 bench/bench_step.py [--lanes 64] [--threads 1]
        [--seconds 3] [--repeats 3] [--cxx build/kvq_bench]

Lanes start from one moment of play (the title screen left with Start, as in
the C++ benchmark), take random playing actions with sticky actions 0.25, and
lanes that end are restored from that moment outside the timing. Each figure
is the median of the repeats; the C++ figure comes from `kvq_bench
--benchmark_filter=EnvStep/setup:0/lanes:L/threads:T` in a process of its own.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.vector_env import INFO_FIELDS

STANDARD = dict(kvq.STANDARD)
MOVES = np.array([0x80, 0x81, 0x82, 0x83, 0x80, 0x81, 0x01, 0x40, 0x00], np.uint8)


def moment_of_play(rom):
    """A snapshot payload of a console 320 frames after power-on, Start pressed
    on frames 200..204: the first moments of play."""
    env = kvq._VeltoVecEnv(rom, 1, **dict(STANDARD, frame_skip=1, sticky_action_prob=0.0))
    arrays = step_arrays(env)
    env.reset_into(arrays[1])
    for frame in range(1, 320):  # the reset already ran one frame
        arrays[0][0] = 0x08 if 200 <= frame < 205 else 0
        env.step_into(*arrays)
    return env.capture_snapshots(arrays[1], np.ones(1, np.bool_))[0].to_bytes()


def step_arrays(env):
    n = env.num_envs
    return [
        np.zeros(n, np.uint8),
        np.zeros(env.obs_shape(), np.uint8),
        np.zeros(n, np.float32),
        np.zeros(n, np.bool_),
        np.zeros(n, np.bool_),
    ] + [np.zeros(n, dtype) for _, dtype in INFO_FIELDS]


def python_steps_per_second(rom, lanes, threads, seconds, payload):
    env = kvq._VeltoVecEnv(rom, lanes, num_threads=threads, seed=1, **STANDARD)
    arrays = step_arrays(env)
    obs, terminated = arrays[1], arrays[3]
    handles = env.decode_snapshots([payload] * lanes)
    no_seeds = [None] * lanes
    sentinels = np.full(lanes, -1, np.int32)

    def restore(mask):
        env.reset_mixed_into(
            obs, mask, sentinels, no_seeds, [h if m else None for h, m in zip(handles, mask)]
        )

    restore(np.ones(lanes, np.bool_))
    rng = np.random.default_rng(1)
    steps, elapsed = 0, 0.0
    while elapsed < seconds:
        arrays[0][:] = MOVES[rng.integers(0, len(MOVES), lanes)]
        start = time.perf_counter()
        env.step_into(*arrays)
        elapsed += time.perf_counter() - start
        steps += 1
        if terminated.any():
            restore(terminated.copy())
    return steps * lanes / elapsed


def cxx_steps_per_second(binary, lanes, threads, seconds):
    if not os.path.exists(binary):
        return None
    out = subprocess.run(
        [
            binary,
            f"--benchmark_filter=EnvStep/setup:0/lanes:{lanes}/threads:{threads}/",
            f"--benchmark_min_time={seconds}",
            "--benchmark_format=json",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    runs = json.loads(out.stdout)["benchmarks"]
    return runs[0]["steps_per_second"] if runs else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lanes", type=int, default=64)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--cxx", default=os.path.join(os.path.dirname(__file__), "..", "build", "kvq_bench")
    )
    args = parser.parse_args()
    rom = os.environ.get("KVQ_ROM")
    if not rom:
        sys.exit("bench_step: set KVQ_ROM to the game image")
    payload = moment_of_play(rom)
    py, cxx = [], []
    for _ in range(args.repeats):
        py.append(python_steps_per_second(rom, args.lanes, args.threads, args.seconds, payload))
        c = cxx_steps_per_second(args.cxx, args.lanes, args.threads, args.seconds)
        if c is not None:
            cxx.append(c)
    py_median = statistics.median(py)
    print(f"lanes={args.lanes} threads={args.threads} repeats={args.repeats}")
    print(f"python_steps_per_second={py_median:.0f}  (runs: {', '.join(f'{v:.0f}' for v in py)})")
    if cxx:
        cxx_median = statistics.median(cxx)
        print(
            f"cxx_steps_per_second={cxx_median:.0f}  (runs: {', '.join(f'{v:.0f}' for v in cxx)})"
        )
        print(f"python_cost_over_cxx={cxx_median / py_median - 1:+.1%}")
    else:
        print(f"cxx_steps_per_second=n/a ({args.cxx} not built)")


if __name__ == "__main__":
    main()
