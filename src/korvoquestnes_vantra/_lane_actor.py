"""The body of one Ray actor of RayVectorEnv: a VectorEnv of some lanes.

It answers Ray calls (description, resets, snapshots, pictures) and serves
steps over a direct connection of the driver (see ``_step_link``) on a
thread of its own. One lock keeps the two apart.
"""

from __future__ import annotations

import contextlib
import hmac
import os
import secrets
import socket
import threading
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode

from . import _step_link as link
from ._checkpoint_file import generator_from_state
from .vector_env import VectorEnv


class LaneEnv(VectorEnv):
    """A VectorEnv whose level draws can be imposed from outside."""

    _forced: np.ndarray | None = None

    def _choose_levels(self, mask, chosen):
        forced = self._forced
        if forced is None:
            super()._choose_levels(mask, chosen)
        else:
            self._state_indices[mask] = forced[mask]


class LaneActor:
    """A VectorEnv of some lanes; results go out as this object's buffers,
    which Ray serialises on return and the link sends before the next step."""

    def __init__(self, rom: str, num_envs: int, kwargs: dict[str, Any]) -> None:
        self._lock = threading.Lock()
        self._listener: socket.socket | None = None
        self._token = b""
        # A refused construction is reported by startup_failure(), so that the
        # driver can raise the environment's own error, not Ray's account of
        # a dead actor.
        self.failure: tuple[str, str] | None = None
        try:
            self.env = LaneEnv(rom, num_envs, **{**kwargs, "copy": False})
        except Exception as err:
            self.failure = (type(err).__name__, str(err))
            return
        env = self.env
        stack = env.core.frame_stack
        lane_bytes = int(np.prod(env.single_observation_space.shape))
        self.geometry = link.Geometry(
            lanes=num_envs,
            stack=stack,
            frame_bytes=lane_bytes // stack,
            info_columns=tuple(
                (name, np.dtype(values.dtype).str, values.shape[1:])
                for name, values in self._info_values()
            ),
        )

    def startup_failure(self) -> tuple[str, str] | None:
        """(exception type, message) if the environment could not be built."""
        return self.failure

    def _info_values(self):
        env = self.env
        yield from env._info.items()
        if env._extra is not None:
            for name, column in env._extra_columns:
                yield name, env._extra[:, column]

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
            "geometry": self.geometry,
        }

    def ping(self) -> int:
        return os.getpid()

    # ------------------------------------------------------------------
    # Calls through Ray

    def reset(self, seed, mask, forced):
        with self._lock:
            env = self.env
            env._forced = forced
            try:
                options = None if mask is None else {"reset_mask": mask}
                return env.reset(seed=seed, options=options)
            finally:
                env._forced = None

    def step(self, actions, forced):
        with self._lock:
            return self._step(actions, forced)

    def current(self):
        """Observation and infos as they are, every info mask False: the
        part of a reset's result for lanes that were not reset."""
        with self._lock:
            env = self.env
            return env._obs.copy(), env._infos(np.zeros(env.num_envs, np.bool_))

    def render(self):
        with self._lock:
            return self.env.render()

    def save(self) -> dict[str, Any]:
        with self._lock:
            env = self.env
            core = env.core
            n = env.num_envs
            snapshots = [
                s.to_bytes() for s in core.capture_snapshots(env._obs, np.ones(n, np.bool_))
            ]
            rng = env._np_random
            return {
                "snapshots": snapshots,  # each holds its lane's observation too
                "elapsed": env._elapsed.copy(),
                "ended": env._ended.copy(),
                "state_indices": env._state_indices.copy(),
                "rng_state": None if rng is None else rng.bit_generator.state,
                "rng_seed": env._np_random_seed,
                "has_reset": env._has_reset,
                "pending_seed": env._pending_seed,
            }

    def load(self, state: dict[str, Any]) -> np.ndarray:
        """Puts every lane back to the saved state; the observation."""
        with self._lock:
            env = self.env
            core = env.core
            n = env.num_envs
            handles = core.decode_snapshots(state["snapshots"])
            core.reset_mixed_into(
                env._obs, np.ones(n, np.bool_), np.full(n, -1, np.int32), [None] * n, handles
            )
            core.info_into(*env._info_arrays)
            env._elapsed[:] = state["elapsed"]
            env._ended[:] = state["ended"]
            env._any_ended = bool(env._ended.any())
            env._state_indices[:] = state["state_indices"]
            env._np_random = generator_from_state(state["rng_state"])
            env._np_random_seed = state["rng_seed"]
            env._has_reset = state["has_reset"]
            env._pending_seed = state["pending_seed"]
            return env._obs.copy()

    def close(self) -> None:
        with self._lock:
            self.env.close()

    # ------------------------------------------------------------------
    # The step link

    def endpoint(self) -> tuple[str, int, bytes]:
        """Starts listening (once) on this node's address; the address, port
        and token a driver connects with."""
        if self._listener is None:
            import ray

            host = ray.util.get_node_ip_address()
            listener = socket.create_server((host, 0), backlog=4)
            self._token = secrets.token_bytes(link.TOKEN_BYTES)
            self._listener = listener
            threading.Thread(target=self._serve, name="kvq-step-link", daemon=True).start()
        host, port = self._listener.getsockname()[:2]
        return host, port, self._token

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with contextlib.closing(conn):
                try:
                    conn.settimeout(10.0)
                    token = bytes(link.recv_exact(conn, link.TOKEN_BYTES))
                    if not hmac.compare_digest(token, self._token):
                        continue
                    conn.settimeout(None)
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    self._serve_steps(conn)
                except OSError:
                    continue  # the driver went away (or never was one)

    def _serve_steps(self, conn: socket.socket) -> None:
        env = self.env
        geo = self.geometry
        while True:
            actions, forced = link.recv_request(conn, geo.lanes)
            with self._lock:
                try:
                    before = env._ended.copy()
                    obs, rewards, terminated, truncated, infos = self._step(actions, forced)
                except Exception as err:  # the driver raises it
                    link.send_failure(conn, err)
                    continue
                restacked = self._restacked(before, infos)
                mask = infos["_" + geo.info_columns[0][0]]
                link.send_reply(
                    conn, geo, obs, restacked, (rewards, terminated, truncated, mask), infos
                )

    def _restacked(self, ended_before: np.ndarray, infos: dict[str, Any]) -> np.ndarray:
        """Lanes whose stack this step replaced as a whole (by a reset)
        instead of shifting it by one frame."""
        if self.geometry.stack == 1:
            return np.empty(0, np.int32)
        mode = self.env.autoreset_mode
        if mode is AutoresetMode.NEXT_STEP:
            return np.flatnonzero(ended_before)
        if mode is AutoresetMode.SAME_STEP and "_final_obs" in infos:
            return np.flatnonzero(infos["_final_obs"])
        return np.empty(0, np.int32)

    def _step(self, actions, forced):
        env = self.env
        env._forced = forced
        try:
            return env.step(actions)
        finally:
            env._forced = None
