"""Policies that datasets are recorded with.

A policy is a callable ``policy(obs, infos) -> actions``: the batch of
observations and the infos of every lane, one action index per lane back.
It may also have ``episodes_started(mask, levels)``, called after lanes
(``mask``) began new episodes at ``levels`` (a name, or None, per lane).

``make_policy(name, env, seed, noise)`` builds one from its name:

- ``"random"``: every action equally likely;
- ``"right"``: four steps in five an action that holds right, else any;
- ``"demo:DIR"``: each lane follows the demonstration of its level that the
  solve command wrote into DIR (the controller byte of the step's first
  frame, as the nearest action), with probability ``noise`` a random action
  instead, and the right-leaning policy once the demonstration is over;
- ``"MODULE:NAME"``: ``NAME`` from the importable ``MODULE``, called with the
  environment, returns the policy.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Callable
from typing import Any

import numpy as np

__all__ = ["make_policy", "RandomPolicy", "RightPolicy", "DemoPolicy", "Policy"]

Policy = Callable[[np.ndarray, dict], np.ndarray]

# Share of the right-leaning policy's steps that hold right.
_RIGHT_SHARE = 0.8


class RandomPolicy:
    """Every action equally likely."""

    def __init__(self, num_envs: int, num_actions: int, seed: int) -> None:
        self.rng = np.random.default_rng(seed)
        self.num_envs, self.num_actions = num_envs, num_actions

    def __call__(self, obs: np.ndarray, infos: dict) -> np.ndarray:
        return self.rng.integers(0, self.num_actions, self.num_envs)


class RightPolicy:
    """Mostly an action that holds right (by the action table), else any."""

    def __init__(self, action_table: np.ndarray, num_envs: int, seed: int) -> None:
        self.rng = np.random.default_rng(seed)
        self.num_envs = num_envs
        self.num_actions = len(action_table)
        self.right = np.flatnonzero(np.asarray(action_table) & 0x80)
        if self.right.size == 0:
            self.right = np.arange(self.num_actions)

    def __call__(self, obs: np.ndarray, infos: dict) -> np.ndarray:
        rng = self.rng
        any_action = rng.integers(0, self.num_actions, self.num_envs)
        right = self.right[rng.integers(0, self.right.size, self.num_envs)]
        return np.where(rng.random(self.num_envs) < _RIGHT_SHARE, right, any_action)


class DemoPolicy:
    """Each lane plays the demonstration of its episode's level, one
    controller byte per step (the step's first frame), as the action whose
    byte is nearest; with probability ``noise`` a random action instead."""

    def __init__(self, demos: dict, action_table: np.ndarray, frame_skip: int, num_envs: int,
                 seed: int, noise: float) -> None:
        table = np.asarray(action_table, np.int64)
        # Nearest action of every controller byte: fewest buttons different.
        bits = np.unpackbits(np.arange(256, dtype=np.uint8)[:, None], axis=1)
        distance = (bits[:, None, :] != bits[table.astype(np.uint8)][None, :, :]).sum(axis=2)
        nearest = distance.argmin(axis=1)
        self.scripts = {level: nearest[np.frombuffer(demo.inputs, np.uint8)[::frame_skip]]
                        for level, demo in demos.items()}
        self.fallback = RightPolicy(table, num_envs, seed + 1)
        self.rng = np.random.default_rng(seed)
        self.num_actions = len(table)
        self.noise = float(noise)
        self.script: list[np.ndarray | None] = [None] * num_envs
        self.step = np.zeros(num_envs, np.int64)

    def episodes_started(self, mask: np.ndarray, levels: list[str | None]) -> None:
        for lane in np.flatnonzero(mask):
            self.script[lane] = self.scripts.get(levels[lane])
            self.step[lane] = 0

    def __call__(self, obs: np.ndarray, infos: dict) -> np.ndarray:
        actions = self.fallback(obs, infos)
        for lane, script in enumerate(self.script):
            k = self.step[lane]
            if script is not None and k < script.size:
                actions[lane] = script[k]
        self.step += 1
        noisy = self.rng.random(actions.size) < self.noise
        actions[noisy] = self.rng.integers(0, self.num_actions, int(noisy.sum()))
        return actions


def make_policy(name: str, env, seed: int = 0, noise: float = 0.05, rom: str | None = None
                ) -> Policy:
    """The policy ``name`` names, for the lanes of ``env`` (a VectorEnv whose
    game image is ``rom``)."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"a policy is 'random', 'right', 'demo:DIR' or 'MODULE:NAME', "
                         f"got {name!r}")
    if not 0.0 <= noise <= 1.0:
        raise ValueError(f"noise must lie in [0, 1], got {noise!r}")
    n, table = env.num_envs, env.action_table
    if name == "random":
        return RandomPolicy(n, len(table), seed)
    if name == "right":
        return RightPolicy(table, n, seed)
    kind, sep, rest = name.partition(":")
    if not sep or not rest:
        raise ValueError(f"unknown policy {name!r}: 'random', 'right', 'demo:DIR' or "
                         "'MODULE:NAME'")
    if kind == "demo":
        return DemoPolicy(demonstrations_for(rest, env, rom), table, int(env.core.frame_skip), n,
                          seed, noise)
    try:
        factory = getattr(importlib.import_module(kind), rest)
    except (ImportError, AttributeError) as e:
        raise ValueError(f"policy {name!r}: cannot import {rest!r} from {kind!r}: {e}") from None
    try:
        policy = factory(env)
    except Exception as e:  # the user's code: its failure, said in one line
        raise ValueError(f"policy {name!r}: {rest}(env) failed: {type(e).__name__}: {e}") from None
    if not callable(policy):
        raise ValueError(f"policy {name!r}: {rest}(env) returned {type(policy).__name__}, "
                         "not a callable policy(obs, infos) -> actions")
    return policy


def demonstrations_for(folder: str, env, rom: str | None) -> dict[str, Any]:
    """The demonstrations in ``folder`` of every level the lanes start at."""
    from .demonstrations import read_demonstration

    if not os.path.isdir(folder):
        raise ValueError(f"demonstration folder {folder!r} is not a folder")
    levels = env.levels
    if not levels:
        raise ValueError("a demonstration policy needs episodes that start at levels "
                         "(levels=...)")
    return {level: read_demonstration(folder, level, rom) for level in levels}
