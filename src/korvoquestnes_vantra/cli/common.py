"""What the commands share: the game image option, one-line failures, output
files written atomically, level names, optional libraries and progress bars."""

from __future__ import annotations

import argparse
import contextlib
import functools
import math
import os
import re
import sys
import time

from .._files import atomic_output as _atomic_output
from .._files import check_output, read_regular

PROG = "korvoquestnes-vantra"

# Controller bits, as the console reads them.
A, B, SELECT, START, UP, DOWN, LEFT, RIGHT = (1 << bit for bit in range(8))

NO_ROM = "error: no game image: pass --rom or set KVQ_ROM"


class CliError(Exception):
    """A failure reported as one line on standard error, with an exit status:
    1 when the work itself fails (a file, the game image), 2 for bad usage."""

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status


def usage_error(message: str) -> CliError:
    return CliError(f"error: {message}", 2)


# ---------------------------------------------------------------------------
# The parser


class Parser(argparse.ArgumentParser):
    """argparse where an option that takes one value (or is a switch) may be
    given once: a second --lanes is an error, not a silent override."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        for name in (None, "store", "store_const", "store_true", "store_false"):
            self.register("action", name, once(self._registry_get("action", name)))


def once(action_class):
    """`action_class` refusing a second occurrence of its option."""

    class Once(action_class):
        def __call__(self, parser, namespace, values, option_string=None):
            # The options this parse has seen, kept on its namespace.
            given = vars(namespace).setdefault("_given", set())
            if self.dest in given:
                raise argparse.ArgumentError(None, f"{'/'.join(self.option_strings)} given twice")
            given.add(self.dest)
            super().__call__(parser, namespace, values, option_string)

    Once.__name__ = f"Once{action_class.__name__}"
    return Once


# ---------------------------------------------------------------------------
# Argument types

# Plain ASCII digits, with a minus sign only to be refused by the range check.
# int() and float() also take other scripts' digits, '_' between digits,
# blanks and '+': none of them is a number on this command line.
_INTEGER = re.compile(r"-?[0-9]+", re.ASCII)
_REAL = re.compile(r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?", re.ASCII)


def integer(low: int, high: int | None = None):
    """An argument type: a whole number of plain digits from `low` to `high`
    (None: no top)."""

    def parse(text: str) -> int:
        if not _INTEGER.fullmatch(text):
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
        value = int(text, 10)
        if value < low or (high is not None and value > high):
            if high is not None:
                raise argparse.ArgumentTypeError(f"must be from {low} to {high}, got {value}")
            if low == 0:
                raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value

    parse.__name__ = "integer"
    return parse


positive_int = integer(1)
non_negative_int = integer(0)
# Seeds are 64-bit in the module.
seed_int = integer(0, 2**64 - 1)


def real(low: float, high: float, low_open: bool = False):
    """An argument type: a finite decimal number (plain digits, optional
    fraction and exponent) from `low` to `high`, above `low` if `low_open`."""

    def parse(text: str) -> float:
        if not _REAL.fullmatch(text):
            raise argparse.ArgumentTypeError(f"not a number: {text!r}")
        value = float(text)
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
        if low_open and not value > low:
            raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low:g} and {high:g}, got {text}")
        return value

    parse.__name__ = "real"
    return parse


positive_float = real(0.0, sys.float_info.max, low_open=True)
probability = real(0.0, 1.0)


def int_list(item=positive_int):
    """An argument type: a comma-separated list of `item`: "1,16,64"."""

    def parse(text: str) -> list[int]:
        parts = text.split(",")
        if any(not p for p in parts):
            raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {text!r}")
        return [item(p) for p in parts]

    parse.__name__ = "list"
    return parse


def level_names():
    try:
        from .. import levels  # the level start states are built by the levels module
    except ImportError as e:
        raise CliError(f"level start states are not available: {e}") from None
    return tuple(levels.LEVEL_NAMES)


def level_name(text: str) -> str:
    """A level of the game, "1-1" to "8-4"."""
    names = level_names()
    if text not in names:
        raise argparse.ArgumentTypeError(
            f"unknown level {text!r}: levels are {names[0]} to {names[-1]} (world-level)"
        )
    return text


# ---------------------------------------------------------------------------
# The game image


def add_rom_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--rom",
        metavar="PATH",
        help="the game image (default: the KVQ_ROM environment variable)",
    )


def resolve_rom(args) -> str:
    rom = args.rom if args.rom is not None else os.environ.get("KVQ_ROM", "")
    if not rom:
        raise CliError(NO_ROM, 2)
    return rom


# The command-line names of the module options the commands set.
OPTION_NAMES = {
    "num_envs": "--lanes",
    "num_threads": "--threads",
    "frame_skip": "--frame-skip",
    "frame_stack": "--frame-stack",
    "resize_width": "--size width",
    "resize_height": "--size height",
    "crop_top": "--crop-top",
    "sticky_action_prob": "--sticky",
}


def _option_message(text: str) -> str:
    """A bounds message of the limits module ("frame_stack must be ...")
    with the command line's name of the option."""
    name, _, rest = text.partition(" ")
    return f"{OPTION_NAMES[name]} {rest}" if name in OPTION_NAMES and rest else text


def check_env(num_envs: int, options: dict) -> None:
    """Refuses, before anything is made, an environment the module should
    not be asked for: options out of the package's bounds are bad usage
    (status 2); lanes that would not fit in the memory the machine has fail
    the run (status 1) saying how much they need."""
    from .. import limits

    try:
        limits.check_options(options)
        limits.check_lanes(num_envs, options)
    except (TypeError, ValueError) as e:
        raise usage_error(_option_message(str(e))) from None
    except MemoryError as e:
        raise CliError(str(e)) from None


def make_env(rom: str, num_envs: int, level: str | None = None, **options):
    """The extension module's environment, every lane at `level` (None:
    power-on), with its failures as one line: options are checked first
    (check_env); a game image that cannot be read or is not the supported
    one fails the run (status 1); options the module refuses are bad usage
    (status 2)."""
    from .._korvoquestnes_vantra import _VeltoVecEnv
    from ..config import check_image

    check_env(num_envs, options)
    try:
        check_image(rom)
    except ValueError as e:
        raise CliError(str(e)) from None
    except OSError:
        pass  # the module's own message names the failure
    catalog = level_catalog(rom, level)
    try:
        return _VeltoVecEnv(rom, num_envs, **options, **catalog)
    except RuntimeError as e:
        text = str(e)
        if "ROM" in text:
            raise CliError(f"cannot use game image {rom}: {text}") from None
        raise CliError(text) from None
    except MemoryError:
        raise CliError(f"out of memory making {num_envs:,} lanes") from None
    except (ValueError, OverflowError, TypeError) as e:
        raise usage_error(str(e)) from None


def check_rom(rom: str) -> None:
    """Fails as make_env would when the game image is unusable; cheap (one lane)."""
    make_env(rom, 1, frame_stack=1, resize_width=8, resize_height=8, num_threads=1)


def start_states(rom: str, names: list[str]) -> dict[str, bytes]:
    """Start-state bytes of the named levels, from the levels module."""
    check_rom(rom)
    level_names()  # the module is there
    from .. import levels

    try:
        states = levels.level_start_states(rom, list(names))
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        raise CliError(f"cannot make the start state of {', '.join(names)}: {e}") from None
    missing = [n for n in names if n not in states]
    if missing:
        raise CliError(f"no start state was made for {', '.join(missing)}")
    return states


@functools.lru_cache(maxsize=4)
def _start_state(rom: str, level: str) -> bytes:
    return start_states(rom, [level])[level]


def level_catalog(rom: str, level: str | None) -> dict:
    """Constructor options that start every lane at `level` (None: power-on)."""
    if level is None:
        return {}
    data = _start_state(rom, level)
    return {"state_catalog_data": [data], "state_catalog_names": [level]}


# ---------------------------------------------------------------------------
# Files


# An input script longer than this is not a script: a million frames is
# more than four hours of play.
INPUT_SCRIPT_LIMIT = 1 << 24


def read_input_script(path: str, option: str = "--input") -> bytes:
    """A controller script: byte k is the controller byte of frame k. Only a
    regular file is read, and only up to INPUT_SCRIPT_LIMIT bytes."""
    try:
        return read_regular(path, INPUT_SCRIPT_LIMIT)
    except OSError as e:
        raise CliError(f"cannot read {option} {path}: {e.strerror or e}") from None
    except ValueError as e:
        raise CliError(f"cannot read {option} {path}: {e}") from None


def _reads(rom: str | None, inputs: dict | None) -> list[tuple[str, str]]:
    reads = [(f"{o} {p}", p) for o, p in (inputs or {}).items() if p is not None]
    if rom:
        reads.insert(0, ("the game image", rom))
    return reads


def check_outputs(rom: str | None, outputs: dict, inputs: dict | None = None) -> None:
    """Refuses, before any work, outputs that could not be written or would
    overwrite something the run needs: the game image, an input or another
    output. `outputs` and `inputs` map an option name to a path (None: not
    given)."""
    given = [(o, p) for o, p in outputs.items() if p is not None]
    reads = _reads(rom, inputs)
    for option, path in given:
        label = f"{option} {path}" if option.startswith("-") else path
        others = [(f"{o} {p}", p) for o, p in given if o != option]
        try:
            check_output(path, reads + others, label)
        except ValueError as e:
            raise usage_error(str(e)) from None
        except OSError as e:
            raise CliError(e.strerror or str(e)) from None


@contextlib.contextmanager
def atomic_output(path: str, label: str | None = None):
    """Yields a temporary path beside `path` (same suffix, so that writers
    that go by the suffix pick the right format); when the block succeeds
    its contents become `path`, otherwise `path` is left as it was. Links
    are followed and kept; devices and read pipes are written directly."""
    try:
        with _atomic_output(path, (), label) as tmp:
            yield tmp
    except ValueError as e:
        raise usage_error(str(e)) from None
    except OSError as e:
        raise CliError(e.strerror or str(e)) from None


def write_atomically(path: str, data: bytes, label: str | None = None) -> None:
    with atomic_output(path, label) as tmp, open(tmp, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# Optional libraries


# Import name -> the name it is installed by.
DISTRIBUTIONS = {"PIL": "Pillow", "imageio_ffmpeg": "imageio-ffmpeg"}


def require(module: str, extra: str, purpose: str):
    """Imports an optional library, or fails with the extra that brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        top = module.split(".")[0]
        raise CliError(
            f"{purpose} needs {DISTRIBUTIONS.get(top, top)}, which is not installed: install "
            f"the {extra} extra, pip install 'korvoquestnes_vantra[{extra}]' "
            f"(from a checkout: pip install '.[{extra}]')"
        ) from None


# ---------------------------------------------------------------------------
# Progress


def add_progress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress",
        action=once(argparse.BooleanOptionalAction),
        default=None,
        help="show a progress bar on standard error (default: when it is a terminal)",
    )


class Progress:
    """A progress bar on standard error: tqdm when it is installed, else a
    plain line rewritten at most a few times a second. Shown when asked for,
    or by default when standard error is a terminal."""

    def __init__(self, total: float, desc: str, unit: str = "it", enabled: bool | None = None):
        if enabled is None:
            enabled = sys.stderr.isatty()
        self.enabled = enabled
        self.total, self.desc, self.unit = total, desc, unit
        self.n = 0.0
        self._bar = None
        self._last = 0.0
        self._shown = False
        if not enabled:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self._bar = tqdm(
            total=total, desc=desc, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True
        )

    def update(self, n: float = 1) -> None:
        self.n += n
        if not self.enabled:
            return
        if self._bar is not None:
            self._bar.update(n)
            return
        now = time.monotonic()
        if now - self._last >= 0.25 or self.n >= self.total:
            self._last = now
            pct = 100.0 * self.n / self.total if self.total else 100.0
            sys.stderr.write(f"\r{self.desc}: {pct:5.1f}% ({self.n:g}/{self.total:g} {self.unit})")
            sys.stderr.flush()
            self._shown = True

    def describe(self, desc: str) -> None:
        self.desc = desc
        if self._bar is not None:
            self._bar.set_description(desc)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self._shown = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---------------------------------------------------------------------------
# Arrays for the module's step method


INFO_FIELDS = (
    ("x_pos", "uint16"),
    ("coins", "uint8"),
    ("level_hi", "int16"),
    ("level_lo", "int16"),
    ("lives", "int16"),
    ("score", "uint32"),
    ("scrolling", "int16"),
    ("time", "uint16"),
    ("xscroll_hi", "uint8"),
    ("xscroll_lo", "uint8"),
)


class StepArrays:
    """The caller-owned arrays of `step_into`, allocated once."""

    def __init__(self, env):
        import numpy as np

        n = env.num_envs
        self.n = n
        self.actions = np.zeros(n, np.uint8)
        self.obs = np.zeros(env.obs_shape(), np.uint8)
        self.rewards = np.zeros(n, np.float32)
        self.terminated = np.zeros(n, np.bool_)
        self.truncated = np.zeros(n, np.bool_)
        self.info = {name: np.zeros(n, dtype) for name, dtype in INFO_FIELDS}
        self.args = (
            self.actions,
            self.obs,
            self.rewards,
            self.terminated,
            self.truncated,
            *self.info.values(),
        )
        self.state_indices = np.full(n, -1, np.int32)
        self.no_seeds = [None] * n

    def step(self, env) -> None:
        env.step_into(*self.args)

    def ended(self):
        return self.terminated | self.truncated

    def reset(self, env, mask) -> None:
        """Restarts the masked lanes where they started: catalog entry 0 when
        the environment has a catalog, else power-on."""
        self.state_indices[:] = 0 if env.state_catalog else -1
        env.reset_masked_into(self.obs, mask, self.state_indices, self.no_seeds)
