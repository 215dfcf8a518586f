"""A fast vectorised reinforcement-learning environment around one NROM game image."""

from ._korvoquestnes_vantra import (
    NES_HEIGHT,
    NES_WIDTH,
    VISIBLE_FRAME_HEIGHT,
    VISIBLE_FRAME_WIDTH,
    KorvoLiveSnapshot,
    _VeltoVecEnv,
    extra_info_descriptors,
)

__all__ = [
    "KorvoLiveSnapshot",
    "_VeltoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
]
