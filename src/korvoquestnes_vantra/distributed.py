"""The vector environment with its lanes spread over Ray actors.

``RayVectorEnv`` is a ``gymnasium.vector.VectorEnv`` with the spaces, infos
and autoreset rules of ``VectorEnv``. Its ``num_envs`` lanes live in
``num_actors`` Ray actors, each owning one ``VectorEnv`` of
``lanes_per_actor = num_envs // num_actors`` lanes; actor j holds lanes
``j*lanes_per_actor`` .. ``(j+1)*lanes_per_actor - 1``. Results come back in
lane order.

Transport. Ray starts, places, watches and restarts the actors, and carries
resets, snapshots and pictures through its object store. Steps, by default
(``transport="direct"``), go over a TCP connection from this object to each
actor: the actions out, and back only the newest frame of every lane (the
whole stack only where a reset replaced it) with the rewards, flags and
infos; this object keeps the frame stacks. That is a quarter of the bytes of
a gray 4-frame stack and no task submission per step. Where the cluster's
network only lets Ray's own ports through, ``transport="object_store"``
sends every step through Ray as well. A Ray compiled graph (``ray.dag``)
carrying the same newest-frame payload was measured against the direct link
(bench/bench_link.py) and was slower on one node; the link stays.

Failures. Everything a call is given is checked here before any actor is
asked, so a refused call changes nothing. An actor that does not reply
within ``step_timeout`` is ended and treated as lost (``ActorTimeoutError``
without ``restart``); a checkpoint is loaded only after every part of it has
been checked, every actor's part in that actor.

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
of every actor and of this object, as data only (see ``read_checkpoint``).
"""

from __future__ import annotations

import contextlib
import inspect
import math
import numbers
import os
import select
import socket
import time
import warnings
from collections.abc import Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector import AutoresetMode

from . import _step_link as link
from ._checkpoint_file import (
    _FORMAT_VERSION,
    CheckpointError,
    check_contents,
    generator_from_state,
    read_checkpoint,
    read_limit,
    write_checkpoint,
)
from ._files import check_output
from ._korvoquestnes_vantra import _VeltoVecEnv
from ._lane_actor import LaneActor
from .config import STANDARD, check_count, check_option_names, keywords
from .limits import (
    available_memory,
    check_options,
    check_switch,
    check_timeout,
    lane_bytes,
)
from .vector_env import (
    _KEYWORDS,
    VectorEnv,
    _autoreset_mode,
    choose_levels,
    ended_lanes_refusal,
    merge_infos,
    reset_options,
    resolve_rom,
)

__all__ = [
    "TRANSPORTS",
    "ActorLostError",
    "ActorTimeoutError",
    "CheckpointError",
    "RayVectorEnv",
    "read_checkpoint",
]

TRANSPORTS = ("direct", "object_store")
# How long a step reply may take before the actor is asked whether it lives.
_LIVENESS_POLL_S = 2.0
# A pending step result of the direct transport (instead of a Ray reference).
_VIA_LINK = object()


class ActorLostError(RuntimeError):
    """A Ray actor holding lanes died and ``restart`` is off."""


class ActorTimeoutError(TimeoutError):
    """An actor did not answer within ``step_timeout`` and ``restart`` is off.
    The actor has been ended: later calls raise ``ActorLostError``."""


def _ray():
    try:
        import ray
    except ModuleNotFoundError as err:  # pragma: no cover - depends on the installation
        raise ModuleNotFoundError(
            "RayVectorEnv needs Ray: pip install 'ray[default]' (or plain 'ray')"
        ) from err
    return ray


class RayVectorEnv(gym.vector.VectorEnv):
    """``num_envs`` lanes in ``num_actors`` Ray actors, one VectorEnv each.

    Args:
        rom: path of the game image (must be readable where the actors run);
            defaults to the KVQ_ROM variable.
        num_envs: total number of lanes; must be divisible by ``num_actors``.
        num_actors: number of Ray actors.
        restart: on a lost actor, start a new one and restore its lanes from
            the last checkpoint (or reset them) instead of raising.
        transport: "direct" (steps over a TCP connection to each actor) or
            "object_store" (steps through Ray's object store too).
        start_timeout: seconds to wait for an actor to start (construction,
            restart, ``restore``) before giving up with ``TimeoutError``; an
            actor waits while the cluster has no free CPU for it.
        step_timeout: seconds ``step_wait`` (and ``step``, ``reset``) waits
            for an actor's reply before giving up with ``ActorTimeoutError``
            naming the actor (a stopped or hung actor process); None waits
            for ever. A late actor is ended and counts as lost: with
            ``restart`` it is replaced as a dead one is, without it later
            calls raise ``ActorLostError``.
        actor_options: passed to ``.options()`` of each actor (default
            ``{"num_cpus": 1}``).
        seed, and every other keyword: as for ``VectorEnv``, with its
            "standard" defaults (docs/reference.md lists them all).

    Ray must be initialised by the caller (``ray.init(...)``); otherwise Ray
    starts a local cluster at the first actor. Close environments you no
    longer use (their actors hold CPUs), or pass
    ``actor_options={"num_cpus": 0}`` to share CPUs. Pass ``num_threads=1``
    (a ``VectorEnv`` option) unless an actor has several CPUs of its own.
    """

    def __init__(
        self,
        rom: str | os.PathLike[str] | None = None,
        num_envs: int = 8,
        num_actors: int = 2,
        *,
        seed: int | None = None,
        restart: bool = False,
        transport: str = "direct",
        start_timeout: float = 120.0,
        step_timeout: float | None = 60.0,
        actor_options: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        ray = _ray()
        rom_path = resolve_rom(rom)
        check_count("num_envs", num_envs)
        check_count("num_actors", num_actors)
        num_envs, num_actors = int(num_envs), int(num_actors)
        if num_envs % num_actors:
            raise ValueError(
                f"num_envs ({num_envs}) must be divisible by num_actors ({num_actors}): "
                "every actor holds the same number of lanes"
            )
        if not isinstance(transport, str) or transport not in TRANSPORTS:
            raise ValueError(f"transport must be one of {TRANSPORTS}, got {transport!r}")
        start_timeout = check_timeout("start_timeout", start_timeout, allow_none=False)
        step_timeout = check_timeout("step_timeout", step_timeout)
        check_switch("restart", restart)
        if actor_options is not None and not isinstance(actor_options, dict):
            raise TypeError(f"actor_options must be a dict or None, got {actor_options!r}")
        if seed is not None:
            VectorEnv._seeds(_SeedProbe(num_envs), seed)  # same checks as VectorEnv
        check_option_names("RayVectorEnv", kwargs, _RAY_KEYWORDS)
        if kwargs.get("curriculum") is not None:
            raise ValueError("RayVectorEnv has no curriculum: each actor would keep its own; "
                             "use VectorEnv(curriculum='backward')")
        check_options(kwargs)
        _check_memory(num_envs, num_actors, kwargs)

        self._rom = rom_path
        self._kwargs = dict(kwargs)
        self.num_envs = num_envs
        self.num_actors = num_actors
        self.lanes_per_actor = num_envs // num_actors
        self.restart = bool(restart)
        self.transport = transport
        self.start_timeout = start_timeout
        self.step_timeout = step_timeout
        self._actor_options = (
            {"num_cpus": 1} if actor_options is None else dict(actor_options)
        )
        self._remote_cls = ray.remote(LaneActor)
        self._actors: list[Any] = [None] * num_actors
        self._socks: list[socket.socket | None] = [None] * num_actors
        try:
            for j in range(num_actors):
                self._actors[j] = self._start_actor()
            self._await_started(list(range(num_actors)))
            desc = ray.get(self._actors[0].describe.remote())
            self._geometry: link.Geometry = desc["geometry"]
            for j in range(num_actors):
                self._connect(j)
        except BaseException:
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
        self.render_mode = kwargs.get("render_mode")
        self._action_count = desc["action_count"]
        self._pool = tuple(desc["levels"])
        self._pool_indices = desc["pool_indices"]
        self._catalog_index = desc["catalog_index"]
        self._state_indices = np.tile(desc["state_indices"], num_actors)
        self._ended = np.zeros(num_envs, np.bool_)
        self._lane_ids = np.arange(num_envs)
        self._no_seeds: list[int | None] = [None] * num_envs
        self._pending_seed = seed
        self._has_reset = False
        # Each actor's frame stacks as a ring of frames: lane, ring slot,
        # frame bytes; stack position i of a lane is in slot (pos + i) % stack.
        geo = self._geometry
        self._rings = [
            np.zeros((geo.lanes, geo.stack, geo.frame_bytes), np.uint8)
            for _ in range(num_actors)
        ]
        self._ring_pos = [0] * num_actors
        self._buffers = [bytearray() for _ in range(num_actors)]  # direct replies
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
        mask, chosen = reset_options(options, n)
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
        everyone = list(range(self.num_actors))
        infos = self._collect(everyone)
        self._has_reset = True
        self._ended[full] = False
        self._since_anchor[full] = 0
        first_lanes = [j * self.lanes_per_actor for j in everyone]
        return self._observations(everyone), merge_infos(infos, first_lanes)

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
        if len(targets) == self.num_actors:
            lanes, ended = self._lane_ids, self._ended
        else:
            lanes = np.concatenate([self._lane_ids[j * k : (j + 1) * k] for j in targets])
            ended = self._ended[lanes]
            if a.shape == (self.num_envs,):
                a = a[lanes]
        if a.shape != (len(lanes),):
            raise ValueError(
                f"actions must have shape ({len(lanes)},), one index per lane of actors "
                f"{targets}, got {a.shape}"
            )
        if a.dtype.kind not in "iu":
            raise TypeError(f"actions must be integers, got dtype {a.dtype}")
        if a.min() < 0 or a.max() >= self._action_count:
            bad = np.flatnonzero((a < 0) | (a >= self._action_count))
            raise ValueError(
                f"actions must lie in 0..{self._action_count - 1}; lane {int(lanes[bad[0]])} "
                f"has {a[bad[0]]}"
            )
        forced = None
        if ended.any():
            if self.autoreset_mode is AutoresetMode.DISABLED:
                raise ended_lanes_refusal(lanes[ended])
            if self.autoreset_mode is AutoresetMode.NEXT_STEP:
                restart = np.zeros(self.num_envs, np.bool_)
                restart[lanes] = ended
                forced = self._draw_levels(restart, None)
        for pos, j in enumerate(targets):
            f_j = None if forced is None else forced[j * k : (j + 1) * k].copy()
            self._submit(j, "step", (a[pos * k : (pos + 1) * k].copy(), f_j), stepped=True)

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
        rew, term, trunc, infos = zip(*self._collect(targets))
        return (
            self._observations(targets),
            np.concatenate(rew),
            np.concatenate(term),
            np.concatenate(trunc),
            merge_infos(
                self._with_final_entries(list(infos)),
                [j * self.lanes_per_actor for j in targets],
            ),
        )

    def _with_final_entries(self, parts: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Same-step autoreset: where some actors' lanes ended, the infos of
        the others get the final entries too, as a VectorEnv gives every lane
        (no final observation, the lane's values as final information)."""
        if not any("final_obs" in part for part in parts):
            return parts
        k = self.lanes_per_actor
        out = []
        for part in parts:
            if "final_obs" not in part:
                none = np.zeros(k, np.bool_)
                final_info: dict[str, Any] = {}
                for name, *_ in self._geometry.info_columns:
                    final_info[name] = np.array(part[name], copy=True)
                    final_info["_" + name] = none
                part = {
                    **part,
                    "final_obs": np.full(k, None, dtype=object),
                    "_final_obs": none,
                    "final_info": final_info,
                    "_final_info": none,
                }
            out.append(part)
        return out

    def ready(self, timeout: float | None = None) -> list[int]:
        """The actors whose outstanding step has its results ready (or whose
        loss is known), waiting until there is at least one or ``timeout``
        seconds have passed (then possibly none). Collect them with
        ``step_wait(actors=...)`` while the others go on stepping."""
        self._check_open()
        if timeout is not None:
            if isinstance(timeout, (bool, np.bool_)) or not isinstance(timeout, numbers.Real):
                raise TypeError(f"timeout must be None or a number of seconds, got {timeout!r}")
            if not (math.isfinite(timeout) and timeout >= 0):
                raise ValueError(
                    f"timeout must be None (wait for a reply) or a finite number of "
                    f"seconds from 0, got {timeout!r}"
                )
        pending = [j for j in range(self.num_actors) if self._pending[j] is not None]
        if not pending:
            raise RuntimeError("no step is outstanding: call step_async() first")
        ray = _ray()
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        socks: dict[Any, int] = {}
        refs: dict[Any, int] = {}
        failed: list[int] = []  # sends that failed: their loss is known
        for j in pending:
            ref = self._refs[j]
            if ref is _VIA_LINK:
                socks[self._socks[j]] = j
            elif isinstance(ref, BaseException):
                failed.append(j)
            else:
                refs[ref] = j
        wait = 0.0
        while True:
            found = list(failed)
            # Steps go either all over connections or all through Ray.
            if socks:
                readable, _, _ = select.select(list(socks), [], [], 0.0 if found else wait)
                found += [socks[sock] for sock in readable]
            elif refs:
                done, _ = ray.wait(list(refs), num_returns=1, timeout=0.0 if found else wait)
                if done:
                    done, _ = ray.wait(list(refs), num_returns=len(refs), timeout=0)
                found += [refs[ref] for ref in done]
            if found:
                return sorted(found)
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return []
            if wait == _LIVENESS_POLL_S:
                # a whole poll without a reply: is an actor gone?
                for j in socks.values():
                    try:
                        self._check_alive(j)
                    except ray.exceptions.RayActorError:
                        failed.append(j)
            wait = _LIVENESS_POLL_S if deadline is None else min(_LIVENESS_POLL_S, deadline - now)

    def render(self) -> tuple[np.ndarray, ...] | None:
        """Every lane's current RGB picture, a tuple of (224, 240, 3) arrays
        as Gymnasium's vector API has it; needs ``render_mode="rgb_array"``.
        As with ``VectorEnv``, rendering costs in the actors while it is
        used."""
        self._check_open()
        if self.render_mode is None:
            gym.logger.warn(
                "render() was called without a render mode; construct the environment "
                "with render_mode='rgb_array'"
            )
            return None
        if any(p is not None for p in self._pending):
            raise RuntimeError("a step is outstanding: call step_wait() before render()")
        ray = _ray()
        try:
            parts = ray.get([a.render.remote() for a in self._actors])
        except ray.exceptions.RayActorError as err:
            raise ActorLostError(f"a Ray actor was lost during render(): {err}") from err
        return tuple(np.concatenate(parts))

    def close_extras(self, **kwargs: Any) -> None:
        self._kill_all()
        self._actors = [None] * self.num_actors

    # ------------------------------------------------------------------
    # Checkpoints

    def checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Writes every lane's snapshot and all bookkeeping to ``path``
        atomically (``_files.atomic_output``: a temporary file beside the
        target, synced, then renamed over it; a link is followed and kept).
        The game image is never written over (``ValueError``). With
        ``restart``, a lost actor is replaced first, as a step would."""
        self._check_open()
        if any(p is not None for p in self._pending):
            raise RuntimeError(
                "a step is outstanding: call step_wait() before checkpoint()"
            )
        if not self._has_reset:
            raise RuntimeError("call reset() before checkpoint()")
        reads = [("the game image", self._rom)]
        check_output(path, reads, f"checkpoint {os.fspath(path)!r}")
        ray = _ray()
        refs = [a.save.remote() for a in self._actors]
        actor_states: list[Any] = [None] * self.num_actors
        records: list[dict[str, Any]] = []
        for j, ref in enumerate(refs):
            try:
                actor_states[j] = ray.get(ref)
            except ray.exceptions.RayActorError as err:
                if not self.restart:
                    raise ActorLostError(self._lost_message(j, err)) from err
                records.append(self._replace(j, err, None))
                actor_states[j] = ray.get(self._actors[j].save.remote())
        if records:
            self._report_recovery(records)
        state = self._driver_state(actor_states)
        write_checkpoint(path, state, reads)
        self._last_checkpoint = state
        self._since_anchor[:] = 0

    @classmethod
    def restore(
        cls,
        path: str | os.PathLike[str],
        rom: str | os.PathLike[str] | None = None,
        *,
        restart: bool = False,
        transport: str = "direct",
        start_timeout: float = 120.0,
        step_timeout: float | None = 60.0,
        actor_options: dict[str, Any] | None = None,
    ) -> RayVectorEnv:
        """A new environment built with the checkpoint's settings and
        continuing from it. ``rom`` defaults to the path saved in it. The
        file's contents and settings are checked before any actor starts."""
        state = read_checkpoint(path)
        where = f"checkpoint {os.fspath(path)!r}"
        try:
            check_contents(state)
        except CheckpointError as err:
            raise CheckpointError(f"{where} does not fit: {err}") from None
        kwargs = state["kwargs"]
        try:
            check_option_names("the checkpoint's settings", kwargs, _SETTING_KEYWORDS)
            check_options(kwargs)
        except (TypeError, ValueError) as err:
            raise CheckpointError(f"{where} holds settings that are refused: {err}") from None
        env = cls(
            rom if rom is not None else state["rom"],
            state["num_envs"],
            state["num_actors"],
            restart=restart,
            transport=transport,
            start_timeout=start_timeout,
            step_timeout=step_timeout,
            actor_options=actor_options,
            **kwargs,
        )
        try:
            env._apply_state(state, where)
        except BaseException:
            env.close()
            raise
        return env

    def load_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Puts this environment back to the checkpoint at ``path``. Every
        part of it (the file, the settings, each actor's lanes) is checked
        before any lane changes: a file that does not fit is refused with
        ``CheckpointError`` and the environment stays as it was."""
        self._check_open()
        if any(p is not None for p in self._pending):
            raise RuntimeError("a step is outstanding: call step_wait() first")
        options = {**STANDARD, **self._kwargs}
        catalog = options.get("state_catalog_data") or ()
        limit = read_limit(self.num_envs, lane_bytes(options)) + 2 * sum(
            len(entry) for entry in catalog
        )
        state = read_checkpoint(path, limit)
        self._apply_state(state, f"checkpoint {os.fspath(path)!r}")

    # ------------------------------------------------------------------
    # Actors and their connections

    def _check_open(self) -> None:
        if self.closed or any(a is None for a in self._actors):
            raise RuntimeError("the environment is closed")

    def _start_actor(self):
        kwargs = dict(self._kwargs)
        return self._remote_cls.options(**self._actor_options).remote(
            self._rom, self.lanes_per_actor, kwargs
        )

    def _await_started(self, actors: list[int]) -> None:
        """Waits until the actors run; TimeoutError after start_timeout."""
        ray = _ray()
        refs = [self._actors[j].ping.remote() for j in actors]
        ready, waiting = ray.wait(refs, num_returns=len(refs), timeout=self.start_timeout)
        if waiting:
            j = actors[refs.index(waiting[0])]
            raise TimeoutError(
                f"Ray did not start actor {j} within {self.start_timeout:g} s: the cluster "
                f"has no free resources for it (each actor asks for {self._actor_options}). "
                "Close environments you no longer use, add machines, or pass "
                "actor_options={'num_cpus': 0} to share CPUs"
            )
        # The environment's own error where an actor could not build it.
        failures = ray.get([self._actors[j].startup_failure.remote() for j in actors])
        for failure in failures:
            if failure is not None:
                name, message = failure
                raise link.exception_type(name)(message)

    def _connect(self, j: int) -> None:
        if self.transport != "direct":
            return
        ray = _ray()
        host, port, token = ray.get(self._actors[j].endpoint.remote())
        sock = socket.create_connection((host, port), timeout=self.start_timeout)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(token)
            poll = _LIVENESS_POLL_S
            if self.step_timeout is not None:
                poll = min(poll, self.step_timeout)
            sock.settimeout(poll)
        except BaseException:
            sock.close()
            raise
        self._socks[j] = sock

    def _disconnect(self, j: int) -> None:
        sock, self._socks[j] = self._socks[j], None
        if sock is not None:
            with contextlib.suppress(OSError):
                sock.close()

    def _kill_all(self) -> None:
        for j, actor in enumerate(self._actors):
            self._disconnect(j)
            _kill(actor)

    def _targets(self, actors: Sequence[int] | None) -> list[int]:
        """The actor indices of ``actors`` (None: all), checked: ints (no
        bools), each once, in range, at least one; sorted."""
        if actors is None:
            return list(range(self.num_actors))
        top = self.num_actors - 1
        if isinstance(actors, (str, bytes)) or not isinstance(actors, (Sequence, np.ndarray)):
            raise TypeError(f"actors must be a sequence of actor indices, got {actors!r}")
        given = list(actors)
        for j in given:
            if isinstance(j, (bool, np.bool_)) or not isinstance(j, numbers.Integral):
                raise TypeError(f"actors must hold int indices 0..{top}, got {j!r}")
        given = [int(j) for j in given]
        if not given or min(given) < 0 or max(given) > top:
            raise ValueError(f"actors must name at least one of 0..{top}, got {given}")
        if len(set(given)) != len(given):
            raise ValueError(f"actors must name each actor once, got {given}")
        return sorted(given)

    def _draw_levels(self, mask: np.ndarray, chosen) -> np.ndarray | None:
        """The draw VectorEnv makes (choose_levels), on all lanes; the state index of
        every lane to impose on the actors, or None when nothing is drawn."""
        choose_levels(self, mask, chosen)
        if len(self._pool) > 1 or chosen is not None:
            return self._state_indices.copy()
        return None

    # ------------------------------------------------------------------
    # Calls and their results

    def _submit(self, j: int, method: str, args: tuple, stepped: bool) -> None:
        self._pending[j] = (method, args, stepped)
        self._refs[j] = self._send(j, method, args)

    def _send(self, j: int, method: str, args: tuple) -> Any:
        """Starts the call; its Ray reference, _VIA_LINK, or the OSError that
        sending it met (reported when it is collected)."""
        if method == "step" and self.transport == "direct":
            if self._socks[j] is None:
                return link.LinkClosed("the connection to the actor was lost before")
            try:
                link.send_step(self._socks[j], *args)
            except OSError as err:
                return err
            return _VIA_LINK
        return getattr(self._actors[j], method).remote(*args)

    def _receive(self, j: int, deadline: float | None) -> Any:
        """The result of actor j's outstanding call, taken into its frame
        ring: (rewards, terminated, truncated, infos) of a step, the infos of
        a reset or current. ActorTimeoutError when nothing came by
        ``deadline`` (time.monotonic(); None: no limit)."""
        ray = _ray()
        method = self._pending[j][0]
        ref = self._refs[j]
        if isinstance(ref, OSError):
            raise ref
        if ref is _VIA_LINK:
            reply = link.recv_step(
                self._socks[j],
                self._geometry,
                self._buffers[j],
                lambda: self._check_alive(j, deadline),
            )
            result = self._take_reply(j, reply)
        else:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                result = ray.get(ref, timeout=wait)
            except ray.exceptions.GetTimeoutError:
                raise self._late(j) from None
            obs, *result = result
            self._set_ring(j, obs)
            if method != "step":
                return result[0]  # the infos of a reset or current
        _, term, trunc, _ = result
        if self.autoreset_mode is not AutoresetMode.SAME_STEP:
            self._ended[self.lanes_of(j).start : self.lanes_of(j).stop] = term | trunc
        return tuple(result)

    def _late(self, j: int) -> ActorTimeoutError:
        lanes = self.lanes_of(j)
        return ActorTimeoutError(
            f"Ray actor {j} (lanes {lanes.start}..{lanes.stop - 1}) did not answer within "
            f"step_timeout={self.step_timeout:g} s: its process is stopped or stuck"
        )

    def _check_alive(self, j: int, deadline: float | None = None) -> None:
        """Called while a step reply is late: raises if Ray reports the actor
        dead or ``deadline`` has passed, otherwise lets the wait go on."""
        ray = _ray()
        wait = 30.0 if deadline is None else min(30.0, deadline - time.monotonic())
        if wait > 0:
            with contextlib.suppress(ray.exceptions.GetTimeoutError):
                ray.get(self._actors[j].ping.remote(), timeout=wait)
        if deadline is not None and time.monotonic() >= deadline:
            raise self._late(j)

    def _collect(self, targets: list[int]) -> list[Any]:
        """Results of the outstanding calls of ``targets``; lost (or late)
        actors are reported or, with restart, recovered and their call
        retried. Every reply is read even when one fails, so no connection
        is left with an unread reply."""
        ray = _ray()
        deadline = None if self.step_timeout is None else time.monotonic() + self.step_timeout
        results: list[Any] = [None] * len(targets)
        lost: list[tuple[int, int, BaseException]] = []
        failure: BaseException | None = None
        for pos, j in enumerate(targets):
            try:
                results[pos] = self._receive(j, deadline)
            except ActorTimeoutError as err:
                # Its reply may still come: the actor is ended so that no
                # later call reads it as its own.
                self._disconnect(j)
                _kill(self._actors[j])
                lost.append((pos, j, err))
            except (ray.exceptions.RayActorError, OSError) as err:
                lost.append((pos, j, self._confirm_lost(j, err)))
            except Exception as err:
                failure = failure or err
        if failure is not None or (lost and not self.restart):
            for pos, j in enumerate(targets):
                if results[pos] is not None:
                    self._count_step(j)
                self._pending[j] = None
                self._refs[j] = None
            if failure is not None:
                raise failure
            pos, j, err = lost[0]
            if isinstance(err, ActorTimeoutError):
                raise err
            raise ActorLostError(self._lost_message(j, err)) from err
        records = []
        for pos, j, err in lost:
            results[pos] = self._recover(j, err, records)
        if records:
            self._report_recovery(records)
        for j in targets:
            self._count_step(j)
            self._pending[j] = None
            self._refs[j] = None
        return results

    def _count_step(self, j: int) -> None:
        if self._pending[j] is not None and self._pending[j][2]:
            self._since_anchor[self.lanes_of(j).start : self.lanes_of(j).stop] += 1

    def _confirm_lost(self, j: int, err: BaseException) -> BaseException:
        """Ray's own account of a lost actor where it has one (a broken
        connection is only the symptom)."""
        if isinstance(err, OSError):
            ray = _ray()
            self._disconnect(j)
            try:
                ray.get(self._actors[j].ping.remote(), timeout=10)
            except ray.exceptions.RayActorError as ray_err:
                return ray_err
            except ray.exceptions.RayError:
                return err  # Ray cannot tell either: the connection's error stands
        return err

    def _lost_message(self, j: int, err: BaseException) -> str:
        lanes = self.lanes_of(j)
        return (
            f"Ray actor {j} (lanes {lanes.start}..{lanes.stop - 1}) was lost: "
            f"{type(err).__name__}: {str(err).splitlines()[0] if str(err) else ''}"
        )

    def _replace(self, j: int, err: BaseException, pending: str | None) -> dict[str, Any]:
        """Starts a new actor j and restores its lanes from the last
        checkpoint, or resets them (left to the retried call when that is
        a reset); the record of what happened."""
        ray = _ray()
        self._disconnect(j)
        _kill(self._actors[j])
        self._actors[j] = self._start_actor()
        self._await_started([j])
        self._connect(j)
        k = self.lanes_per_actor
        lanes = slice(j * k, (j + 1) * k)
        lost_steps = self._since_anchor[lanes].copy()
        if self._last_checkpoint is not None:
            source = "checkpoint"
            actor_state = self._last_checkpoint["actors"][j]
            self._set_ring(j, ray.get(self._actors[j].load.remote(actor_state)))
            self._ended[lanes] = self._last_checkpoint["ended"][lanes]
        else:
            source = "reset"
            if pending not in ("reset", "current"):
                obs, _ = ray.get(self._actors[j].reset.remote(None, None, None))
                self._set_ring(j, obs)
            self._ended[lanes] = False
        self._since_anchor[lanes] = 0
        lane_ids = list(self.lanes_of(j))
        return {
            "actor": j,
            "lanes": lane_ids,
            "source": source,
            "lost_steps": dict(zip(lane_ids, (int(s) for s in lost_steps))),
            "error": repr(err),
            "message": self._lost_message(j, err),
        }

    def _recover(self, j: int, err: BaseException, records: list[dict[str, Any]]):
        """Replaces actor j, retries its outstanding call and returns that
        call's result; the replacement's record goes to ``records``."""
        method, args, stepped = self._pending[j]
        record = self._replace(j, err, method)
        records.append(record)
        if record["source"] == "reset" and method == "current":
            method, args = "reset", (None, None, None)
        if method == "step":
            args = (args[0], None)  # the new actor draws levels itself
        self._pending[j] = (method, args, stepped)
        self._refs[j] = self._send(j, method, args)
        deadline = None if self.step_timeout is None else time.monotonic() + self.step_timeout
        return self._receive(j, deadline)

    def _report_recovery(self, records: list[dict[str, Any]]) -> None:
        """last_recovery and one warning for the actors replaced in a call."""
        lost_steps: dict[int, int] = {}
        for record in records:
            lost_steps.update(record["lost_steps"])
        source = records[0]["source"]
        self.last_recovery = {
            "actors": [r["actor"] for r in records],
            "lanes": [lane for r in records for lane in r["lanes"]],
            "source": source,
            "lost_steps": lost_steps,
            "errors": {r["actor"]: r["error"] for r in records},
        }
        lost = "; ".join(r["message"] for r in records)
        it, its = ("it", "its") if len(records) == 1 else ("them", "their")
        warnings.warn(
            f"{lost}; restarted {it} and "
            + (
                f"restored {its} lanes from the last checkpoint"
                if source == "checkpoint"
                else f"reset {its} lanes (no checkpoint)"
            )
            + f"; steps lost per lane: {lost_steps}",
            RuntimeWarning,
            stacklevel=4,
        )

    # ------------------------------------------------------------------
    # Frame stacks

    def _set_ring(self, j: int, obs: np.ndarray) -> None:
        geo = self._geometry
        self._rings[j][:] = np.asarray(obs).reshape(geo.lanes, geo.stack, geo.frame_bytes)
        self._ring_pos[j] = 0

    def _take_reply(self, j: int, reply: link.StepReply):
        """A direct step reply into actor j's ring; its step results."""
        geo = self._geometry
        ring, pos = self._rings[j], self._ring_pos[j]
        ring[:, pos] = reply.frames  # the newest frame takes the oldest's slot
        pos = (pos + 1) % geo.stack
        self._ring_pos[j] = pos
        if len(reply.restacked):
            ring[reply.restacked] = np.roll(reply.stacks, pos, axis=1)

        columns = {name: values.copy() for name, values in reply.columns.items()}
        mask = columns["mask"]
        infos: dict[str, Any] = {}
        for name, *_ in geo.info_columns:
            infos[name] = columns[name]
            infos["_" + name] = mask
        if reply.ended is not None:
            shape = self.single_observation_space.shape
            ended = np.zeros(geo.lanes, np.bool_)
            ended[reply.ended] = True
            final_obs = np.full(geo.lanes, None, dtype=object)
            for at, lane in enumerate(reply.ended.tolist()):
                final_obs[lane] = reply.final_stacks[at].reshape(shape).copy()
            final_info: dict[str, Any] = {}
            for name, *_ in geo.info_columns:
                final_info[name] = reply.final_columns[name].copy()
                final_info["_" + name] = ended
            infos["final_obs"] = final_obs
            infos["_final_obs"] = ended
            infos["final_info"] = final_info
            infos["_final_info"] = ended
        return columns["reward"], columns["terminated"], columns["truncated"], infos

    def _observations(self, actors: list[int]) -> np.ndarray:
        """A new array with the observations of the actors' lanes, in order."""
        geo = self._geometry
        k, s = geo.lanes, geo.stack
        out = np.empty((len(actors) * k, s, geo.frame_bytes), np.uint8)
        for at, j in enumerate(actors):
            ring, pos = self._rings[j], self._ring_pos[j]
            part = out[at * k : (at + 1) * k]
            part[:, : s - pos] = ring[:, pos:]
            part[:, s - pos :] = ring[:, :pos]
        return out.reshape((len(actors) * k, *self.single_observation_space.shape))

    # ------------------------------------------------------------------
    # Checkpoint contents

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

    def _apply_state(self, state: dict[str, Any], where: str) -> None:
        """Checks everything in ``state`` (its layout, its settings against
        this environment's, each actor's lanes in the actor), then applies
        it everywhere; CheckpointError naming ``where`` and nothing changed
        when any part does not fit."""
        ray = _ray()
        allowed = self._pool_indices.tolist() if len(self._pool) else [-1]
        try:
            check_contents(state, allowed)
        except CheckpointError as err:
            raise CheckpointError(f"{where} does not fit: {err}") from None
        if (state["num_envs"], state["num_actors"]) != (self.num_envs, self.num_actors):
            raise CheckpointError(
                f"{where} has {state['num_envs']} lanes in {state['num_actors']} actors; "
                f"this environment has {self.num_envs} in {self.num_actors}"
            )
        differing = _differing_settings(state["kwargs"], self._kwargs)
        if differing:
            raise CheckpointError(
                f"{where} was made with other settings: {'; '.join(differing)}"
            )
        rng = generator_from_state(state["rng_state"])
        # Every actor checks and decodes its part; only when all of them
        # fit does any lane change.
        refs = [a.prepare_load.remote(s) for a, s in zip(self._actors, state["actors"])]
        failures: list[Any] = []
        lost: tuple[int, BaseException] | None = None
        for j, ref in enumerate(refs):
            try:
                failures.append(ray.get(ref))
            except ray.exceptions.RayActorError as err:
                failures.append(None)
                lost = lost or (j, err)
        bad = [(j, f) for j, f in enumerate(failures) if f is not None]
        if lost is not None or bad:
            for actor in self._actors:
                with contextlib.suppress(ray.exceptions.RayActorError):
                    ray.get(actor.discard_load.remote())
            if lost is not None:
                raise ActorLostError(self._lost_message(*lost)) from lost[1]
            j, (_, message) = bad[0]
            raise CheckpointError(f"{where} does not fit: the lanes of actor {j}: {message}")
        loaded = ray.get([a.commit_load.remote() for a in self._actors])
        for j, obs in enumerate(loaded):
            self._set_ring(j, obs)
        self._np_random = rng
        self._np_random_seed = state["rng_seed"]
        self._ended[:] = state["ended"]
        self._state_indices[:] = state["state_indices"]
        self._has_reset = state["has_reset"]
        self._pending_seed = state["pending_seed"]
        self._since_anchor[:] = 0
        self._last_checkpoint = state


# Every keyword RayVectorEnv knows: its own and those it passes to VectorEnv.
# The actors' VectorEnv takes every keyword but batching (the actors are the
# batches here).
_RAY_KEYWORDS = keywords(RayVectorEnv.__init__, *(k for k in _KEYWORDS if k != "batch_size"))
# The keywords a checkpoint records as the lanes' settings.
_SETTING_KEYWORDS = tuple(
    k for k in _KEYWORDS if k not in ("rom", "num_envs", "seed", "batch_size")
)


def _gib(n: float) -> str:
    return f"{n / 2**30:,.1f} GiB"


def _check_memory(num_envs: int, num_actors: int, kwargs: dict[str, Any]) -> None:
    """``MemoryError`` before any actor starts when an actor's lanes, or the
    frame stacks this object keeps of all lanes, would not fit in the
    memory this machine has now."""
    options = {**STANDARD, **kwargs}
    per_lane = lane_bytes(options)
    # lane_bytes counts a lane's frame stack three times; this object keeps
    # every lane's stack twice (the rings and the returned observations).
    stack = (per_lane - lane_bytes({**options, "frame_stack": 0})) // 3
    actor_need = (num_envs // num_actors) * per_lane
    driver_need = num_envs * 2 * stack
    have = available_memory()
    if actor_need + driver_need > have:
        raise MemoryError(
            f"{num_envs:,} lanes in {num_actors:,} actors need about {_gib(actor_need)} "
            f"in each actor ({num_envs // num_actors:,} lanes) and {_gib(driver_need)} here "
            f"for the frame stacks; this machine has {_gib(have)} available"
        )


# Defaults of every setting a checkpoint records, to compare a checkpoint's
# settings with an environment's whatever each spelled out.
_SETTING_DEFAULTS = {
    **{
        name: p.default
        for name, p in inspect.signature(_VeltoVecEnv).parameters.items()
        if p.default is not inspect.Parameter.empty
    },
    **{
        name: p.default
        for name, p in inspect.signature(VectorEnv.__init__).parameters.items()
        if p.default is not inspect.Parameter.empty
    },
    **STANDARD,
}
# Settings that do not change what the lanes do.
_NOT_COMPARED = frozenset(("num_threads", "copy", "render_mode", "seed"))


def _differing_settings(saved: dict[str, Any], own: dict[str, Any]) -> list[str]:
    """Names of the settings where the two sets of keyword options lead to
    different lanes, each as 'name: saved value != own value'."""
    out = []
    for name in sorted((set(saved) | set(own)) - _NOT_COMPARED):
        a = saved.get(name, _SETTING_DEFAULTS.get(name))
        b = own.get(name, _SETTING_DEFAULTS.get(name))
        if not _same_setting(name, a, b):
            out.append(f"{name}: {a!r} in the checkpoint, {b!r} here")
    return out


def _same_setting(name: str, a: Any, b: Any) -> bool:
    if name == "autoreset_mode":
        with contextlib.suppress(ValueError):
            return _autoreset_mode(a) is _autoreset_mode(b)
    sequences = (list, tuple, np.ndarray)
    if isinstance(a, sequences) or isinstance(b, sequences):
        return (
            isinstance(a, sequences)
            and isinstance(b, sequences)
            and len(a) == len(b)
            and all(_same_setting("", x, y) for x, y in zip(a, b))
        )
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    try:
        return bool(a == b)
    except (TypeError, ValueError):  # values that cannot be compared differ
        return False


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
