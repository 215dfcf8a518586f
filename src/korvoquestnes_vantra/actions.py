"""Discrete action sets: tables that map an action index to the controller byte
the lanes receive.

The controller byte has one bit per button: bit 0 A, bit 1 B, bit 2 Select,
bit 3 Start, bit 4 Up, bit 5 Down, bit 6 Left, bit 7 Right. An action set is a
sequence of such bytes; index k of the agent's discrete action is entry k of
the table. Every built-in table starts with the no-op (byte 0).

Built-in tables (``ACTION_SETS``):

- ``"right_only"`` (``RIGHT_ONLY``, 5 actions): no-op, Right, Right+A,
  Right+B, Right+A+B.
- ``"basic"`` (``BASIC``, 7 actions): the five above, then A and Left.
- ``"full"`` (``FULL``, 36 actions): every pad direction a thumb can press
  (none, Right, Left, Up, Down and the four diagonals) combined with every
  subset of {A, B}, directions in that order, buttons in the order none, A,
  B, A+B. Left with Right and Up with Down are left out (a real pad cannot
  press both), and so are Select and Start: Start pauses play and Select does
  nothing once play has begun. A table of your own can add them.

Any other table is a sequence of ints in 0..255 (``resolve_action_table``
checks it); ``controller_byte`` builds bytes from button names and
``describe`` turns a byte back into them.
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence

import numpy as np

__all__ = [
    "BUTTONS",
    "RIGHT_ONLY",
    "BASIC",
    "FULL",
    "ACTION_SETS",
    "controller_byte",
    "describe",
    "resolve_action_table",
]

# Button name -> bit of the controller byte, in bit order.
BUTTONS = {
    "A": 0x01,
    "B": 0x02,
    "select": 0x04,
    "start": 0x08,
    "up": 0x10,
    "down": 0x20,
    "left": 0x40,
    "right": 0x80,
}

_A, _B = BUTTONS["A"], BUTTONS["B"]
_UP, _DOWN = BUTTONS["up"], BUTTONS["down"]
_LEFT, _RIGHT = BUTTONS["left"], BUTTONS["right"]

RIGHT_ONLY: tuple[int, ...] = (0, _RIGHT, _RIGHT | _A, _RIGHT | _B, _RIGHT | _A | _B)

BASIC: tuple[int, ...] = RIGHT_ONLY + (_A, _LEFT)

_DIRECTIONS = (
    0,
    _RIGHT,
    _LEFT,
    _UP,
    _DOWN,
    _RIGHT | _UP,
    _RIGHT | _DOWN,
    _LEFT | _UP,
    _LEFT | _DOWN,
)
_FIRE = (0, _A, _B, _A | _B)

FULL: tuple[int, ...] = tuple(d | f for d in _DIRECTIONS for f in _FIRE)

ACTION_SETS: dict[str, tuple[int, ...]] = {
    "right_only": RIGHT_ONLY,
    "basic": BASIC,
    "full": FULL,
}


def controller_byte(*buttons: str) -> int:
    """The controller byte with the named buttons held, e.g.
    ``controller_byte("right", "A") == 0x81``. Names are those of ``BUTTONS``
    (case-insensitive)."""
    lookup = {name.lower(): bit for name, bit in BUTTONS.items()}
    value = 0
    for name in buttons:
        try:
            value |= lookup[str(name).lower()]
        except KeyError:
            raise ValueError(f"unknown button {name!r}; buttons are {', '.join(BUTTONS)}") from None
    return value


def describe(byte: int) -> str:
    """The buttons held in a controller byte, e.g. ``"right+A"``; ``"noop"``
    for 0."""
    if not 0 <= int(byte) <= 255:
        raise ValueError(f"a controller byte lies in 0..255, got {byte}")
    names = [name for name, bit in reversed(BUTTONS.items()) if int(byte) & bit]
    return "+".join(names) if names else "noop"


def resolve_action_table(actions: str | Sequence[int] | np.ndarray) -> np.ndarray:
    """The action table for a set name of ``ACTION_SETS`` or a sequence of
    controller bytes, as a read-only uint8 array. A sequence must be
    non-empty and hold ints in 0..255."""
    if isinstance(actions, str):
        try:
            table = ACTION_SETS[actions]
        except KeyError:
            raise ValueError(
                f"unknown action set {actions!r}; choose one of "
                f"{', '.join(map(repr, ACTION_SETS))} or pass a sequence of controller bytes"
            ) from None
    else:
        if isinstance(actions, np.ndarray):
            if actions.ndim != 1:
                raise ValueError(
                    f"an action table is one-dimensional, got an array of shape {actions.shape}"
                )
            actions = actions.tolist()
        if not isinstance(actions, Sequence):
            raise TypeError(
                "actions must be the name of an action set or a sequence of controller "
                f"bytes, got {type(actions).__name__}"
            )
        if len(actions) == 0:
            raise ValueError("an action table needs at least one entry")
        for index, value in enumerate(actions):
            if isinstance(value, bool) or not isinstance(value, numbers.Integral):
                raise ValueError(
                    f"action table entry {index} must be an int (a controller byte), got {value!r}"
                )
            if not 0 <= value <= 255:
                raise ValueError(f"action table entry {index} must lie in 0..255, got {value}")
        table = actions
    array = np.array([int(v) for v in table], dtype=np.uint8)
    array.flags.writeable = False
    return array
