"""Demonstrations: a level's start state and one controller byte per frame
that take the character from it into the next level.

On disk a demonstration of level W-L is three files in one folder:

    W-L.state   the start state (the catalog entry format; the runner loads
                it with --load-start-state)
    W-L.input   byte k is the controller byte of frame k after the load (the
                runner's --input format)
    W-L.json    the index: level, frame count, the image's SHA-256, the
                SHA-256 of the two files above, and points along the way
                ([frame, x position], one per search round)

so that ``nrom-run IMAGE --load-start-state W-L.state --input W-L.input
--frames <frames>`` replays it. Reading checks all of it: a truncated or
altered file, or one made for another image, is refused with the reason.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import pathlib

import numpy as np

from ._files import read_regular, write_output
from ._quiet_lanes import QuietLanes
from .config import IMAGE_SHA256, check_image
from .levels import next_level, world_and_level

__all__ = [
    "Demonstration",
    "DemonstrationError",
    "in_next_level",
    "read_demonstration",
    "replay_ends_in_next_level",
    "start_state_along",
]

_FORMAT = "korvoquestnes_vantra demonstration"
_VERSION = 1
# Far beyond any level: the game's timer runs out long before.
_MAX_FRAMES = 1 << 20
_MAX_STATE_BYTES = 1 << 16
_MAX_INDEX_BYTES = 1 << 24

_GAME_MODE = 0x0770
_ENDING_MODE = 2


class DemonstrationError(ValueError):
    """A demonstration's files are missing, damaged or made for another image."""


def image_digest(rom_path: str | os.PathLike) -> str:
    """SHA-256 (hex) of the supported image at `rom_path` (checked)."""
    check_image(rom_path)
    return IMAGE_SHA256


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@dataclasses.dataclass(frozen=True)
class Demonstration:
    """A way through `level`: `inputs[k]` is the controller byte of frame k
    after `start_state` is loaded; `points` are (frame, x position) pairs
    along the way, frames increasing."""

    level: str
    start_state: bytes
    inputs: bytes
    points: tuple[tuple[int, int], ...]
    image_sha256: str
    # Frames until the character last obeyed the controller: what follows
    # (a flagpole, the walk to the castle) the game plays by itself.
    play_frames: int

    @property
    def frames(self) -> int:
        return len(self.inputs)

    def paths(self, folder: str | os.PathLike) -> dict[str, pathlib.Path]:
        folder = pathlib.Path(folder)
        return {kind: folder / f"{self.level}.{kind}" for kind in ("state", "input", "json")}

    def write(self, folder: str | os.PathLike, rom_path: str | os.PathLike | None = None
              ) -> list[pathlib.Path]:
        """Writes the three files into `folder` (made if missing); each is
        written beside its target and renamed into place. The index goes
        last, so a reader never finds an index whose files are not there."""
        folder = pathlib.Path(folder)
        if folder.exists() and not folder.is_dir():
            raise NotADirectoryError(f"demonstration folder {str(folder)!r} is not a folder")
        folder.mkdir(parents=True, exist_ok=True)
        reads = [("the game image", rom_path)] if rom_path is not None else []
        paths = self.paths(folder)
        write_output(paths["state"], self.start_state, reads)
        write_output(paths["input"], self.inputs, reads)
        write_output(paths["json"], (json.dumps(self.index(), indent=1) + "\n").encode(), reads)
        return [paths["state"], paths["input"], paths["json"]]

    def index(self) -> dict:
        return {
            "format": _FORMAT,
            "version": _VERSION,
            "level": self.level,
            "frames": self.frames,
            "play_frames": self.play_frames,
            "image_sha256": self.image_sha256,
            "state_sha256": _sha256(self.start_state),
            "input_sha256": _sha256(self.inputs),
            "points": [list(p) for p in self.points],
        }


def read_demonstration(folder: str | os.PathLike, level: str,
                       rom_path: str | os.PathLike | None = None) -> Demonstration:
    """The demonstration of `level` in `folder`. With `rom_path`, it must
    have been made for that image. Anything missing, truncated or altered is
    refused with ``DemonstrationError`` naming the file."""
    folder = pathlib.Path(folder)
    names = {kind: folder / f"{level}.{kind}" for kind in ("state", "input", "json")}

    def read(kind: str, limit: int) -> bytes:
        try:
            return read_regular(names[kind], limit)
        except FileNotFoundError:
            raise DemonstrationError(f"no demonstration file {str(names[kind])!r}") from None
        except (OSError, ValueError) as e:
            raise DemonstrationError(f"cannot read {str(names[kind])!r}: {e}") from None

    raw = read("json", _MAX_INDEX_BYTES)
    try:
        index = json.loads(raw)
        if not isinstance(index, dict) or index.get("format") != _FORMAT:
            raise ValueError("not a demonstration index")
        if index.get("version") != _VERSION:
            raise ValueError(f"version {index.get('version')!r}, this package reads {_VERSION}")
        if index.get("level") != level:
            raise ValueError(f"it is the index of level {index.get('level')!r}")
        frames = index["frames"]
        points = tuple((int(f), int(x)) for f, x in index["points"])
        if not isinstance(frames, int) or not 0 < frames <= _MAX_FRAMES:
            raise ValueError(f"frame count {frames!r}")
        play_frames = index["play_frames"]
        if not isinstance(play_frames, int) or not 0 < play_frames <= frames:
            raise ValueError(f"play frame count {play_frames!r}")
        digests = {k: str(index[k]) for k in ("image_sha256", "state_sha256", "input_sha256")}
    except (ValueError, KeyError, TypeError) as e:
        raise DemonstrationError(f"{str(names['json'])!r} is not a valid index: {e}") from None
    if rom_path is not None and digests["image_sha256"] != image_digest(rom_path):
        raise DemonstrationError(
            f"the demonstration in {str(folder)!r} was made for another image "
            f"(SHA-256 {digests['image_sha256']})"
        )
    state = read("state", _MAX_STATE_BYTES)
    inputs = read("input", _MAX_FRAMES)
    for kind, data in (("state", state), ("input", inputs)):
        if _sha256(data) != digests[f"{kind}_sha256"]:
            raise DemonstrationError(
                f"{str(names[kind])!r} is not the file its index names "
                f"({len(data)} bytes; truncated or altered)"
            )
    if len(inputs) != frames:
        raise DemonstrationError(f"{str(names['input'])!r} holds {len(inputs)} frames, "
                                 f"its index says {frames}")
    return Demonstration(level, state, inputs, points, digests["image_sha256"], play_frames)


def _replay(rom_path: str, demo: Demonstration, frames: int) -> QuietLanes:
    """One lane from the demonstration's start state through its first
    `frames` frames."""
    lanes = QuietLanes(rom_path, 1, catalog={demo.level: demo.start_state}, num_threads=1)
    lanes.reset_to_state(0)
    for k in range(frames):
        lanes.actions[0] = demo.inputs[k]
        lanes.step()
    return lanes


def in_next_level(lanes: QuietLanes, level: str) -> np.ndarray:
    """Which lanes are in the level after `level` (after the last level: in
    the game's ending)."""
    after = next_level(level)
    if after is None:
        return lanes.ram[:, _GAME_MODE] == _ENDING_MODE
    world, number = world_and_level(after)
    return (lanes.info["level_hi"] == world) & (lanes.info["level_lo"] == number)


def replay_ends_in_next_level(rom_path: str | os.PathLike, demo: Demonstration) -> bool:
    """True when the demonstration, replayed on a fresh lane, ends in the
    level after its own (after the last level: in the game's ending)."""
    lanes = _replay(check_image(rom_path), demo, demo.frames)
    return bool(in_next_level(lanes, demo.level)[0])


def start_state_along(rom_path: str | os.PathLike, demo: Demonstration, fraction: float) -> bytes:
    """A start state `fraction` (0 to 1) of the way along the demonstration:
    its start state replayed through that share of the frames in which the
    character is played (0: the start state itself; 1: where the game takes
    over, at a flagpole or an axe)."""
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"a fraction of a demonstration lies in 0..1, got {fraction!r}")
    frames = int(round(fraction * demo.play_frames))
    if frames == 0:
        return demo.start_state
    return _replay(check_image(rom_path), demo, frames).start_states([0])[0]
