"""What one render() costs the steps after it: 100 steps of an environment
that never rendered, against 100 steps right after a render() (the first of
them moves the lanes back to a console that draws nothing extra), measured
in turns; medians.

    python3 bench/bench_render_cost.py --lanes 64 --threads 1 --rounds 7
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np

import korvoquestnes_vantra as kvq


def hundred_steps(args, render_first: bool) -> float:
    env = kvq.VectorEnv(args.rom, args.lanes, render_mode="rgb_array",
                        num_threads=args.threads, copy=False)
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(0, 5, (101, args.lanes))
    env.step(actions[0])
    if render_first:
        env.render()
    began = time.perf_counter()
    for a in actions[1:]:
        env.step(a)
    elapsed = time.perf_counter() - began
    env.close()
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM", "../shared/rom/game.nes"))
    parser.add_argument("--lanes", type=int, default=64)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    never, after = [], []
    for _ in range(args.rounds):
        never.append(hundred_steps(args, False))
        after.append(hundred_steps(args, True))
    a, b = statistics.median(never), statistics.median(after)
    print(f"{args.lanes} lanes, {args.threads} thread(s), medians of {args.rounds}")
    print(f"100 steps, never rendered:       {a * 1e3:8.1f} ms")
    print(f"100 steps after one render():    {b * 1e3:8.1f} ms  ({b / a:.3f}x)")


if __name__ == "__main__":
    main()
