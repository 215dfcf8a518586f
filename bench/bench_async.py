"""How long a training loop waits for the lanes: synchronous steps of all
lanes against batches stepped while the caller computes (send / recv).

The caller's "computation" stands for a policy's forward pass: work that
releases the interpreter lock (hashing a buffer), sized to last as long as
one step of one batch. Reported per loop: agent steps per second, and the
share of the loop's time spent blocked in step() or recv().

    python3 bench/bench_async.py --lanes 64 --batch 32 --threads 2 --seconds 3
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import time

import numpy as np

import korvoquestnes_vantra as kvq


def calibrate_work(seconds: float) -> bytes:
    """A buffer whose SHA-256 takes about `seconds`."""
    block = bytes(1 << 20)
    began = time.perf_counter()
    for _ in range(20):
        hashlib.sha256(block).digest()
    per_mib = (time.perf_counter() - began) / 20
    return bytes(max(4096, int((seconds / per_mib) * (1 << 20))))


def one_batch_step_seconds(args) -> float:
    env = kvq.VectorEnv(args.rom, args.batch, num_threads=1)
    env.reset(seed=0)
    actions = np.ones(args.batch, np.int64)
    for _ in range(20):
        env.step(actions)
    began = time.perf_counter()
    for _ in range(100):
        env.step(actions)
    env.close()
    return (time.perf_counter() - began) / 100


def sync_loop(args, work: bytes) -> tuple[float, float]:
    env = kvq.VectorEnv(args.rom, args.lanes, num_threads=args.threads)
    env.reset(seed=0)
    actions = np.ones(args.lanes, np.int64)
    waited, steps, began = 0.0, 0, time.perf_counter()
    while time.perf_counter() - began < args.seconds:
        t = time.perf_counter()
        env.step(actions)
        waited += time.perf_counter() - t
        for _ in range(args.lanes // args.batch):  # the policy, one batch at a time
            hashlib.sha256(work).digest()
        steps += args.lanes
    total = time.perf_counter() - began
    env.close()
    return steps / total, waited / total


def async_loop(args, work: bytes) -> tuple[float, float]:
    env = kvq.VectorEnv(
        args.rom, args.lanes, batch_size=args.batch, num_threads=args.threads, seed=0
    )
    env.async_reset()
    actions = np.ones(args.batch, np.int64)
    waited, steps, began = 0.0, 0, time.perf_counter()
    while time.perf_counter() - began < args.seconds:
        t = time.perf_counter()
        *_, info = env.recv()
        waited += time.perf_counter() - t
        hashlib.sha256(work).digest()
        env.send(actions, info["env_id"])
        steps += args.batch
    total = time.perf_counter() - began
    for _ in range(args.lanes // args.batch):  # drain
        env.recv()
    env.close()
    return steps / total, waited / total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM", "../shared/rom/game.nes"))
    parser.add_argument("--lanes", type=int, default=64)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    step = one_batch_step_seconds(args)
    work = calibrate_work(step)
    print(f"{args.lanes} lanes, batches of {args.batch}, {args.threads} threads; one step of "
          f"{args.batch} lanes takes {step * 1e3:.2f} ms, the caller computes as long per batch")
    rows = {"synchronous step": [], "send/recv batches": []}
    for _ in range(args.rounds):
        rows["synchronous step"].append(sync_loop(args, work))
        rows["send/recv batches"].append(async_loop(args, work))
    for name, values in rows.items():
        rate = statistics.median(v[0] for v in values)
        share = statistics.median(v[1] for v in values)
        print(f"{name:18s} {rate:10,.0f} agent steps/s   waiting {100 * share:5.1f} % of the time")


if __name__ == "__main__":
    main()
