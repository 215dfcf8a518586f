"""Stable-Baselines3's ``VecEnv`` over the lanes of one ``VectorEnv``.

    from stable_baselines3 import PPO
    from korvoquestnes_vantra.sb3 import SB3VecEnv

    env = SB3VecEnv(rom, num_envs=8)          # VectorEnv's options apply
    PPO("CnnPolicy", env).learn(100_000)

Everything Stable-Baselines3 expects of a vectorised environment holds:
``reset()`` returns the observations only and takes its seeds from
``seed()``; ``step_wait()`` returns observations, rewards, dones and one
info dict per lane; a lane whose episode ended is reset within the same step
and its info holds ``"terminal_observation"`` and ``"TimeLimit.truncated"``;
``get_attr``, ``set_attr``, ``env_method``, ``env_is_wrapped`` and
``render`` work. Observations are channel-first uint8,
(num_envs, frame_stack, 84, 84) in the standard configuration, which
``CnnPolicy`` takes as they are (no transposing wrapper). Infos carry the
game information of every lane (``x_pos``, ``lives``, ...) as Python ints.

Needs Stable-Baselines3: ``pip install 'korvoquestnes_vantra[sb3]'`` (from a
checkout: ``pip install '.[sb3]'``).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np

try:
    from stable_baselines3.common.vec_env import VecEnv
except ImportError as err:  # pragma: no cover - depends on the machine
    raise ImportError(
        "korvoquestnes_vantra.sb3 needs Stable-Baselines3, which is not installed: "
        "pip install 'korvoquestnes_vantra[sb3]' (from a checkout: pip install '.[sb3]')"
    ) from err

from .config import check_seed
from .vector_env import INFO_FIELDS, VectorEnv

__all__ = ["SB3VecEnv"]

_INFO_NAMES = tuple(name for name, _ in INFO_FIELDS)


class SB3VecEnv(VecEnv):
    """``num_envs`` lanes as a Stable-Baselines3 ``VecEnv``. ``rom`` and the
    keyword options are those of ``VectorEnv`` (standard configuration by
    default); ``autoreset_mode`` and ``copy`` are fixed by
    Stable-Baselines3's conventions."""

    def __init__(
        self, rom: str | os.PathLike[str] | None = None, num_envs: int = 8, **options: Any
    ) -> None:
        for fixed in ("autoreset_mode", "copy"):
            if fixed in options:
                raise TypeError(
                    f"SB3VecEnv() sets {fixed} itself (Stable-Baselines3 resets a lane "
                    "within the step that ended it)"
                )
        self.venv = VectorEnv(rom, num_envs, autoreset_mode="same_step", copy=False, **options)
        self.render_mode = self.venv.render_mode
        super().__init__(
            num_envs, self.venv.single_observation_space, self.venv.single_action_space
        )
        self._actions: np.ndarray | None = None

    # -- stepping ---------------------------------------------------------

    def reset(self) -> np.ndarray:
        seeds = self._seeds
        given = [s for s in seeds if s is not None]
        if not given:
            seed: Any = None
        elif all(s == seeds[0] + i for i, s in enumerate(seeds)):
            seed = int(seeds[0])  # lane i seeded with seed + i, as VectorEnv does
        else:
            seed = [None if s is None else int(s) for s in seeds]
        obs, infos = self.venv.reset(seed=seed)
        self.reset_infos = self._lane_infos(infos)
        self._reset_seeds()
        self._reset_options()
        return obs.copy()

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self):
        if self._actions is None:
            raise RuntimeError("step_wait() without step_async()")
        actions, self._actions = self._actions, None
        obs, rewards, terminated, truncated, infos = self.venv.step(actions)
        dones = terminated | truncated
        lane_infos = self._lane_infos(infos)
        if dones.any():
            final_obs = infos["final_obs"]
            final_info = infos["final_info"]
            for lane in np.flatnonzero(dones):
                info = lane_infos[lane]
                info["terminal_observation"] = final_obs[lane]
                info["TimeLimit.truncated"] = bool(truncated[lane] and not terminated[lane])
                # The game as it was when the episode ended, not after the reset.
                for name in _INFO_NAMES:
                    info[name] = int(final_info[name][lane])
        return obs.copy(), rewards.copy(), dones, lane_infos

    def _lane_infos(self, infos: dict[str, Any]) -> list[dict[str, Any]]:
        columns = [infos[name].tolist() for name in _INFO_NAMES]
        return [dict(zip(_INFO_NAMES, row)) for row in zip(*columns)]

    # -- the rest of the VecEnv interface ---------------------------------

    def close(self) -> None:
        self.venv.close()

    def get_images(self) -> Sequence[np.ndarray | None]:
        frames = self.venv.render()
        return [None] * self.num_envs if frames is None else list(frames)

    def seed(self, seed: int | None = None):
        if seed is not None:
            check_seed(seed, self.num_envs)  # refused now, not at the next reset
        return super().seed(seed)

    def _indices(self, indices: Any) -> list[int]:
        if indices is None:
            return list(range(self.num_envs))
        picked = [indices] if isinstance(indices, (int, np.integer)) else list(indices)
        for i in picked:
            if isinstance(i, (bool, np.bool_)) or not isinstance(i, (int, np.integer)) or not (
                0 <= i < self.num_envs
            ):
                raise IndexError(f"lane indices lie in 0..{self.num_envs - 1}, got {i!r}")
        return [int(i) for i in picked]

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        # The lanes share one environment, hence one value of each attribute.
        value = getattr(self.venv, attr_name)
        return [value] * len(self._indices(indices))

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        if len(self._indices(indices)) != self.num_envs:
            raise ValueError(
                f"the lanes share {attr_name!r}: set it for all lanes (indices=None)"
            )
        setattr(self.venv, attr_name, value)

    def env_method(
        self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any
    ) -> list[Any]:
        result = getattr(self.venv, method_name)(*method_args, **method_kwargs)
        return [result] * len(self._indices(indices))

    def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> list[bool]:
        return [False] * len(self._indices(indices))
