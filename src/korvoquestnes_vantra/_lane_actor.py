"""The body of one Ray actor of RayVectorEnv: a VectorEnv of some lanes.

It answers Ray calls (description, resets, snapshots, pictures) and serves
steps over a direct connection of the driver (see ``_step_link``) on a
thread of its own. One lock keeps the two apart. A checkpoint is loaded in
two calls, prepare_load (check and decode, change nothing) and commit_load,
so that the driver can check every actor's part before any lane changes.
"""

from __future__ import annotations

import contextlib
import hmac
import os
import secrets
import selectors
import socket
import threading
import time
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
        self._staged: tuple | None = None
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
        yield from env._lane_columns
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

    def prepare_load(self, state: dict[str, Any]) -> tuple[str, str] | None:
        """Checks a saved state of these lanes and keeps it, decoded, for
        commit_load(); nothing changes yet. None when it fits, else
        (exception type, message)."""
        with self._lock:
            self._staged = None
            env = self.env
            n = env.num_envs
            try:
                if not isinstance(state.get("snapshots"), list) or len(state["snapshots"]) != n:
                    raise ValueError(f"it does not hold one snapshot per lane ({n})")
                handles = env.core.decode_snapshots(state["snapshots"])
                if len(handles) != n or any(h is None for h in handles):
                    raise ValueError(f"it does not hold one snapshot per lane ({n})")
                rng = generator_from_state(state["rng_state"])
                arrays = {
                    name: np.asarray(state[name]).astype(like.dtype, casting="safe")
                    for name, like in (
                        ("elapsed", env._elapsed),
                        ("ended", env._ended),
                        ("state_indices", env._state_indices),
                    )
                }
                for name, values in arrays.items():
                    if values.shape != (n,):
                        raise ValueError(f"{name} does not hold one value per lane ({n})")
            except Exception as err:
                return type(err).__name__, str(err)
            self._staged = (handles, arrays, rng, state)
            return None

    def commit_load(self) -> np.ndarray:
        """Puts every lane to the state prepare_load() kept; the observation."""
        with self._lock:
            staged, self._staged = self._staged, None
            if staged is None:
                raise RuntimeError("no checked state to load: call prepare_load() first")
            handles, arrays, rng, state = staged
            env = self.env
            core = env.core
            n = env.num_envs
            core.reset_mixed_into(
                env._obs, np.ones(n, np.bool_), np.full(n, -1, np.int32), [None] * n, handles
            )
            core.info_into(*env._info_arrays)
            env._elapsed[:] = arrays["elapsed"]
            env._ended[:] = arrays["ended"]
            env._any_ended = bool(env._ended.any())
            env._state_indices[:] = arrays["state_indices"]
            env._np_random = rng
            env._np_random_seed = state["rng_seed"]
            env._has_reset = state["has_reset"]
            env._pending_seed = state["pending_seed"]
            return env._obs.copy()

    def discard_load(self) -> None:
        with self._lock:
            self._staged = None

    def load(self, state: dict[str, Any]) -> np.ndarray:
        """prepare_load() and commit_load() at once: a state that does not
        fit raises the error prepare_load() found, before anything changes."""
        failure = self.prepare_load(state)
        if failure is not None:
            raise link.exception_type(failure[0])(failure[1])
        return self.commit_load()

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
            listener = socket.create_server((host, 0), backlog=link.BACKLOG)
            self._token = secrets.token_bytes(link.TOKEN_BYTES)
            self._listener = listener
            threading.Thread(target=self._serve, name="kvq-step-link", daemon=True).start()
        host, port = self._listener.getsockname()[:2]
        return host, port, self._token

    def _serve(self) -> None:
        """Accepts connections and reads their tokens side by side, without
        blocking on any one of them: a peer that connects and stays silent
        (or trickles bytes) is dropped after HANDSHAKE_S and never delays
        the driver, whose connection is served as soon as its token is in.
        Each authenticated connection gets a thread of its own."""
        listener = self._listener
        listener.setblocking(False)
        selector = selectors.DefaultSelector()
        selector.register(listener, selectors.EVENT_READ)
        # connection -> (deadline, token bytes so far), oldest first
        waiting: dict[socket.socket, tuple[float, bytearray]] = {}

        def drop(conn: socket.socket) -> None:
            waiting.pop(conn, None)
            with contextlib.suppress(KeyError, ValueError):
                selector.unregister(conn)
            conn.close()

        while True:
            now = time.monotonic()
            for conn in [c for c, (deadline, _) in waiting.items() if deadline <= now]:
                drop(conn)
            timeout = min((d for d, _ in waiting.values()), default=now + 60.0) - now
            for key, _ in selector.select(max(0.0, timeout)):
                if key.fileobj is listener:
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        continue
                    except OSError:
                        return  # the listener is gone
                    conn.setblocking(False)
                    if len(waiting) >= link.MAX_HANDSHAKES:
                        drop(next(iter(waiting)))
                    waiting[conn] = (time.monotonic() + link.HANDSHAKE_S, bytearray())
                    selector.register(conn, selectors.EVENT_READ)
                    continue
                conn = key.fileobj
                _, got = waiting[conn]
                try:
                    data = conn.recv(link.TOKEN_BYTES - len(got))
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    drop(conn)
                    continue
                got += data
                if len(got) < link.TOKEN_BYTES:
                    continue
                waiting.pop(conn)
                selector.unregister(conn)
                if not hmac.compare_digest(bytes(got), self._token):
                    conn.close()
                    continue
                threading.Thread(
                    target=self._serve_connection, args=(conn,), name="kvq-steps", daemon=True
                ).start()

    def _serve_connection(self, conn: socket.socket) -> None:
        with contextlib.closing(conn):
            try:
                conn.setblocking(True)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self._serve_steps(conn)
            except OSError:
                pass  # the driver went away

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
