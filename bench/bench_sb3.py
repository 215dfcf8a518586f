"""Lane steps per second of the Stable-Baselines3 adapter beside the
VectorEnv it wraps: same lanes, threads, configuration and random actions,
measured in turns (interleaved) so that a noisy machine hurts both alike.

    python3 bench/bench_sb3.py --lanes 64 --threads 1 --seconds 3 --rounds 3
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.sb3 import SB3VecEnv


def lane_steps_per_second(step, lanes: int, seconds: float) -> float:
    rng = np.random.default_rng(0)
    table = rng.integers(0, 5, (256, lanes))
    steps, began = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - began) < seconds:
        for k in range(16):
            step(table[(steps + k) % 256])
        steps += 16
    return steps * lanes / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM", "../shared/rom/game.nes"))
    parser.add_argument("--lanes", type=int, default=64)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    plain = kvq.VectorEnv(args.rom, args.lanes, num_threads=args.threads)
    plain.reset(seed=0)
    sb3 = SB3VecEnv(args.rom, args.lanes, num_threads=args.threads)
    sb3.seed(0)
    sb3.reset()

    def sb3_step(actions):
        sb3.step_async(actions)
        sb3.step_wait()

    print(f"configuration {kvq.config.describe(kvq.STANDARD)}, {args.lanes} lanes, "
          f"{args.threads} thread(s), rounds of {args.seconds:g} s")
    rows = {"VectorEnv": [], "SB3VecEnv": []}
    for _ in range(args.rounds):
        rows["VectorEnv"].append(lane_steps_per_second(plain.step, args.lanes, args.seconds))
        rows["SB3VecEnv"].append(lane_steps_per_second(sb3_step, args.lanes, args.seconds))
    base = statistics.median(rows["VectorEnv"])
    for name, values in rows.items():
        median = statistics.median(values)
        print(f"{name:10s} {median:10,.0f} lane steps/s (median of {len(values)}) "
              f"{median / base:6.2f}x VectorEnv")


if __name__ == "__main__":
    main()
