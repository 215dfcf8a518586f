"""Start-anywhere episodes: start states along a demonstration, and the
backward curriculum that moves the start from near a level's end back to
its beginning as the lanes learn.

A start "W-L@F" is the state F (0 to 1) of the way along the demonstration
of level W-L (see ``demonstrations``); "W-L@0" is the level's own start
state. The backward curriculum starts every episode at its current start,
first close to the end; an episode that reaches the next level is a
success, any other end (a death, game over, the step limit) a failure. When
the share of successes among the latest `window` episodes from the current
start reaches `threshold`, the start moves one stage back, until it is the
level's real start, where it stays.
"""

from __future__ import annotations

import os
import re
from collections import deque
from collections.abc import Sequence
from typing import Any

import numpy as np

__all__ = ["BackwardCurriculum", "parse_start_name", "start_states_for"]

_START_NAME = re.compile(r"([1-8]-[1-4])@(0(?:\.[0-9]+)?|1(?:\.0*)?)")


def parse_start_name(name: str) -> tuple[str, float] | None:
    """("W-L", F) for a name "W-L@F", None for any other name."""
    match = _START_NAME.fullmatch(name) if isinstance(name, str) else None
    if match is None:
        return None
    return match.group(1), float(match.group(2))


def start_states_for(rom_path: str, names: Sequence[str],
                     folder: str | os.PathLike | None) -> dict[str, bytes]:
    """The start state of each name: "W-L" from the level catalog, "W-L@F"
    from the demonstration of W-L in `folder`."""
    from .demonstrations import read_demonstration, start_state_along
    from .levels import level_start_states

    plain = [n for n in names if parse_start_name(n) is None]
    states = level_start_states(rom_path, plain) if plain else {}
    demos: dict[str, Any] = {}
    for name in names:
        parsed = parse_start_name(name)
        if parsed is None:
            continue
        level, fraction = parsed
        if folder is None:
            raise ValueError(f"the start {name!r} is a point along a demonstration: pass "
                             "start_states=<a folder that the solve command wrote>")
        if level not in demos:
            demos[level] = read_demonstration(folder, level, rom_path)
        states[name] = start_state_along(rom_path, demos[level], fraction)
    return {name: states[name] for name in names}


class BackwardCurriculum:
    """The schedule of starts for one level: `stages` + 1 starts from
    1 - 1/stages of the way along its demonstration back to 0 (the level's
    start)."""

    def __init__(self, level: str, stages: int = 10, threshold: float = 0.5, window: int = 16):
        if isinstance(stages, bool) or not isinstance(stages, int) or not 1 <= stages <= 1000:
            raise ValueError(f"curriculum_stages must be an int from 1 to 1000, got {stages!r}")
        if isinstance(threshold, bool) or not isinstance(threshold, (int, float)) \
                or not 0.0 < threshold <= 1.0:
            raise ValueError(f"curriculum_threshold must lie in (0, 1], got {threshold!r}")
        if isinstance(window, bool) or not isinstance(window, int) or not 1 <= window <= 100000:
            raise ValueError(f"curriculum_window must be an int from 1 to 100000, got {window!r}")
        self.level = level
        self.fractions = tuple(round(1.0 - k / stages, 6) for k in range(1, stages + 1))
        self.threshold = float(threshold)
        self.window = window
        self.stage = 0
        self._outcomes: deque[bool] = deque(maxlen=window)
        self.episodes = 0

    @property
    def names(self) -> list[str]:
        """Start names of every stage, first to last ("W-L@0" is the level
        itself)."""
        return [f"{self.level}@{f:g}" if f > 0 else self.level for f in self.fractions]

    @property
    def fraction(self) -> float:
        return self.fractions[self.stage]

    @property
    def success_rate(self) -> float:
        return sum(self._outcomes) / len(self._outcomes) if self._outcomes else 0.0

    def record(self, starts: np.ndarray, successes: np.ndarray) -> None:
        """Counts ended episodes: `starts` their start stages, `successes`
        whether each reached the next level. Only episodes from the current
        stage count; the start moves back when they succeed often enough."""
        for stage, success in zip(starts.tolist(), successes.tolist()):
            self.episodes += 1
            if stage != self.stage:
                continue
            self._outcomes.append(bool(success))
            if (len(self._outcomes) == self.window and self.success_rate >= self.threshold
                    and self.stage + 1 < len(self.fractions)):
                self.stage += 1
                self._outcomes.clear()

    def state(self) -> dict[str, Any]:
        return {"stage": self.stage, "outcomes": list(self._outcomes), "episodes": self.episodes}

    def load(self, state: dict[str, Any]) -> None:
        self.stage = int(state["stage"])
        self._outcomes = deque((bool(o) for o in state["outcomes"]), maxlen=self.window)
        self.episodes = int(state["episodes"])
