"""Recording speed beside the vector environment's own: steps per second of
``datasets.record`` (random policy, Minari form and replay files), of
``datasets.expand`` (replay files played again into a Minari dataset) and of
a ``VectorEnv`` stepping the same lanes and threads with random actions, in
interleaved rounds; each figure is the median of the rounds. Also the bytes
per step of both forms.

    KVQ_ROM=path/to/game.nes python3 bench/bench_datasets.py [--lanes 64]
        [--threads 1] [--steps 60000] [--repeats 3] [--dir /tmp/kvq-bench-datasets]

Episodes are cut at --episode-steps so that a round records --steps steps
in whole episodes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import time

import numpy as np

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import datasets


def env_rate(rom, lanes, threads, steps, episode_steps):
    env = kvq.VectorEnv(rom, lanes, num_threads=threads, levels="1-1",
                        max_episode_steps=episode_steps, seed=1)
    rng = np.random.default_rng(1)
    env.reset()
    calls = steps // lanes
    start = time.perf_counter()
    for _ in range(calls):
        env.step(rng.integers(0, 5, lanes))
    seconds = time.perf_counter() - start
    env.close()
    return calls * lanes / seconds


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--lanes", type=int, default=64)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--steps", type=int, default=60_000)
    p.add_argument("--episode-steps", type=int, default=500)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--dir", default="/tmp/kvq-bench-datasets")
    args = p.parse_args()
    rom = os.environ["KVQ_ROM"]
    os.environ["MINARI_DATASETS_PATH"] = args.dir
    episodes = args.steps // args.episode_steps
    rates = {"VectorEnv": [], "record": [], "expand": []}
    sizes = None
    for r in range(args.repeats):
        shutil.rmtree(args.dir, ignore_errors=True)
        rates["VectorEnv"].append(env_rate(rom, args.lanes, args.threads, args.steps,
                                           args.episode_steps))
        result = datasets.record(f"bench/rec{r}-v0", rom, episodes, "random",
                                 num_envs=args.lanes, num_threads=args.threads, seed=r,
                                 max_episode_steps=args.episode_steps)
        rates["record"].append(result.steps / result.seconds)
        again = datasets.expand(f"bench/rec{r}-v0", f"bench/exp{r}-v0", rom,
                                num_envs=args.lanes, num_threads=args.threads)
        rates["expand"].append(again.steps / again.seconds)
        sizes = (result.steps, result.dataset_bytes, result.replay_bytes)
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:,.0f}" for k, v in rates.items()),
              flush=True)
    shutil.rmtree(args.dir, ignore_errors=True)
    median = {k: statistics.median(v) for k, v in rates.items()}
    print(f"lanes {args.lanes}, threads {args.threads}, {args.steps:,} steps per round, "
          f"medians of {args.repeats} rounds (steps/s):")
    for name, value in median.items():
        print(f"  {name:10s} {value:10,.0f}  ({value / median['VectorEnv']:.2f}x VectorEnv)")
    steps, data, replay = sizes
    print(f"bytes per step: Minari form {data / steps:,.0f}, replay files {replay / steps:,.1f} "
          f"({data / replay:,.0f}x smaller)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
