"""The Gymnasium vector environment over the extension module's lanes.

Data flow of one ``step``: action indices -> controller bytes (one table
lookup into a preallocated byte array) -> ``_VeltoVecEnv.step_into``, which
writes observations, rewards, flags and game information into arrays made
once in ``__init__`` -> the step limit is folded into ``truncated`` ->
autoreset bookkeeping -> the arrays are returned (copied unless
``copy=False``). Nothing here re-implements what the module does; this layer
converts and keeps the episode bookkeeping that Gymnasium defines.

Autoreset. The module refuses to step while a lane that ended is waiting for
its reset, and it always steps every lane. Gymnasium's next-step mode wants a
lane that ended to come back, on the following ``step``, with its reset
observation and without acting. So such a step resets the waiting lanes,
keeps a snapshot of them, steps all lanes, and puts the reset lanes back from
their snapshots (machine, observation, random state and game information are
all part of a snapshot). That costs two lane copies per ended episode and
nothing on ordinary steps. Same-step mode resets the lanes that ended right
after the step, reporting their last observation and information under
``final_obs`` / ``final_info``.

Choices a caller should know:

- Rewards are float32, the module's own type, returned without conversion.
  They are whole numbers of pixels, so float32 holds them exactly.
- With ``copy=True`` (the default, as in Gymnasium's own vector environments)
  every returned array is new. With ``copy=False`` the observation, reward,
  flag and information arrays are this object's buffers: the next ``step`` or
  ``reset`` overwrites them in place.
- ``levels=None`` starts every episode at the start of play of level "1-1"
  when ``korvoquestnes_vantra.levels`` is available (the game needs Start
  pressed on its title screen, which no built-in action set has); without that
  module, and with ``levels="power_on"``, episodes start at console power-on.
"""

from __future__ import annotations

import numbers
import os
from concurrent.futures import Future, ThreadPoolExecutor
from collections.abc import Callable, Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from ._korvoquestnes_vantra import _VeltoVecEnv, extra_info_descriptors
from .curriculum import BackwardCurriculum, parse_start_name, start_states_for
from .actions import describe as describe_buttons
from .actions import resolve_action_table
from .limits import check_lanes, check_options, check_switch
from .config import (
    INFO_FIELDS,
    MODULE_OPTIONS,
    check_count,
    STANDARD,
    check_image,
    check_option_names,
    check_seed,
    keywords,
)

__all__ = ["VectorEnv", "INFO_FIELDS", "LANE_INFO_FIELDS", "POWER_ON", "ROM_ENV_VAR", "resolve_rom"]

ROM_ENV_VAR = "KVQ_ROM"

# Value of ``levels`` that starts every episode at console power-on.
POWER_ON = "power_on"

# What this layer adds to the infos of every step and reset, as EnvPool has
# them: the lane's index, the steps of its game so far, the step's reward
# before any clipping, and whether its game ended (with episodic_life a lost
# life also ends the episode; this says which ends were the game's).
LANE_INFO_FIELDS: tuple[tuple[str, type], ...] = (
    ("env_id", np.int32),
    ("elapsed_step", np.int64),
    ("reward", np.float32),
    ("terminated", np.bool_),
)

# Emulated frames per second of the console (NTSC).
_CONSOLE_FPS = 60.0988

_AUTORESET_NAMES = {
    "nextstep": AutoresetMode.NEXT_STEP,
    "samestep": AutoresetMode.SAME_STEP,
    "disabled": AutoresetMode.DISABLED,
}


def resolve_rom(rom: str | os.PathLike[str] | None) -> str:
    """The game image path: ``rom`` itself, else the KVQ_ROM variable."""
    if rom is None:
        rom = os.environ.get(ROM_ENV_VAR) or None
    if rom is None:
        raise ValueError(f"no game image: pass rom=<path of the .nes file> or set {ROM_ENV_VAR}")
    return os.fspath(rom)


def _autoreset_mode(mode: str | AutoresetMode) -> AutoresetMode:
    if isinstance(mode, AutoresetMode):
        return mode
    if isinstance(mode, str):
        found = _AUTORESET_NAMES.get(mode.replace("_", "").lower())
        if found is not None:
            return found
    raise ValueError(
        f"autoreset_mode must be 'next_step', 'same_step', 'disabled' or an "
        f"AutoresetMode member, got {mode!r}"
    )


def _levels_module():
    """korvoquestnes_vantra.levels, or None when the package has none."""
    package = __name__.rpartition(".")[0]
    try:
        from . import levels
    except ModuleNotFoundError as err:
        if err.name != f"{package}.levels":
            raise
        return None
    return levels


def _pool_from_names(
    levels: Any, known: Sequence[str], what: str, also: Callable[[str], Any] | None = None
) -> tuple[str, ...]:
    """The start levels that ``levels`` names ("all", one name or a sequence of
    names), checked against the names in ``known`` (and, with ``also``, any
    other name for which it is true)."""
    if isinstance(levels, str):
        if levels == "all":
            return tuple(known)
        levels = [levels]
    if not isinstance(levels, Sequence):
        raise TypeError(
            f"levels must be None, 'all', {POWER_ON!r}, a name or a sequence of names, "
            f"got {type(levels).__name__}"
        )
    if len(levels) == 0:
        raise ValueError(
            f"levels must name at least one level (use {POWER_ON!r} for power-on starts)"
        )
    pool = []
    for name in levels:
        if name not in known and not (also is not None and also(name)):
            raise ValueError(f"unknown level {name!r}; {what} are {', '.join(known)}")
        if name in pool:
            raise ValueError(f"levels names {name!r} twice")
        pool.append(name)
    return tuple(pool)


def _extra_info_columns(ids: Sequence[int]) -> list[tuple[str, Any]]:
    """(name, column index or slice) of each selected extra-information id in
    the row that extra_info_into writes."""
    table = {row[0]: row for row in extra_info_descriptors()}
    columns = []
    start = 0
    for ident in ids:
        _, name, width, _, _ = table[int(ident)]
        columns.append((name, start if width == 1 else slice(start, start + width)))
        start += width
    return columns


def choose_levels(env, mask: np.ndarray, chosen: list[str | None] | None) -> None:
    """Catalog index of each lane in mask into env._state_indices: the chosen
    name where there is one, else a draw from env's level pool with its
    generator. Shared with the Ray environment, whose draws must match."""
    pool = env._pool
    curriculum = getattr(env, "_curriculum", None)
    if curriculum is not None:
        env._state_indices[mask] = env._pool_indices[curriculum.stage]
        env._episode_stage[mask] = curriculum.stage
    elif len(pool) > 1:
        draws = env.np_random.integers(len(pool), size=int(np.count_nonzero(mask)))
        env._state_indices[mask] = env._pool_indices[draws]
    if chosen is not None:
        for lane, name in enumerate(chosen):
            if name is not None and mask[lane]:
                env._state_indices[lane] = env._catalog_index[name]


def _curriculum_of(curriculum, levels, start_states, own_catalog, stages, threshold, window):
    """The backward curriculum the options ask for, or None."""
    if curriculum is None:
        return None
    if curriculum != "backward":
        raise ValueError(f"curriculum must be None or 'backward', got {curriculum!r}")
    if own_catalog:
        raise ValueError("a curriculum makes its own start states: drop state_catalog_data")
    if start_states is None:
        raise ValueError("curriculum='backward' needs start_states=<a folder that the solve "
                         "command wrote>")
    module = _levels_module()
    if not isinstance(levels, str) or module is None or levels not in module.LEVEL_NAMES:
        raise ValueError(f"curriculum='backward' needs levels=<one level name such as '1-1'>, "
                         f"got {levels!r}")
    return BackwardCurriculum(levels, stages, threshold, window)


class VectorEnv(gym.vector.VectorEnv):
    """``num_envs`` lanes of the game as one Gymnasium vector environment.

    Defaults are the "standard" configuration (``STANDARD``): frame skip 4,
    gray 84x84 by area, a stack of 4, the top 32 rows (the status bar)
    masked, sticky actions 0.25. docs/reference.md has every option, the
    observation layout, the action sets, the reward and the info fields.

    Args:
        rom: path of the game image; default the KVQ_ROM variable. Only the
            supported image loads (its SHA-256 is ``config.IMAGE_SHA256``);
            a missing file raises FileNotFoundError, another file ValueError,
            both naming the path.
        num_envs: number of lanes, >= 1, as many as the available memory
            holds (else MemoryError saying how much they need).
        actions: action set: "right_only" (5 actions), "basic" (7), "full"
            (36) or a table of controller bytes 0..255; action k is entry k.
        levels: where episodes start: None is level "1-1"; "all" the 32
            levels "1-1" .. "8-4"; a level name or a sequence of names draws
            each episode's level uniformly from them with this environment's
            seedable generator; "power_on" starts at console power-on. With
            ``state_catalog_data``, names of its entries (None: entry 0).
        max_episode_steps: step limit of an episode, >= 1 or None; reached,
            the episode ends with ``truncated``.
        autoreset_mode: "next_step" (default: a lane that ended comes back at
            the next step with its reset observation, reward 0, without
            acting), "same_step" (reset within the step that ended it, its
            last observation and info under ``final_obs`` / ``final_info``),
            "disabled" (step refused until the lane is reset), or an
            ``AutoresetMode`` member.
        seed: used by the first ``reset`` that gets no seed, as if given
            there; 0 .. 2**64 - num_envs.
        render_mode: None or "rgb_array" (``render()`` returns the pictures).
        copy: True: every returned array is new; False: the returned arrays
            are this object's buffers, overwritten by the next step or reset.
        episodic_life: a lost life ends the training episode (terminated)
            while the game goes on; info["terminated"] marks game overs.
            Not with autoreset_mode "disabled".
        reward_clip: the returned reward is its sign; info["reward"] keeps
            the unclipped one.
        batch_size: lanes per batch (dividing num_envs): builds a
            ``BatchedVectorEnv`` that steps batches on threads, with
            EnvPool's async_reset / send / recv.
        frame_skip: emulated frames per step, 1..256 (default 4); the action is
            held for all of them and their rewards add up.
        grayscale: one luma channel (default True); False gives R, G, B planes.
        frame_stack: frames per observation, 1..64, oldest first (default 4).
        resize_width, resize_height: observation frame size, 1..1024 each
            (default 84, 84).
        resize_algorithm: "area" (default), "bilinear" or "nearest".
        crop_mode: "mask" (default: the cropped border is painted with
            crop_fill) or "remove" (cut off).
        crop_top, crop_bottom: rows cropped of the 224 visible rows, sum < 224
            (default 32, 0).
        crop_left, crop_right: columns cropped of the 240 visible columns,
            sum < 240 (default 0, 0).
        crop_fill: value of masked pixels, 0..255 (default 0).
        frame_maxpool: each frame is the per-pixel maximum of the last two
            emulated frames of the step (default False).
        sticky_action_prob: probability 0.0..1.0 that a lane repeats its
            previous action instead of the new one (default 0.25).
        noop_reset_max: after each reset, 1..noop_reset_max frames with no
            button pressed, 0..1000 (default 0: none).
        num_threads: worker threads, >= 1, at most one per available core
            and per lane; None (default) shares one process-wide pool.
        extra_info_ids: extra-information ids whose values appear in the
            infos by name (``extra_info_descriptors()`` lists them).
        state_catalog_data, state_catalog_names: start states of your own
            (and their names) in place of the level catalog.
        start_states: a folder of demonstrations (the solve command's): then
            ``levels`` may name points along them, "W-L@F" (F from 0 to 1).
        curriculum: None or "backward": episodes of the one level ``levels``
            names start near the end of its demonstration and move back as
            the lanes succeed; reaching the next level ends an episode.
        curriculum_stages, curriculum_threshold, curriculum_window: its
            number of starts (10), the share of successes that moves the
            start back (0.5), over how many recent episodes (16).

    A keyword that is none of these raises TypeError with the closest option.

    Observations: uint8, (num_envs, frame_stack, resize_height,
    resize_width) in gray, (num_envs, 3 * frame_stack, ...) in RGB.
    Reward: pixels the screen scrolled right during the step; never
    negative, no death penalty. ``terminated``: game over, after the last
    life. ``truncated``: the step limit. Infos are dicts of arrays in
    Gymnasium's vector convention: every field of ``INFO_FIELDS`` (x_pos,
    coins, level_hi and level_lo 0-based, lives 2, 1, 0 and -1 at game over,
    score, scrolling, time, xscroll_hi, xscroll_lo) has an array over lanes
    and a ``_name`` mask of the lanes it holds a value for.
    """

    metadata: dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "render_fps": _CONSOLE_FPS / 4,
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }

    def __new__(cls, *args: Any, batch_size: int | None = None, **kwargs: Any):
        if batch_size is not None and cls is VectorEnv:
            from .batched import BatchedVectorEnv

            return BatchedVectorEnv(*args, batch_size=batch_size, **kwargs)
        return super().__new__(cls)

    def __init__(
        self,
        rom: str | os.PathLike[str] | None = None,
        num_envs: int = 8,
        *,
        actions: str | Sequence[int] = "right_only",
        levels: str | Sequence[str] | None = None,
        max_episode_steps: int | None = None,
        autoreset_mode: str | AutoresetMode = "next_step",
        seed: int | None = None,
        render_mode: str | None = None,
        copy: bool = True,
        episodic_life: bool = False,
        reward_clip: bool = False,
        batch_size: int | None = None,
        start_states: str | os.PathLike[str] | None = None,
        curriculum: str | None = None,
        curriculum_stages: int = 10,
        curriculum_threshold: float = 0.5,
        curriculum_window: int = 16,
        **options: Any,
    ) -> None:
        check_option_names(type(self).__name__, options, _KEYWORDS)
        if batch_size is not None:
            raise TypeError(f"{type(self).__name__}() does not take batch_size")
        rom_path = check_image(resolve_rom(rom))
        check_options(options)
        check_switch("copy", copy)
        check_switch("reward_clip", reward_clip)
        episodic_life = _life_switch(episodic_life, _autoreset_mode(autoreset_mode))
        check_count("num_envs", num_envs)
        num_envs = check_lanes(num_envs, {**STANDARD, **options})
        table = resolve_action_table(actions)
        mode = _autoreset_mode(autoreset_mode)
        max_episode_steps = _step_limit(max_episode_steps)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        if seed is not None:
            check_seed(seed, num_envs)
        options = {**STANDARD, **options}

        own_catalog = options.get("state_catalog_data") is not None
        pool: tuple[str, ...] = ()
        self._curriculum = _curriculum_of(curriculum, levels, start_states, own_catalog,
                                          curriculum_stages, curriculum_threshold,
                                          curriculum_window)
        if start_states is not None:
            start_states = os.fspath(start_states)
            if not os.path.isdir(start_states):
                raise NotADirectoryError(
                    f"start_states must be a folder of demonstrations, got {start_states!r}")
        if own_catalog:
            if levels == POWER_ON:
                raise ValueError(f"levels={POWER_ON!r} cannot be combined with state_catalog_data")
        elif options.get("state_catalog_names") is not None:
            raise ValueError("state_catalog_names needs state_catalog_data")
        else:
            pool = (tuple(self._curriculum.names) if self._curriculum is not None
                    else self._level_pool(levels))
            if pool:
                states = start_states_for(rom_path, list(pool), start_states)
                options["state_catalog_data"] = [states[name] for name in pool]
                options["state_catalog_names"] = list(pool)

        # The construction seed only fills the lanes' random states until the
        # first reset seeds them; a fresh one keeps unseeded runs apart.
        construction_seed = int(np.random.SeedSequence().generate_state(1, np.uint64)[0]) or 1
        self._core = _VeltoVecEnv(rom_path, num_envs, seed=construction_seed, **options)
        core = self._core
        self._rom_path = rom_path
        self._module_options = options
        # RGB capture, once on in a module environment, renders every frame
        # for good; the lanes move to a core without it when rendering stops.
        self._capturing = False
        self._rendered = False
        self._plain: _VeltoVecEnv | None = None
        self._painter: _VeltoVecEnv | None = None  # draws lone renders
        self._rendered_before = False  # render() came after the previous step too

        catalog = list(core.state_catalog)
        if own_catalog:
            pool = (
                (catalog[0],)
                if levels is None
                else _pool_from_names(levels, catalog, "the catalog entries")
            )
        self._pool = pool
        self._catalog_index = {name: catalog.index(name) for name in pool}
        self._pool_indices = np.array([self._catalog_index[name] for name in pool], dtype=np.int32)

        self.num_envs = num_envs
        self.autoreset_mode = mode
        self.render_mode = render_mode
        self.copy = bool(copy)
        self.max_episode_steps = max_episode_steps
        self.metadata = dict(self.metadata)
        self.metadata["autoreset_mode"] = mode
        self.metadata["render_fps"] = _CONSOLE_FPS / core.frame_skip

        self._action_table = table
        obs_shape = tuple(core.obs_shape())
        self.single_observation_space = spaces.Box(0, 255, obs_shape[1:], np.uint8)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.single_action_space = spaces.Discrete(len(table))
        self.action_space = batch_space(self.single_action_space, num_envs)

        n = num_envs
        self._obs = np.zeros(obs_shape, np.uint8)
        self._action_bytes = np.zeros(n, np.uint8)
        self._rewards = np.zeros(n, np.float32)
        self._terminated = np.zeros(n, np.bool_)
        self._truncated = np.zeros(n, np.bool_)
        self._info = {name: np.zeros(n, dtype) for name, dtype in INFO_FIELDS}
        self._info_arrays = tuple(self._info.values())
        ids = options.get("extra_info_ids")
        ids = [] if ids is None else list(ids)
        self._extra = np.zeros(core.extra_info_shape(), np.int64) if len(ids) else None
        self._extra_columns = _extra_info_columns(ids) if len(ids) else []

        self._elapsed = np.zeros(n, np.int64)
        self._limit_hit = np.zeros(n, np.bool_)
        self._ended = np.zeros(n, np.bool_)
        self._any_ended = False
        self._state_indices = np.full(n, self._pool_indices[0] if pool else -1, np.int32)
        # The curriculum stage each lane's episode started from.
        self._episode_stage = np.zeros(n, np.int32)
        self._snapshot_indices = np.full(n, -1, np.int32)
        self._no_seeds: list[int | None] = [None] * n
        self._all_lanes = np.ones(n, np.bool_)
        self._all_lanes.flags.writeable = False
        self._pending_seed = seed
        self._has_reset = False

        # Lanes whose pending reset a pickling made before its step (below).
        self._reset_early = np.zeros(n, np.bool_)
        self._stepper: ThreadPoolExecutor | None = None
        self._stepping: Future | None = None
        self._early_obs: np.ndarray | None = None  # their first observations
        self._init_args = {
            "rom": rom_path,
            "num_envs": n,
            "actions": [int(b) for b in table],
            "levels": list(pool) if pool else POWER_ON,
            "max_episode_steps": max_episode_steps,
            "autoreset_mode": mode,
            "render_mode": render_mode,
            "copy": bool(copy),
            "episodic_life": bool(episodic_life),
            "reward_clip": bool(reward_clip),
            "start_states": start_states,
            **options,
        }
        if self._curriculum is not None:
            self._init_args.update(
                levels=self._curriculum.level, curriculum=curriculum,
                curriculum_stages=curriculum_stages, curriculum_threshold=curriculum_threshold,
                curriculum_window=curriculum_window)
            self._init_args.pop("state_catalog_data", None)
            self._init_args.pop("state_catalog_names", None)
            self._curriculum_level = _levels_module().world_and_level(self._curriculum.level)
            self._fractions = np.array(self._curriculum.fractions)

        # The training switches of Atari practice.
        self.episodic_life = episodic_life
        self.reward_clip = bool(reward_clip)
        self._env_ids = np.arange(n, dtype=np.int32)
        self._env_ids.flags.writeable = False
        self._lives_before = np.zeros(n, np.int16)
        self._life_lost = np.zeros(n, np.bool_)  # ended a training episode, game goes on
        self._game_over = np.zeros(n, np.bool_)
        self._clipped = np.zeros(n, np.float32)
        # The arrays behind LANE_INFO_FIELDS, in its order.
        self._lane_columns = tuple(
            zip(
                (name for name, _ in LANE_INFO_FIELDS),
                (self._env_ids, self._elapsed, self._rewards, self._game_over),
            )
        )

    # ------------------------------------------------------------------
    # What a caller may want to look at

    @property
    def action_table(self) -> np.ndarray:
        """Controller byte of each action index (read-only)."""
        return self._action_table

    def get_action_meanings(self) -> list[str]:
        """The buttons of each action, by index: "noop", "right", "right+A", ..."""
        return [describe_buttons(byte) for byte in self._action_table]

    @property
    def levels(self) -> tuple[str, ...]:
        """Names of the start states episodes are drawn from; empty for
        power-on starts."""
        return self._pool

    @property
    def core(self) -> _VeltoVecEnv:
        """The extension-module environment underneath, for reading (RAM,
        extra information, snapshots). Stepping or resetting it directly
        bypasses this object's episode bookkeeping."""
        self._check_open()
        return self._core

    # ------------------------------------------------------------------
    # Gymnasium API

    def reset(
        self,
        *,
        seed: int | Sequence[int | None] | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Starts new episodes, in every lane or (``options["reset_mask"]``)
        in the selected ones.

        ``seed``: an int seeds lane i with seed + i and the level generator
        with seed (0 .. 2**64 - num_envs); a sequence gives one seed (or
        None) per lane. ``options``:
        ``"reset_mask"`` (bool array, one entry per lane) and ``"levels"``
        (one level name for every reset lane, or a sequence with a name or
        None per lane; None draws as usual); names must be among
        ``self.levels``.
        """
        core = self._check_open()
        mask, chosen = reset_options(options, self.num_envs)
        if mask is None:
            mask = self._all_lanes

        if seed is None:
            seed = self._pending_seed
        lane_seeds, level_rng = self._seeds(seed)
        chosen = self._chosen_levels(chosen)

        # Everything is checked: from here on the reset happens.
        self._pending_seed = None
        if level_rng is not None:
            self._np_random, self._np_random_seed = level_rng
        self._choose_levels(mask, chosen)
        core.reset_masked_into(self._obs, mask, self._state_indices, lane_seeds)
        return self._episodes_begun(mask)

    def _reset_from_snapshots(
        self, mask: np.ndarray, payloads: Sequence[bytes | None]
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Starts new episodes in the lanes of ``mask`` from portable lane
        snapshots (one per lane, None elsewhere), as reset does from start
        states: the episode goes on as the captured lane's would have. The
        exact replay of recorded episodes rests on this."""
        core = self._check_open()
        if self._curriculum is not None:
            raise ValueError("episodes of a curriculum start where the curriculum says")
        handles = core.decode_snapshots([p if m else None for p, m in zip(payloads, mask)])
        core.reset_mixed_into(self._obs, mask, self._snapshot_indices, self._no_seeds, handles)
        return self._episodes_begun(mask)

    def _episodes_begun(self, mask: np.ndarray) -> tuple[np.ndarray, dict[str, Any]]:
        """The bookkeeping of lanes just reset, and reset's return value."""
        core = self._core
        self._has_reset = True
        self._elapsed[mask] = 0
        self._ended[mask] = False
        self._life_lost[mask] = False
        self._game_over[mask] = False
        self._reset_early[mask] = False
        self._rewards[mask] = 0.0
        self._any_ended = bool(self._ended.any() or self._life_lost.any())

        core.info_into(*self._info_arrays)
        self._lives_before[:] = self._info["lives"]
        if mask is not self._all_lanes:
            mask = mask.copy()
            mask.flags.writeable = False
        infos = self._infos(mask)
        return (self._obs.copy() if self.copy else self._obs), infos

    def step(
        self, actions: Any
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of every lane; see the module notes for autoreset."""
        core = self._check_open()
        if not self._has_reset:
            raise RuntimeError("call reset() before step()")
        self._encode(actions)
        mode = self.autoreset_mode
        obs, rewards = self._obs, self._rewards
        terminated, truncated = self._terminated, self._truncated
        step_args = (self._action_bytes, obs, rewards, terminated, truncated, *self._info_arrays)

        if self._any_ended and mode is AutoresetMode.NEXT_STEP:
            # Lanes whose episode ended come back without acting: a game that
            # ended restarts; a lost life (episodic_life) only pauses.
            restart = self._ended & ~self._life_lost
            hold = self._ended.copy()
            fresh = restart & ~self._reset_early  # pickling may have reset some already
            if self._early_obs is not None:
                early = self._reset_early
                obs[early] = self._early_obs[early]
                early[:] = False
                self._early_obs = None
            if fresh.any():
                self._choose_levels(fresh, None)
                core.reset_masked_into(obs, fresh, self._state_indices, self._no_seeds)
            if self._capturing and not self._rendered:
                core = self._stop_capture()
            kept = core.capture_snapshots(obs, hold)
            core.step_into(*step_args)
            core.reset_mixed_into(obs, hold, self._snapshot_indices, self._no_seeds, kept)
            core.info_into(*self._info_arrays)
            rewards[hold] = 0.0
            terminated[hold] = False
            self._elapsed[~hold] += 1
            self._elapsed[restart] = 0
        elif self._any_ended and mode is AutoresetMode.DISABLED:
            raise ended_lanes_refusal(np.flatnonzero(self._ended))
        else:
            hold = None
            if self._capturing and not self._rendered:
                core = self._stop_capture()
            core.step_into(*step_args)
            self._elapsed += 1
        self._rendered_before = self._rendered
        self._rendered = False

        self._game_over[:] = terminated
        if self.episodic_life:
            # A life lost ends the training episode; the game goes on.
            np.less(self._info["lives"], self._lives_before, out=self._life_lost)
            self._life_lost &= ~terminated
            if hold is not None:
                self._life_lost &= ~hold
            terminated |= self._life_lost
        if self.max_episode_steps is not None:
            np.greater_equal(self._elapsed, self.max_episode_steps, out=self._limit_hit)
            np.logical_or(truncated, self._limit_hit, out=truncated)
        if self.episodic_life:
            self._life_lost &= ~truncated  # a truncated game restarts
        if self._curriculum is not None:
            # Reaching the next level ends a curriculum episode, a success;
            # the first life lost ends it too, a failure, and the lane
            # restarts from the curriculum's start rather than play on.
            complete = (self._info["level_hi"] != self._curriculum_level[0]) | (
                self._info["level_lo"] != self._curriculum_level[1])
            died = self._info["lives"] < self._lives_before
            if hold is not None:
                complete &= ~hold
                died &= ~hold
            terminated |= complete | died
            self._life_lost[:] = False
            ended = terminated | truncated
            self._curriculum.record(self._episode_stage[ended], complete[ended])
            curriculum_info = {
                "curriculum_start": self._fractions[self._episode_stage],
                "level_complete": complete,
            }
        np.logical_or(terminated, truncated, out=self._ended)
        self._any_ended = bool(self._ended.any())

        if self._any_ended and mode is AutoresetMode.SAME_STEP:
            infos = self._same_step_reset()
        else:
            infos = self._infos(self._all_lanes)
        self._lives_before[:] = self._info["lives"]
        if self._curriculum is not None:
            for name, values in curriculum_info.items():
                infos[name] = values
                infos["_" + name] = self._all_lanes

        if self.reward_clip:
            np.sign(rewards, out=self._clipped)
            rewards = self._clipped
        if self.copy:
            return obs.copy(), rewards.copy(), terminated.copy(), truncated.copy(), infos
        return obs, rewards, terminated, truncated, infos

    def step_async(self, actions: Any) -> None:
        """Starts ``step(actions)`` on a thread of its own; the lanes work
        without the interpreter lock while the caller goes on."""
        if self._stepping is not None:
            raise RuntimeError("a step is outstanding: call step_wait() first")
        self._check_open()
        if self._stepper is None:
            self._stepper = ThreadPoolExecutor(1, thread_name_prefix="lanes")
        self._stepping = self._stepper.submit(self.step, np.array(actions, copy=True))

    def step_wait(self, **kwargs: Any):
        """The result of the step that ``step_async`` started."""
        if self._stepping is None:
            raise RuntimeError("no step is outstanding: call step_async() first")
        stepping, self._stepping = self._stepping, None
        return stepping.result()

    def render(self) -> tuple[np.ndarray, ...] | None:
        """The lanes' current RGB pictures, as Gymnasium's vector API has
        them: a tuple with one (224, 240, 3) uint8 array per lane (views of
        one array).

        Rendering costs only while it is used. A lone ``render`` draws the
        pictures on a second console that the lanes are copied into (through
        their snapshots), so the steps go on at full speed. When ``render``
        follows every step (a video), the lanes' own console draws every
        frame in RGB instead; the first step taken without a ``render``
        moves the lanes (exactly) back to a console that draws nothing
        extra."""
        core = self._check_open()
        if self.render_mode is None:
            gym.logger.warn(
                "render() was called without a render mode; construct the environment "
                "with render_mode='rgb_array'"
            )
            return None
        frames = np.empty(core.rgb_frame_shape(), np.uint8)
        # A lane whose game just ended cannot be copied until its reset.
        waiting = (self._ended & self._game_over & ~self._reset_early).any()
        if self._capturing or self._rendered_before or waiting:
            core.rgb_frames_into(frames)
            self._capturing = True
            if self._plain is None:
                # Built now, so that the step that stops rendering only moves lanes.
                self._plain = self._new_core()
        else:
            if self._painter is None:
                self._painter = self._new_core()
                self._painter.rgb_frames_into(frames)  # switches its capture on
            painter = self._painter
            payloads = [s.to_bytes() for s in core.capture_snapshots(self._obs, self._all_lanes)]
            painter.reset_mixed_into(  # a restored lane's picture is drawn at once
                np.empty_like(self._obs), self._all_lanes, self._snapshot_indices,
                self._no_seeds, painter.decode_snapshots(payloads),
            )
            painter.rgb_frames_into(frames)
        self._rendered = True
        return tuple(frames)

    def _new_core(self) -> _VeltoVecEnv:
        return _VeltoVecEnv(self._rom_path, self.num_envs, **self._module_options)

    # Pickling: the constructor's arguments, every lane's portable snapshot
    # and this layer's bookkeeping. The copy continues step for step as the
    # original would (copy.deepcopy, multiprocessing, checkpoint libraries).

    _STATE_ARRAYS = (
        "_obs", "_rewards", "_terminated", "_truncated", "_elapsed", "_limit_hit", "_ended",
        "_state_indices", "_life_lost", "_game_over", "_lives_before", "_reset_early",
        "_episode_stage",
    )

    def __getstate__(self) -> dict[str, Any]:
        core = self._check_open()
        if self._stepping is not None:
            raise TypeError("cannot pickle while a step is outstanding: call step_wait() first")
        lanes = None
        if self._has_reset:
            waiting = self._ended & self._game_over & ~self._reset_early
            if waiting.any():
                if self.autoreset_mode is not AutoresetMode.NEXT_STEP:
                    raise TypeError(
                        f"cannot pickle while lanes {np.flatnonzero(waiting).tolist()} wait for "
                        "their reset (autoreset disabled): reset them first"
                    )
                # A lane whose game just ended cannot be captured until it is
                # reset; its next step would reset it, so do that part now
                # (same draws, same order) and keep its last observation.
                self._choose_levels(waiting, None)
                if self._early_obs is None:
                    self._early_obs = self._obs.copy()
                core.reset_masked_into(
                    self._early_obs, waiting, self._state_indices, self._no_seeds
                )
                self._reset_early |= waiting
            # A snapshot holds its lane's observation: the new episode's first
            # for the lanes reset early.
            current = self._obs
            if self._reset_early.any():
                current = self._obs.copy()
                current[self._reset_early] = self._early_obs[self._reset_early]
            lanes = [s.to_bytes() for s in core.capture_snapshots(current, self._all_lanes)]
        rng = self._np_random
        return {
            "init": dict(self._init_args),
            "lanes": lanes,
            "arrays": {name: getattr(self, name).copy() for name in self._STATE_ARRAYS},
            "info": {name: values.copy() for name, values in self._info.items()},
            "rng": None if rng is None else rng.bit_generator.state,
            "rng_seed": self._np_random_seed,
            "early_obs": None if self._early_obs is None else self._early_obs.copy(),
            "pending_seed": self._pending_seed,
            "has_reset": self._has_reset,
            "curriculum": None if self._curriculum is None else self._curriculum.state(),
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        VectorEnv.__init__(self, **state["init"])
        if state["lanes"] is not None:
            core = self._core
            core.reset_mixed_into(
                self._obs, self._all_lanes, self._snapshot_indices, self._no_seeds,
                core.decode_snapshots(state["lanes"]),
            )
        for name, values in state["arrays"].items():
            getattr(self, name)[...] = values
        for name, values in state["info"].items():
            self._info[name][...] = values
        self._any_ended = bool(self._ended.any())
        if state["rng"] is not None:
            self._np_random = np.random.Generator(np.random.PCG64())
            self._np_random.bit_generator.state = state["rng"]
        self._np_random_seed = state["rng_seed"]
        self._early_obs = state["early_obs"]
        self._pending_seed = state["pending_seed"]
        self._has_reset = state["has_reset"]
        if state.get("curriculum") is not None:
            self._curriculum.load(state["curriculum"])

    # Gymnasium's calls on the sub-environments. The lanes share this one
    # object, so every lane sees the same attribute: a call runs once and
    # its result is given for every lane.

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """The attribute ``name`` (called with ``args`` and ``kwargs`` when it
        is a method), once per lane."""
        value = getattr(self, name)
        if callable(value):
            value = value(*args, **kwargs)
        return (value,) * self.num_envs

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """The attribute ``name``, once per lane."""
        return self.call(name)

    def set_attr(self, name: str, values: Any) -> None:
        """Sets the attribute ``name``: one value, or a list or tuple of one
        value per lane, all equal (the lanes share the attribute). Only the
        settings that may change between steps can be set:
        ``max_episode_steps``, ``copy``, ``episodic_life``, ``reward_clip``."""
        if name not in _SETTABLE:
            raise AttributeError(
                f"{name!r} cannot be set; settable are {', '.join(_SETTABLE)}"
            )
        if isinstance(values, (list, tuple)):
            if len(values) != self.num_envs:
                raise ValueError(
                    f"set_attr needs one value or one per lane ({self.num_envs}), "
                    f"got {len(values)}"
                )
            if not all(_same_value(v, values[0]) for v in values):
                raise ValueError(
                    f"the lanes share {name!r}: set_attr cannot give them different values"
                )
            values = values[0]
        setattr(self, name, _SETTABLE[name](self, values))

    def _stop_capture(self) -> _VeltoVecEnv:
        """Moves every lane, through its portable snapshot, into a new module
        environment whose RGB capture is off; returns it. No lane may be
        waiting for its reset."""
        old = self._core
        lanes = self._all_lanes
        payloads = [s.to_bytes() for s in old.capture_snapshots(self._obs, lanes)]
        core, self._plain = self._plain or self._new_core(), None
        core.reset_mixed_into(
            self._obs, lanes, self._snapshot_indices, self._no_seeds,
            core.decode_snapshots(payloads),
        )
        self._core = core
        self._capturing = False
        return core

    def close_extras(self, **kwargs: Any) -> None:
        if self._stepper is not None:
            self._stepper.shutdown(wait=True)
            self._stepper = None
            self._stepping = None
        self._core = None
        self._plain = None
        self._painter = None

    # ------------------------------------------------------------------
    # Helpers

    def _check_open(self) -> _VeltoVecEnv:
        if self._core is None:
            raise RuntimeError("the environment is closed")
        return self._core

    @property
    def curriculum(self) -> BackwardCurriculum | None:
        """The backward curriculum, when there is one: its ``stage``,
        ``fraction`` (where episodes start now), ``success_rate``."""
        return self._curriculum

    def _level_pool(self, levels: Any) -> tuple[str, ...]:
        if levels == POWER_ON:
            return ()
        module = _levels_module()
        if levels is None:
            return () if module is None else ("1-1",)
        if module is None:
            raise RuntimeError(
                "choosing start levels needs korvoquestnes_vantra.levels, which this "
                f"installation lacks; use levels=None or {POWER_ON!r}"
            )
        return _pool_from_names(levels, module.LEVEL_NAMES,
                                "level names (or 'W-L@F' along a demonstration)",
                                also=parse_start_name)


    def _seeds(self, seed: Any) -> tuple[list[int | None], Any]:
        """Per-lane seeds for reset_masked_into, and the level generator with
        its seed (None to keep the current one)."""
        n = self.num_envs
        if seed is None:
            return self._no_seeds, None
        if isinstance(seed, numbers.Integral) and not isinstance(seed, bool):
            check_seed(seed, n)
            return [int(seed) + i for i in range(n)], seeding.np_random(int(seed))
        if not isinstance(seed, Sequence) or isinstance(seed, (str, bytes, bytearray)):
            raise TypeError(
                f"seed must be None, an int or a sequence of ints, got {type(seed).__name__}"
            )
        if len(seed) != n:
            raise ValueError(f"a list of seeds needs one entry per lane ({n}), got {len(seed)}")
        for s in seed:
            if s is not None:
                check_seed(s)
        lane_seeds = [None if s is None else int(s) for s in seed]
        given = [s for s in lane_seeds if s is not None]
        if not given:
            return lane_seeds, None
        return lane_seeds, (np.random.Generator(np.random.PCG64(given)), -1)

    def _chosen_levels(self, chosen: Any) -> list[str | None] | None:
        """options['levels'] as one name or None per lane, checked."""
        if chosen is None:
            return None
        if not self._pool:
            raise ValueError("the levels option needs start levels; this environment powers on")
        lanes = [chosen] * self.num_envs if isinstance(chosen, str) else chosen
        if not isinstance(lanes, Sequence) or len(lanes) != self.num_envs:
            raise ValueError(
                "options['levels'] must be one level name or a sequence with one "
                f"name (or None) per lane ({self.num_envs})"
            )
        for name in lanes:
            if name is not None and name not in self._catalog_index:
                raise ValueError(
                    f"level {name!r} is not among this environment's levels "
                    f"({', '.join(self._pool)})"
                )
        return list(lanes)

    def _encode(self, actions: Any) -> None:
        """Action indices -> controller bytes in self._action_bytes."""
        a = actions if isinstance(actions, np.ndarray) else np.asarray(actions)
        n = self.num_envs
        if a.shape != (n,):
            raise ValueError(f"actions must have shape ({n},), one index per lane, got {a.shape}")
        kind = a.dtype.kind
        if kind not in "iu":
            raise TypeError(f"actions must be integers, got dtype {a.dtype}")
        count = len(self._action_table)
        # Read as unsigned, a negative index is huge: one reduction checks both ends.
        unsigned = a if kind == "u" else a.view(a.dtype.str.replace("i", "u"))
        if unsigned.max() >= count:
            lane = int(np.flatnonzero((a < 0) | (a >= count))[0])
            raise ValueError(f"actions must lie in 0..{count - 1}; lane {lane} has {a[lane]}")
        np.take(self._action_table, a, out=self._action_bytes, mode="clip")

    def _choose_levels(self, mask: np.ndarray, chosen: list[str | None] | None) -> None:
        """Catalog index of each lane in mask into self._state_indices: the
        chosen name where there is one, else a draw from the pool."""
        choose_levels(self, mask, chosen)

    def _infos(self, mask: np.ndarray) -> dict[str, Any]:
        """Game information of every lane, masked by mask (read-only)."""
        infos: dict[str, Any] = {}
        copy = self.copy
        for name, values in self._info.items():
            infos[name] = values.copy() if copy else values
            infos["_" + name] = mask
        for name, values in self._lane_columns:
            infos[name] = values.copy() if copy and values is not self._env_ids else values
            infos["_" + name] = mask
        if self._extra is not None:
            self._core.extra_info_into(self._extra)
            for name, column in self._extra_columns:
                values = self._extra[:, column]
                infos[name] = values.copy() if copy else values
                infos["_" + name] = mask
        return infos

    def _same_step_reset(self) -> dict[str, Any]:
        """Resets the lanes that ended in this step and builds the infos:
        reset information for them, their last observation and information
        under final_obs / final_info."""
        core = self._core
        ended = self._ended.copy()
        ended.flags.writeable = False
        final_obs = np.full(self.num_envs, None, dtype=object)
        for lane in np.flatnonzero(ended):
            final_obs[lane] = self._obs[lane].copy()
        final_info = {
            name: values.copy() if isinstance(values, np.ndarray) and name[0] != "_" else ended
            for name, values in self._infos(self._all_lanes).items()
        }

        # A lost life (episodic_life) ends the episode, not the game.
        restart = ended & ~self._life_lost
        if restart.any():
            self._choose_levels(restart, None)
            core.reset_masked_into(self._obs, restart, self._state_indices, self._no_seeds)
            core.info_into(*self._info_arrays)
            self._elapsed[restart] = 0
        self._ended[:] = False
        self._life_lost[:] = False
        self._any_ended = False

        infos = self._infos(self._all_lanes)
        infos["final_obs"] = final_obs
        infos["_final_obs"] = ended
        infos["final_info"] = final_info
        infos["_final_info"] = ended
        return infos


# Every keyword VectorEnv knows: its own and those it passes to the module.
_KEYWORDS = keywords(VectorEnv.__init__, *MODULE_OPTIONS)


def _step_limit(value: Any) -> int | None:
    """max_episode_steps, checked: None or an int from 1 to 2**63 - 1."""
    if value is not None and (
        isinstance(value, bool)
        or not isinstance(value, numbers.Integral)
        or not 1 <= value < 2**63
    ):
        raise ValueError(
            f"max_episode_steps must be None or a positive int below 2**63, got {value!r}"
        )
    return None if value is None else int(value)


def _life_switch(value: Any, mode: AutoresetMode) -> bool:
    """episodic_life, checked against the autoreset mode it needs."""
    value = check_switch("episodic_life", value)
    if value and mode is AutoresetMode.DISABLED:
        raise ValueError(
            "episodic_life needs autoreset: a lost life ends the episode but not the game"
        )
    return value


# What set_attr may change, with the same check of each value as the constructor's.
_SETTABLE = {
    "max_episode_steps": lambda env, value: _step_limit(value),
    "copy": lambda env, value: check_switch("copy", value),
    "episodic_life": lambda env, value: _life_switch(value, env.autoreset_mode),
    "reward_clip": lambda env, value: check_switch("reward_clip", value),
}


def _same_value(a: Any, b: Any) -> bool:
    if a is b:
        return True
    try:
        return bool(np.array_equal(a, b)) if isinstance(a, np.ndarray) else bool(a == b)
    except (TypeError, ValueError):
        return False


def merge_infos(parts: list[dict[str, Any]], first_lanes: list[int]) -> dict[str, Any]:
    """Info dicts of groups of lanes (Ray actors, batches) -> one dict over
    all their lanes, in order; a group's lane indices (``env_id``) start at
    its entry of first_lanes."""
    merged: dict[str, Any] = {}
    keys: list[str] = []
    for part in parts:
        for key in part:
            if key not in merged:
                merged[key] = None
                keys.append(key)
    for key in keys:
        values = [p.get(key) for p in parts]
        if any(isinstance(v, dict) for v in values):
            merged[key] = merge_infos([v if v is not None else {} for v in values], first_lanes)
        elif key == "env_id":
            merged[key] = np.concatenate([v + first for v, first in zip(values, first_lanes)])
        else:
            merged[key] = np.concatenate(values)
    return merged


def ended_lanes_refusal(lanes: np.ndarray) -> RuntimeError:
    """The error of a step while lanes that ended wait for a reset, with
    autoreset disabled."""
    return RuntimeError(
        f"lanes {lanes.tolist()} ended their episodes; with autoreset disabled, reset them "
        "with reset(options={'reset_mask': ...}) before stepping"
    )


def reset_options(options: dict[str, Any] | None, n: int) -> tuple[np.ndarray | None, Any]:
    """The checked "reset_mask" (None: every lane) and the unchecked "levels"
    of reset options for n lanes; any other option is refused."""
    options = dict(options) if options else {}
    mask = options.pop("reset_mask", None)
    chosen = options.pop("levels", None)
    if options:
        raise ValueError(
            f"unknown reset options {sorted(options)}; known are 'reset_mask' and 'levels'"
        )
    if mask is not None:
        _check_reset_mask(mask, n)
    return mask, chosen


def _check_reset_mask(mask: Any, n: int) -> None:
    """Gymnasium's rules for options['reset_mask']."""
    if not isinstance(mask, np.ndarray):
        raise TypeError(f"options['reset_mask'] must be a numpy array, got {type(mask).__name__}")
    if mask.shape != (n,):
        raise ValueError(f"options['reset_mask'] must have shape ({n},), got {mask.shape}")
    if mask.dtype != np.bool_:
        raise TypeError(f"options['reset_mask'] must have dtype bool, got {mask.dtype}")
    if not mask.any():
        raise ValueError("options['reset_mask'] must select at least one lane")
