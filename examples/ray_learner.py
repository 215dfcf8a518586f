"""A minimal learner loop over RayVectorEnv.

The policy is a linear softmax policy on a downsampled frame, trained with
plain REINFORCE on discounted returns of short rollouts. It is only meant to
show the loop: overlap of the actors' stepping with the learner's work
(step_async / step_wait per actor group), periodic checkpoints and
restarting lost actors.

Local run (starts a local Ray instance):

    KVQ_ROM=/path/to/game.nes python examples/ray_learner.py --lanes 8 --actors 2

On a real cluster: on the head machine ``ray start --head`` (it prints the
address), on each worker ``ray start --address=<head ip>:6379``, then run this
script with ``--address auto`` on the head (or ``--address <head ip>:6379``),
which calls ``ray.init(address=...)``. Every machine needs this package
installed and the game image at the same path (``--rom``). Run from outside
the source tree so Ray's workers import the installed package.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import ray

from korvoquestnes_vantra.distributed import RayVectorEnv


def features(obs: np.ndarray) -> np.ndarray:
    """(lanes, stack, 84, 84) uint8 -> (lanes, 442) float32: the newest frame
    averaged over 4x4 blocks, plus a bias."""
    frame = obs[:, -1].astype(np.float32) / 255.0
    lanes = frame.shape[0]
    small = frame.reshape(lanes, 21, 4, 21, 4).mean(axis=(2, 4)).reshape(lanes, -1)
    return np.concatenate([small, np.ones((lanes, 1), np.float32)], axis=1)


def softmax(z: np.ndarray) -> np.ndarray:
    z = z - z.max(axis=1, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=1, keepdims=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM"))
    parser.add_argument("--lanes", type=int, default=8)
    parser.add_argument("--actors", type=int, default=2)
    parser.add_argument("--updates", type=int, default=20)
    parser.add_argument("--horizon", type=int, default=64)
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--gamma", type=float, default=0.99)
    parser.add_argument(
        "--address", default=None, help="Ray cluster address, e.g. 'auto'"
    )
    parser.add_argument("--checkpoint", default="ray_learner.ckpt")
    args = parser.parse_args()
    if not args.rom:
        parser.error("give --rom or set KVQ_ROM")
    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(include_dashboard=False, log_to_driver=False)

    env = RayVectorEnv(
        args.rom,
        args.lanes,
        args.actors,
        seed=0,
        restart=True,
        max_episode_steps=2000,
        num_threads=1,
    )
    n, k = env.num_envs, env.lanes_per_actor
    count = env.single_action_space.n
    rng = np.random.default_rng(0)
    obs, _ = env.reset()
    weights = np.zeros((features(obs).shape[1], count), np.float32)
    episode_return = np.zeros(n)
    finished: list[float] = []

    for update in range(args.updates):
        start = time.perf_counter()
        feats, acts, rews, dones = [], [], [], []
        for _ in range(args.horizon):
            x = features(obs)
            probs = softmax(x @ weights)
            a = (probs.cumsum(axis=1) > rng.random((n, 1))).argmax(axis=1)
            # Send each actor its actions as soon as they are known, then
            # collect; the learner could work on the previous batch here.
            for j in range(env.num_actors):
                env.step_async(a[j * k : (j + 1) * k], actors=[j])
            obs, reward, terminated, truncated, _ = env.step_wait()
            feats.append(x)
            acts.append(a)
            rews.append(reward)
            done = terminated | truncated
            dones.append(done)
            episode_return += reward
            finished.extend(episode_return[done].tolist())
            episode_return[done] = 0

        # REINFORCE on the rollout's discounted returns (cut at episode ends).
        returns = np.zeros((args.horizon, n), np.float32)
        running = np.zeros(n, np.float32)
        for t in reversed(range(args.horizon)):
            running = rews[t] + args.gamma * running * (~dones[t])
            returns[t] = running
        adv = (returns - returns.mean()) / (returns.std() + 1e-6)
        grad = np.zeros_like(weights)
        for t in range(args.horizon):
            probs = softmax(feats[t] @ weights)
            onehot = np.eye(count, dtype=np.float32)[acts[t]]
            grad += feats[t].T @ ((onehot - probs) * adv[t][:, None])
        weights += args.lr * grad / (args.horizon * n)

        if update % 5 == 4:
            env.checkpoint(args.checkpoint)
        mean = np.mean(finished[-20:]) if finished else float("nan")
        rate = args.horizon * n / (time.perf_counter() - start)
        print(
            f"update {update:3d}: {rate:7.0f} lane steps/s, "
            f"episodes {len(finished)}, mean return (last 20) {mean:.1f}"
        )

    env.close()
    ray.shutdown()


if __name__ == "__main__":
    main()
