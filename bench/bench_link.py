"""Step round trip of RayVectorEnv's direct link against a Ray compiled graph
carrying the same step.

    python bench/bench_link.py [--rom PATH] [--actors 2] [--lanes-per-actor 32]
                               [--steps 200] [--repeats 5]

Both paths drive the same kind of actor (a LaneActor of ``--lanes-per-actor``
lanes on one emulation thread) and bring back the same payload: the newest
frame of every lane, the whole stack of the lanes a reset restacked, and the
per-lane scalars and infos. The direct link is RayVectorEnv's default
transport, timed as the link alone (requests out, replies read); the
compiled graph is one
``ray.dag`` graph per actor, compiled with ``experimental_compile`` (shared
memory channels within a node), so that actors can be stepped apart as
RayVectorEnv allows. Whole ``RayVectorEnv.step`` calls (the direct link
with the stacks rebuilt, and ``transport="object_store"``) are shown for
reference.

Two rounds, both ``--repeats`` x ``--steps`` steps of every path: in
blocks (each path takes ``--steps`` steps back to back, in turn; medians of
the block means), then interleaved (one step of each path in turn, as a
training loop that computes between steps would call them; medians and
quartiles of the single steps). The machine is shared: compare within one
run.

Measured on a shared 2-core machine (Ray 2.61, defaults above): the compiled
graph took 1.37x the direct link's time per step in blocks and 1.38x
interleaved (median 5,942 against 4,341 µs, and 7,557 against 5,471 µs);
RayVectorEnv keeps the direct link.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
import ray
from ray.dag import InputNode

from korvoquestnes_vantra import _step_link as link
from korvoquestnes_vantra._lane_actor import LaneActor
from korvoquestnes_vantra.distributed import RayVectorEnv

SHARED = {"num_threads": 1}


class GraphLanes(LaneActor):
    """A LaneActor whose step answers with what the direct link sends."""

    def step_newest(self, request):
        actions, forced = request
        with self._lock:
            before = self.env._ended.copy()
            obs, rewards, terminated, truncated, infos = self._step(actions, forced)
            restacked = self._restacked(before, infos)
            geo = self.geometry
            frames = obs.reshape(geo.lanes, geo.stack, geo.frame_bytes)
            mask = infos["_" + geo.info_columns[0][0]]
            return (
                np.ascontiguousarray(frames[:, -1]),
                restacked,
                frames[restacked],
                rewards,
                terminated,
                truncated,
                mask,
                {name: infos[name] for name, *_ in geo.info_columns},
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM"))
    parser.add_argument("--actors", type=int, default=2)
    parser.add_argument("--lanes-per-actor", type=int, default=32)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if not args.rom:
        parser.error("give --rom or set KVQ_ROM")
    for name in ("actors", "lanes_per_actor", "steps", "repeats"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    m, k = args.actors, args.lanes_per_actor
    n = m * k
    rng = np.random.default_rng(0)

    # Actors ask for no CPU of Ray's so that all of them stay alive between
    # repeats; only one path steps at a time.
    envs = {
        transport: RayVectorEnv(
            args.rom, n, m, transport=transport, actor_options={"num_cpus": 0}, **SHARED
        )
        for transport in ("direct", "object_store")
    }
    lanes = [
        ray.remote(GraphLanes).options(num_cpus=0).remote(args.rom, k, dict(SHARED))
        for _ in range(m)
    ]
    ray.get([a.reset.remote(j * k, None, None) for j, a in enumerate(lanes)])
    graphs = []
    for actor in lanes:
        with InputNode() as request:
            node = actor.step_newest.bind(request)
        graphs.append(node.experimental_compile())

    def graph_step(a):
        refs = [g.execute((a[j * k : (j + 1) * k], None)) for j, g in enumerate(graphs)]
        for ref in refs:
            ray.get(ref)

    direct = envs["direct"]

    def link_step(a):
        for j, sock in enumerate(direct._socks):
            link.send_step(sock, a[j * k : (j + 1) * k], None)
        for j, sock in enumerate(direct._socks):
            link.recv_step(sock, direct._geometry, direct._buffers[j])

    paths = {
        "direct link": link_step,
        "compiled graph": graph_step,
        "direct, env.step": direct.step,
        "object store": envs["object_store"].step,
    }
    for env in envs.values():
        env.reset(seed=0)
    for step in paths.values():
        for a in rng.integers(0, 5, (20, n)):  # warm-up
            step(a)
    print(f"{m} actors x {k} lanes, num_threads=1, {args.steps} steps x {args.repeats} "
          f"repeats, cpus={os.cpu_count()}")
    names = list(paths)
    # In blocks: each path takes --steps steps back to back, in turn; one
    # figure per block (its mean step).
    blocks: dict[str, list[float]] = {name: [] for name in paths}
    for _ in range(args.repeats):
        for name in names:
            batches = rng.integers(0, 5, (args.steps, n))
            start = time.perf_counter()
            for a in batches:
                paths[name](a)
            blocks[name].append((time.perf_counter() - start) / args.steps)
    # Interleaved: one step of each path in turn (the order rotating), as
    # in a loop that computes between steps; every step timed on its own.
    single: dict[str, list[float]] = {name: [] for name in paths}
    for _ in range(args.repeats):
        for i, a in enumerate(rng.integers(0, 5, (args.steps, n))):
            for name in names[i % len(names) :] + names[: i % len(names)]:
                start = time.perf_counter()
                paths[name](a)
                single[name].append(time.perf_counter() - start)
    ratios = {}
    for mode, times in (("in blocks", blocks), ("interleaved", single)):
        median = {name: statistics.median(t) for name, t in times.items()}
        print(f"{mode}: µs per step, median of {len(times[names[0]])} "
              f"{'block means' if times is blocks else 'steps'}")
        for name, t in times.items():
            if times is blocks:
                spread = "block means: " + ", ".join(f"{x * 1e6:.0f}" for x in t)
            else:
                q1, _, q3 = statistics.quantiles(t, n=4)
                spread = f"quartiles {q1 * 1e6:.0f} .. {q3 * 1e6:.0f}"
            print(f"  {name:<18}{median[name] * 1e6:8.0f}   ({spread})")
        ratios[mode] = median["compiled graph"] / median["direct link"]
        print(f"  compiled graph / direct link: {ratios[mode]:.3f}")
    for g in graphs:
        g.teardown()
    for env in envs.values():
        env.close()
    ray.shutdown()


if __name__ == "__main__":
    main()
