"""The vector environment with its lanes spread over Ray actors.

``RayVectorEnv`` is a ``gymnasium.vector.VectorEnv`` with the spaces, infos
and autoreset rules of ``VectorEnv``. Its ``num_envs`` lanes live in
``num_actors`` Ray actors, each owning one ``VectorEnv`` of
``lanes_per_actor = num_envs // num_actors`` lanes; actor j holds lanes
``j*lanes_per_actor`` .. ``(j+1)*lanes_per_actor - 1``. Actions go out and
observations, rewards, flags and infos come back as NumPy arrays through
Ray's object store, in lane order.

Seeding. ``reset(seed=s)`` gives actor j the seed ``s + j*lanes_per_actor``;
``VectorEnv`` seeds lane i with ``seed + i``, so every lane gets the seed it
would get in one local ``VectorEnv`` of ``num_envs`` lanes. The choice of
start level (only when more than one start level is configured) is made
here, not in the actors: this object keeps a generator seeded exactly like
the local ``VectorEnv``'s and sends the chosen levels along with the call.
With whole-environment ``reset`` / ``step`` calls, the lanes therefore play
exactly as in a local ``VectorEnv`` with the same seed and options. Where it
cannot be equal:

- ``autoreset_mode="same_step"`` with several start levels: the lanes that
  end are reset inside the actor's step, so the actor draws their levels
  from its own generator (seeded ``seed + j*lanes_per_actor``).
- stepping subsets of actors (``step_async(..., actors=...)``): the draws for
  each subset are made at its own call, so their order differs from one
  local step of every lane.
- after recovering a lost actor, that actor's retried call draws from its own
  generator.

With one start level (the default) no draws are made and all of the above is
equal too.

Checkpoints hold every lane's portable snapshot and the episode bookkeeping
of every actor and of this object. The payload is data only, never code: a
JSON document for the structure and the scalars, followed by the binary
blobs it refers to (bytes objects, and NumPy arrays of plain numeric or bool
dtypes as dtype, shape and raw bytes). Loading a file therefore cannot run
anything. The file has a magic header, the payload length and a SHA-256
digest of the payload; a truncated, altered or malformed file is refused
with ``CheckpointError`` before anything is changed.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import numbers
import os
import struct
import tempfile
import warnings
from collections.abc import Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector import AutoresetMode

from .vector_env import VectorEnv, _check_reset_mask, choose_levels, resolve_rom

__all__ = ["ActorLostError", "CheckpointError", "RayVectorEnv", "read_checkpoint"]

_MAGIC = b"KVQ-RAYVEC-CKPT\x02"
_HEADER = struct.Struct("<16sQ32s")  # magic, payload length, SHA-256 of payload
_FORMAT_VERSION = 2
# Payload: length of the JSON document, the document (UTF-8), then the blobs
# it refers to, back to back, in the order of its "blobs" list of lengths.
_DOC_LENGTH = struct.Struct("<Q")
# Array dtypes a checkpoint may hold: plain numbers and bools, either byte order.
_ARRAY_DTYPES = frozenset(
    np.dtype(code).newbyteorder(order).str
    for code in "?bBhHiIlLqQefd"
    for order in "<>"
)


class ActorLostError(RuntimeError):
    """A Ray actor holding lanes died and ``restart`` is off."""


class CheckpointError(ValueError):
    """A checkpoint file is missing, truncated, altered or does not fit."""


# ----------------------------------------------------------------------
# Actor side


class _LaneEnv(VectorEnv):
    """A VectorEnv whose level draws can be imposed from outside."""

    _forced: np.ndarray | None = None

    def _choose_levels(self, mask, chosen):
        forced = self._forced
        if forced is None:
            super()._choose_levels(mask, chosen)
        else:
            self._state_indices[mask] = forced[mask]


class _LaneActor:
    """Body of one Ray actor: a VectorEnv of some lanes."""

    def __init__(self, rom: str, num_envs: int, kwargs: dict[str, Any]) -> None:
        self.env = _LaneEnv(rom, num_envs, **kwargs)

    def describe(self) -> dict[str, Any]:
        env = self.env
        return {
            "single_observation_space": env.single_observation_space,
            "single_action_space": env.single_action_space,
            "metadata": env.metadata,
            "levels": env.levels,
            "pool_indices": env._pool_indices.copy(),
            "catalog_index": dict(env._catalog_index),
            "state_indices": env._state_indices.copy(),
            "action_count": len(env.action_table),
        }

    def ping(self) -> int:
        return os.getpid()

    def reset(self, seed, mask, forced):
        env = self.env
        env._forced = forced
        try:
            options = None if mask is None else {"reset_mask": mask}
            return env.reset(seed=seed, options=options)
        finally:
            env._forced = None

    def step(self, actions, forced):
        env = self.env
        env._forced = forced
        try:
            return env.step(actions)
        finally:
            env._forced = None

    def current(self):
        """Observation and infos as they are, every info mask False: the
        part of a reset's result for lanes that were not reset."""
        env = self.env
        return env._obs.copy(), env._infos(np.zeros(env.num_envs, np.bool_))

    def save(self) -> dict[str, Any]:
        env = self.env
        core = env.core
        n = env.num_envs
        snapshots = [
            s.to_bytes() for s in core.capture_snapshots(env._obs, np.ones(n, np.bool_))
        ]
        rng = env._np_random
        return {
            "snapshots": snapshots,
            "obs": env._obs.copy(),
            "elapsed": env._elapsed.copy(),
            "ended": env._ended.copy(),
            "state_indices": env._state_indices.copy(),
            "rng_state": None if rng is None else rng.bit_generator.state,
            "rng_seed": env._np_random_seed,
            "has_reset": env._has_reset,
            "pending_seed": env._pending_seed,
        }

    def load(self, state: dict[str, Any]) -> None:
        env = self.env
        core = env.core
        n = env.num_envs
        handles = core.decode_snapshots(state["snapshots"])
        obs = np.empty_like(env._obs)
        core.reset_mixed_into(
            obs, np.ones(n, np.bool_), np.full(n, -1, np.int32), [None] * n, handles
        )
        env._obs[:] = state["obs"]
        core.info_into(*env._info_arrays)
        env._elapsed[:] = state["elapsed"]
        env._ended[:] = state["ended"]
        env._any_ended = bool(env._ended.any())
        env._state_indices[:] = state["state_indices"]
        if state["rng_state"] is None:
            env._np_random = None
        else:
            rng = np.random.Generator(np.random.PCG64())
            rng.bit_generator.state = state["rng_state"]
            env._np_random = rng
        env._np_random_seed = state["rng_seed"]
        env._has_reset = state["has_reset"]
        env._pending_seed = state["pending_seed"]

    def close(self) -> None:
        self.env.close()


# ----------------------------------------------------------------------
# Driver side


def _ray():
    try:
        import ray
    except ModuleNotFoundError as err:  # pragma: no cover - depends on the installation
        raise ModuleNotFoundError(
            "RayVectorEnv needs Ray: pip install 'ray[default]' (or plain 'ray')"
        ) from err
    return ray


def _merge_infos(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """Per-actor info dicts -> one dict over all their lanes, in order."""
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
            merged[key] = _merge_infos([v if v is not None else {} for v in values])
        else:
            merged[key] = np.concatenate(values)
    return merged


class RayVectorEnv(gym.vector.VectorEnv):
    """``num_envs`` lanes in ``num_actors`` Ray actors, one VectorEnv each.

    Args:
        rom: path of the game image (must be readable where the actors run);
            defaults to the KVQ_ROM variable.
        num_envs: total number of lanes; must be divisible by ``num_actors``.
        num_actors: number of Ray actors.
        restart: on a lost actor, start a new one and restore its lanes from
            the last checkpoint (or reset them) instead of raising.
        actor_options: passed to ``.options()`` of each actor (default
            ``{"num_cpus": 1}``).
        seed, and every other keyword: as for ``VectorEnv``.

    Ray must be initialised by the caller (``ray.init(...)``); otherwise Ray
    starts a local cluster at the first actor. Each actor asks Ray for one
    CPU by default: while the cluster has no free CPU for an actor, its
    construction (and a restart or ``restore``) waits. Close environments you
    no longer use, or pass ``actor_options={"num_cpus": 0}`` to share CPUs.
    Pass ``num_threads=1`` (a ``VectorEnv`` option) unless an actor has
    several CPUs of its own.
    """

    def __init__(
        self,
        rom: str | os.PathLike[str] | None = None,
        num_envs: int = 8,
        num_actors: int = 2,
        *,
        seed: int | None = None,
        restart: bool = False,
        actor_options: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        ray = _ray()
        rom_path = resolve_rom(rom)
        for name, value in (("num_envs", num_envs), ("num_actors", num_actors)):
            if (
                isinstance(value, bool)
                or not isinstance(value, numbers.Integral)
                or value < 1
            ):
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        num_envs, num_actors = int(num_envs), int(num_actors)
        if num_envs % num_actors:
            raise ValueError(
                f"num_envs ({num_envs}) must be divisible by num_actors ({num_actors}): "
                "every actor holds the same number of lanes"
            )
        if seed is not None:
            VectorEnv._seeds(_SeedProbe(num_envs), seed)  # same checks as VectorEnv
        for reserved in ("rom_path",):
            if reserved in kwargs:
                raise TypeError(
                    f"RayVectorEnv() got an unexpected keyword argument {reserved!r}"
                )

        self._rom = rom_path
        self._kwargs = dict(kwargs)
        self.num_envs = num_envs
        self.num_actors = num_actors
        self.lanes_per_actor = num_envs // num_actors
        self.restart = bool(restart)
        self._actor_options = (
            {"num_cpus": 1} if actor_options is None else dict(actor_options)
        )
        self._remote_cls = ray.remote(_LaneActor)
        self._actors: list[Any] = [None] * num_actors
        for j in range(num_actors):
            self._actors[j] = self._start_actor()
        try:
            desc = ray.get(self._actors[0].describe.remote())
            ray.get([a.ping.remote() for a in self._actors[1:]])
        except Exception:
            self._kill_all()
            raise

        self.single_observation_space = desc["single_observation_space"]
        self.single_action_space = desc["single_action_space"]
        self.observation_space = gym.vector.utils.batch_space(
            self.single_observation_space, num_envs
        )
        self.action_space = gym.vector.utils.batch_space(
            self.single_action_space, num_envs
        )
        self.metadata = dict(desc["metadata"])
        self.autoreset_mode = self.metadata["autoreset_mode"]
        self.render_mode = None
        self._action_count = desc["action_count"]
        self._pool = tuple(desc["levels"])
        self._pool_indices = desc["pool_indices"]
        self._catalog_index = desc["catalog_index"]
        self._state_indices = np.tile(desc["state_indices"], num_actors)
        self._ended = np.zeros(num_envs, np.bool_)
        self._no_seeds: list[int | None] = [None] * num_envs
        self._pending_seed = seed
        self._has_reset = False
        # Outstanding call of each actor: (method, args, lanes stepped).
        self._pending: list[tuple[str, tuple, bool] | None] = [None] * num_actors
        self._refs: list[Any] = [None] * num_actors
        # Steps each lane took since its last checkpoint or full reset.
        self._since_anchor = np.zeros(num_envs, np.int64)
        self._last_checkpoint: dict[str, Any] | None = None
        self.last_recovery: dict[str, Any] | None = None

    # ------------------------------------------------------------------

    @property
    def levels(self) -> tuple[str, ...]:
        return self._pool

    @property
    def actors(self) -> list[Any]:
        """The Ray actor handles, actor j holding lanes of ``lanes_of(j)``."""
        return list(self._actors)

    def lanes_of(self, actor: int) -> range:
        k = self.lanes_per_actor
        return range(actor * k, (actor + 1) * k)

    # ------------------------------------------------------------------
    # Gymnasium API

    def reset(
        self,
        *,
        seed: int | Sequence[int | None] | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[np.ndarray, dict[str, Any]]:
        self._check_open()
        if any(p is not None for p in self._pending):
            raise RuntimeError("a step is outstanding: call step_wait() before reset()")
        n, k = self.num_envs, self.lanes_per_actor
        options = dict(options) if options else {}
        mask = options.pop("reset_mask", None)
        chosen = options.pop("levels", None)
        if options:
            raise ValueError(
                f"unknown reset options {sorted(options)}; known are 'reset_mask' and 'levels'"
            )
        if mask is not None:
            _check_reset_mask(mask, n)
        if seed is None:
            seed = self._pending_seed
        lane_seeds, level_rng = VectorEnv._seeds(self, seed)
        chosen = VectorEnv._chosen_levels(self, chosen)

        self._pending_seed = None
        if level_rng is not None:
            self._np_random, self._np_random_seed = level_rng
        full = np.ones(n, np.bool_) if mask is None else mask
        forced = self._draw_levels(full, chosen)

        targets = [j for j in range(self.num_actors) if full[j * k : (j + 1) * k].any()]
        idle = [j for j in range(self.num_actors) if j not in targets]
        for j in targets:
            lanes = slice(j * k, (j + 1) * k)
            if isinstance(seed, numbers.Integral):
                actor_seed: Any = int(seed) + j * k
            elif seed is None:
                actor_seed = None
            else:
                actor_seed = lane_seeds[lanes]
            actor_mask = None if mask is None else mask[lanes].copy()
            forced_j = None if forced is None else forced[lanes].copy()
            self._submit(j, "reset", (actor_seed, actor_mask, forced_j), stepped=False)
        # Actors with no lane to reset report their lanes as they are.
        for j in idle:
            self._submit(j, "current", (), stepped=False)
        results = dict(zip(targets + idle, self._collect(targets + idle)))
        self._has_reset = True
        self._ended[full] = False
        self._since_anchor[full] = 0
        obs_parts, info_parts = zip(*(results[j] for j in range(self.num_actors)))
        return np.concatenate(obs_parts), _merge_infos(list(info_parts))

    def step(self, actions: Any):
        self.step_async(actions)
        return self.step_wait()

    def step_async(self, actions: Any, actors: Sequence[int] | None = None) -> None:
        """Sends one step to the given actors (default: all). ``actions``
        holds one index per lane of those actors (or one per lane of the
        whole environment, of which their lanes are taken)."""
        self._check_open()
        if not self._has_reset:
            raise RuntimeError("call reset() before step()")
        targets = self._targets(actors)
        busy = [j for j in targets if self._pending[j] is not None]
        if busy:
            raise RuntimeError(
                f"actors {busy} have a step outstanding: call step_wait() first"
            )
        a = np.asarray(actions)
        k = self.lanes_per_actor
        lanes = np.concatenate([np.arange(j * k, (j + 1) * k) for j in targets])
        if a.shape == (self.num_envs,) and len(targets) != self.num_actors:
            a = a[lanes]
        if a.shape != (len(lanes),):
            raise ValueError(
                f"actions must have shape ({len(lanes)},), one index per lane of actors "
                f"{targets}, got {a.shape}"
            )
        if a.dtype.kind not in "iu":
            raise TypeError(f"actions must be integers, got dtype {a.dtype}")
        bad = np.flatnonzero((a < 0) | (a >= self._action_count))
        if len(bad):
            raise ValueError(
                f"actions must lie in 0..{self._action_count - 1}; lane {int(lanes[bad[0]])} "
                f"has {a[bad[0]]}"
            )
        forced = None
        if self.autoreset_mode is AutoresetMode.NEXT_STEP:
            restart = np.zeros(self.num_envs, np.bool_)
            restart[lanes] = self._ended[lanes]
            if restart.any():
                forced = self._draw_levels(restart, None)
        for pos, j in enumerate(targets):
            a_j = np.ascontiguousarray(a[pos * k : (pos + 1) * k])
            f_j = None if forced is None else forced[j * k : (j + 1) * k].copy()
            self._submit(j, "step", (a_j, f_j), stepped=True)

    def step_wait(self, actors: Sequence[int] | None = None):
        """Results of the outstanding steps of the given actors (default: all
        that have one), their lanes in order."""
        self._check_open()
        if actors is None:
            targets = [
                j for j in range(self.num_actors) if self._pending[j] is not None
            ]
            if not targets:
                raise RuntimeError("no step is outstanding: call step_async() first")
        else:
            targets = self._targets(actors)
            idle = [j for j in targets if self._pending[j] is None]
            if idle:
                raise RuntimeError(f"actors {idle} have no step outstanding")
        results = self._collect(targets)
        k = self.lanes_per_actor
        for j, (obs, rew, term, trunc, _) in zip(targets, results):
            lanes = slice(j * k, (j + 1) * k)
            if self.autoreset_mode is not AutoresetMode.SAME_STEP:
                self._ended[lanes] = term | trunc
        obs, rew, term, trunc, infos = zip(*results)
        return (
            np.concatenate(obs),
            np.concatenate(rew),
            np.concatenate(term),
            np.concatenate(trunc),
            _merge_infos(list(infos)),
        )

    def close_extras(self, **kwargs: Any) -> None:
        self._kill_all()
        self._actors = [None] * self.num_actors

    # ------------------------------------------------------------------
    # Checkpoints

    def checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Writes every lane's snapshot and all bookkeeping to ``path``
        atomically (temporary file in the same directory, then replace)."""
        self._check_open()
        if any(p is not None for p in self._pending):
            raise RuntimeError(
                "a step is outstanding: call step_wait() before checkpoint()"
            )
        if not self._has_reset:
            raise RuntimeError("call reset() before checkpoint()")
        ray = _ray()
        refs = [a.save.remote() for a in self._actors]
        actor_states = []
        for j, ref in enumerate(refs):
            try:
                actor_states.append(ray.get(ref))
            except ray.exceptions.RayActorError as err:
                raise ActorLostError(self._lost_message(j, err)) from err
        state = self._driver_state(actor_states)
        payload = _encode_state(state)
        header = _HEADER.pack(_MAGIC, len(payload), hashlib.sha256(payload).digest())
        path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".ckpt-", dir=directory)
        try:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)  # as open() would, not mkstemp's 0600
            with os.fdopen(fd, "wb") as f:
                f.write(header)
                f.write(payload)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        self._last_checkpoint = state
        self._since_anchor[:] = 0

    @classmethod
    def restore(
        cls,
        path: str | os.PathLike[str],
        rom: str | os.PathLike[str] | None = None,
        *,
        restart: bool = False,
        actor_options: dict[str, Any] | None = None,
    ) -> RayVectorEnv:
        """A new environment built with the checkpoint's settings and
        continuing from it. ``rom`` defaults to the path saved in it."""
        state = read_checkpoint(path)
        env = cls(
            rom if rom is not None else state["rom"],
            state["num_envs"],
            state["num_actors"],
            restart=restart,
            actor_options=actor_options,
            **state["kwargs"],
        )
        try:
            env._apply_state(state)
        except Exception:
            env.close()
            raise
        return env

    def load_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Puts this environment back to the checkpoint at ``path``; a bad
        file is refused before anything changes."""
        self._check_open()
        if any(p is not None for p in self._pending):
            raise RuntimeError("a step is outstanding: call step_wait() first")
        state = read_checkpoint(path)
        if (state["num_envs"], state["num_actors"]) != (self.num_envs, self.num_actors):
            raise CheckpointError(
                f"checkpoint {os.fspath(path)!r} has {state['num_envs']} lanes in "
                f"{state['num_actors']} actors; this environment has {self.num_envs} in "
                f"{self.num_actors}"
            )
        self._apply_state(state)

    # ------------------------------------------------------------------
    # Helpers

    def _check_open(self) -> None:
        if self.closed or any(a is None for a in self._actors):
            raise RuntimeError("the environment is closed")

    def _start_actor(self):
        kwargs = dict(self._kwargs)
        return self._remote_cls.options(**self._actor_options).remote(
            self._rom, self.lanes_per_actor, kwargs
        )

    def _kill_all(self) -> None:
        for actor in self._actors:
            _kill(actor)

    def _targets(self, actors: Sequence[int] | None) -> list[int]:
        if actors is None:
            return list(range(self.num_actors))
        targets = sorted({int(j) for j in actors})
        if not targets or targets[0] < 0 or targets[-1] >= self.num_actors:
            raise ValueError(
                f"actors must name at least one of 0..{self.num_actors - 1}, got {list(actors)}"
            )
        return targets

    def _draw_levels(self, mask: np.ndarray, chosen) -> np.ndarray | None:
        """The draw VectorEnv makes (choose_levels), on all lanes; the state index of
        every lane to impose on the actors, or None when nothing is drawn."""
        choose_levels(self, mask, chosen)
        if len(self._pool) > 1 or chosen is not None:
            return self._state_indices.copy()
        return None

    def _submit(self, j: int, method: str, args: tuple, stepped: bool) -> None:
        self._pending[j] = (method, args, stepped)
        self._refs[j] = getattr(self._actors[j], method).remote(*args)

    def _collect(self, targets: list[int]) -> list[Any]:
        """ray.get of the outstanding calls of ``targets``; lost actors are
        reported or, with restart, recovered and their call retried."""
        ray = _ray()
        results: list[Any] = [None] * len(targets)
        lost: list[tuple[int, int, BaseException]] = []
        for pos, j in enumerate(targets):
            try:
                results[pos] = ray.get(self._refs[j])
            except ray.exceptions.RayActorError as err:
                lost.append((pos, j, err))
            except Exception:
                for jj in targets:
                    self._pending[jj] = None
                    self._refs[jj] = None
                raise
        if lost and not self.restart:
            for jj in targets:
                self._pending[jj] = None
                self._refs[jj] = None
            pos, j, err = lost[0]
            raise ActorLostError(self._lost_message(j, err)) from err
        for pos, j, err in lost:
            results[pos] = self._recover(j, err)
        for j in targets:
            _, _, stepped = self._pending[j]
            if stepped:
                self._since_anchor[self.lanes_of(j).start : self.lanes_of(j).stop] += 1
            self._pending[j] = None
            self._refs[j] = None
        return results

    def _lost_message(self, j: int, err: BaseException) -> str:
        lanes = self.lanes_of(j)
        return (
            f"Ray actor {j} (lanes {lanes.start}..{lanes.stop - 1}) was lost: "
            f"{type(err).__name__}: {str(err).splitlines()[0] if str(err) else ''}"
        )

    def _recover(self, j: int, err: BaseException):
        """Starts a new actor j, restores or resets its lanes, retries its
        outstanding call and returns that call's result."""
        ray = _ray()
        _kill(self._actors[j])
        self._actors[j] = self._start_actor()
        k = self.lanes_per_actor
        lanes = slice(j * k, (j + 1) * k)
        lost_steps = self._since_anchor[lanes].copy()
        method, args, _ = self._pending[j]
        if self._last_checkpoint is not None:
            source = "checkpoint"
            ray.get(self._actors[j].load.remote(self._last_checkpoint["actors"][j]))
            self._ended[lanes] = self._last_checkpoint["ended"][lanes]
        else:
            source = "reset"
            if method == "current":
                method, args = "reset", (None, None, None)
            elif method != "reset":
                ray.get(self._actors[j].reset.remote(None, None, None))
            self._ended[lanes] = False
        self._since_anchor[lanes] = 0
        if method == "step":
            args = (args[0], None)  # the new actor draws levels itself
        self._refs[j] = getattr(self._actors[j], method).remote(*args)
        result = ray.get(self._refs[j])
        lane_ids = list(self.lanes_of(j))
        self.last_recovery = {
            "actor": j,
            "lanes": lane_ids,
            "source": source,
            "lost_steps": dict(zip(lane_ids, (int(s) for s in lost_steps))),
            "error": repr(err),
        }
        warnings.warn(
            f"{self._lost_message(j, err)}; restarted it and "
            + (
                "restored its lanes from the last checkpoint"
                if source == "checkpoint"
                else "reset its lanes (no checkpoint)"
            )
            + f"; steps lost per lane: {self.last_recovery['lost_steps']}",
            RuntimeWarning,
            stacklevel=4,
        )
        return result

    def _driver_state(self, actor_states: list[dict[str, Any]]) -> dict[str, Any]:
        rng = self._np_random
        return {
            "version": _FORMAT_VERSION,
            "rom": self._rom,
            "num_envs": self.num_envs,
            "num_actors": self.num_actors,
            "kwargs": dict(self._kwargs),
            "rng_state": None if rng is None else rng.bit_generator.state,
            "rng_seed": self._np_random_seed,
            "ended": self._ended.copy(),
            "state_indices": self._state_indices.copy(),
            "has_reset": self._has_reset,
            "pending_seed": self._pending_seed,
            "actors": actor_states,
        }

    def _apply_state(self, state: dict[str, Any]) -> None:
        ray = _ray()
        ray.get([a.load.remote(s) for a, s in zip(self._actors, state["actors"])])
        if state["rng_state"] is None:
            self._np_random = None
        else:
            rng = np.random.Generator(np.random.PCG64())
            rng.bit_generator.state = state["rng_state"]
            self._np_random = rng
        self._np_random_seed = state["rng_seed"]
        self._ended[:] = state["ended"]
        self._state_indices[:] = state["state_indices"]
        self._has_reset = state["has_reset"]
        self._pending_seed = state["pending_seed"]
        self._since_anchor[:] = 0
        self._last_checkpoint = state


def _kill(actor: Any) -> None:
    """Ends an actor if it still runs; a dead or missing one is fine."""
    if actor is not None:
        with contextlib.suppress(Exception):
            _ray().kill(actor)


class _SeedProbe:
    """Just enough of a VectorEnv for VectorEnv._seeds to check a seed."""

    def __init__(self, n: int) -> None:
        self.num_envs = n
        self._no_seeds = [None] * n


def read_checkpoint(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The verified contents of a checkpoint file; CheckpointError if it is
    not one, is truncated or was altered."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as err:
        raise CheckpointError(f"cannot read checkpoint {path!r}: {err}") from err
    problem = None
    if len(data) < _HEADER.size or data[: len(_MAGIC)] != _MAGIC:
        problem = "it does not start with the checkpoint header"
    else:
        _, length, digest = _HEADER.unpack_from(data)
        payload = data[_HEADER.size :]
        if len(payload) != length:
            problem = f"its payload has {len(payload)} bytes, the header says {length}"
        elif hashlib.sha256(payload).digest() != digest:
            problem = "its SHA-256 digest does not match the payload"
    if problem is not None:
        raise CheckpointError(
            f"checkpoint {path!r} is truncated, altered or not a checkpoint: {problem}"
        )
    try:
        state = _decode_state(payload)
    except (ValueError, TypeError, KeyError, IndexError, RecursionError) as err:
        raise CheckpointError(
            f"checkpoint {path!r} is truncated, altered or not a checkpoint: "
            f"its payload is malformed ({err})"
        ) from err
    if not isinstance(state, dict) or state.get("version") != _FORMAT_VERSION:
        raise CheckpointError(f"checkpoint {path!r} has an unknown format version")
    return state


# ----------------------------------------------------------------------
# Payload encoding: JSON for structure and scalars, blobs for binary data.
# Every JSON object in the document is a tagged value, so plain dicts are
# stored as {"dict": [[key, value], ...]} and nothing is ambiguous.


def _encode_state(state: Any) -> bytes:
    blobs: list[bytes] = []

    def blob(data: bytes) -> int:
        blobs.append(data)
        return len(blobs) - 1

    def enc(value: Any) -> Any:
        if isinstance(value, AutoresetMode):
            return {"autoreset_mode": value.value}
        if isinstance(value, (np.ndarray, np.generic)):
            array = np.asarray(value)
            if array.dtype.str not in _ARRAY_DTYPES:
                raise TypeError(
                    f"a checkpoint cannot hold arrays of dtype {array.dtype}"
                )
            return {
                "array": blob(np.ascontiguousarray(array).tobytes()),
                "dtype": array.dtype.str,
                "shape": list(array.shape),
                "scalar": isinstance(value, np.generic),
            }
        if value is None or isinstance(value, (bool, str)):
            return value
        if isinstance(value, int):
            return int(value)
        if isinstance(value, float):
            return float(value)
        if isinstance(value, (bytes, bytearray, memoryview)):
            return {"bytes": blob(bytes(value))}
        if isinstance(value, list):
            return [enc(v) for v in value]
        if isinstance(value, tuple):
            return {"tuple": [enc(v) for v in value]}
        if isinstance(value, dict):
            return {"dict": [[enc(k), enc(v)] for k, v in value.items()]}
        raise TypeError(
            f"a checkpoint cannot hold a value of type {type(value).__name__}"
        )

    doc = json.dumps({"tree": enc(state), "blobs": [len(b) for b in blobs]})
    doc_bytes = doc.encode("utf-8")
    return b"".join([_DOC_LENGTH.pack(len(doc_bytes)), doc_bytes, *blobs])


def _decode_state(payload: bytes) -> Any:
    """Rebuilds the state tree; ValueError (or TypeError, KeyError,
    IndexError) if the payload is not one that _encode_state writes."""
    if len(payload) < _DOC_LENGTH.size:
        raise ValueError("no document length")
    (doc_length,) = _DOC_LENGTH.unpack_from(payload)
    doc_end = _DOC_LENGTH.size + doc_length
    if doc_end > len(payload):
        raise ValueError("the document runs past the payload")
    doc = json.loads(payload[_DOC_LENGTH.size : doc_end].decode("utf-8"))
    if not isinstance(doc, dict) or set(doc) != {"tree", "blobs"}:
        raise ValueError("the document is not a checkpoint document")
    lengths = doc["blobs"]
    if not isinstance(lengths, list) or not all(
        type(n) is int and n >= 0 for n in lengths
    ):
        raise ValueError("bad blob table")
    if doc_end + sum(lengths) != len(payload):
        raise ValueError("the blobs do not fill the rest of the payload")
    blobs = []
    offset = doc_end
    for n in lengths:
        blobs.append(payload[offset : offset + n])
        offset += n

    def blob(index: Any) -> bytes:
        if type(index) is not int or not 0 <= index < len(blobs):
            raise ValueError(f"bad blob reference {index!r}")
        return blobs[index]

    def dec(value: Any) -> Any:
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, list):
            return [dec(v) for v in value]
        if not isinstance(value, dict):
            raise TypeError(f"unexpected {type(value).__name__} in the document")
        if set(value) == {"bytes"}:
            return blob(value["bytes"])
        if set(value) == {"tuple"} and isinstance(value["tuple"], list):
            return tuple(dec(v) for v in value["tuple"])
        if set(value) == {"dict"} and isinstance(value["dict"], list):
            out = {}
            for item in value["dict"]:
                if not isinstance(item, list) or len(item) != 2:
                    raise ValueError("bad dict entry")
                out[dec(item[0])] = dec(item[1])
            return out
        if set(value) == {"autoreset_mode"}:
            return AutoresetMode(value["autoreset_mode"])
        if set(value) == {"array", "dtype", "shape", "scalar"}:
            return dec_array(value)
        raise ValueError(f"unknown tag {sorted(value)!r}")

    def dec_array(value: dict[str, Any]) -> Any:
        dtype, shape, scalar = value["dtype"], value["shape"], value["scalar"]
        if not isinstance(dtype, str) or dtype not in _ARRAY_DTYPES:
            raise ValueError(f"array dtype {dtype!r} is not allowed")
        if (
            not isinstance(shape, list)
            or not all(type(n) is int and n >= 0 for n in shape)
            or type(scalar) is not bool
            or (scalar and shape)
        ):
            raise ValueError("bad array shape")
        data = blob(value["array"])
        dt = np.dtype(dtype)
        if len(data) != dt.itemsize * int(np.prod(shape, dtype=object)):
            raise ValueError("array data does not match its dtype and shape")
        if dt.kind == "b" and data.translate(None, b"\x00\x01"):
            raise ValueError("bool array holds values other than 0 and 1")
        array = np.frombuffer(data, dtype=dt).reshape(shape).copy()
        return array[()] if scalar else array

    return dec(doc["tree"])
