"""Stable-Baselines3's PPO on the lanes, through ``korvoquestnes_vantra.sb3``.

    pip install '.[sb3]'
    python3 examples/sb3_ppo.py --total-steps 200000 --num-envs 8 --save ppo_sb3.zip

The environment is the standard configuration (frame skip 4, gray 84x84,
a stack of 4, sticky actions 0.25), episodes at level 1-1, the five
"right_only" actions. Observations are channel-first, so ``CnnPolicy`` takes
them without a transposing wrapper. Episode returns and lengths are logged
by SB3's ``VecMonitor``; the furthest ``x_pos`` of each finished episode is
printed as training goes.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="PPO from Stable-Baselines3 on the game's lanes")
    parser.add_argument("--rom", default=os.environ.get("KVQ_ROM", "../shared/rom/game.nes"))
    parser.add_argument("--total-steps", type=int, default=200_000, help="agent steps, all lanes")
    parser.add_argument("--num-envs", type=int, default=8, help="lanes")
    parser.add_argument("--env-threads", type=int, default=1, help="worker threads of the lanes")
    parser.add_argument("--max-episode-steps", type=int, default=2000)
    parser.add_argument("--n-steps", type=int, default=128, help="rollout length per lane")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save", metavar="PATH", help="where to save the trained model (.zip)")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    try:
        from stable_baselines3 import PPO
        from stable_baselines3.common.callbacks import BaseCallback
        from stable_baselines3.common.vec_env import VecMonitor

        from korvoquestnes_vantra.sb3 import SB3VecEnv
    except ImportError as err:
        print(f"error: {err}", file=sys.stderr)
        return 1

    class FurthestX(BaseCallback):
        """Prints the mean furthest x_pos of the episodes that ended lately."""

        def __init__(self) -> None:
            super().__init__()
            self.best = np.zeros(args.num_envs, np.int64)
            self.finished: list[int] = []

        def _on_step(self) -> bool:
            for lane, info in enumerate(self.locals["infos"]):
                self.best[lane] = max(self.best[lane], info["x_pos"])
                if self.locals["dones"][lane]:
                    self.finished.append(int(self.best[lane]))
                    self.best[lane] = 0
            return True

        def _on_rollout_end(self) -> None:
            if self.finished:
                recent = self.finished[-32:]
                print(f"steps {self.num_timesteps:>9,}  episodes {len(self.finished):>5}  "
                      f"furthest x_pos (last {len(recent)}) {np.mean(recent):7.1f}", flush=True)

    if args.save:
        # SB3 adds ".zip"; refuse a path it could not write before training, not after.
        from korvoquestnes_vantra._files import check_output

        args.save = args.save if args.save.endswith(".zip") else args.save + ".zip"
        try:
            check_output(args.save, [("the game image", args.rom)])
        except (OSError, ValueError) as err:
            print(f"error: --save: {err.strerror if isinstance(err, OSError) else err}",
                  file=sys.stderr)
            return 2
    try:
        lanes = SB3VecEnv(
            args.rom, args.num_envs, levels="1-1", max_episode_steps=args.max_episode_steps,
            num_threads=args.env_threads,
        )
    except (OSError, ValueError, TypeError, MemoryError, RuntimeError) as err:
        print(f"error: {err}", file=sys.stderr)
        return 2
    env = VecMonitor(lanes)
    model = PPO(
        "CnnPolicy", env, n_steps=args.n_steps, batch_size=256, n_epochs=4, learning_rate=2.5e-4,
        clip_range=0.1, ent_coef=0.01, seed=args.seed, device="cpu", verbose=0,
    )
    model.learn(total_timesteps=args.total_steps, callback=FurthestX())
    if args.save:
        model.save(args.save)
        print(f"saved {args.save}")
    env.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
