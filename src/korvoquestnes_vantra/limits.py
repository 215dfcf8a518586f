"""Bounds of the values a user gives the environments, and the one check of
them that ``VectorEnv``, ``SingleEnv``, ``RayVectorEnv`` and the command
line share.

The extension module takes any size its types can hold; a caller of the
user layers gets these bounds instead, so that a mistyped number is refused
at once with a clear error rather than running for hours or exhausting the
machine:

- ``frame_skip``: 1 .. 256 (about four seconds of play per step)
- ``frame_stack``: 1 .. 64
- ``noop_reset_max``: 0 .. 1000 (Atari practice is 30)
- ``resize_width``, ``resize_height``: 1 .. 1024 (the picture is 240 x 224)
- ``num_envs``: at least 1, and only as many lanes as the memory they need
  allows: ``MemoryError`` says how much they would take and how much the
  machine has.

Integers must be ints (``True`` is not a frame skip), probabilities real
numbers from 0 to 1, switches bools, start-state names non-empty printable
text.
"""

from __future__ import annotations

import inspect
import math
import numbers
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._korvoquestnes_vantra import _VeltoVecEnv

__all__ = ["BOUNDS", "check_options", "check_lanes", "lane_bytes", "available_memory"]

# Inclusive bounds of the integer options.
BOUNDS: Mapping[str, tuple[int, int]] = {
    "frame_skip": (1, 256),
    "frame_stack": (1, 64),
    "noop_reset_max": (0, 1000),
    "resize_width": (1, 1024),
    "resize_height": (1, 1024),
    "crop_top": (0, 2**31 - 1),
    "crop_bottom": (0, 2**31 - 1),
    "crop_left": (0, 2**31 - 1),
    "crop_right": (0, 2**31 - 1),
    "crop_fill": (0, 255),
}

_SWITCHES = ("grayscale", "frame_maxpool")
_NAMES = ("resize_algorithm", "crop_mode")

_MODULE_DEFAULTS = {
    name: parameter.default
    for name, parameter in inspect.signature(_VeltoVecEnv).parameters.items()
    if parameter.default is not inspect.Parameter.empty
}

# What a lane holds besides its frames: the console, its picture canvas and
# the bookkeeping of the layers above (measured: about 245 KiB).
_LANE_BASE_BYTES = 256 * 1024
# The spare console a lane keeps when it max-pools (measured: about 11 KiB).
_POOL_BYTES = 16 * 1024


def is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def check_int(name: str, value: Any, low: int, high: int | None = None) -> int:
    """``value`` as an int from ``low`` to ``high`` (None: no top), else
    ``TypeError`` (not an int; bools are refused) or ``ValueError``."""
    if not is_int(value):
        raise TypeError(f"{name} must be an int, got {value!r}")
    value = int(value)
    if value < low or (high is not None and value > high):
        span = f"at least {low}" if high is None else f"from {low} to {high}"
        raise ValueError(f"{name} must be {span}, got {value}")
    return value


def check_probability(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number from 0 to 1, got {value!r}")
    if not 0.0 <= float(value) <= 1.0:  # NaN fails too
        raise ValueError(f"{name} must be from 0 to 1, got {value!r}")
    return float(value)


def check_switch(name: str, value: Any) -> bool:
    if not is_bool(value):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_timeout(name: str, value: Any, allow_none: bool = True) -> float | None:
    """A time in seconds: a finite positive number (or None when allowed)."""
    if value is None and allow_none:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, got {value!r}")
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a finite number of seconds above 0, got {value!r}")
    return float(value)


def check_options(options: Mapping[str, Any]) -> None:
    """Refuses, with ``TypeError`` or ``ValueError`` naming the option, a
    value of the module's options that is of the wrong kind or out of the
    bounds above. Options not given are not checked; the module checks what
    it alone knows (crop sums, names, thread counts, catalogs)."""
    for name, (low, high) in BOUNDS.items():
        if name in options:
            check_int(name, options[name], low, high)
    for name in _SWITCHES:
        if name in options:
            check_switch(name, options[name])
    for name in _NAMES:
        if name in options and not isinstance(options[name], str):
            raise TypeError(f"{name} must be a str, got {options[name]!r}")
    if "sticky_action_prob" in options:
        check_probability("sticky_action_prob", options["sticky_action_prob"])
    names = options.get("state_catalog_names")
    if names is not None:
        if isinstance(names, (str, bytes)) or not isinstance(names, Sequence):
            raise TypeError(f"state_catalog_names must be a sequence of str, got {names!r}")
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"state_catalog_names holds a {type(name).__name__}: {name!r}")
            if not name or not name.isprintable():
                raise ValueError(
                    f"a start-state name must be non-empty printable text, got {name!r}"
                )
    threads = options.get("num_threads")
    if threads is not None:
        check_int("num_threads", threads, 1)


def lane_bytes(options: Mapping[str, Any]) -> int:
    """Memory one lane needs with ``options`` (module defaults for the rest):
    its console and canvases, and its frame stack held three times (the
    module's, the environment's buffer and a returned copy)."""
    o = {**_MODULE_DEFAULTS, **options}
    channels = 1 if o["grayscale"] else 3
    frame = channels * int(o["resize_width"]) * int(o["resize_height"])
    pool = _POOL_BYTES if o["frame_maxpool"] else 0
    return _LANE_BASE_BYTES + 3 * int(o["frame_stack"]) * frame + pool


def available_memory() -> int:
    """Bytes this process can still allocate: the system's available memory,
    or the control group's remaining allowance when that is smaller."""
    found = []
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    found.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        if limit != "max":
            with open("/sys/fs/cgroup/memory.current") as f:
                found.append(max(0, int(limit) - int(f.read().strip())))
    except (OSError, ValueError):
        pass
    if not found:
        try:
            found.append(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (OSError, ValueError):
            return 1 << 62
    return min(found)


def _size(n: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if n < 1024 or unit == "PiB":
            return f"{n:,.0f} {unit}" if unit == "bytes" else f"{n:,.1f} {unit}"
        n /= 1024
    return f"{n:,.1f} PiB"  # pragma: no cover


def check_lanes(num_envs: Any, options: Mapping[str, Any], name: str = "num_envs") -> int:
    """``num_envs`` as an int of at least 1 whose lanes fit in the memory the
    machine has now; ``MemoryError`` saying both amounts when they do not.
    Call after ``check_options``."""
    lanes = check_int(name, num_envs, 1)
    need = lanes * lane_bytes(options)
    have = available_memory()
    if need > have:
        raise MemoryError(
            f"{lanes:,} lanes with these options need about {_size(need)} of memory; "
            f"this machine has {_size(have)} available"
        )
    return lanes
