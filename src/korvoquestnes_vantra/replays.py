"""The compact form of a recorded episode: one replay file from which the
episode's observations, rewards and infos are played again bit for bit.

A lane's episode is fixed by where it starts and what it is told: the file
holds the lane's portable snapshot right after its reset (the console, the
frame stack and the sticky-action generator), the actions, the seed the
episode was reset with, the level, the environment's options and the game
image's SHA-256, plus a CRC-32 of the recorded episode's contents that the
replay is checked against.

Layout: a 16-byte magic, the payload length and the payload's SHA-256, then
the payload: the length of a JSON document, the document, the snapshot
(zlib-compressed) and the actions (one byte each). A truncated, altered or
foreign file is refused with ``ReplayError`` before anything is used.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import zlib
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._files import FileTooLargeError, NotRegularFileError, read_regular

__all__ = ["EpisodeReplay", "ReplayError", "read_replay", "write_replay", "SUFFIX"]

_MAGIC = b"KVQ-EPISODE-RPL\x01"
_HEADER = struct.Struct("<16sQ32s")  # magic, payload length, SHA-256 of payload
_DOC_LENGTH = struct.Struct("<Q")
_VERSION = 1
# An episode of a million steps with its snapshot stays far below this.
_READ_LIMIT = 64 << 20
SUFFIX = ".kvqr"


class ReplayError(ValueError):
    """A replay file is missing, truncated, altered, or made with another
    game image."""


@dataclass
class EpisodeReplay:
    """One recorded episode in compact form."""

    episode_id: int
    level: str | None
    seed: int
    snapshot: bytes
    actions: np.ndarray  # uint8, one per step
    options: dict[str, Any]  # the environment's keyword arguments, without the image
    image_sha256: str
    content_crc32: int  # of the recorded frames, rewards, ends and infos
    policy: str = ""
    recording: dict[str, Any] = field(default_factory=dict)  # the dataset's own figures

    @property
    def steps(self) -> int:
        return int(self.actions.size)


def write_replay(path: str | os.PathLike, replay: EpisodeReplay) -> None:
    """Writes the replay to path (a new file in a folder being filled; the
    folder as a whole is what becomes visible at once)."""
    actions = np.ascontiguousarray(replay.actions, np.uint8)
    snapshot = zlib.compress(replay.snapshot, 6)
    doc = json.dumps({
        "version": _VERSION,
        "episode_id": replay.episode_id,
        "level": replay.level,
        "seed": replay.seed,
        "steps": int(actions.size),
        "snapshot_bytes": len(snapshot),
        "options": replay.options,
        "image_sha256": replay.image_sha256,
        "content_crc32": replay.content_crc32,
        "policy": replay.policy,
        "recording": replay.recording,
    }, sort_keys=True).encode()
    payload = b"".join((_DOC_LENGTH.pack(len(doc)), doc, snapshot, actions.tobytes()))
    with open(path, "wb") as f:
        f.write(_HEADER.pack(_MAGIC, len(payload), hashlib.sha256(payload).digest()))
        f.write(payload)


def read_replay(path: str | os.PathLike, image_sha256: str | None = None) -> EpisodeReplay:
    """The verified replay in path; ``ReplayError`` names the file and what is
    wrong with it. With ``image_sha256``, a replay made with another game
    image is refused too."""
    path = os.fspath(path)

    def refuse(problem: str) -> ReplayError:
        return ReplayError(f"replay {path!r} {problem}")

    try:
        data = read_regular(path, _READ_LIMIT)
    except NotRegularFileError:
        raise refuse("is not a regular file") from None
    except FileTooLargeError:
        raise refuse(f"is larger than {_READ_LIMIT:,} bytes: not a replay") from None
    except OSError as err:
        raise refuse(f"cannot be read: {err.strerror or err}") from None
    if len(data) < _HEADER.size or data[: len(_MAGIC)] != _MAGIC:
        raise refuse("is not a replay file (no replay header)")
    _, length, digest = _HEADER.unpack_from(data)
    payload = data[_HEADER.size:]
    if len(payload) != length:
        raise refuse(f"is truncated or extended: {len(payload)} payload bytes, the header "
                     f"says {length}")
    if hashlib.sha256(payload).digest() != digest:
        raise refuse("was altered: its SHA-256 digest does not match")
    try:
        (doc_length,) = _DOC_LENGTH.unpack_from(payload)
        doc = json.loads(payload[_DOC_LENGTH.size:_DOC_LENGTH.size + doc_length])
        if doc.get("version") != _VERSION:
            raise refuse(f"has the unknown format version {doc.get('version')!r}")
        start = _DOC_LENGTH.size + doc_length
        cut = start + int(doc["snapshot_bytes"])
        snapshot = zlib.decompress(payload[start:cut])
        actions = np.frombuffer(payload[cut:], np.uint8).copy()
        replay = EpisodeReplay(
            episode_id=int(doc["episode_id"]), level=doc["level"], seed=int(doc["seed"]),
            snapshot=snapshot, actions=actions, options=dict(doc["options"]),
            image_sha256=str(doc["image_sha256"]), content_crc32=int(doc["content_crc32"]),
            policy=str(doc["policy"]), recording=dict(doc["recording"]))
    except ReplayError:
        raise
    except (ValueError, KeyError, TypeError, zlib.error) as err:
        raise refuse(f"is malformed: {err}") from None
    if replay.steps != int(doc["steps"]):
        raise refuse(f"holds {replay.steps} actions, its index says {doc['steps']}")
    if image_sha256 is not None and replay.image_sha256 != image_sha256:
        raise refuse(f"was made with another game image (SHA-256 {replay.image_sha256[:12]}..., "
                     f"this one is {image_sha256[:12]}...)")
    return replay
