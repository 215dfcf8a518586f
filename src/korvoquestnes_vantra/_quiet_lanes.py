"""Lanes driven for their consoles alone: the level maker and the search step
them frame by frame (or a few frames at a time) and read RAM and game
information, and nobody looks at the observation."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import _state_formats as formats
from ._korvoquestnes_vantra import VISIBLE_FRAME_HEIGHT as _VISIBLE_ROWS
from ._korvoquestnes_vantra import VISIBLE_FRAME_WIDTH as _VISIBLE_COLUMNS
from ._korvoquestnes_vantra import KorvoLiveSnapshot, _VeltoVecEnv
from .config import INFO_FIELDS


class QuietLanes:
    """An environment of `lanes` lanes whose picture is one gray pixel from a
    one-pixel window, so the picture work per frame is next to nothing (a
    full frame costs several times the emulation). Pictures are drawn after
    the frame and never feed back into the console, so the consoles run
    exactly as in any other configuration. Sticky actions are off: the lanes
    are deterministic."""

    def __init__(
        self,
        rom_path: str,
        lanes: int,
        frame_skip: int = 1,
        catalog: dict[str, bytes] | None = None,
        num_threads: int | None = None,
    ):
        options = {}
        if catalog:
            options["state_catalog_data"] = list(catalog.values())
            options["state_catalog_names"] = list(catalog)
        self.env = _VeltoVecEnv(
            rom_path,
            lanes,
            frame_skip=frame_skip,
            frame_stack=1,
            crop_top=_VISIBLE_ROWS - 1,
            crop_left=_VISIBLE_COLUMNS - 1,
            resize_width=1,
            resize_height=1,
            num_threads=num_threads,
            **options,
        )
        self.lanes = lanes
        self.obs = np.zeros(self.env.obs_shape(), np.uint8)
        self.ram = np.zeros(self.env.ram_shape(), np.uint8)
        self.actions = np.zeros(lanes, np.uint8)
        self.rewards = np.zeros(lanes, np.float32)
        self.terminated = np.zeros(lanes, np.bool_)
        self.truncated = np.zeros(lanes, np.bool_)
        self.info = {name: np.zeros(lanes, kind) for name, kind in INFO_FIELDS}
        self._all = np.ones(lanes, np.bool_)
        self._no_states = np.full(lanes, -1, np.int32)

    def step(self) -> np.ndarray:
        """One step of every lane with `self.actions`; returns the lanes' RAM."""
        self.env.step_into(
            self.actions, self.obs, self.rewards, self.terminated, self.truncated, **self.info
        )
        self.env.ram_into(self.ram)
        return self.ram

    def reset_to_state(self, index: int) -> None:
        """Every lane to catalog entry `index` (a start state: its load runs
        one frame)."""
        self.env.reset_masked_into(
            self.obs, self._all, np.full(self.lanes, index, np.int32), [None] * self.lanes
        )
        self._refresh()

    def capture(self, lanes: Sequence[int]) -> list[KorvoLiveSnapshot | None]:
        """Exact copies of the lanes numbered in `lanes`, at their lane
        numbers in a list of one entry per lane (None elsewhere)."""
        mask = np.zeros(self.lanes, np.bool_)
        mask[list(lanes)] = True
        return self.env.capture_snapshots(self.obs, mask)

    def start_states(self, lanes: Sequence[int]) -> dict[int, bytes]:
        """Start states (the catalog entry format) of the lanes numbered in
        `lanes`, by lane number."""
        copies = self.capture(lanes)
        return {
            lane: formats.start_state_from_machine(
                formats.split_snapshot(copies[lane].to_bytes()).machine)
            for lane in lanes
        }

    def restore(self, handles: Sequence[KorvoLiveSnapshot | None]) -> None:
        """Each lane whose handle is not None becomes that copy."""
        mask = np.array([h is not None for h in handles], np.bool_)
        self.env.reset_mixed_into(self.obs, mask, self._no_states, [None] * self.lanes, handles)
        self._refresh()

    def restore_bytes(self, payloads: Sequence[bytes | None]) -> None:
        """The same from portable snapshots (bytes)."""
        self.restore(self.env.decode_snapshots(payloads))

    def _refresh(self) -> None:
        self.env.ram_into(self.ram)
        self.env.info_into(**self.info)
