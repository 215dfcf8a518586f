#!/usr/bin/env python3
"""PPO on CPU over ``korvoquestnes_vantra.VectorEnv``: an example, not a benchmark.

A small convolutional actor-critic looks at the 4x84x84 gray frame stack and
picks one of the five "right_only" actions. Every iteration collects
``--num-steps`` steps from each of ``--num-envs`` lanes, computes advantages
with GAE and runs a few epochs of the clipped PPO objective (with an entropy
bonus and a value loss) over shuffled minibatches.

Episodes start at the start state of level "1-1" and last until the game is
over or ``--max-episode-steps`` agent steps have passed (truncation, which is
bootstrapped from the value of the last observation). The environment's
reward is the increase of the screen scroll in pixels; it is scaled by
``--reward-scale`` for learning and reported unscaled. By default the loss of
a life ends the training episode there (the environment's ``episodic_life``:
the game itself goes on), which teaches the value function that dying is the
end of the reward stream; episode figures count whole games
(``info["terminated"]`` marks game overs).

What is measured: for every finished episode its return and its furthest
``x_pos`` (the largest horizontal position of the character seen in the
episode, the ``x_pos`` entry of the infos). ``--log`` writes one CSV row per
iteration with the means over the last ``--window`` finished episodes.
``--random-baseline`` measures the same two figures for a uniformly random
policy instead of training; with ``--plot`` the training run measures that
baseline itself (same lanes, levels and episode limit, ``--eval-episodes``
episodes) and draws it as a horizontal line. After training the learned
policy (sampling its actions, as in training) is measured the same way.

Requirements: the package, PyTorch (``pip install korvoquestnes_vantra[train]``)
and, for ``--plot`` only, matplotlib. The game image comes from ``--rom`` or
the KVQ_ROM environment variable.

Example (about 15 minutes on one core):

    python3 examples/train_ppo.py --rom ../shared/rom/game.nes --total-steps 500000 \\
        --log curve.csv --plot curve.png --save ppo.pt
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys
import time
from collections import deque

import numpy as np

import korvoquestnes_vantra as kvq

try:
    import torch
    from torch import nn
except ModuleNotFoundError:  # only --random-baseline runs without PyTorch
    torch = nn = None


def add_ppo_arguments(p: argparse.ArgumentParser) -> None:
    """The options of the environment setup and of PPO (shared with ray_learner.py)."""
    p.add_argument("--rom", default=os.environ.get("KVQ_ROM"),
                   help="game image (.nes); default: the KVQ_ROM environment variable")
    p.add_argument("--total-steps", type=int, default=500_000,
                   help="environment steps (summed over lanes) to train for")
    p.add_argument("--num-envs", type=int, default=16, help="lanes of the vector environment")
    p.add_argument("--num-steps", type=int, default=128, help="rollout length per lane")
    p.add_argument("--num-threads", type=int, default=1, help="PyTorch CPU threads")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--level", default="1-1", help="start level of every episode")
    p.add_argument("--max-episode-steps", type=int, default=1000,
                   help="episode step limit (agent steps of 4 frames)")
    p.add_argument("--net", choices=("small", "nature"), default="small",
                   help="small: 2 conv layers + 256 units; nature: 3 conv layers + 512 units")
    p.add_argument("--lr", type=float, default=2.5e-4)
    p.add_argument("--gamma", type=float, default=0.95)
    p.add_argument("--gae-lambda", type=float, default=0.95)
    p.add_argument("--clip", type=float, default=0.2)
    p.add_argument("--ent-coef", type=float, default=0.01)
    p.add_argument("--vf-coef", type=float, default=0.5)
    p.add_argument("--max-grad-norm", type=float, default=0.5)
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--minibatches", type=int, default=8)
    p.add_argument("--reward-scale", type=float, default=0.1)
    p.add_argument("--no-life-loss-terminal", dest="life_loss_terminal", action="store_false",
                   help="do not cut advantage estimation at the loss of a life")
    p.add_argument("--window", type=int, default=32,
                   help="finished episodes averaged in each log row")
    p.add_argument("--summary", metavar="JSON", help="write the final figures here")
    p.add_argument("--save", metavar="MODEL.pt", help="save the trained network here")
    p.add_argument("--time-limit", type=float, default=0.0,
                   help="stop training after this many wall seconds (0: no limit)")


def check_ppo_arguments(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if not args.rom:
        p.error("no game image: pass --rom or set KVQ_ROM")
    if (args.num_envs * args.num_steps) % args.minibatches:
        p.error("--num-envs * --num-steps must be a multiple of --minibatches")


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_ppo_arguments(p)
    p.add_argument("--env-threads", type=int, default=1, help="threads of the environment module")
    p.add_argument("--eval-episodes", type=int, default=64,
                   help="episodes for the random baseline and the final measurement")
    p.add_argument("--log", metavar="CSV", help="write the learning curve here")
    p.add_argument("--plot", metavar="PNG", help="draw the learning curve here (needs matplotlib)")
    p.add_argument("--random-baseline", action="store_true",
                   help="only measure a uniformly random policy and exit")
    p.add_argument("--baseline-x", type=float,
                   help="random baseline to draw instead of measuring it")
    p.add_argument("--curriculum", choices=("none", "backward"), default="none",
                   help="backward: training episodes start along the demonstration in --demo, "
                   "near the flag first, and move back as the lanes succeed (implies --standard)")
    p.add_argument("--demo", metavar="DIR", help="a folder that the solve command wrote")
    p.add_argument("--curriculum-stages", type=int, default=10)
    p.add_argument("--standard", action="store_true",
                   help="train in the standard configuration (sticky actions 0.25, status bar "
                   "masked) instead of the one of the published curve")
    p.add_argument("--eval-every", type=float, default=0.0, metavar="SECONDS",
                   help="every this many wall seconds of training, play --flag-episodes episodes "
                   "from the level's real start in the standard configuration and log how many "
                   "reach the next level (0: only at the end, with --flag-episodes)")
    p.add_argument("--flag-episodes", type=int, default=0,
                   help="episodes of that measurement (0: none)")
    args = p.parse_args(argv)
    check_ppo_arguments(p, args)
    if args.curriculum == "backward":
        if not args.demo:
            p.error("--curriculum backward needs --demo DIR (a folder that solve wrote)")
        args.standard = True
    return args


def env_options(args: argparse.Namespace) -> dict:
    """Options of the vector environment besides the image, lanes, seed and threads."""
    # Same-step autoreset: the observation after an ended episode is already
    # the next episode's first one; the last one is in infos["final_obs"].
    return {
        "actions": "right_only",
        "levels": [args.level],
        "max_episode_steps": args.max_episode_steps,
        "autoreset_mode": "same_step",
        # A lost life ends the training episode (the return is cut there) while
        # the game goes on; info["terminated"] says which ends were game overs.
        "episodic_life": args.life_loss_terminal,
        # The learning curve in docs/ was measured before the environments
        # defaulted to the standard configuration: no sticky actions and the
        # status bar in the picture. Remove these two lines for the standard one.
        **({} if getattr(args, "standard", False) else {"sticky_action_prob": 0.0,
                                                         "crop_top": 0}),
    }


def make_env(args: argparse.Namespace, seed: int) -> kvq.VectorEnv:
    return kvq.VectorEnv(
        args.rom, args.num_envs, seed=seed, num_threads=args.env_threads, **env_options(args)
    )


def make_training_env(args: argparse.Namespace, seed: int) -> kvq.VectorEnv:
    """The environment of the training rollouts: with --curriculum backward,
    episodes start where the curriculum says (one life each)."""
    if getattr(args, "curriculum", "none") != "backward":
        return make_env(args, seed)
    options = {**env_options(args), "levels": args.level, "start_states": args.demo,
               "curriculum": "backward", "curriculum_stages": args.curriculum_stages}
    return kvq.VectorEnv(args.rom, args.num_envs, seed=seed, num_threads=args.env_threads,
                         **options)


def measure_flags(args, policy_fn, episodes: int, seed: int) -> dict:
    """Episodes from the level's real start in the standard configuration
    (sticky actions 0.25, every life of a game): the share that reach the next
    level ("success"), the share that reach it on their first life
    ("success_first_life"), and their mean furthest x_pos."""
    env = kvq.VectorEnv(args.rom, args.num_envs, seed=seed, num_threads=args.env_threads,
                        actions="right_only", levels=[args.level],
                        max_episode_steps=args.max_episode_steps, autoreset_mode="same_step")
    obs, infos = env.reset()
    start = (int(infos["level_hi"][0]), int(infos["level_lo"][0]))
    furthest = infos["x_pos"].astype(np.int64)
    lives = infos["lives"].astype(np.int64)
    died = np.zeros(args.num_envs, bool)
    results = []  # (reached the next level, on the first life, furthest x)
    while len(results) < episodes:
        obs, _, term, trunc, infos = env.step(policy_fn(obs))
        ended = term | trunc
        x = infos["x_pos"].astype(np.int64)
        now_lives = infos["lives"].astype(np.int64)
        if ended.any():
            final = infos["final_info"]
            x = np.where(ended, final["x_pos"].astype(np.int64), x)
            now_lives = np.where(ended, final["lives"].astype(np.int64), now_lives)
        np.maximum(furthest, x, out=furthest)
        died |= now_lives < lives
        for lane in np.flatnonzero(ended):
            level = (int(final["level_hi"][lane]), int(final["level_lo"][lane]))
            success = level != start
            results.append((success, success and not died[lane], int(furthest[lane])))
        # A lane at the next level has finished: count it now, start it again.
        moved = ~ended & ((infos["level_hi"] != start[0]) | (infos["level_lo"] != start[1]))
        for lane in np.flatnonzero(moved):
            results.append((True, not died[lane], int(furthest[lane])))
        if moved.any():
            obs, infos = env.reset(options={"reset_mask": moved})
        fresh = ended | moved
        furthest[fresh] = infos["x_pos"][fresh]
        died[fresh] = False
        lives = infos["lives"].astype(np.int64)
    env.close()
    r = results[:episodes]
    return {"episodes": len(r), "success": float(np.mean([s for s, _, _ in r])),
            "success_first_life": float(np.mean([f for _, f, _ in r])),
            "mean_furthest_x": float(np.mean([x for _, _, x in r]))}


class EpisodeTracker:
    """Return and furthest x_pos of every lane's running episode; the figures
    of the episodes that ended."""

    def __init__(self, num_envs: int, x0: np.ndarray) -> None:
        self.returns = np.zeros(num_envs, np.float64)
        self.furthest = x0.astype(np.int64)
        self.lengths = np.zeros(num_envs, np.int64)

    def update(self, rewards, ended, infos):
        """Adds one step; returns (lane, return, furthest x, length) of each
        episode that ended in it."""
        x = infos["x_pos"].astype(np.int64)
        if ended.any():
            x = np.where(ended, infos["final_info"]["x_pos"].astype(np.int64), x)
        self.returns += rewards
        self.lengths += 1
        np.maximum(self.furthest, x, out=self.furthest)
        done = []
        for lane in np.flatnonzero(ended):
            done.append((int(lane), float(self.returns[lane]), int(self.furthest[lane]),
                         int(self.lengths[lane])))
            self.returns[lane] = 0.0
            self.lengths[lane] = 0
            self.furthest[lane] = int(infos["x_pos"][lane])  # the new episode's start
        return done


def measure(args, policy_fn, episodes: int, seed: int) -> dict:
    """Mean return and furthest x_pos over ``episodes`` episodes: every lane
    plays the same number of episodes, so short ones are not favoured."""
    env = make_env(args, seed)
    per_lane = -(-episodes // args.num_envs)
    obs, infos = env.reset()
    tracker = EpisodeTracker(args.num_envs, infos["x_pos"])
    counts = np.zeros(args.num_envs, np.int64)
    results = []
    while (counts < per_lane).any():
        actions = policy_fn(obs)
        obs, rewards, term, trunc, infos = env.step(actions)
        game_ended = infos["terminated"] | trunc
        for lane, ret, far, length in tracker.update(rewards, game_ended, infos):
            if counts[lane] < per_lane:
                counts[lane] += 1
                results.append((ret, far, length))
    env.close()
    r = np.array(results[:episodes], np.float64)
    return {
        "episodes": len(r),
        "mean_return": float(r[:, 0].mean()),
        "mean_furthest_x": float(r[:, 1].mean()),
        "std_furthest_x": float(r[:, 1].std()),
        "max_furthest_x": float(r[:, 1].max()),
        "mean_length": float(r[:, 2].mean()),
    }


def random_policy(num_envs: int, num_actions: int, seed: int):
    rng = np.random.default_rng(seed)
    return lambda obs: rng.integers(0, num_actions, num_envs)


def plot_curve(rows, path, baseline_x, final, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def points(selected):
        kept = [r for r in selected if r["mean_furthest_x"] == r["mean_furthest_x"]]
        return [r["steps"] for r in kept], [r["mean_furthest_x"] for r in kept]

    # Until the window holds --window episodes the mean is over fewer, and the
    # first episodes to end are the short ones: that stretch is drawn dotted.
    first_full = next((i for i, r in enumerate(rows) if r["episodes"] >= r["window"]), len(rows))
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=90)
    steps, xs = points(rows[: first_full + 1])
    ax.plot(steps, xs, color="tab:blue", lw=1.2, ls=":", label="PPO, fewer episodes than the window")
    steps, xs = points(rows[first_full:])
    ax.plot(steps, xs, color="tab:blue", lw=1.6,
            label=f"PPO (mean of the last {rows[0]['window']} episodes)")
    if baseline_x is not None:
        ax.axhline(baseline_x, color="tab:red", ls="--", lw=1.4,
                   label=f"random policy ({baseline_x:.0f})")
    if final is not None:
        ax.scatter([rows[-1]["steps"]], [final], color="tab:green", zorder=3,
                   label=f"trained policy, final measurement ({final:.0f})")
    ax.set_xlabel("environment steps")
    ax.set_ylabel("mean furthest x_pos per episode")
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def _layer(m, gain=2**0.5):
    nn.init.orthogonal_(m.weight, gain)
    nn.init.zeros_(m.bias)
    return m


class ActorCritic(nn.Module if nn is not None else object):
    """Convolutional trunk over the uint8 frame stack, a policy head (logits)
    and a value head."""

    def __init__(self, kind: str, n_actions: int) -> None:
        super().__init__()
        if kind == "nature":
            self.trunk = nn.Sequential(
                _layer(nn.Conv2d(4, 32, 8, 4)), nn.ReLU(),
                _layer(nn.Conv2d(32, 64, 4, 2)), nn.ReLU(),
                _layer(nn.Conv2d(64, 64, 3, 1)), nn.ReLU(),
                nn.Flatten(), _layer(nn.Linear(64 * 7 * 7, 512)), nn.ReLU(),
            )
            width = 512
        else:
            self.trunk = nn.Sequential(
                _layer(nn.Conv2d(4, 16, 8, 4)), nn.ReLU(),
                _layer(nn.Conv2d(16, 32, 4, 2)), nn.ReLU(),
                nn.Flatten(), _layer(nn.Linear(32 * 9 * 9, 256)), nn.ReLU(),
            )
            width = 256
        self.pi = _layer(nn.Linear(width, n_actions), 0.01)
        self.v = _layer(nn.Linear(width, 1), 1.0)

    def forward(self, obs_u8):
        h = self.trunk(obs_u8.float() / 255.0)
        return self.pi(h), self.v(h).squeeze(-1)


class Rollout:
    """Buffers of one rollout: ``num_steps`` steps of ``num_envs`` lanes."""

    def __init__(self, num_steps: int, num_envs: int, obs_shape: tuple) -> None:
        T, n = num_steps, num_envs
        self.obs = torch.zeros((T, n) + tuple(obs_shape), dtype=torch.uint8)
        self.act = torch.zeros((T, n), dtype=torch.long)
        self.logp = torch.zeros((T, n))
        self.val = torch.zeros((T, n))
        self.rew = torch.zeros((T, n))
        self.done = torch.zeros((T, n))  # 1 where the step cut the return (end or life lost)


def sample_actions(net, obs):
    """Sampled actions for a batch of observations (uint8 tensor), with their
    log-probabilities and the values."""
    with torch.no_grad():
        logits, value = net(obs)
        dist = torch.distributions.Categorical(logits=logits)
        action = dist.sample()
    return action, dist.log_prob(action), value


def learning_signal(net, args, rewards, term, trunc, infos):
    """What one step gives the learner: the scaled reward (plus the
    bootstrapped value of the last observation for truncated episodes) and
    where the return is cut (an episode end: a game over, the step limit or,
    with episodic_life, the loss of a life)."""
    r = rewards.astype(np.float32) * args.reward_scale
    cut = term | trunc
    if trunc.any():
        # A truncated episode would have gone on: bootstrap from its last state.
        lanes = np.flatnonzero(trunc & ~term)
        if len(lanes):
            final = np.stack([infos["final_obs"][i] for i in lanes])
            with torch.no_grad():
                _, v_final = net(torch.from_numpy(final))
            r[lanes] += args.gamma * v_final.numpy()
    return r, cut


def gae(rollout: Rollout, next_value, gamma: float, lam: float):
    """Advantages and return targets of a rollout; ``next_value`` is the
    value of the observations after its last step."""
    T, n = rollout.rew.shape
    adv = torch.zeros((T, n))
    last = torch.zeros(n)
    for t in reversed(range(T)):
        nv = next_value if t == T - 1 else rollout.val[t + 1]
        nonterminal = 1.0 - rollout.done[t]
        delta = rollout.rew[t] + gamma * nv * nonterminal - rollout.val[t]
        last = delta + gamma * lam * nonterminal * last
        adv[t] = last
    return adv, adv + rollout.val


def ppo_update(net, opt, args, rollout: Rollout, adv, ret) -> dict:
    """``--epochs`` epochs of the clipped PPO objective over ``--minibatches``
    shuffled minibatches; the last minibatch's entropy and value loss and the
    mean clipped fraction."""
    batch = adv.numel()
    mb_size = batch // args.minibatches
    b_obs = rollout.obs.reshape((batch,) + rollout.obs.shape[2:])
    b_act, b_logp = rollout.act.reshape(-1), rollout.logp.reshape(-1)
    b_adv, b_ret = adv.reshape(-1), ret.reshape(-1)
    clip_fracs = []
    for _ in range(args.epochs):
        perm = torch.randperm(batch)
        for k in range(0, batch, mb_size):
            idx = perm[k:k + mb_size]
            logits, value = net(b_obs[idx])
            dist = torch.distributions.Categorical(logits=logits)
            logp = dist.log_prob(b_act[idx])
            ratio = (logp - b_logp[idx]).exp()
            a = b_adv[idx]
            a = (a - a.mean()) / (a.std() + 1e-8)
            pg_loss = torch.max(-a * ratio,
                                -a * ratio.clamp(1 - args.clip, 1 + args.clip)).mean()
            v_loss = 0.5 * (value - b_ret[idx]).pow(2).mean()
            entropy = dist.entropy().mean()
            loss = pg_loss + args.vf_coef * v_loss - args.ent_coef * entropy
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(net.parameters(), args.max_grad_norm)
            opt.step()
            clip_fracs.append(((ratio - 1).abs() > args.clip).float().mean().item())
    return {"entropy": entropy.item(), "v_loss": v_loss.item(),
            "clip": float(np.mean(clip_fracs))}


def anneal_lr(opt, args, it: int, iterations: int) -> None:
    """Linear decay of the learning rate to 0 over the iterations."""
    frac = 1.0 - it / iterations
    for g in opt.param_groups:
        g["lr"] = frac * args.lr


def episode_means(recent) -> tuple[float, float]:
    """Mean return and mean furthest x_pos of (return, furthest x) pairs."""
    if not recent:
        return float("nan"), float("nan")
    return (float(np.mean([e[0] for e in recent])), float(np.mean([e[1] for e in recent])))


def save_model(path: str, net, args, num_actions: int) -> None:
    torch.save({"model": net.state_dict(), "net": args.net, "num_actions": num_actions,
                "args": vars(args)}, path)


def main(argv=None) -> int:
    args = parse_args(argv)
    num_actions = len(kvq.RIGHT_ONLY)

    if args.random_baseline:
        t0 = time.time()
        res = measure(args, random_policy(args.num_envs, num_actions, args.seed),
                      args.eval_episodes, args.seed)
        res["wall_seconds"] = time.time() - t0
        print(json.dumps({"random_baseline": res}, indent=2))
        return 0

    if torch is None:
        print("this example needs PyTorch: pip install korvoquestnes_vantra[train]",
              file=sys.stderr)
        return 2

    torch.set_num_threads(args.num_threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)

    # Random baseline first (it needs no network and is quick).
    baseline = None
    if args.plot or args.summary:
        if args.baseline_x is not None:
            baseline = {"mean_furthest_x": args.baseline_x}
        else:
            t0 = time.time()
            baseline = measure(args, random_policy(args.num_envs, num_actions, args.seed + 1000),
                               args.eval_episodes, args.seed + 1000)
            baseline["wall_seconds"] = time.time() - t0
            print(f"random baseline: mean furthest x_pos {baseline['mean_furthest_x']:.1f} "
                  f"over {baseline['episodes']} episodes "
                  f"(mean return {baseline['mean_return']:.1f})", flush=True)

    net = ActorCritic(args.net, num_actions)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr, eps=1e-5)

    env = make_training_env(args, args.seed)
    n, T = args.num_envs, args.num_steps
    batch = n * T
    iterations = max(1, args.total_steps // batch)
    rollout = Rollout(T, n, env.single_observation_space.shape)

    obs_np, infos = env.reset()
    obs = torch.from_numpy(obs_np)
    tracker = EpisodeTracker(n, infos["x_pos"])
    recent = deque(maxlen=args.window)
    episodes_done = 0
    rows = []
    fields = ["steps", "wall_seconds", "episodes", "window", "mean_episode_return",
              "mean_furthest_x", "steps_per_second", "curriculum_start", "eval_success",
              "eval_success_first_life", "eval_furthest_x"]
    if args.log:
        with open(args.log, "w", newline="") as f:
            csv.DictWriter(f, fields).writeheader()

    def ppo_policy(o):
        with torch.no_grad():
            logits, _ = net(torch.from_numpy(o))
        return torch.distributions.Categorical(logits=logits).sample().numpy()

    start = time.time()
    eval_wall = 0.0  # time spent measuring, not counted as training
    next_eval = args.eval_every if args.eval_every > 0 else float("inf")
    steps = 0
    for it in range(iterations):
        anneal_lr(opt, args, it, iterations)

        # --- rollout ---
        for t in range(T):
            action, logp, value = sample_actions(net, obs)
            rollout.obs[t] = obs
            rollout.act[t] = action
            rollout.logp[t] = logp
            rollout.val[t] = value

            obs_np, rewards, term, trunc, infos = env.step(action.numpy())
            r, cut = learning_signal(net, args, rewards, term, trunc, infos)
            rollout.rew[t] = torch.from_numpy(r)
            rollout.done[t] = torch.from_numpy(cut.astype(np.float32))
            obs = torch.from_numpy(obs_np)

            # Statistics count whole games; with a curriculum, every episode.
            game_ended = (term | trunc) if env.curriculum is not None else (
                infos["terminated"] | trunc)
            for _, ret, far, _ in tracker.update(rewards, game_ended, infos):
                recent.append((ret, far))
                episodes_done += 1
        steps += batch

        # --- advantages (GAE) and PPO update ---
        with torch.no_grad():
            _, next_value = net(obs)
        adv, ret_buf = gae(rollout, next_value, args.gamma, args.gae_lambda)
        stats = ppo_update(net, opt, args, rollout, adv, ret_buf)

        wall = time.time() - start - eval_wall
        mean_ret, mean_x = episode_means(recent)
        row = {"steps": steps, "wall_seconds": round(wall, 2), "episodes": episodes_done,
               "window": args.window, "mean_episode_return": round(mean_ret, 2),
               "mean_furthest_x": round(mean_x, 2), "steps_per_second": round(steps / wall, 1),
               "curriculum_start": (env.curriculum.fraction if env.curriculum is not None
                                    else 0.0),
               "eval_success": "", "eval_success_first_life": "", "eval_furthest_x": ""}
        last = it == iterations - 1 or (args.time_limit and wall >= args.time_limit)
        if args.flag_episodes and (wall >= next_eval or last):
            t0 = time.time()
            flags = measure_flags(args, ppo_policy, args.flag_episodes, args.seed + 3000 + it)
            eval_wall += time.time() - t0
            next_eval = wall + args.eval_every if args.eval_every > 0 else float("inf")
            row["eval_success"] = round(flags["success"], 4)
            row["eval_success_first_life"] = round(flags["success_first_life"], 4)
            row["eval_furthest_x"] = round(flags["mean_furthest_x"], 1)
            print(f"measured from the real start: {flags['success']:.0%} of "
                  f"{flags['episodes']} episodes reach the next level "
                  f"({flags['success_first_life']:.0%} on their first life), mean furthest x "
                  f"{flags['mean_furthest_x']:.0f} (start now {row['curriculum_start']})",
                  flush=True)
        rows.append(row)
        if args.log:
            with open(args.log, "a", newline="") as f:
                csv.DictWriter(f, fields).writerow(row)
        if it % 5 == 0 or it == iterations - 1:
            print(f"it {it + 1}/{iterations} steps {steps} wall {wall:.0f}s "
                  f"{steps / wall:.0f} steps/s episodes {episodes_done} "
                  f"return {mean_ret:.1f} furthest x {mean_x:.1f} "
                  f"entropy {stats['entropy']:.3f} v_loss {stats['v_loss']:.3f} "
                  f"clip {stats['clip']:.3f}", flush=True)
        if args.time_limit and wall >= args.time_limit:
            print(f"time limit reached after {steps} steps", flush=True)
            break
    env.close()
    train_wall = time.time() - start - eval_wall

    if args.save:
        save_model(args.save, net, args, num_actions)

    # Final measurement of the learned policy (sampling, as in training).
    t0 = time.time()
    final = measure(args, ppo_policy, args.eval_episodes, args.seed + 2000)
    final["wall_seconds"] = time.time() - t0
    print(f"trained policy: mean furthest x_pos {final['mean_furthest_x']:.1f} over "
          f"{final['episodes']} episodes (mean return {final['mean_return']:.1f})", flush=True)
    if baseline is not None:
        print(f"random policy:  mean furthest x_pos {baseline['mean_furthest_x']:.1f}")

    if args.summary:
        with open(args.summary, "w") as f:
            json.dump({"train_steps": steps, "train_wall_seconds": round(train_wall, 1),
                       "train_steps_per_second": round(steps / train_wall, 1),
                       "trained_policy": final, "random_policy": baseline,
                       "config": {k: v for k, v in vars(args).items() if k != "rom"}},
                      f, indent=2)
    if args.plot:
        plot_curve(rows, args.plot, None if baseline is None else baseline["mean_furthest_x"],
                   final["mean_furthest_x"],
                   f"PPO, {n} lanes, level {args.level}, {steps} steps "
                   f"in {train_wall / 60:.0f} min on one CPU thread")
    return 0


if __name__ == "__main__":
    sys.exit(main())
