"""A fast vectorised reinforcement-learning environment around one NROM game image."""

__version__ = "0.1.0"

from ._korvoquestnes_vantra import (
    NES_HEIGHT,
    NES_WIDTH,
    VISIBLE_FRAME_HEIGHT,
    VISIBLE_FRAME_WIDTH,
    KorvoLiveSnapshot,
    _VeltoVecEnv,
    extra_info_descriptors,
)
from .actions import ACTION_SETS, BASIC, FULL, RIGHT_ONLY, controller_byte, describe
from .config import STANDARD

try:
    from .single_env import SingleEnv
    from .vector_env import VectorEnv
except ModuleNotFoundError as _error:
    # Without Gymnasium the module, the level files and the command line
    # still work; the environments say what they need when asked for.
    if _error.name != "gymnasium" and not (_error.name or "").startswith("gymnasium."):
        raise
    _GYMNASIUM_MISSING = _error

    def __getattr__(name: str):
        if name in ("SingleEnv", "VectorEnv"):
            raise ImportError(
                f"korvoquestnes_vantra.{name} needs Gymnasium, which cannot be imported "
                f"({_GYMNASIUM_MISSING}): pip install 'gymnasium>=1.0'",
                name="gymnasium",
            ) from _GYMNASIUM_MISSING
        raise AttributeError(f"module 'korvoquestnes_vantra' has no attribute {name!r}")
else:
    _GYMNASIUM_MISSING = None

__all__ = [
    "KorvoLiveSnapshot",
    "_VeltoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
    "VectorEnv",
    "SingleEnv",
    "ACTION_SETS",
    "RIGHT_ONLY",
    "BASIC",
    "FULL",
    "controller_byte",
    "describe",
    "ENV_ID",
    "STANDARD",
    "__version__",
]

# Gymnasium id: gymnasium.make(ENV_ID, rom=...) gives a SingleEnv,
# gymnasium.make_vec(ENV_ID, num_envs=..., rom=...) a VectorEnv.
ENV_ID = "korvoquestnes_vantra/Vantra-v0"


def _register() -> None:
    if _GYMNASIUM_MISSING is not None:
        return
    from gymnasium.envs.registration import register, registry

    if ENV_ID not in registry:
        register(
            id=ENV_ID,
            entry_point="korvoquestnes_vantra.single_env:SingleEnv",
            vector_entry_point="korvoquestnes_vantra.vector_env:VectorEnv",
        )


_register()
