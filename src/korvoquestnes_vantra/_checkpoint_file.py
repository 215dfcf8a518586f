"""The checkpoint file of RayVectorEnv.

The payload is data only, never code: a JSON document for the structure and
the scalars, followed by the binary blobs it refers to (bytes objects, and
NumPy arrays of plain numeric or bool dtypes as dtype, shape and raw bytes).
Loading a file therefore cannot run anything. The file has a magic header,
the payload length and a SHA-256 digest of the payload; a truncated, altered
or malformed file is refused with ``CheckpointError`` before anything is
changed. Files are written to a temporary file beside the target, synced,
then renamed over it, so a crash never leaves half a checkpoint.
"""

from __future__ import annotations

import hashlib
import json
import os
import stat
import struct
import tempfile
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode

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


class CheckpointError(ValueError):
    """A checkpoint file is missing, truncated, altered or does not fit."""


def generator_from_state(state: dict[str, Any] | None) -> np.random.Generator | None:
    """The level generator saved as its bit generator's state (None: none)."""
    if state is None:
        return None
    rng = np.random.Generator(np.random.PCG64())
    rng.bit_generator.state = state
    return rng


def write_checkpoint(path: str | os.PathLike[str], state: dict[str, Any]) -> None:
    """Writes state to path atomically: a temporary file in the same
    directory, synced, then renamed over path."""
    path = os.fspath(path)
    if os.path.exists(path) and not os.path.isfile(path):
        # a rename would replace a device node or fail on a folder
        raise CheckpointError(f"cannot write checkpoint {path!r}: it is not a regular file")
    payload = _encode_state(state)
    header = _HEADER.pack(_MAGIC, len(payload), hashlib.sha256(payload).digest())
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".ckpt-", dir=directory)
    except OSError as err:
        raise OSError(err.errno, f"cannot write checkpoint {path!r}: {err.strerror or err}") from err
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
    except BaseException as err:
        if os.path.exists(tmp):
            os.unlink(tmp)
        if isinstance(err, OSError):
            raise OSError(err.errno, f"cannot write checkpoint {path!r}: {err.strerror or err}") from err
        raise


def read_checkpoint(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The verified contents of a checkpoint file; CheckpointError if it is
    not one, is truncated or was altered."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                # a device or a pipe could be endless
                raise CheckpointError(f"cannot read checkpoint {path!r}: it is not a regular file")
            data = f.read()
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
