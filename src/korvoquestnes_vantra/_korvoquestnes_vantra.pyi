"""Types of the extension module: the vector environment, snapshot handles
and the extra-information table."""

from typing import Final, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__all__ = [
    "KorvoLiveSnapshot",
    "_VeltoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
]

NES_WIDTH: Final[int]
NES_HEIGHT: Final[int]
VISIBLE_FRAME_WIDTH: Final[int]
VISIBLE_FRAME_HEIGHT: Final[int]

_Bytes = Union[bytes, bytearray, Sequence[int]]

class KorvoLiveSnapshot:
    """A copy of one lane, made by capture_snapshots or decode_snapshots and
    accepted by reset_mixed_into of the same environment object."""

    @property
    def nbytes(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    def __reduce__(self) -> object: ...  # always raises TypeError

def extra_info_descriptors() -> list[tuple[int, str, int, str, Optional[str]]]: ...

class _VeltoVecEnv:
    def __new__(
        cls,
        rom_path: str,
        num_envs: int,
        frame_skip: int = 4,
        grayscale: bool = True,
        frame_stack: int = 4,
        crop_top: int = 0,
        crop_bottom: int = 0,
        resize_width: int = 84,
        resize_height: int = 84,
        state_catalog_data: Optional[Sequence[_Bytes]] = None,
        state_catalog_names: Optional[Sequence[str]] = None,
        seed: int = 0,
        frame_maxpool: bool = False,
        noop_reset_max: int = 0,
        sticky_action_prob: float = 0.0,
        crop_left: int = 0,
        crop_right: int = 0,
        crop_mode: str = "remove",
        crop_fill: int = 0,
        resize_algorithm: str = "area",
        num_threads: Optional[int] = None,
        extra_info_ids: Optional[Sequence[int]] = None,
    ) -> "_VeltoVecEnv": ...
    @property
    def num_envs(self) -> int: ...
    @property
    def num_threads(self) -> int: ...
    @property
    def frame_skip(self) -> int: ...
    @property
    def grayscale(self) -> bool: ...
    @property
    def frame_stack(self) -> int: ...
    @property
    def frame_maxpool(self) -> bool: ...
    @property
    def noop_reset_max(self) -> int: ...
    @property
    def sticky_action_prob(self) -> float: ...
    @property
    def crop_top(self) -> int: ...
    @property
    def crop_bottom(self) -> int: ...
    @property
    def resize_width(self) -> int: ...
    @property
    def resize_height(self) -> int: ...
    def obs_shape(self) -> tuple[int, int, int, int]: ...
    @property
    def state_catalog(self) -> list[str]: ...
    def active_state_indices(self) -> list[int]: ...
    def last_noop_reset_counts(self) -> list[int]: ...
    def rgb_frame_shape(self) -> tuple[int, int, int, int]: ...
    def extra_info_shape(self) -> tuple[int, int]: ...
    def extra_info_into(self, output: npt.NDArray[np.int64]) -> None: ...
    def ram_shape(self) -> tuple[int, int]: ...
    def ram_into(self, output: npt.NDArray[np.uint8]) -> None: ...
    def rgb_frames_into(self, frames: npt.NDArray[np.uint8]) -> None: ...
    def seed(self, seed: int) -> None: ...
    def enable_profiler(self) -> None: ...
    def reset_profiler(self) -> None: ...
    def disable_profiler(self) -> None: ...
    def profiler_snapshot(self, top_n: int = 64) -> str: ...
    def _debug_ram(self, env_idx: int) -> list[int]: ...
    def _debug_oam(self, env_idx: int) -> list[int]: ...
    def _debug_bg_pixel(self, env_idx: int, x: int, y: int) -> tuple[int, bool]: ...
    def reset_into(self, obs: npt.NDArray[np.uint8]) -> None: ...
    def reset_masked_into(
        self,
        obs: npt.NDArray[np.uint8],
        reset_mask: npt.NDArray[np.bool_],
        state_indices: npt.NDArray[np.int32],
        seeds: Sequence[Optional[int]],
    ) -> None: ...
    def capture_snapshots(
        self, obs: npt.NDArray[np.uint8], capture_mask: npt.NDArray[np.bool_]
    ) -> list[Optional[KorvoLiveSnapshot]]: ...
    def decode_snapshots(
        self, payloads: Sequence[Optional[_Bytes]]
    ) -> list[Optional[KorvoLiveSnapshot]]: ...
    def reset_mixed_into(
        self,
        obs: npt.NDArray[np.uint8],
        reset_mask: npt.NDArray[np.bool_],
        state_indices: npt.NDArray[np.int32],
        seeds: Sequence[Optional[int]],
        snapshots: Sequence[Optional[KorvoLiveSnapshot]],
    ) -> None: ...
    def info_into(
        self,
        x_pos: npt.NDArray[np.uint16],
        coins: npt.NDArray[np.uint8],
        level_hi: npt.NDArray[np.int16],
        level_lo: npt.NDArray[np.int16],
        lives: npt.NDArray[np.int16],
        score: npt.NDArray[np.uint32],
        scrolling: npt.NDArray[np.int16],
        time: npt.NDArray[np.uint16],
        xscroll_hi: npt.NDArray[np.uint8],
        xscroll_lo: npt.NDArray[np.uint8],
    ) -> None: ...
    def step_into(
        self,
        actions: npt.NDArray[np.uint8],
        obs: npt.NDArray[np.uint8],
        rewards: npt.NDArray[np.float32],
        terminated: npt.NDArray[np.bool_],
        truncated: npt.NDArray[np.bool_],
        x_pos: npt.NDArray[np.uint16],
        coins: npt.NDArray[np.uint8],
        level_hi: npt.NDArray[np.int16],
        level_lo: npt.NDArray[np.int16],
        lives: npt.NDArray[np.int16],
        score: npt.NDArray[np.uint32],
        scrolling: npt.NDArray[np.int16],
        time: npt.NDArray[np.uint16],
        xscroll_hi: npt.NDArray[np.uint8],
        xscroll_lo: npt.NDArray[np.uint8],
    ) -> None: ...
