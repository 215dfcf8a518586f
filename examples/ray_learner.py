#!/usr/bin/env python3
"""PPO over ``RayVectorEnv``: the lanes live in Ray actors, the learner here.

The learner is the one of ``train_ppo.py`` (same network, GAE, clipped PPO
update, episode bookkeeping and defaults, imported from there); only the
collection of rollouts differs. The actors are split into two groups and
their stepping overlaps the learner's work: while one group steps, the
policy's forward pass runs on the other group's newest observations, whose
actions are then sent before waiting for the first group. With one actor
there is nothing to overlap and the loop is plain step-by-step.

Every ``--checkpoint-every`` updates the environment writes a checkpoint
(``--checkpoint``, replaced atomically). It holds the lanes, not the network:
when an actor is lost, RayVectorEnv starts a new one, restores its lanes from
that checkpoint and warns; this script prints a line and goes on training.
``--save`` stores the network at the end.

Each update prints the steps so far, lane steps per second (acting and
learning together, since the start; in brackets the acting alone in this
update and the share of it spent waiting for the actors), and the mean return
and mean furthest x_pos of the last ``--window`` finished episodes.

From the repository root, with the package installed (``pip install
".[ray,train]"``):

    python3 examples/ray_learner.py --rom ../shared/rom/game.nes \\
        --num-envs 16 --num-actors 2 --total-steps 200000

Without ``--address`` a local Ray instance is started. Each actor reserves
``--actor-cpus`` CPUs (1 by default); with more actors than CPUs use a
fraction, e.g. ``--actor-cpus 0.5``.

On a cluster:

1. on the head machine: ``ray start --head`` (it prints the address to use);
2. on each worker machine: ``ray start --address=<head ip>:6379``;
3. on the head: ``python3 examples/ray_learner.py
   --address auto --rom /path/to/game.nes --num-envs 64 --num-actors 8``
   (``--address <head ip>:6379`` works too).

Every machine needs this package installed (``pip install
korvoquestnes_vantra[ray]`` or from a checkout) and the game image at the same
path, since the actors open ``--rom`` where they run. PyTorch is needed on the
head only.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections import deque

import numpy as np

# train_ppo.py sits next to this file; make it importable however this is run.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_ppo as ppo

torch = ppo.torch


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="On a cluster: "
               "'ray start --head' on the head, 'ray start --address=<head ip>:6379' on "
               "each worker, then this script on the head with --address auto; every "
               "machine needs the package and the game image at the same path.",
    )
    ppo.add_ppo_arguments(p)
    p.add_argument("--num-actors", type=int, default=2,
                   help="Ray actors holding the lanes (--num-envs must be a multiple)")
    p.add_argument("--actor-cpus", type=float, default=1.0,
                   help="CPUs Ray reserves for each actor")
    p.add_argument("--address",
                   help="Ray cluster to join, e.g. 'auto' on a cluster's head; "
                        "default: start a local Ray instance")
    p.add_argument("--checkpoint", default="ray_learner.ckpt", metavar="PATH",
                   help="checkpoint of the lanes, used to restore a lost actor")
    p.add_argument("--checkpoint-every", type=int, default=5, metavar="UPDATES",
                   help="write the checkpoint every this many updates (0: never)")
    # Debugging the recovery path: kill actor 0 before this update's rollout.
    p.add_argument("--kill-actor-at-update", type=int, metavar="N", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    ppo.check_ppo_arguments(p, args)
    if not os.path.isfile(args.rom):
        p.error(f"game image {args.rom!r} not found (pass --rom or set KVQ_ROM)")
    if args.num_actors < 1 or args.num_envs % args.num_actors:
        p.error(f"--num-envs ({args.num_envs}) must be a multiple of --num-actors "
                f"({args.num_actors})")
    if args.actor_cpus < 0:
        p.error("--actor-cpus must not be negative")
    return args


class OverlappedCollector:
    """Fills a Rollout from a RayVectorEnv, two actor groups taking turns.

    Keeps the newest observation and lives of every lane and one
    EpisodeTracker per actor between rollouts. Results are waited for actor
    by actor, so a recovered actor is known by its lanes.
    """

    def __init__(self, env, net, args, recent: deque) -> None:
        self.env, self.net, self.args, self.recent = env, net, args, recent
        m = env.num_actors
        self.groups = [list(range(m))] if m == 1 else [list(range(m // 2)), list(range(m // 2, m))]
        self.group_lanes = [
            slice(env.lanes_of(g[0]).start, env.lanes_of(g[-1]).stop) for g in self.groups
        ]
        self.actor_lanes = [
            slice(env.lanes_of(j).start, env.lanes_of(j).stop) for j in range(m)
        ]
        obs, infos = env.reset()
        self.obs = torch.from_numpy(obs)
        self.lives = infos["lives"].astype(np.int64)
        self.trackers = [
            ppo.EpisodeTracker(env.lanes_per_actor, infos["x_pos"][s]) for s in self.actor_lanes
        ]
        self.saved_trackers = None  # tracker state at the last checkpoint
        self.episodes = 0
        self.recoveries: list[dict] = []
        self.wait_seconds = 0.0
        self.update = 0

    def collect(self, rollout) -> None:
        """One rollout: every group steps ``num_steps`` times. A group's
        actions are sent as soon as its observations are in, then the oldest
        group in flight is waited for."""
        T = rollout.rew.shape[0]
        sent = [0] * len(self.groups)
        ready = deque(range(len(self.groups)))
        in_flight: deque[int] = deque()
        self.wait_seconds = 0.0
        while ready or in_flight:
            while ready:
                g = ready.popleft()
                if sent[g] < T:
                    self._send(g, sent[g], rollout)
                    sent[g] += 1
                    in_flight.append(g)
            if in_flight:
                g = in_flight.popleft()
                self._receive(g, sent[g] - 1, rollout)
                ready.append(g)

    def _send(self, g: int, t: int, rollout) -> None:
        lanes = self.group_lanes[g]
        obs = self.obs[lanes]
        action, logp, value = ppo.sample_actions(self.net, obs)
        rollout.obs[t, lanes] = obs
        rollout.act[t, lanes] = action
        rollout.logp[t, lanes] = logp
        rollout.val[t, lanes] = value
        self.env.step_async(action.numpy(), actors=self.groups[g])

    def _receive(self, g: int, t: int, rollout) -> None:
        env = self.env
        for j in self.groups[g]:
            lanes = self.actor_lanes[j]
            before = env.last_recovery
            t0 = time.perf_counter()
            obs, rewards, term, trunc, infos = env.step_wait(actors=[j])
            self.wait_seconds += time.perf_counter() - t0
            recovered = env.last_recovery is not before
            if recovered:
                self._recovered(j)
            r, cut, self.lives[lanes] = ppo.learning_signal(
                self.net, self.args, rewards, term, trunc, infos, self.lives[lanes]
            )
            if recovered:
                # The step left from the lost state and arrived from the
                # restored one: no reward for it, and the return stops here.
                r[:] = 0.0
                cut[:] = True
            rollout.rew[t, lanes] = torch.from_numpy(r)
            rollout.done[t, lanes] = torch.from_numpy(cut.astype(np.float32))
            self.obs[lanes] = torch.from_numpy(obs)
            for _, ret, far, _ in self.trackers[j].update(rewards, term | trunc, infos):
                self.recent.append((ret, far))
                self.episodes += 1

    def _recovered(self, j: int) -> None:
        """Actor j was replaced and its lanes restored: put their running
        episodes' figures back to where the lanes are now."""
        info = self.env.last_recovery
        tracker = self.trackers[j]
        if info["source"] == "checkpoint" and self.saved_trackers is not None:
            returns, furthest, lengths = self.saved_trackers[j]
            tracker.returns[:], tracker.furthest[:], tracker.lengths[:] = returns, furthest, lengths
        else:  # lanes reset: fresh episodes
            tracker.returns[:], tracker.furthest[:], tracker.lengths[:] = 0.0, 0, 0
        lost = max(info["lost_steps"].values(), default=0)
        lanes = info["lanes"]
        self.recoveries.append({"update": self.update, "actor": j, "source": info["source"],
                                "lost_steps_per_lane": lost})
        how = ("restored its lanes from the checkpoint" if info["source"] == "checkpoint"
               else "reset its lanes (no checkpoint yet)")
        print(f"update {self.update}: actor {j} (lanes {lanes[0]}..{lanes[-1]}) was lost; "
              f"restarted it and {how}, {lost} steps per lane lost", flush=True)

    def checkpoint(self, path: str) -> bool:
        from korvoquestnes_vantra.distributed import ActorLostError

        try:
            self.env.checkpoint(path)
        except ActorLostError as err:
            # The next step restarts the actor from the previous checkpoint.
            print(f"update {self.update}: checkpoint skipped: {err}", flush=True)
            return False
        self.saved_trackers = [
            (t.returns.copy(), t.furthest.copy(), t.lengths.copy()) for t in self.trackers
        ]
        return True


def kill_actor(env, j: int) -> None:
    """Kills actor j and waits until Ray reports it dead."""
    import ray

    actor = env.actors[j]
    ray.kill(actor)
    for _ in range(200):
        try:
            ray.get(actor.ping.remote(), timeout=5)
        except ray.exceptions.RayActorError:
            return
        except ray.exceptions.GetTimeoutError:
            pass
        time.sleep(0.05)


def main(argv=None) -> int:
    args = parse_args(argv)
    if torch is None:
        print("this example needs PyTorch: pip install korvoquestnes_vantra[train]",
              file=sys.stderr)
        return 2
    import ray

    from korvoquestnes_vantra import RIGHT_ONLY
    from korvoquestnes_vantra.distributed import RayVectorEnv

    torch.set_num_threads(args.num_threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)

    if args.address:
        ray.init(address=args.address)
    else:
        ray.init(include_dashboard=False, log_to_driver=False)
    need = args.num_actors * args.actor_cpus
    have = ray.cluster_resources().get("CPU", 0.0)
    if need > have:
        message = (f"{args.num_actors} actors of {args.actor_cpus:g} CPUs need {need:g} CPUs, "
                   f"the Ray cluster has {have:g}")
        if not args.address:
            print(f"error: {message}; lower --actor-cpus", file=sys.stderr)
            ray.shutdown()
            return 2
        print(f"warning: {message}; the actors wait until CPUs are free", file=sys.stderr)

    num_actions = len(RIGHT_ONLY)
    n, T = args.num_envs, args.num_steps
    batch = n * T
    iterations = max(1, args.total_steps // batch)
    net = ppo.ActorCritic(args.net, num_actions)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr, eps=1e-5)

    t_setup = time.time()
    env = RayVectorEnv(
        args.rom, n, args.num_actors, seed=args.seed, restart=True,
        actor_options={"num_cpus": args.actor_cpus}, num_threads=1, **ppo.env_options(args),
    )
    try:
        recent: deque = deque(maxlen=args.window)
        collector = OverlappedCollector(env, net, args, recent)
        rollout = ppo.Rollout(T, n, env.single_observation_space.shape)
        print(f"{n} lanes in {env.num_actors} actor(s) of {env.lanes_per_actor}, actor groups "
              f"{collector.groups}; ready after {time.time() - t_setup:.1f}s", flush=True)

        start = time.time()
        steps = 0
        acting = 0.0
        for it in range(iterations):
            update = it + 1
            collector.update = update
            if args.kill_actor_at_update == update:
                kill_actor(env, 0)
                print(f"update {update}: killed actor 0 (--kill-actor-at-update)", flush=True)
            ppo.anneal_lr(opt, args, it, iterations)

            t0 = time.time()
            collector.collect(rollout)
            act_seconds = time.time() - t0
            acting += act_seconds
            steps += batch

            with torch.no_grad():
                _, next_value = net(collector.obs)
            adv, ret = ppo.gae(rollout, next_value, args.gamma, args.gae_lambda)
            stats = ppo.ppo_update(net, opt, args, rollout, adv, ret)

            if args.checkpoint_every and update % args.checkpoint_every == 0:
                collector.checkpoint(args.checkpoint)

            wall = time.time() - start
            mean_ret, mean_x = ppo.episode_means(recent)
            print(f"update {update}/{iterations} steps {steps} "
                  f"{steps / wall:.0f} lane steps/s "
                  f"(acting {batch / act_seconds:.0f}, waiting "
                  f"{100 * collector.wait_seconds / act_seconds:.0f}%) "
                  f"episodes {collector.episodes} return {mean_ret:.1f} "
                  f"furthest x {mean_x:.1f} entropy {stats['entropy']:.3f}", flush=True)
            if args.time_limit and wall >= args.time_limit:
                print(f"time limit reached after {steps} steps", flush=True)
                break
        wall = time.time() - start
    finally:
        env.close()
        ray.shutdown()

    if args.save:
        ppo.save_model(args.save, net, args, num_actions)
    mean_ret, mean_x = ppo.episode_means(recent)
    summary = {
        "train_steps": steps,
        "train_wall_seconds": round(wall, 1),
        "train_steps_per_second": round(steps / wall, 1),
        "acting_steps_per_second": round(steps / acting, 1),
        "episodes": collector.episodes,
        "window": args.window,
        "mean_episode_return": round(mean_ret, 2),
        "mean_furthest_x": round(mean_x, 2),
        "recoveries": collector.recoveries,
        "config": {k: v for k, v in vars(args).items() if k != "rom"},
    }
    print(f"done: {steps} steps in {wall:.0f}s, {steps / wall:.0f} lane steps/s; last "
          f"{len(recent)} episodes: return {mean_ret:.1f}, furthest x {mean_x:.1f}", flush=True)
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
