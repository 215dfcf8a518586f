"""Steps per second of RayVectorEnv against a local VectorEnv, and checkpoints.

    python bench/bench_ray.py [--rom PATH] [--lanes-per-actor 64] [--steps 200]
                              [--repeats 3] [--checkpoint-lanes 1024]

Every environment steps on one emulation thread per actor (and the local one
on one thread), so what differs is where the lanes run and how results
travel. The configurations run in turn, ``--repeats`` times, and the figures
are medians over the repeats (the machines this runs on are shared and
noisy, so compare within one run). Printed:

- lane steps/s of a local VectorEnv of L lanes, of RayVectorEnv with 1 actor
  of L lanes (both transports), and with 2 actors of L lanes each and of L/2
  lanes each; and the CPU time the caller's process spends per lane step
  (for RayVectorEnv: receiving, rebuilding the stacks, merging);
- the round trip: the time per step of 1 actor over the local step, in µs
  per step, µs per lane and as a share of the local step;
- the scaling of 2 actors over 1 (same lanes per actor, and same lanes in all);
- with async stepping of 1 actor (the caller computes for as long as a local
  step takes between step_async and step_wait), the share of the caller's
  time spent waiting in step_wait;
- bytes per lane step on the wire of each transport;
- the time to checkpoint and to restore ``--checkpoint-lanes`` lanes in 2
  actors, and whether the restored environment continues bit-identically.

It starts a local Ray instance unless --address is given.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import ray

from korvoquestnes_vantra import VectorEnv
from korvoquestnes_vantra.distributed import RayVectorEnv

# Actors ask for no CPU of Ray's, so that every configuration can stay alive
# between repeats; only one of them steps at a time.
SHARED = {"num_threads": 1}
RAY_SHARED = {"actor_options": {"num_cpus": 0}, **SHARED}


def step_seconds(env, actions):
    """Seconds per step over the given batches of actions, and the CPU
    seconds of this process (the caller's side) per step."""
    start, cpu = time.perf_counter(), time.process_time()
    for a in actions:
        env.step(a)
    return (
        (time.perf_counter() - start) / len(actions),
        (time.process_time() - cpu) / len(actions),
    )


def async_wait_share(env, actions, compute_s):
    """Share of the loop's time the caller spends blocked in step_wait while
    it 'computes' for compute_s per step between step_async and step_wait."""
    waiting = 0.0
    start = time.perf_counter()
    for a in actions:
        env.step_async(a)
        busy_until = time.perf_counter() + compute_s
        while time.perf_counter() < busy_until:  # stands for the learner's work
            pass
        t = time.perf_counter()
        env.step_wait()
        waiting += time.perf_counter() - t
    return waiting / (time.perf_counter() - start)


def checkpoint_figures(rom, lanes, steps, rng):
    env = RayVectorEnv(rom, lanes, 2, **RAY_SHARED)
    env.reset(seed=0)
    for a in rng.integers(0, 5, (20, lanes)):
        env.step(a)
    later = rng.integers(0, 5, (steps, lanes))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.ckpt")
        start = time.perf_counter()
        env.checkpoint(path)
        save_s = time.perf_counter() - start
        size = os.path.getsize(path)
        recorded = [env.step(a)[0] for a in later]
        start = time.perf_counter()
        env.load_checkpoint(path)
        load_s = time.perf_counter() - start
        same_in_place = all(np.array_equal(env.step(a)[0], o) for a, o in zip(later, recorded))
        env.close()
        start = time.perf_counter()
        restored = RayVectorEnv.restore(path, actor_options={"num_cpus": 0})
        restore_s = time.perf_counter() - start
        same_restored = all(
            np.array_equal(restored.step(a)[0], o) for a, o in zip(later, recorded)
        )
        restored.close()
    return save_s, size, load_s, restore_s, same_in_place and same_restored


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM"))
    parser.add_argument("--lanes-per-actor", type=int, default=64)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--checkpoint-lanes", type=int, default=1024)
    parser.add_argument(
        "--address", default=None, help="Ray cluster address (default: local)"
    )
    args = parser.parse_args()
    if not args.rom:
        parser.error("give --rom or set KVQ_ROM")
    for name in ("lanes_per_actor", "steps", "repeats", "checkpoint_lanes"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.lanes_per_actor % 2 or args.checkpoint_lanes % 2:
        parser.error("--lanes-per-actor and --checkpoint-lanes must be even")
    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)

    rom, lanes = args.rom, args.lanes_per_actor
    rng = np.random.default_rng(0)
    print(f"lanes per actor={lanes} steps={args.steps} repeats={args.repeats} "
          f"cpus={os.cpu_count()}")
    configs = {
        "local": VectorEnv(rom, lanes, **SHARED),
        "1 actor, direct": RayVectorEnv(rom, lanes, 1, **RAY_SHARED),
        "1 actor, object_store": RayVectorEnv(
            rom, lanes, 1, transport="object_store", **RAY_SHARED
        ),
        "2 actors x L": RayVectorEnv(rom, 2 * lanes, 2, **RAY_SHARED),
        "2 actors x L/2": RayVectorEnv(rom, lanes, 2, **RAY_SHARED),
    }
    times: dict[str, list[float]] = {name: [] for name in configs}
    cpu_times: dict[str, list[float]] = {name: [] for name in configs}
    for env in configs.values():
        env.reset(seed=0)
        for a in rng.integers(0, 5, (20, env.num_envs)):  # warm-up
            env.step(a)
    for _ in range(args.repeats):
        for name, env in configs.items():
            actions = rng.integers(0, 5, (args.steps, env.num_envs))
            wall, cpu = step_seconds(env, actions)
            times[name].append(wall)
            cpu_times[name].append(cpu)
    step = {name: statistics.median(t) for name, t in times.items()}
    caller_cpu = {name: statistics.median(t) for name, t in cpu_times.items()}

    def rate(name):
        return configs[name].num_envs / step[name]

    print(f"{'configuration':<24}{'lanes':>6}{'lane steps/s':>14}{'µs per step':>13}"
          f"{'caller CPU µs per lane step':>29}")
    for name in configs:
        n = configs[name].num_envs
        print(f"{name:<24}{n:>6}{rate(name):>14.0f}{step[name] * 1e6:>13.0f}"
              f"{caller_cpu[name] / n * 1e6:>29.1f}")
    for name in ("1 actor, direct", "1 actor, object_store"):
        extra = step[name] - step["local"]
        print(f"round trip, {name[9:]:<13}: {extra * 1e6:7.0f} µs per step, "
              f"{extra / lanes * 1e6:6.1f} µs per lane, "
              f"{extra / step['local'] * 100:5.1f}% of a local step of {lanes} lanes")
    print(f"2 actors over 1 actor, {lanes} lanes per actor: "
          f"{rate('2 actors x L') / rate('1 actor, direct'):.2f}x")
    print(f"2 actors over 1 actor, {lanes} lanes in all    : "
          f"{rate('2 actors x L/2') / rate('1 actor, direct'):.2f}x")

    # One actor: the actor and the computing caller each have a core here.
    compute = step["local"]
    env = configs["1 actor, direct"]
    share = async_wait_share(env, rng.integers(0, 5, (args.steps, env.num_envs)), compute)
    print(f"async, 1 actor x {lanes} lanes, caller computes {compute * 1e6:.0f} µs per "
          f"step (one local step): waits {share * 100:.1f}% of its time in step_wait")

    geo = configs["1 actor, direct"]._geometry
    scalars = geo.block_bytes(geo.lead_and_info) // geo.lanes
    direct_bytes = geo.frame_bytes + scalars
    print(f"bytes per lane step back to the caller: direct {direct_bytes} "
          f"(+{geo.stack_bytes} for a lane reset in the step), object_store at least "
          f"{geo.stack_bytes + scalars}")
    for env in configs.values():
        env.close()

    save_s, size, load_s, restore_s, same = checkpoint_figures(
        rom, args.checkpoint_lanes, 30, rng
    )
    print(f"checkpoint of {args.checkpoint_lanes} lanes in 2 actors: write {save_s:.3f} s "
          f"({size / 1e6:.1f} MB), load in place {load_s:.3f} s, restore into new actors "
          f"{restore_s:.3f} s; continues bit-identically: {'yes' if same else 'NO'}")
    ray.shutdown()


if __name__ == "__main__":
    main()
