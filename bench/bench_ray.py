"""Steps per second of RayVectorEnv against a local VectorEnv.

    python bench/bench_ray.py [--rom PATH] [--lanes 16] [--steps 300]

Prints, for the same number of lanes:
- steps/s (lane steps per second) of a local VectorEnv, and of RayVectorEnv
  with 1 and 2 actors (every VectorEnv uses one emulation thread, so the
  actors' parallelism is what is measured);
- the Ray round trip per step over the local step, in µs per lane
  (1 actor: same work, so the difference is the Ray overhead);
- with async stepping (step_async, the caller computes for a fixed time,
  step_wait), the share of the caller's time spent waiting in step_wait.

It starts a local Ray instance unless --address is given. Run it from
outside the source tree (e.g. ``cd /tmp && python /path/to/bench/bench_ray.py``)
so that Ray's workers import the installed package, not the uncompiled
sources in the current directory.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import ray

from korvoquestnes_vantra import VectorEnv
from korvoquestnes_vantra.distributed import RayVectorEnv


def timed_steps(env, steps, lanes, rng):
    actions = [rng.integers(0, env.single_action_space.n, lanes) for _ in range(steps)]
    env.reset(seed=0)
    for a in actions[:20]:  # warm-up
        env.step(a)
    start = time.perf_counter()
    for a in actions:
        env.step(a)
    return time.perf_counter() - start


def async_wait_share(env, steps, lanes, compute_s, rng):
    """Share of the loop's time the caller spends blocked in step_wait while
    it 'computes' for compute_s per step between step_async and step_wait."""
    env.reset(seed=0)
    waiting = 0.0
    start = time.perf_counter()
    for _ in range(steps):
        env.step_async(rng.integers(0, env.single_action_space.n, lanes))
        busy_until = time.perf_counter() + compute_s
        while time.perf_counter() < busy_until:  # stands for the learner's work
            pass
        t = time.perf_counter()
        env.step_wait()
        waiting += time.perf_counter() - t
    return waiting / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM"))
    parser.add_argument("--lanes", type=int, default=16)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument(
        "--address", default=None, help="Ray cluster address (default: local)"
    )
    args = parser.parse_args()
    if not args.rom:
        parser.error("give --rom or set KVQ_ROM")
    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(
            num_cpus=max(2, os.cpu_count() or 2),
            include_dashboard=False,
            log_to_driver=False,
        )

    rng = np.random.default_rng(0)
    n, steps = args.lanes, args.steps
    print(f"lanes={n} steps={steps} cpus={os.cpu_count()}")

    local = VectorEnv(args.rom, n, num_threads=1)
    t_local = timed_steps(local, steps, n, rng)
    local.close()
    print(
        f"local VectorEnv        : {n * steps / t_local:10.0f} lane steps/s "
        f"({t_local / steps * 1e6:8.0f} µs per step)"
    )

    for actors in (1, 2):
        env = RayVectorEnv(args.rom, n, actors, num_threads=1)
        t = timed_steps(env, steps, n, rng)
        step_us = t / steps * 1e6
        line = (
            f"RayVectorEnv {actors} actor{'s' if actors > 1 else ' '}: "
            f"{n * steps / t:10.0f} lane steps/s ({step_us:8.0f} µs per step)"
        )
        if actors == 1:
            overhead = (t - t_local) / steps / n * 1e6
            line += f"; Ray round trip over local: {overhead:.1f} µs per lane"
        print(line)
        # Async: the caller computes for as long as one local step takes.
        compute = t_local / steps
        share = async_wait_share(env, steps, n, compute, rng)
        print(
            f"    async, caller computes {compute * 1e6:.0f} µs per step: "
            f"waits {share * 100:.1f}% of its time in step_wait"
        )
        env.close()
    ray.shutdown()


if __name__ == "__main__":
    main()
