"""Lanes stepped in batches while the caller works: EnvPool's asynchronous
interface (``send`` / ``recv`` with ``batch_size``) and Gymnasium's
``step_async`` / ``step_wait``.

``VectorEnv(rom, num_envs, batch_size=B)`` builds this environment: the
lanes are split into ``num_envs // B`` batches of ``B`` consecutive lanes
(lane ids ``b*B .. b*B + B - 1``), each a ``VectorEnv`` of its own, and a
pool of Python threads steps the batches (the lanes' work runs without the
interpreter lock, so it overlaps the caller's own computation)::

    env = VectorEnv(rom, 64, batch_size=32, num_threads=2)
    env.async_reset()
    while True:
        obs, rewards, terminated, truncated, info = env.recv()   # 32 lanes
        env.send(policy(obs), info["env_id"])                   # back to work

``recv`` returns the batch whose step finished first, with its lane ids in
``info["env_id"]``; ``send`` takes actions for one whole batch, as ``recv``
returned it. Every batch is received once per step it was sent. ``step``,
``step_async`` and ``step_wait`` act on all lanes at once, with results in
lane order.

Each batch draws its start levels from a generator of its own (seeded with
``seed + b*B`` when ``seed`` is given), so with several start levels the
levels drawn differ from those of one ``VectorEnv`` of all lanes; with one
start level (the default, "1-1") every lane plays exactly as it would there.
"""

from __future__ import annotations

import concurrent.futures as futures
import numbers
import os
from collections import deque
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector.utils import batch_space

from .config import STANDARD, check_seed
from .limits import check_int, check_lanes, check_options

__all__ = ["BatchedVectorEnv"]


class BatchedVectorEnv(gym.vector.VectorEnv):
    """``num_envs`` lanes in batches of ``batch_size``, stepped on
    ``num_threads`` threads (default: one per batch, at most one per core).
    The other arguments are ``VectorEnv``'s."""

    def __init__(
        self,
        rom: str | os.PathLike[str] | None = None,
        num_envs: int = 8,
        *,
        batch_size: int,
        seed: int | None = None,
        num_threads: int | None = None,
        **options: Any,
    ) -> None:
        from .vector_env import VectorEnv

        check_options(options)
        lanes = check_int("num_envs", num_envs, 1)
        size = check_int("batch_size", batch_size, 1, lanes)
        if lanes % size:
            raise ValueError(
                f"batch_size ({size}) must divide num_envs ({lanes}): every batch has as "
                "many lanes"
            )
        check_lanes(lanes, {**STANDARD, **options})  # before any batch is built
        batches = lanes // size
        if num_threads is None:
            num_threads = max(1, min(batches, os.cpu_count() or 1))
        threads = check_int("num_threads", num_threads, 1)
        if seed is not None:
            check_seed(seed, lanes)
        batch_list = [
            VectorEnv(
                rom, size, seed=None if seed is None else int(seed) + b * size,
                num_threads=1, **options,
            )
            for b in range(batches)
        ]
        self._adopt(batch_list, threads)

    # -- EnvPool's interface ------------------------------------------------

    def async_reset(self) -> None:
        """Resets every batch on the threads; ``recv`` returns them."""
        self._check_idle()
        for b, batch in enumerate(self._batches):
            self._submit(b, self._reset_batch, batch)

    def send(self, actions: Any, env_id: Any = None) -> None:
        """Steps one batch with ``actions``; ``env_id`` are its lane ids as
        ``recv`` gave them (None: all lanes, batch after batch)."""
        if env_id is None:
            a = np.asarray(actions)
            if a.shape[:1] != (self.num_envs,):
                raise ValueError(
                    f"actions for all lanes need shape ({self.num_envs},), got {a.shape}"
                )
            for b in range(len(self._batches)):
                self.send(a[b * self.batch_size : (b + 1) * self.batch_size], self._ids[b])
            return
        b = self._batch_of(env_id)
        if self._busy[b]:
            raise RuntimeError(
                f"lanes {int(self._ids[b][0])}..{int(self._ids[b][-1])} were sent and not yet "
                "received: recv() them before sending them again"
            )
        self._submit(b, self._batches[b].step, np.array(actions, copy=True))

    def recv(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """The batch whose step (or reset) finished first: observations,
        rewards, terminated, truncated and infos of its lanes, their ids in
        ``info["env_id"]``. After a reset, rewards are 0 and flags False."""
        b, result = self._receive()
        infos = result[4]
        infos["env_id"] = infos["env_id"] + b * self.batch_size
        return result

    # -- Gymnasium's interface ---------------------------------------------

    def reset(self, *, seed: Any = None, options: dict[str, Any] | None = None):
        self._check_idle()
        if options:
            raise ValueError("a batched environment resets every lane; options are not taken")
        if seed is not None and not isinstance(seed, numbers.Integral):
            raise TypeError(f"seed must be None or an int, got {type(seed).__name__}")
        parts = [
            batch.reset(seed=None if seed is None else int(seed) + b * self.batch_size)
            for b, batch in enumerate(self._batches)
        ]
        return self._gather([(obs, infos) for obs, infos in parts])

    def step_async(self, actions: Any) -> None:
        self._check_idle()
        self.send(actions)

    def step_wait(self, **kwargs: Any):
        if not self._busy.all():
            raise RuntimeError("no step of all lanes is outstanding: call step_async() first")
        results: list[Any] = [None] * len(self._batches)
        for _ in self._batches:
            b, results[b] = self._receive()
        return self._gather(results)

    def step(self, actions: Any):
        self.step_async(actions)
        return self.step_wait()

    def render(self) -> tuple[np.ndarray, ...] | None:
        self._check_idle()
        frames = [batch.render() for batch in self._batches]
        return None if frames[0] is None else tuple(f for part in frames for f in part)

    def get_action_meanings(self) -> list[str]:
        return self._batches[0].get_action_meanings()

    def close_extras(self, **kwargs: Any) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)
        for batch in self._batches:
            batch.close()

    # -- pickling: the batches (each a VectorEnv) and the settings -------------

    def __getstate__(self) -> dict[str, Any]:
        self._check_idle()
        return {
            "batches": self._batches,
            "threads": self.num_threads,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._adopt(state["batches"], state["threads"])

    # -- helpers --------------------------------------------------------------

    def _adopt(self, batch_list: list, threads: int) -> None:
        """Takes ``batch_list`` (VectorEnvs of equal size) as this
        environment's batches and starts ``threads`` threads to step them."""
        first = batch_list[0]
        self._batches = batch_list
        self.batch_size = size = first.num_envs
        self.num_envs = size * len(batch_list)
        self.num_threads = threads
        self.render_mode = first.render_mode
        self.autoreset_mode = first.autoreset_mode
        self.metadata = dict(first.metadata)
        self.single_observation_space = first.single_observation_space
        self.single_action_space = first.single_action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        batches = len(batch_list)
        self._pool = futures.ThreadPoolExecutor(self.num_threads, thread_name_prefix="lanes")
        self._running: dict[futures.Future, tuple[int, int]] = {}  # -> (order sent, batch)
        self._sent = 0
        self._done: deque[tuple[int, futures.Future]] = deque()  # finished, not received
        self._busy = np.zeros(batches, np.bool_)  # sent or finished, not received
        self._ids = [np.arange(b * size, (b + 1) * size, dtype=np.int32) for b in range(batches)]

    def _receive(self) -> tuple[int, tuple]:
        """(batch, its result, lane ids still the batch's own) of the batch
        whose work finished first; of those done, the one sent first."""
        if not self._done:
            if not self._running:
                raise RuntimeError("nothing was sent: call send() or async_reset() first")
            finished, _ = futures.wait(self._running, return_when=futures.FIRST_COMPLETED)
            for future in sorted(finished, key=lambda f: self._running[f]):
                self._done.append((self._running.pop(future)[1], future))
        b, future = self._done.popleft()
        self._busy[b] = False
        return b, future.result()

    @staticmethod
    def _reset_batch(batch) -> tuple:
        obs, infos = batch.reset()
        n = batch.num_envs
        return obs, np.zeros(n, np.float32), np.zeros(n, np.bool_), np.zeros(n, np.bool_), infos

    def _submit(self, b: int, work, *args) -> None:
        self._busy[b] = True
        self._sent += 1
        self._running[self._pool.submit(work, *args)] = (self._sent, b)

    def _batch_of(self, env_id: Any) -> int:
        ids = np.asarray(env_id)
        if ids.dtype.kind not in "iu" or ids.shape != (self.batch_size,):
            raise ValueError(
                f"env_id must be the {self.batch_size} lane ids of one batch, as recv() "
                f"returned them; got {env_id!r}"
            )
        b = int(ids[0]) // self.batch_size
        if not 0 <= b < len(self._batches) or not np.array_equal(ids, self._ids[b]):
            raise ValueError(
                f"env_id must be the lane ids of one batch ({self.batch_size} consecutive "
                f"lanes from a multiple of {self.batch_size}), as recv() returned them"
            )
        return b

    def _check_idle(self) -> None:
        if self._busy.any():
            raise RuntimeError("steps are outstanding: recv() (or step_wait()) them first")

    def _gather(self, parts: list[tuple]) -> tuple:
        from .vector_env import merge_infos

        firsts = [b * self.batch_size for b in range(len(parts))]
        *arrays, infos = zip(*parts)
        return (*(np.concatenate(a) for a in arrays), merge_infos(list(infos), firsts))
