"""Steps per second side by side: this package's vector environment (and,
optionally, another build of it) beside the vectorised Atari environments
that users compare it with, in one interleaved run.

    KVQ_ROM=path/to/game.nes python3 bench/bench_peers.py [--lanes 64 [256 ...]]
        [--threads 1 2] [--pool off on] [--seconds 3] [--repeats 3]
        [--baseline DIR] [--peers envpool ale] [--raw]

Every measurement runs in a process of its own, and the rounds are
interleaved (every contender once per round), so that a noisy machine slows
all of them alike; each figure is the median of the rounds. All contenders
take random actions with sticky actions 0.25, frame skip 4, gray 84x84 and a
stack of 4, through each library's own vector environment; "pool" is the
max-pool of the last two frames of a step. Peers that are not installed are
left out with a note.

--baseline DIR runs this package's vector environment again from DIR (a
folder holding another build's korvoquestnes_vantra package, its extension
module inside), so that two builds are compared in one run. --raw adds the
extension module's own step call, without the Python layer.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def run_ours(contender, seconds):
    import numpy as np

    import korvoquestnes_vantra as kvq

    rom = os.environ["KVQ_ROM"]
    options = dict(frame_maxpool=contender["pool"], num_threads=contender["threads"])
    env = kvq.VectorEnv(rom, contender["lanes"], seed=1, actions="basic", **options)
    env.reset(seed=1)
    if contender["kind"] == "raw":
        # The module's own call on the same playing lanes: actions as
        # controller bytes, ended games restarted at a level's start.
        core, table = env._core, np.asarray(env._action_table)
        arrays = (env._action_bytes, env._obs, env._rewards, env._terminated, env._truncated,
                  *env._info_arrays)
        ended = np.zeros(contender["lanes"], np.bool_)

        def step(actions):
            np.take(table, actions, out=arrays[0])
            core.step_into(*arrays)
            if arrays[3].any() or arrays[4].any():
                np.logical_or(arrays[3], arrays[4], out=ended)
                env._choose_levels(ended, None)
                core.reset_masked_into(arrays[1], ended, env._state_indices, env._no_seeds)

    else:
        step = env.step
    actions_of = int(env.single_action_space.n)
    return timed(step, actions_of, contender["lanes"], seconds)


def run_envpool(contender, seconds):
    import envpool

    env = envpool.make(
        "Pong-v5",
        env_type="gymnasium",
        num_envs=contender["lanes"],
        batch_size=contender["lanes"],
        num_threads=contender["threads"],
        repeat_action_probability=0.25,
        frame_skip=4,
        stack_num=4,
        img_height=84,
        img_width=84,
        gray_scale=True,
        seed=1,
    )
    env.reset()
    return timed(env.step, int(env.action_space.n), contender["lanes"], seconds)


def run_ale(contender, seconds):
    from ale_py.vector_env import AtariVectorEnv

    env = AtariVectorEnv(
        "pong",
        contender["lanes"],
        num_threads=contender["threads"],
        repeat_action_probability=0.25,
        frameskip=4,
        stack_num=4,
        img_height=84,
        img_width=84,
        grayscale=True,
        maxpool=contender["pool"],
    )
    env.reset(seed=1)
    return timed(env.step, int(env.single_action_space.n), contender["lanes"], seconds)


def timed(step, action_count, lanes, seconds):
    import numpy as np

    rng = np.random.default_rng(1)
    batches = [rng.integers(0, action_count, lanes) for _ in range(64)]
    for k in range(8):  # warm-up
        step(batches[k])
    steps, start = 0, time.perf_counter()
    while True:
        step(batches[steps % len(batches)])
        steps += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps * lanes / elapsed


RUNNERS = {"ours": run_ours, "raw": run_ours, "baseline": run_ours, "envpool": run_envpool,
           "ale": run_ale}


def worker(contender_text, seconds):
    contender = json.loads(contender_text)
    print(json.dumps({"steps_per_second": RUNNERS[contender["kind"]](contender, seconds)}))


def busy_seconds():
    """CPU seconds all processes have spent since boot (from /proc/stat)."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()[1:]
        ticks = [int(v) for v in fields]
        idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)
        return (sum(ticks[:8]) - idle) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def own_seconds():
    """CPU seconds of this process and its finished children."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def available(module, env):
    probe = subprocess.run(
        [sys.executable, "-c", f"import {module}"], env=env, capture_output=True
    )
    return probe.returncode == 0


def label(contender):
    return f"{contender['kind']:<8} threads={contender['threads']} pool={'on' if contender['pool'] else 'off'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lanes", type=int, nargs="+", default=[64],
                        help="lane counts (several: a sweep)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--pool", choices=["off", "on"], nargs="+", default=["off", "on"])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--baseline", metavar="DIR", help="another build's package folder")
    parser.add_argument("--peers", nargs="*", default=["envpool", "ale"],
                        choices=["envpool", "ale"])
    parser.add_argument("--raw", action="store_true", help="also the module's own step call")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.seconds)
        return
    if not os.environ.get("KVQ_ROM"):
        sys.exit("bench_peers: set KVQ_ROM to the game image")
    if min(args.lanes) < 1 or min(args.threads) < 1 or args.repeats < 1 or not args.seconds > 0:
        sys.exit("bench_peers: --lanes, --threads, --repeats and --seconds must be positive")

    kinds = ["ours"] + (["raw"] if args.raw else []) + (["baseline"] if args.baseline else [])
    environ = dict(os.environ)
    for peer, module in (("envpool", "envpool"), ("ale", "ale_py")):
        if peer in args.peers:
            if available(module, environ):
                kinds.append(peer)
            else:
                print(f"note: {module} is not installed; {peer} is left out")
    contenders = []
    for lanes in args.lanes:
        for kind in kinds:
            for threads in args.threads:
                for pool in args.pool:
                    if kind == "envpool" and pool == "off":
                        continue  # it always pools
                    contenders.append(dict(kind=kind, threads=threads, pool=pool == "on",
                                      lanes=lanes))

    results = {json.dumps(s, sort_keys=True): [] for s in contenders}
    busy_before, own_before, wall_before = busy_seconds(), own_seconds(), time.monotonic()
    for round_ in range(args.repeats):
        for contender in contenders:
            env = dict(environ)
            if contender["kind"] == "baseline":
                env["PYTHONPATH"] = os.pathsep.join(
                    [os.path.abspath(args.baseline)] + [p for p in [env.get("PYTHONPATH")] if p])
            out = subprocess.run(
                [sys.executable, __file__, "--worker", json.dumps(contender),
                 "--seconds", str(args.seconds)],
                env=env, capture_output=True, text=True, cwd="/",
            )
            if out.returncode != 0:
                sys.exit(f"bench_peers: {label(contender)} failed:\n{out.stderr.strip()}")
            value = json.loads(out.stdout.strip().splitlines()[-1])["steps_per_second"]
            results[json.dumps(contender, sort_keys=True)].append(value)
            print(f"round {round_ + 1}/{args.repeats}  {label(contender)}  {value:,.0f}", flush=True)

    medians = {k: statistics.median(v) for k, v in results.items()}
    busy_after, wall = busy_seconds(), time.monotonic() - wall_before
    if busy_before is not None and busy_after is not None:
        # What the rest of the machine ran meanwhile: a second thread's
        # figures mean something only when this stays near 0.
        others = (busy_after - busy_before) - (own_seconds() - own_before)
        print(f"\nother processes used {max(others, 0.0) / wall:.0%} of one core on average "
              f"during the run ({os.cpu_count()} cores)")

    def median_of(kind, threads, pool, lanes):
        key = json.dumps(dict(kind=kind, threads=threads, pool=pool, lanes=lanes),
                         sort_keys=True)
        return medians.get(key)

    for lanes in args.lanes:
        print(f"\nsteps/s, {lanes} lanes, medians of {args.repeats} rounds of "
              f"{args.seconds:g} s")
        print(f"{'contender':<36}{'steps/s':>10}{'x 1 thread':>12}{'x no pool':>11}")
        for contender in contenders:
            if contender["lanes"] != lanes:
                continue
            value = median_of(contender["kind"], contender["threads"], contender["pool"], lanes)
            one = median_of(contender["kind"], min(args.threads), contender["pool"], lanes)
            plain = median_of(contender["kind"], contender["threads"], False, lanes)
            scale = f"{value / one:.2f}" if one else "-"
            pool = f"{value / plain:.2f}" if plain and contender["pool"] else "-"
            print(f"{label(contender):<36}{value:>10,.0f}{scale:>12}{pool:>11}")
        if args.baseline:
            for threads in args.threads:
                for pool in args.pool:
                    new = median_of("ours", threads, pool == "on", lanes)
                    old = median_of("baseline", threads, pool == "on", lanes)
                    print(f"ours / baseline, threads={threads} pool={pool}: {new / old:.2f}x")
    if len(args.lanes) > 1:
        # The sweep: steps/s per thread at each lane count against the best.
        print("\nlane sweep, steps/s per thread (fraction of the best lane count)")
        for kind in kinds:
            for threads in args.threads:
                for pool in args.pool:
                    row = [median_of(kind, threads, pool == "on", lanes) for lanes in args.lanes]
                    if None in row:
                        continue
                    best = max(row)
                    cells = "  ".join(f"{lanes}: {v / threads:,.0f} ({v / best:.2f})"
                                      for lanes, v in zip(args.lanes, row))
                    print(f"{kind:<8} threads={threads} pool={pool}  {cells}")


if __name__ == "__main__":
    main()
