"""The direct connection that carries steps between RayVectorEnv and one of
its actors.

A step through Ray's object store costs a task submission and a full copy of
every lane's frame stack in each direction; here the driver sends the actions
over a TCP connection of its own to the actor, and the actor answers with only
the newest frame of each lane (plus the whole stack of the lanes whose stack
was replaced by a reset) and the per-lane scalars. The driver keeps each
actor's frame stacks and rebuilds the observations.

Everything on the wire is data with a fixed layout: no pickles, so neither
side runs what the other sends. The actor listens on its node's address and
serves only a peer that first sends the 32-byte token it handed out through
Ray, within ``HANDSHAKE_S``; tokens are read from every waiting connection
side by side, so idle peers cannot hold the driver's connection back.

Request: ``REQUEST`` (magic, has_forced, lanes), then the action of every lane
as int32, then (if has_forced) the catalog index of every lane as int32.

Reply: ``REPLY`` (magic, status, lanes, restacked R, ended E). With status
``OK`` follow, back to back:

- R int32 lane indices whose whole stack is sent;
- the newest frame of every lane (lanes x frame bytes);
- the R stacks (R x stack bytes);
- the lane block: reward (float32), terminated, truncated and the info mask
  (bool), then every info column, each as lanes values;
- when E > 0 (same-step autoreset ended lanes): E int32 lane indices, their
  E final stacks, and the final values of every info column.

With status ``FAILED`` follow a uint32 length and that many bytes of UTF-8,
``"<exception type>\\0<message>"``.
"""

from __future__ import annotations

import builtins
import functools
import socket
import struct
from dataclasses import dataclass
from typing import Any

import numpy as np

REQUEST = struct.Struct("<4sBxxxI")
REPLY = struct.Struct("<4sBxxxIII")
REQUEST_MAGIC = b"KVQs"
REPLY_MAGIC = b"KVQr"
TOKEN_BYTES = 32
# The actor's listening socket: queued connections, how long a connection
# may take to send its token, and how many may be sending at once (beyond
# that the oldest is dropped).
BACKLOG = 128
HANDSHAKE_S = 2.0
MAX_HANDSHAKES = 64
OK, FAILED = 0, 1
_LENGTH = struct.Struct("<I")
# Scalars of the lane block before the info columns.
LEAD_COLUMNS = (
    ("reward", "<f4", ()),
    ("terminated", "|b1", ()),
    ("truncated", "|b1", ()),
    ("mask", "|b1", ()),
)


class LinkClosed(ConnectionError):
    """The peer closed the connection or sent something that is not a reply."""


@dataclass(frozen=True)
class Geometry:
    """What both ends know of an actor's observations and infos."""

    lanes: int
    stack: int  # frames in a stack
    frame_bytes: int  # bytes of one frame (all its channels)
    # (name, dtype str, shape of one lane's value) in infos order
    info_columns: tuple[tuple[str, str, tuple[int, ...]], ...]

    @property
    def stack_bytes(self) -> int:
        return self.stack * self.frame_bytes

    @functools.cached_property
    def lead_and_info(self) -> tuple[tuple[str, np.dtype, tuple[int, ...], int], ...]:
        """(name, dtype, shape of one lane's value, values per lane) of the
        lane block's columns."""
        return _layout(LEAD_COLUMNS + self.info_columns)

    @functools.cached_property
    def info_only(self) -> tuple[tuple[str, np.dtype, tuple[int, ...], int], ...]:
        return _layout(self.info_columns)

    def block_bytes(self, layout) -> int:
        return self.lanes * sum(dtype.itemsize * count for _, dtype, _, count in layout)


def _layout(columns):
    return tuple(
        (name, np.dtype(dtype), tuple(tail), int(np.prod(tail, dtype=np.int64)))
        for name, dtype, tail in columns
    )


def recv_exact(sock: socket.socket, size: int, on_timeout=None) -> bytearray:
    """Exactly size bytes; LinkClosed at end of stream. A socket timeout calls
    on_timeout() (which raises to give up) and goes on waiting."""
    buf = bytearray(size)
    recv_into_exact(sock, memoryview(buf), on_timeout)
    return buf


def recv_into_exact(sock: socket.socket, view: memoryview, on_timeout=None) -> None:
    """Fills view from the socket, as recv_exact."""
    size = len(view)
    got = 0
    while got < size:
        try:
            n = sock.recv_into(view[got:], size - got)
        except TimeoutError:
            if on_timeout is None:
                raise
            on_timeout()
            continue
        if n == 0:
            raise LinkClosed("the connection to the actor closed")
        got += n


def send_buffers(sock: socket.socket, buffers: list) -> None:
    """Sends the buffers in order, in as few system calls as the kernel takes."""
    views = [memoryview(b).cast("B") for b in buffers if len(memoryview(b).cast("B"))]
    while views:
        sent = sock.sendmsg(views)
        while views and sent >= len(views[0]):
            sent -= len(views[0])
            views.pop(0)
        if sent:
            views[0] = views[0][sent:]


# ----------------------------------------------------------------------
# Driver side


def send_step(sock: socket.socket, actions: np.ndarray, forced: np.ndarray | None) -> None:
    message = REQUEST.pack(REQUEST_MAGIC, forced is not None, len(actions))
    message += actions.astype("<i4").tobytes()
    if forced is not None:
        message += forced.astype("<i4").tobytes()
    sock.sendall(message)


@dataclass
class StepReply:
    """One step's results; the arrays are views of the receive buffer, valid
    until the next reply is read into it."""

    restacked: np.ndarray  # lane indices
    frames: np.ndarray  # (lanes, frame_bytes)
    stacks: np.ndarray  # (R, stack, frame_bytes)
    columns: dict[str, np.ndarray]  # lead and info columns by name
    ended: np.ndarray | None  # lane indices, same-step autoreset only
    final_stacks: np.ndarray | None
    final_columns: dict[str, np.ndarray] | None


def _split(buf: memoryview, offset: int, dtype: str, count: int) -> tuple[np.ndarray, int]:
    dt = np.dtype(dtype)
    array = np.frombuffer(buf, dtype=dt, count=count, offset=offset)
    return array, offset + count * dt.itemsize


def _column_block(buf, offset, geo: Geometry, layout) -> tuple[dict[str, np.ndarray], int]:
    out = {}
    lanes = geo.lanes
    for name, dtype, tail, count in layout:
        values = np.frombuffer(buf, dtype=dtype, count=lanes * count, offset=offset)
        offset += lanes * count * dtype.itemsize
        out[name] = values.reshape((lanes, *tail)) if tail else values
    return out, offset


def recv_step(
    sock: socket.socket, geo: Geometry, buffer: bytearray, on_timeout=None
) -> StepReply:
    """Reads one reply into buffer (grown as needed); re-raises the actor's
    exception if its step failed."""
    magic, status, lanes, r, e = REPLY.unpack(recv_exact(sock, REPLY.size, on_timeout))
    if magic != REPLY_MAGIC:
        raise LinkClosed("the actor sent something that is not a step reply")
    if status == FAILED:
        (length,) = _LENGTH.unpack(recv_exact(sock, _LENGTH.size, on_timeout))
        text = bytes(recv_exact(sock, length, on_timeout)).decode("utf-8", "replace")
        name, _, message = text.partition("\0")
        raise exception_type(name)(message)
    if status != OK or lanes != geo.lanes or r > lanes or e > lanes:
        raise LinkClosed("the actor sent a step reply that does not fit this environment")
    lead_and_info, info_only = geo.lead_and_info, geo.info_only
    size = 4 * r + lanes * geo.frame_bytes + r * geo.stack_bytes + geo.block_bytes(lead_and_info)
    if e:
        size += 4 * e + e * geo.stack_bytes + geo.block_bytes(info_only)
    if len(buffer) < size:
        buffer.extend(bytes(size - len(buffer)))
    buf = memoryview(buffer)[:size]
    recv_into_exact(sock, buf, on_timeout)
    restacked, at = _split(buf, 0, "<i4", r)
    frames, at = _split(buf, at, "|u1", lanes * geo.frame_bytes)
    stacks, at = _split(buf, at, "|u1", r * geo.stack_bytes)
    columns, at = _column_block(buf, at, geo, lead_and_info)
    ended = final_stacks = final_columns = None
    if e:
        ended, at = _split(buf, at, "<i4", e)
        final_stacks, at = _split(buf, at, "|u1", e * geo.stack_bytes)
        final_columns, at = _column_block(buf, at, geo, info_only)
        final_stacks = final_stacks.reshape(e, geo.stack, geo.frame_bytes)
        if ended.min() < 0 or ended.max() >= lanes:
            raise LinkClosed("the actor sent lane indices out of range")
    if r and (restacked.min() < 0 or restacked.max() >= lanes):
        raise LinkClosed("the actor sent lane indices out of range")
    return StepReply(
        restacked,
        frames.reshape(lanes, geo.frame_bytes),
        stacks.reshape(r, geo.stack, geo.frame_bytes),
        columns,
        ended,
        final_stacks,
        final_columns,
    )


def exception_type(name: str) -> type[Exception]:
    found = getattr(builtins, name, None)
    if isinstance(found, type) and issubclass(found, Exception):
        return found
    return RuntimeError


# ----------------------------------------------------------------------
# Actor side


def recv_request(sock: socket.socket, lanes: int) -> tuple[np.ndarray, np.ndarray | None]:
    magic, has_forced, count = REQUEST.unpack(recv_exact(sock, REQUEST.size))
    if magic != REQUEST_MAGIC or count != lanes:
        raise LinkClosed("the driver sent something that is not a step request")
    actions = np.frombuffer(recv_exact(sock, 4 * lanes), "<i4")
    forced = np.frombuffer(recv_exact(sock, 4 * lanes), "<i4") if has_forced else None
    return actions, forced


def send_failure(sock: socket.socket, err: BaseException) -> None:
    text = f"{type(err).__name__}\0{err}".encode("utf-8", "replace")
    send_buffers(sock, [REPLY.pack(REPLY_MAGIC, FAILED, 0, 0, 0), _LENGTH.pack(len(text)), text])


def send_reply(
    sock: socket.socket,
    geo: Geometry,
    obs: np.ndarray,
    restacked: np.ndarray,
    lead: tuple[np.ndarray, ...],
    infos: dict[str, Any],
) -> None:
    """One step's results: obs is the actor's whole observation array."""
    lanes = geo.lanes
    frames = obs.reshape(lanes, geo.stack, geo.frame_bytes)
    restacked = np.asarray(restacked, "<i4")
    ended = infos.get("_final_obs")
    ended_lanes = np.flatnonzero(ended).astype("<i4") if ended is not None else None
    e = 0 if ended_lanes is None else len(ended_lanes)
    parts: list[Any] = [
        REPLY.pack(REPLY_MAGIC, OK, lanes, len(restacked), e),
        restacked,
        np.ascontiguousarray(frames[:, -1]),
        frames[restacked] if len(restacked) else b"",
        _block(lead, infos, geo),
    ]
    if e:
        final_obs = infos["final_obs"]
        parts.append(ended_lanes)
        parts.append(np.stack([final_obs[i] for i in ended_lanes]))
        final = infos["final_info"]
        parts.append(_block((), final, geo))
    send_buffers(sock, parts)


def _block(lead: tuple[np.ndarray, ...], infos: dict[str, Any], geo: Geometry) -> bytes:
    arrays = [np.ascontiguousarray(a, d) for a, (_, d, _) in zip(lead, LEAD_COLUMNS)]
    arrays += [np.ascontiguousarray(infos[name], d) for name, d, _ in geo.info_columns]
    return b"".join(a.tobytes() for a in arrays)
