"""The checkpoint file of RayVectorEnv.

The payload is data only, never code: a JSON document for the structure and
the scalars, followed by the binary blobs it refers to (bytes objects, and
NumPy arrays of plain numeric or bool dtypes as dtype, shape and raw bytes).
Loading a file therefore cannot run anything. The file has a magic header,
the payload length and a SHA-256 digest of the payload; a truncated, altered
or malformed file is refused with ``CheckpointError`` before anything is
changed. Files are written as every output of the package is
(``_files.atomic_output``): beside the target, synced, then renamed over it,
so a crash never leaves half a checkpoint; a link is followed and kept; the
game image is never written over. Reading takes regular files only, up to a
bound, so a pipe, a device or a huge file costs nothing.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
from collections.abc import Iterable
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode

from ._files import (
    FileTooLargeError,
    NotRegularFileError,
    atomic_output,
    read_regular,
)

_MAGIC = b"KVQ-RAYVEC-CKPT\x02"
_HEADER = struct.Struct("<16sQ32s")  # magic, payload length, SHA-256 of payload
_FORMAT_VERSION = 2
# Largest file read_checkpoint reads when told no bound of its own.
READ_LIMIT = 64 << 30
# Payload: length of the JSON document, the document (UTF-8), then the blobs
# it refers to, back to back, in the order of its "blobs" list of lengths.
_DOC_LENGTH = struct.Struct("<Q")
# Array dtypes a checkpoint may hold: plain numbers and bools, either byte order.
_ARRAY_DTYPES = frozenset(
    np.dtype(code).newbyteorder(order).str
    for code in "?bBhHiIlLqQefd"
    for order in "<>"
)


class CheckpointError(ValueError):
    """A checkpoint file is missing, truncated, altered or does not fit."""


def generator_from_state(state: dict[str, Any] | None) -> np.random.Generator | None:
    """The level generator saved as its bit generator's state (None: none)."""
    if state is None:
        return None
    if not isinstance(state, dict):
        raise TypeError("a generator state is a dict")
    rng = np.random.Generator(np.random.PCG64())
    rng.bit_generator.state = state
    return rng


def write_checkpoint(
    path: str | os.PathLike[str],
    state: dict[str, Any],
    reads: Iterable[tuple[str, str | os.PathLike[str]]] = (),
) -> None:
    """Writes state to path through ``_files.atomic_output``: a link is
    followed and kept, the file is replaced only when the whole write
    succeeded, and a path that is the same file as one of ``reads`` (what,
    path) is refused with ``ValueError`` before anything is written."""
    label = f"checkpoint {os.fspath(path)!r}"
    # atomic_output checks the target before anything is encoded or written.
    with atomic_output(path, reads, label) as tmp, open(tmp, "wb") as f:
        payload = _encode_state(state)
        f.write(_HEADER.pack(_MAGIC, len(payload), hashlib.sha256(payload).digest()))
        f.write(payload)


def read_checkpoint(path: str | os.PathLike[str], limit: int = READ_LIMIT) -> dict[str, Any]:
    """The verified contents of a checkpoint file; CheckpointError if it is
    not one, is truncated or was altered, or is larger than ``limit`` bytes.
    Only a regular file is read: a pipe or a device is refused at once."""
    path = os.fspath(path)
    try:
        data = read_regular(path, limit)
    except NotRegularFileError:
        raise CheckpointError(
            f"cannot read checkpoint {path!r}: it is not a regular file"
        ) from None
    except FileTooLargeError:
        raise CheckpointError(
            f"cannot read checkpoint {path!r}: it is larger than {limit:,} bytes, more "
            "than any checkpoint of these lanes"
        ) from None
    except OSError as err:
        raise CheckpointError(
            f"cannot read checkpoint {path!r}: {err.strerror or err}"
        ) from err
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


def read_limit(lanes: int, lane_bytes: int) -> int:
    """A bound on the honest size of a checkpoint of ``lanes`` lanes, each
    needing ``lane_bytes`` of memory (``limits.lane_bytes``): a snapshot is
    smaller than the lane it copies."""
    return (1 << 20) + 2 * lanes * lane_bytes


# ----------------------------------------------------------------------
# Contents: what a well-framed file must hold before anything is built from
# it or changed by it. A digest proves only that the file is whole, not that
# this package wrote it.

_ACTOR_KEYS = frozenset(
    ("snapshots", "elapsed", "ended", "state_indices", "rng_state", "rng_seed",
     "has_reset", "pending_seed")
)
_DRIVER_KEYS = frozenset(
    ("version", "rom", "num_envs", "num_actors", "kwargs", "rng_state", "rng_seed",
     "ended", "state_indices", "has_reset", "pending_seed", "actors")
)


def check_contents(state: dict[str, Any], allowed_indices: Iterable[int] | None = None) -> None:
    """``CheckpointError`` naming the field unless ``state`` has the layout
    that ``RayVectorEnv.checkpoint`` writes: counts that agree, arrays of one
    value per lane, generator states a generator takes, seeds in range, and
    (given ``allowed_indices``) start-state indices among them."""
    allowed = None if allowed_indices is None else {int(i) for i in allowed_indices}
    _check_keys("the checkpoint", state, _DRIVER_KEYS)
    if not isinstance(state["rom"], str):
        raise CheckpointError("the checkpoint's rom is not a path")
    for name in ("num_envs", "num_actors"):
        if not _is_int(state[name]) or not 1 <= state[name] <= 2**62:
            raise CheckpointError(f"the checkpoint's {name} is not a positive int")
    n, m = state["num_envs"], state["num_actors"]
    if n % m:
        raise CheckpointError(f"the checkpoint's {n} lanes do not divide into {m} actors")
    kwargs = state["kwargs"]
    if not isinstance(kwargs, dict) or not all(isinstance(k, str) for k in kwargs):
        raise CheckpointError("the checkpoint's kwargs are not a dict of option names")
    actors = state["actors"]
    if not isinstance(actors, list) or len(actors) != m:
        count = len(actors) if isinstance(actors, list) else type(actors).__name__
        raise CheckpointError(
            f"the checkpoint names {m} actors and holds the states of {count}"
        )
    _check_part("the checkpoint", state, n, allowed)
    for j, actor in enumerate(actors):
        where = f"the checkpoint's actor {j}"
        _check_keys(where, actor, _ACTOR_KEYS)
        _check_part(where, actor, n // m, allowed)
        snapshots = actor["snapshots"]
        if (
            not isinstance(snapshots, list)
            or len(snapshots) != n // m
            or not all(isinstance(s, bytes) and s for s in snapshots)
        ):
            raise CheckpointError(f"{where} does not hold one snapshot per lane ({n // m})")
        elapsed = actor["elapsed"]
        if (
            not isinstance(elapsed, np.ndarray)
            or elapsed.shape != (n // m,)
            or elapsed.dtype.kind not in "iu"
            or (len(elapsed) and elapsed.min() < 0)
        ):
            raise CheckpointError(f"{where}: elapsed is not one step count per lane ({n // m})")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_keys(where: str, part: Any, keys: frozenset[str]) -> None:
    if not isinstance(part, dict) or set(part) != keys:
        raise CheckpointError(f"{where} does not have the fields of a checkpoint")


def _check_part(where: str, part: dict[str, Any], lanes: int, allowed: set[int] | None) -> None:
    """The fields the driver's part and every actor's part share."""
    ended, indices = part["ended"], part["state_indices"]
    if not isinstance(ended, np.ndarray) or ended.dtype != np.bool_ or ended.shape != (lanes,):
        raise CheckpointError(f"{where}: ended is not one bool per lane ({lanes})")
    if (
        not isinstance(indices, np.ndarray)
        or indices.dtype.kind not in "iu"
        or indices.shape != (lanes,)
    ):
        raise CheckpointError(f"{where}: state_indices is not one int per lane ({lanes})")
    if allowed is not None:
        bad = sorted({int(i) for i in indices} - allowed)
        if bad:
            raise CheckpointError(
                f"{where}: state_indices holds {bad}, not start states of this "
                f"environment (it has {sorted(allowed)})"
            )
    try:
        generator_from_state(part["rng_state"])
    except (ValueError, TypeError, KeyError, OverflowError, AttributeError) as err:
        raise CheckpointError(f"{where}: rng_state is not a generator state ({err})") from None
    if part["rng_seed"] is not None and not _is_int(part["rng_seed"]):
        raise CheckpointError(f"{where}: rng_seed is not an int")
    if not isinstance(part["has_reset"], bool):
        raise CheckpointError(f"{where}: has_reset is not a bool")
    seed = part["pending_seed"]
    if seed is not None and not (_is_int(seed) and 0 <= seed <= 2**64 - lanes):
        raise CheckpointError(f"{where}: pending_seed is not a seed for {lanes} lanes")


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
