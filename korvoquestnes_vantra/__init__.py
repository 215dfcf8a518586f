"""A fast vectorised reinforcement-learning environment around one NROM game image."""

from ._korvoquestnes_vantra import (
    NES_HEIGHT,
    NES_WIDTH,
    VISIBLE_FRAME_HEIGHT,
    VISIBLE_FRAME_WIDTH,
)

__all__ = ["NES_WIDTH", "NES_HEIGHT", "VISIBLE_FRAME_WIDTH", "VISIBLE_FRAME_HEIGHT"]
