"""One lane as a plain ``gymnasium.Env``, for tools that want a single
environment. It is a ``VectorEnv`` of one lane with autoreset off: the
episode ends with ``terminated`` (game over) or ``truncated`` (step limit) and
the next call must be ``reset``. Training wants ``VectorEnv``; this view
costs a copy of the observation per step and nothing else."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector import AutoresetMode

from .config import MODULE_OPTIONS, check_option_names, check_seed, keywords
from .vector_env import _CONSOLE_FPS, INFO_FIELDS, LANE_INFO_FIELDS, VectorEnv

__all__ = ["SingleEnv"]


class SingleEnv(gym.Env):
    """One lane of the game.

    Takes every keyword argument of ``VectorEnv`` (actions, levels,
    max_episode_steps, seed, render_mode and the observation options, with
    the same "standard" defaults: frame skip 4, gray 84x84 area, stack 4,
    top 32 rows masked, sticky actions 0.25) except num_envs,
    autoreset_mode and copy; ``help(VectorEnv)`` and docs/reference.md
    describe them. The episode ends with ``terminated`` (game over, after
    the last life) or ``truncated`` (the step limit), and the next call must
    be ``reset``. ``reset(options={"levels": name})`` starts the episode
    from that level (one of ``self.levels``; the older name "level" is still
    accepted). Rewards are floats (pixels scrolled right, never negative);
    infos are dicts of plain ints: the game information fields and any
    selected extra information (lists for the six-slot ones).
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array"], "render_fps": _CONSOLE_FPS / 4}

    def __init__(
        self,
        rom: str | os.PathLike[str] | None = None,
        *,
        actions: str | Sequence[int] = "right_only",
        levels: str | Sequence[str] | None = None,
        max_episode_steps: int | None = None,
        seed: int | None = None,
        render_mode: str | None = None,
        **options: Any,
    ) -> None:
        check_option_names("SingleEnv", options, _KEYWORDS)
        self._vec = VectorEnv(
            rom,
            1,
            actions=actions,
            levels=levels,
            max_episode_steps=max_episode_steps,
            autoreset_mode=AutoresetMode.DISABLED,
            seed=seed,
            render_mode=render_mode,
            copy=False,
            **options,
        )
        self.observation_space = self._vec.single_observation_space
        self.action_space = self._vec.single_action_space
        self.render_mode = render_mode
        self.metadata = dict(self.metadata)
        self.metadata["render_fps"] = self._vec.metadata["render_fps"]
        self._action = np.zeros(1, np.int64)
        self._done = True

    @property
    def action_table(self) -> np.ndarray:
        """Controller byte of each action index (read-only)."""
        return self._vec.action_table

    def get_action_meanings(self) -> list[str]:
        """The buttons of each action, by index: "noop", "right", "right+A", ..."""
        return self._vec.get_action_meanings()

    @property
    def levels(self) -> tuple[str, ...]:
        """Names of the start states episodes are drawn from; empty for
        power-on starts."""
        return self._vec.levels

    @property
    def core(self):
        """The extension-module environment underneath (one lane), for reading."""
        return self._vec.core

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        options = dict(options) if options else {}
        # "level" is the name this option had before it matched VectorEnv's.
        if "levels" in options and "level" in options:
            raise ValueError("give the reset option 'levels' or its old name 'level', not both")
        level = options.pop("levels", options.pop("level", None))
        if options:
            raise ValueError(f"unknown reset options {sorted(options)}; known is 'levels'")
        if level is not None and not isinstance(level, str):
            raise ValueError(f"options['levels'] must be one level name, got {level!r}")
        if seed is not None:
            check_seed(seed)
        obs, infos = self._vec.reset(
            seed=seed, options=None if level is None else {"levels": [level]}
        )
        # The level generator is this environment's np_random.
        self._np_random = self._vec.np_random
        self._np_random_seed = seed if seed is not None else self._vec.np_random_seed
        self._done = False
        return obs[0].copy(), self._lane_info(infos)

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if self._done:
            raise RuntimeError("the episode has ended (or never began); call reset()")
        if not self.action_space.contains(action):
            raise ValueError(
                f"action must be an int in 0..{self.action_space.n - 1}, got {action!r}"
            )
        self._action[0] = action
        obs, rewards, terminated, truncated, infos = self._vec.step(self._action)
        ended_by_game = bool(terminated[0])
        ended_by_limit = bool(truncated[0])
        self._done = ended_by_game or ended_by_limit
        return (
            obs[0].copy(),
            float(rewards[0]),
            ended_by_game,
            ended_by_limit,
            self._lane_info(infos),
        )

    def render(self) -> np.ndarray | None:
        """The lane's current RGB picture, shape (224, 240, 3)."""
        frames = self._vec.render()
        return None if frames is None else frames[0]

    def close(self) -> None:
        self._vec.close()
        super().close()

    @staticmethod
    def _lane_info(infos: dict[str, Any]) -> dict[str, Any]:
        lane: dict[str, Any] = {name: int(infos[name][0]) for name, _ in INFO_FIELDS}
        for name, values in infos.items():
            if name.startswith("_") or name in lane or name in _LANE_FIELDS:
                continue
            row = values[0]
            lane[name] = row.tolist() if isinstance(row, np.ndarray) else int(row)
        return lane


# The vector environment's per-lane bookkeeping, which one lane does not need.
_LANE_FIELDS = frozenset(name for name, _ in LANE_INFO_FIELDS)

# Every keyword SingleEnv knows: its own and those it passes to the module.
_KEYWORDS = keywords(SingleEnv.__init__, *MODULE_OPTIONS)
