"""Demonstrations found by search: a controller-byte sequence that takes the
character from a level's start state into the next level.

The search is a beam over lanes and live snapshots. Each round, every kept
lane (a "parent") is copied into several lanes, each lane holds one of a few
button choices for a few frames, and the lanes that got furthest right
without dying are kept for the next round; the best lane of every height
reached is kept too, so that a way over the top and a way along the bottom
both stay open. Lanes are exact copies and sticky actions are off, so the path of
a kept lane (its parents' choices, frame by frame) replays to the same state
from the level's start state. The lanes run on the worker threads.

Progress is the level's x position. Entering a pipe moves the character to
another area where x starts again: the search counts such a move as a new
stage (further than anything before it). In the castle levels, where a
wrong way round a maze puts the character back to an earlier x, a move back
counts as a dead end instead. A lane that is dying, has fallen below the
screen or has lost a life is dropped.

A found path is replayed on a fresh lane from the start state before it is
returned; `Demonstration` keeps it with its start state and writes both in
the formats the runner reads (see ``demonstrations``).
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable

import numpy as np

from ._quiet_lanes import QuietLanes
from .config import check_image
from .demonstrations import Demonstration, image_digest, in_next_level, replay_ends_in_next_level
from .levels import LEVEL_NAMES, level_start_states

__all__ = ["SearchResult", "solve_level", "BUTTON_CHOICES"]

# Controller bytes the search tries (bit 0 A, 1 B, 4 up, 5 down, 6 left, 7 right).
BUTTON_CHOICES: tuple[int, ...] = (
    0x82,  # run right
    0x83,  # run right, jump
    0x80,  # walk right
    0x81,  # walk right, jump
    0x01,  # jump in place
    0x00,  # nothing
    0x40,  # walk left
    0x41,  # walk left, jump
    0x20,  # down (pipes)
)

# Work-RAM bytes of the game the search reads.
_PLAYER_TASK = 0x000E  # 0x0B while dying, 0x06 once dead
_DYING_TASKS = (0x06, 0x0B)
_PLAYER_CONTROL = 0x08
_PLAYER_Y_PAGE = 0x00B5  # 2 and up: fallen below the screen
_PLAYER_Y = 0x00CE

# An x position this far behind the lane's best is a move to another area
# (or, in a castle, a way back).
_AREA_MOVE = 128
# x positions from here up are a position left of 0 that wrapped round.
_X_WRAPPED = 0x8000


@dataclasses.dataclass(frozen=True)
class SearchResult:
    """What a search did: its demonstration (None when it found no way
    within its budget), the seconds it took, the rounds it ran, the frames
    its lanes emulated and the furthest x position any lane reached."""

    level: str
    demonstration: Demonstration | None
    seconds: float
    rounds: int
    frames_emulated: int
    best_x: int
    reason: str = ""

    @property
    def solved(self) -> bool:
        return self.demonstration is not None


@dataclasses.dataclass
class _Node:
    parent: int  # index into the node list, -1 for the start
    buttons: int
    frames: int
    x: int
    controlled: bool = True  # the character obeyed the controller at its end


def solve_level(
    rom_path: str | os.PathLike,
    level: str,
    *,
    seconds: float = 300.0,
    beam: int = 24,
    hold_steps: int = 2,
    frame_skip: int = 4,
    patience: int = 40,
    num_threads: int | None = None,
    start_state: bytes | None = None,
    progress: Callable[[str, float], None] | None = None,
) -> SearchResult:
    """Searches a way from `level`'s start state (the one
    ``levels.level_start_states`` makes, or `start_state`) into the next
    level (after "8-4": into the game's ending), for at most `seconds`.

    Each round keeps `beam` lanes and tries every button choice on each for
    `hold_steps` steps of `frame_skip` frames. When the furthest lane has
    not moved on for `patience` rounds, or every lane died, the search goes
    on from the places seen earlier that it tried least. `progress`, when given, is
    called after every round with a short status line and the seconds so far."""
    if level not in LEVEL_NAMES:
        raise ValueError(f"unknown level name {level!r}: levels are '1-1' to '8-4'")
    for name, value, low in (("beam", beam, 1), ("hold_steps", hold_steps, 1),
                             ("frame_skip", frame_skip, 1), ("patience", patience, 1)):
        if isinstance(value, bool) or not isinstance(value, int) or value < low:
            raise ValueError(f"{name} must be an integer of at least {low}, got {value!r}")
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds > 0:
        raise ValueError(f"seconds must be a positive number, got {seconds!r}")
    path = check_image(rom_path)
    if start_state is None:
        start_state = level_start_states(path, [level])[level]
    castle = level.endswith("-4")
    choices = np.array(BUTTON_CHOICES, np.uint8)
    k = len(choices)
    lanes = QuietLanes(path, beam * k, frame_skip=frame_skip, catalog={level: start_state},
                       num_threads=num_threads)
    began = time.monotonic()
    lanes.reset_to_state(0)
    start_lives = int(lanes.info["lives"][0])
    start_world, start_level = int(lanes.info["level_hi"][0]), int(lanes.info["level_lo"][0])

    lanes.actions[:] = np.tile(choices, beam)  # lane i tries choice i % k

    nodes = [_Node(-1, 0, 0, int(lanes.info["x_pos"][0]))]
    first = _Parent(0, lanes.capture([0])[0], 0, nodes[0].x, (0, nodes[0].x), None)
    parents = [first]
    archive = _Archive()
    rounds = frames = restarts = 0
    best = first.score
    front, stall = first.score, 0
    frames_per_round = hold_steps * frame_skip

    while True:
        elapsed = time.monotonic() - began
        if elapsed > seconds:
            return SearchResult(level, None, elapsed, rounds, frames, best[1],
                                f"no way found within {seconds:g} s ({restarts} restarts)")
        if not parents or stall >= patience:
            # Stuck: the lanes are dead or the front has not moved for a
            # while. Everything near the front is done with; go on from the
            # best places kept from earlier rounds that were tried least.
            archive.exhaust(front, parents)
            parents = archive.pick(beam)
            restarts += 1
            if not parents:
                return SearchResult(level, None, elapsed, rounds, frames, best[1],
                                    "every way tried died or went back")
            front, stall = max(p.score for p in parents), 0
        rounds += 1
        # Lane i goes on from parent i // k; lanes past the parents repeat the last.
        owners = [parents[min(lane // k, len(parents) - 1)] for lane in range(lanes.lanes)]
        lanes.restore([p.handle for p in owners])
        alive = np.ones(lanes.lanes, np.bool_)
        arrived = np.zeros(lanes.lanes, np.int32)  # steps taken when it arrived, 0: not yet
        for step in range(1, hold_steps + 1):
            ram = lanes.step()
            frames += lanes.lanes * frame_skip
            info = lanes.info
            done = in_next_level(lanes, level) & alive & (arrived == 0)
            arrived[done] = step
            dying = (np.isin(ram[:, _PLAYER_TASK], _DYING_TASKS)
                     | (ram[:, _PLAYER_Y_PAGE] >= 2)
                     | (info["lives"] < start_lives)
                     | lanes.terminated)
            alive &= ~dying | (arrived > 0)
        winners = np.flatnonzero(arrived > 0)
        if winners.size:
            lane = int(winners[0])
            node = _Node(owners[lane].node, int(choices[lane % k]),
                         int(arrived[lane]) * frame_skip, int(lanes.info["x_pos"][lane]))
            nodes.append(node)
            demo = _demonstration(path, level, start_state, nodes, len(nodes) - 1)
            if not replay_ends_in_next_level(path, demo):
                raise RuntimeError(f"the way found through level {level} did not replay")
            return SearchResult(level, demo, time.monotonic() - began, rounds, frames,
                                max(best[1], node.x))

        x = lanes.info["x_pos"].astype(np.int64)
        heights = lanes.ram[:, _PLAYER_Y] + 256 * lanes.ram[:, _PLAYER_Y_PAGE].astype(np.int64)
        # Same level, same world: anything else is a warp the search does not take.
        same_level = (lanes.info["level_hi"] == start_world) & (lanes.info["level_lo"] == start_level)
        candidates = []
        for lane in np.flatnonzero(alive & same_level):
            stage, reach = owners[lane].stage, owners[lane].reach
            xl = int(x[lane])
            if xl >= _X_WRAPPED:
                continue  # moved left of the level's start (a maze's way back)
            if xl < reach - _AREA_MOVE:
                if castle:
                    continue  # a way back round the maze
                stage, reach = stage + 1, xl
            candidates.append(((stage, xl), int(lane), stage, max(reach, xl)))
        candidates.sort(key=lambda c: c[0], reverse=True)
        kept = _diverse(candidates, heights, beam)
        if not kept:
            parents = []
            continue
        snaps = lanes.capture([c[1] for c in kept])
        new_parents = []
        for score, lane, stage, reach in kept:
            controlled = lanes.ram[lane, _PLAYER_TASK] == _PLAYER_CONTROL
            nodes.append(_Node(owners[lane].node, int(choices[lane % k]), frames_per_round,
                               score[1], bool(controlled)))
            parent = _Parent(len(nodes) - 1, snaps[lane], stage, reach, score,
                             (stage, score[1] // 32, int(heights[lane]) // 32))
            new_parents.append(parent)
            archive.remember(parent)
        parents = new_parents
        if kept[0][0] > front:
            front, stall = kept[0][0], 0
        elif lanes.ram[kept[0][1], _PLAYER_TASK] == _PLAYER_CONTROL:
            stall += 1  # (not while the game moves the character: a flagpole, a pipe)
        best = max(best, kept[0][0])
        if progress is not None:
            progress(f"{level}: round {rounds}, stage {best[0]}, x {best[1]}, "
                     f"{restarts} restarts", time.monotonic() - began)


@dataclasses.dataclass
class _Parent:
    node: int
    handle: object
    stage: int
    reach: int  # the furthest x of its stage so far
    score: tuple[int, int]  # (stage, x)
    cell: tuple[int, int, int] | None  # (stage, x // 32, height // 32)
    tried: int = 0


class _Archive:
    """The best lane seen in each place (stage, x in steps of 32 pixels,
    height in steps of 32), with how often the search went on from it."""

    def __init__(self):
        self.cells: dict[tuple[int, int, int], _Parent] = {}

    def remember(self, p: _Parent) -> None:
        old = self.cells.get(p.cell)
        if old is None or p.score > old.score:
            if old is not None:
                p.tried = old.tried
            self.cells[p.cell] = p

    def exhaust(self, front: tuple[int, int], parents: list[_Parent]) -> None:
        """Counts a try for every place near the stuck front and for the
        places the stuck lanes came from."""
        stage, x = front
        for cell, p in self.cells.items():
            if cell[0] == stage and cell[1] >= x // 32 - 1:
                p.tried += 1
        for p in parents:
            if p.cell in self.cells:
                self.cells[p.cell].tried += 1

    def pick(self, count: int) -> list[_Parent]:
        """The `count` places tried least, the furthest first; each counts a try."""
        ranked = sorted(self.cells.values(), key=lambda p: (p.tried, (-p.score[0], -p.score[1])))
        picked = ranked[:count]
        for p in picked:
            p.tried += 1
        return picked


def _diverse(candidates, heights: np.ndarray, beam: int):
    """The best `beam` candidates: first the best of each height band (32
    pixels) of the leading stage, so that every height reached stays in the
    beam (a maze checks the height long after it was chosen); then at most
    two per place (x in steps of 16 pixels, height in steps of 32) and one
    per exact state (x and height); then, if places are short, the best of
    the rest."""
    kept, rest, seen, per_place, bands = [], [], set(), {}, set()
    lead = candidates[0][0][0] if candidates else 0
    for c in candidates:
        (stage, x), lane = c[0], c[1]
        y = int(heights[lane])
        exact = (stage, x, y)
        if exact in seen:
            continue
        seen.add(exact)
        if stage == lead and y // 32 not in bands and len(bands) < beam // 2:
            bands.add(y // 32)
            kept.append(c)
            per_place[(stage, x // 16, y // 32)] = 1
            continue
        rest.append(c)
    leftover = []
    for c in rest:
        (stage, x), lane = c[0], c[1]
        place = (stage, x // 16, int(heights[lane]) // 32)
        if len(kept) == beam:
            break
        if per_place.get(place, 0) < 2:
            per_place[place] = per_place.get(place, 0) + 1
            kept.append(c)
        else:
            leftover.append(c)
    kept.sort(key=lambda c: c[0], reverse=True)
    return kept + leftover[: beam - len(kept)]


def _demonstration(path: str, level: str, start_state: bytes, nodes: list[_Node],
                   last: int) -> Demonstration:
    chain = []
    at = last
    while at > 0:
        chain.append(nodes[at])
        at = nodes[at].parent
    chain.reverse()
    inputs = bytearray()
    points = []
    play_frames = 0
    for node in chain[:-1]:
        inputs += bytes([node.buttons]) * node.frames
        points.append((len(inputs), node.x))
        if node.controlled:
            play_frames = len(inputs)
    inputs += bytes([chain[-1].buttons]) * chain[-1].frames
    points.append((len(inputs), chain[-1].x))
    return Demonstration(level, start_state, bytes(inputs), tuple(points), image_digest(path),
                         play_frames or len(inputs))
