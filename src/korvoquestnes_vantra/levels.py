"""Start states for each of the game's 32 levels, made from the game image.

Nothing is shipped: the states are played into existence. A console is
powered on and left alone until the title screen takes input. There the
game keeps its level selection in work RAM:

    0x075F  world, 0-based
    0x075C  level within the world, 0-based
    0x0760  area: the index of the level's first area in the game's area list

and pressing Start begins a game at whatever those three bytes hold. The
area and the level differ because the second level of worlds 1, 2, 4 and 7
opens with a short walk-in scene (the character walks off on its own and
the game takes no input) in an area of its own, so each of those worlds has
five areas for four levels. With the three bytes set, Start is held until
the game leaves the title; from then on the game runs by itself, with no
buttons: the screen that names the level, the level's set-up, for those
four levels the walk-in scene and the change of area behind it. The state
is taken at the first frame in which the character is under the player's
control (game mode "playing", the game's own loop running, the character's
task "player control"); by then the game has loaded the level's timer. A
console started from the state has run one frame more (the loader runs one).

All levels come from one power-on: the title-screen console is captured
once, its RAM edited for each level and restored into the lanes of one
environment, which are reused level after level. A captured lane becomes a
start state in the format of ``state_catalog_data`` entries (see
``_state_formats``). Everything is deterministic, so the same image always
gives the same bytes.
"""

from __future__ import annotations

import os
import pathlib
import threading
from collections.abc import Iterable

import numpy as np

from . import _state_formats as formats
from ._files import write_output
from .config import check_image
from ._quiet_lanes import QuietLanes

__all__ = ["LEVEL_NAMES", "level_start_states", "write_level_catalog"]

LEVEL_NAMES: tuple[str, ...] = tuple(f"{w}-{l}" for w in range(1, 9) for l in range(1, 5))

# Work-RAM addresses of the game.
_WORLD = 0x075F
_LEVEL = 0x075C
_AREA = 0x0760
_GAME_MODE = 0x0770  # 0 title, 1 playing
_GAME_MODE_TASK = 0x0772  # step of the playing mode; 3 is the running game loop
_PLAYER_TASK = 0x000E  # 8: the character follows the controller
_TIMER_DIGITS = slice(0x07F8, 0x07FB)

_TITLE_MODE = 0
_PLAYING_MODE = 1
_GAME_LOOP_TASK = 3
_PLAYER_CONTROL_TASK = 8

_START = 0x08

# Worlds whose second level opens with the walk-in scene in an area of its own.
_WORLDS_WITH_WALK_IN = frozenset({1, 2, 4, 7})

# Frame budgets, far beyond what the game takes (about 30 frames from
# power-on to the title, about 150 from Start to play, 470 with the walk-in).
_TITLE_FRAME_LIMIT = 600
_LEVEL_FRAME_LIMIT = 3000

# Lanes of the environment that plays levels into existence. More lanes
# than the machine runs at once buy nothing; the levels are queued.
_MAX_LANES = 8


def world_and_level(name: str) -> tuple[int, int]:
    """(world, level) as the game stores them (0-based), for a level name."""
    world, level = (int(part) for part in name.split("-"))
    return world - 1, level - 1


def next_level(name: str) -> str | None:
    """The name of the level after `name`; None after the last."""
    index = LEVEL_NAMES.index(name)
    return LEVEL_NAMES[index + 1] if index + 1 < len(LEVEL_NAMES) else None


def _level_bytes(name: str) -> tuple[int, int, int]:
    """(world, level, area) as the game stores them, for a level name."""
    world, level = world_and_level(name)
    area = level
    if world + 1 in _WORLDS_WITH_WALK_IN and level >= 2:
        area += 1
    return world, level, area


def _has_walk_in(name: str) -> bool:
    world, level = (int(part) for part in name.split("-"))
    return world in _WORLDS_WITH_WALK_IN and level == 2


def _check_names(names: Iterable[str] | None) -> list[str]:
    if names is None:
        return list(LEVEL_NAMES)
    if isinstance(names, (str, bytes)):
        raise TypeError(
            f"names must be an iterable of level names such as ['1-1', '4-2'], not {names!r}"
        )
    picked: list[str] = []
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"level names are strings such as '1-1', got {name!r}")
        if name not in LEVEL_NAMES:
            raise ValueError(
                f"unknown level name {name!r}: levels are named 'W-L' with world W 1..8 "
                f"and level L 1..4, '1-1' to '8-4'"
            )
        if name not in picked:
            picked.append(name)
    return picked


class _LevelPlayer:
    """Plays levels from the title screen to their first controllable frame
    on the lanes of one environment: action -> lane -> RAM check -> capture."""

    def __init__(self, rom_path: str, lanes: int):
        self.quiet = QuietLanes(rom_path, lanes)
        self.lanes = lanes

    def title_snapshot(self) -> bytes:
        """Lane 0 from power-on to the first frame of the title screen that
        takes input, as a portable snapshot."""
        self.quiet.env.reset_into(self.quiet.obs)
        self.quiet.actions[:] = 0
        for _ in range(_TITLE_FRAME_LIMIT):
            ram = self.quiet.step()[0]
            if ram[_GAME_MODE] == _TITLE_MODE and ram[_GAME_MODE_TASK] == _GAME_LOOP_TASK:
                return self.quiet.capture([0])[0].to_bytes()
        raise RuntimeError(f"the title screen did not appear within {_TITLE_FRAME_LIMIT} frames")

    def play(self, names: list[str]) -> dict[str, bytes]:
        title = self.title_snapshot()
        # The walk-in levels take three times as long as the others: start
        # them first so that no lane is left with a long one at the end.
        by_length = sorted(names, key=lambda name: not _has_walk_in(name))
        queue = list(reversed(by_length))
        lane_level: list[str | None] = [None] * self.lanes
        lane_frames = [0] * self.lanes
        states: dict[str, bytes] = {}

        def load_next(lanes_free: list[int]) -> None:
            payloads: list[bytes | None] = [None] * self.lanes
            for lane in lanes_free:
                lane_level[lane] = queue.pop() if queue else None
                lane_frames[lane] = 0
                if lane_level[lane] is not None:
                    world, level, area = _level_bytes(lane_level[lane])
                    payloads[lane] = formats.with_ram_bytes(
                        title, {_WORLD: world, _LEVEL: level, _AREA: area}
                    )
            if any(p is not None for p in payloads):
                self.quiet.restore_bytes(payloads)

        load_next(list(range(self.lanes)))
        actions = self.quiet.actions
        while any(level is not None for level in lane_level):
            # Start is held while a lane is still on the title screen.
            actions[:] = np.where(self.quiet.ram[:, _GAME_MODE] == _TITLE_MODE, _START, 0)
            ram = self.quiet.step()
            begun: list[int] = []
            for lane, name in enumerate(lane_level):
                if name is None:
                    continue
                lane_frames[lane] += 1
                if self._play_began(ram[lane]):
                    self._check_level(name, ram[lane])
                    begun.append(lane)
                elif lane_frames[lane] >= _LEVEL_FRAME_LIMIT:
                    raise RuntimeError(
                        f"level {name} did not begin within {_LEVEL_FRAME_LIMIT} frames "
                        f"of pressing Start"
                    )
            if begun:
                for lane, state in self.quiet.start_states(begun).items():
                    states[lane_level[lane]] = state
                load_next(begun)
        return states

    @staticmethod
    def _play_began(ram: np.ndarray) -> bool:
        return (
            ram[_GAME_MODE] == _PLAYING_MODE
            and ram[_GAME_MODE_TASK] == _GAME_LOOP_TASK
            and ram[_PLAYER_TASK] == _PLAYER_CONTROL_TASK
        )

    @staticmethod
    def _check_level(name: str, ram: np.ndarray) -> None:
        world, level, _ = _level_bytes(name)
        if (ram[_WORLD], ram[_LEVEL]) != (world, level) or not ram[_TIMER_DIGITS].any():
            raise RuntimeError(
                f"level {name} began as world byte {ram[_WORLD]}, level byte {ram[_LEVEL]}, "
                f"timer digits {ram[_TIMER_DIGITS].tolist()}"
            )


# Level name -> start state. Only the one supported image passes check_image,
# so the states of that image are all there is to keep.
_cache: dict[str, bytes] = {}
_cache_lock = threading.Lock()


def _clear_cache() -> None:
    with _cache_lock:
        _cache.clear()


def level_start_states(
    rom_path: str | os.PathLike, names: Iterable[str] | None = None
) -> dict[str, bytes]:
    """Start states of the named levels ("1-1" .. "8-4"; all 32 by default),
    keyed and ordered by name as given (repeats count once). Each value is
    accepted as an entry of ``state_catalog_data``; an episode started from
    it begins at the first frame of the level in which the character obeys
    the controller. The same image gives the same bytes on every run.
    Results are kept for the life of the process, so repeated calls cost
    nothing; every call checks the image's digest first, so a file rewritten
    in place is refused, never served from the cache."""
    picked = _check_names(names)
    path = check_image(rom_path)
    # One lock for making and reading: two threads asking for the same image
    # at once play its levels once.
    with _cache_lock:
        missing = [name for name in picked if name not in _cache]
        if missing:
            player = _LevelPlayer(path, min(len(missing), _MAX_LANES))
            _cache.update(player.play(missing))
        return {name: _cache[name] for name in picked}


def write_level_catalog(
    rom_path: str | os.PathLike,
    folder: str | os.PathLike,
    names: Iterable[str] | None = None,
) -> list[pathlib.Path]:
    """Writes one file per level, "<W-L>.state", into `folder` (made if
    missing) and returns their paths in the order of the names (all 32 in
    LEVEL_NAMES order by default). A folder path that is an existing file is
    refused before anything runs. Each file is written beside its target,
    synced and renamed into place, so a reader never sees half a state."""
    folder = pathlib.Path(folder)
    if folder.exists() and not folder.is_dir():
        raise NotADirectoryError(f"level catalog folder {str(folder)!r} exists and is not a folder")
    states = level_start_states(rom_path, names)
    folder.mkdir(parents=True, exist_ok=True)
    written: list[pathlib.Path] = []
    for name, state in states.items():
        target = folder / f"{name}.state"
        write_output(target, state, [("the game image", rom_path)])
        written.append(target)
    return written
