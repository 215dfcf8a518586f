"""The named "standard" configuration, the options the environments take, and
the checks that turn a newcomer's mistakes (a missing or wrong game image, a
keyword from another library, a seed out of range) into errors that say what
to do.

The standard configuration is what ``VectorEnv``, ``SingleEnv``, the
registered Gymnasium id and ``bench`` use unless told otherwise: the
preprocessing that Atari-style agents expect (frame skip 4, gray 84x84 by
area averaging, a stack of 4, sticky actions 0.25), with the top 32 rows
(the status bar: score, coins, level, time) painted over, so that the agent
sees the playfield only. The extension module's own constructor keeps its
plainer defaults (no crop, no sticky actions).
"""

from __future__ import annotations

import difflib
import errno
import hashlib
import inspect
import numbers
import os
from collections.abc import Iterable, Mapping
from types import MappingProxyType
from typing import Any

import numpy as np

from ._files import FileTooLargeError, NotRegularFileError, read_regular
from ._korvoquestnes_vantra import _VeltoVecEnv

# The game information of every step, in the order of step_into, with the
# module's dtypes.
INFO_FIELDS: tuple[tuple[str, type], ...] = (
    ("x_pos", np.uint16),
    ("coins", np.uint8),
    ("level_hi", np.int16),
    ("level_lo", np.int16),
    ("lives", np.int16),
    ("score", np.uint32),
    ("scrolling", np.int16),
    ("time", np.uint16),
    ("xscroll_hi", np.uint8),
    ("xscroll_lo", np.uint8),
)

__all__ = [
    "STANDARD",
    "STANDARD_NAME",
    "IMAGE_SHA256",
    "MODULE_OPTIONS",
    "describe",
    "summary",
    "check_image",
    "check_option_names",
    "keywords",
    "check_seed",
]

STANDARD_NAME = "standard"

STANDARD: Mapping[str, Any] = MappingProxyType(
    {
        "frame_skip": 4,
        "grayscale": True,
        "resize_width": 84,
        "resize_height": 84,
        "resize_algorithm": "area",
        "frame_stack": 4,
        "crop_mode": "mask",
        "crop_top": 32,
        "sticky_action_prob": 0.25,
        "frame_maxpool": False,
    }
)

# SHA-256 of the one game image the console runs.
IMAGE_SHA256 = "ec299b990e8bfee8ba46e3f61d63b2e1ae5b8a2e431de84e2e4bbd692dc53586"

# The supported image is 40 KiB; anything far larger is not it, and is not read.
_IMAGE_READ_LIMIT = 1 << 20

# Keyword options of the module's constructor that the Python environments
# pass through (rom_path, num_envs and seed are their own arguments).
MODULE_OPTIONS: tuple[str, ...] = tuple(
    name
    for name in inspect.signature(_VeltoVecEnv).parameters
    if name not in ("rom_path", "num_envs", "seed")
)

# Names that other environment libraries use for our options.
_ALIASES = {
    "rom_path": "rom",
    "stack_num": "frame_stack",
    "framestack": "frame_stack",
    "num_stack": "frame_stack",
    "frameskip": "frame_skip",
    "skip": "frame_skip",
    "repeat_action_probability": "sticky_action_prob",
    "sticky_actions": "sticky_action_prob",
    "img_height": "resize_height",
    "img_width": "resize_width",
    "screen_size": "resize_width",
    "gray_scale": "grayscale",
    "grayscale_obs": "grayscale",
    "obs_type": "grayscale",
    "noop_max": "noop_reset_max",
    "max_num_frames_per_episode": "max_episode_steps",
    "max_episode_frames": "max_episode_steps",
    "maxpool": "frame_maxpool",
    "full_action_space": "actions",
    "num_workers": "num_threads",
}


def summary(options: Mapping[str, Any]) -> str:
    """The observation configuration of ``options`` in one line (missing keys
    take the standard values), e.g. 'frame skip 4, gray 84x84 area, stack 4,
    crop mask top 32, sticky 0.25'."""
    o = _with_standard(options)
    crop = f"crop {o['crop_mode']} top {o['crop_top']}" if o["crop_top"] else "no crop"
    return (
        f"frame skip {o['frame_skip']}, {'gray' if o['grayscale'] else 'RGB'} "
        f"{o['resize_width']}x{o['resize_height']} {o['resize_algorithm']}, "
        f"stack {o['frame_stack']}, {crop}, sticky {o['sticky_action_prob']:g}"
        f"{', max-pool' if o['frame_maxpool'] else ''}"
    )


def describe(options: Mapping[str, Any]) -> str:
    """``summary`` with the configuration's name: 'standard (frame skip 4,
    ...)' when ``options`` is the standard configuration, else 'custom (...)'."""
    o = _with_standard(options)
    name = STANDARD_NAME if o == dict(STANDARD) else "custom"
    return f"{name} ({summary(o)})"


def _with_standard(options: Mapping[str, Any]) -> dict[str, Any]:
    """The standard configuration with the observation options of ``options``
    in place of its values."""
    return {**STANDARD, **{k: v for k, v in options.items() if k in STANDARD}}


def check_image(rom: str | os.PathLike[str]) -> str:
    """The path of the game image, checked before anything else opens it:
    ``FileNotFoundError`` when there is no file, ``IsADirectoryError`` for a
    folder, ``ValueError`` for anything that is not the supported image.
    Every error names the path."""
    path = os.fspath(rom)
    if not isinstance(path, str) or not path:
        raise ValueError(f"the game image path must be a non-empty path, got {rom!r}")
    try:
        data = read_regular(path, _IMAGE_READ_LIMIT)
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT,
            f"no game image at {path!r} (pass rom=<path of the .nes file> or set KVQ_ROM)",
        ) from None
    except IsADirectoryError:
        raise IsADirectoryError(errno.EISDIR, f"the game image path {path!r} is a folder") from None
    except NotRegularFileError:
        raise ValueError(f"the game image path {path!r} is not a regular file") from None
    except FileTooLargeError:
        raise _wrong_image(path, f"it is larger than {_IMAGE_READ_LIMIT:,} bytes") from None
    except OSError as e:
        raise type(e)(e.errno, f"cannot read the game image {path!r}: {e.strerror}") from None
    digest = hashlib.sha256(data).hexdigest()
    if digest != IMAGE_SHA256:
        raise _wrong_image(path, f"its SHA-256 is {digest}")
    return path


def _wrong_image(path: str, what: str) -> ValueError:
    return ValueError(
        f"{path!r} is not the supported game image ({what}); only the image with "
        f"SHA-256 {IMAGE_SHA256} loads"
    )


def keywords(function: Any, *more: str) -> tuple[str, ...]:
    """The names ``function`` takes as keywords (not ``self``, not its
    ``**rest``), then ``more``, each once: what an unknown keyword is
    compared with."""
    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    own = [
        name
        for name, parameter in inspect.signature(function).parameters.items()
        if name != "self" and parameter.kind in named
    ]
    return tuple(dict.fromkeys([*own, *more]))


def check_option_names(owner: str, given: Iterable[str], known: Iterable[str]) -> None:
    """``TypeError`` naming ``owner`` for the first name of ``given`` that is
    not in ``known``, with the closest known option as a suggestion."""
    known = list(known)
    for name in given:
        if name in known:
            continue
        guess = _ALIASES.get(name.lower())
        if guess not in known:
            close = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
            guess = close[0] if close else None
        hint = f"; did you mean {guess!r}?" if guess else f"; options are {', '.join(known)}"
        raise TypeError(f"{owner}() got an unexpected keyword argument {name!r}{hint}")


# Seeds are unsigned 64-bit integers in the lanes.
SEED_LIMIT = 2**64


def check_count(name: str, value: Any) -> None:
    """``ValueError`` unless ``value`` is an int of 1 or more (a bool is not)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{name} must be a positive int, got {value!r}")


def check_seed(seed: Any, lanes: int = 1) -> None:
    """``ValueError`` unless ``seed`` is an int from 0 to 2**64 - lanes (lane
    i is seeded with seed + i)."""
    top = SEED_LIMIT - lanes
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise ValueError(f"a seed must be an int from 0 to {top}, got {seed!r}")
    if not 0 <= seed <= top:
        span = "" if lanes == 1 else f" (2**64 - {lanes}: lane i takes seed + i)"
        raise ValueError(f"a seed must be an int from 0 to {top}{span}, got {int(seed)}")
