"""The command line (`python -m korvoquestnes_vantra`) under good and hostile
arguments.

The table runs each case as a subprocess in a fresh folder holding a few
files; afterwards every one of them must be byte for byte unchanged and
nothing else may have appeared (temporary files included) except the files
the case names as made. A failure is one line on standard error (argparse's
usage errors: its usage text and one error line), never a traceback. Cases
that need the game image skip without KVQ_ROM; a junk image is enough to
test refusing one.

The functions after the table look inside what the commands wrote: the bench
JSON, the GIF and MP4 frames and sizes, the level files against the levels
module, and interrupted runs.
"""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import sysconfig
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROM = os.environ.get("KVQ_ROM")
PROG = "korvoquestnes-vantra"
TIMEOUT = 180
JUNK = bytes((i * 151 + 7) % 256 for i in range(40976))  # iNES-sized, not the game
SCRIPT = bytes([0x80] * 30 + [0x81] * 20 + [0x80] * 30)
KEEP = b'{"kept": true}\n'
COMMANDS = ("bench", "record", "levels", "play", "solve", "dataset")
TINY_BENCH = ["bench", "--lanes", "1", "--threads", "1", "--seconds", "0.05", "--no-console"]


def have(module):
    return importlib.util.find_spec(module) is not None


def cli(args, cwd, env=None, **kwargs):
    """Runs the command line; `env` entries set variables, None removes one."""
    environ = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    return subprocess.run(
        [sys.executable, "-m", "korvoquestnes_vantra", *args],
        cwd=cwd,
        env=environ,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
        **kwargs,
    )


def lay_out(folder):
    """The files every case starts with: path -> bytes (None: a folder)."""
    files = {
        "junk.nes": JUNK,
        "script.bin": SCRIPT,
        "empty.bin": b"",
        "keep.json": KEEP,
        "folder": None,
        "folder/inside.txt": b"inside\n",
    }
    for name, data in files.items():
        path = folder / name
        if data is None:
            path.mkdir()
        else:
            path.write_bytes(data)
    if ROM:
        # Other names of the game image, to refuse writing through them.
        (folder / "game.nes").symlink_to(ROM)
        (folder / "game.gif").symlink_to(ROM)
    return files


def everything(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*")}


@dataclass
class Case:
    id: str
    args: list
    status: int
    message: str | None = ""  # stderr fragment; "" stderr empty; None not looked at
    rom: bool = False  # needs the game image
    env: dict = field(default_factory=dict)
    needs: tuple = ()  # importable modules the case needs
    makes: tuple = ()  # files that must exist afterwards (and may be new or replaced)
    out: str | None = None  # stdout fragment; "" stdout empty


NO_ROM = f"{PROG}: error: no game image: pass --rom or set KVQ_ROM"
WRONG_ROM = f"{PROG}: 'junk.nes' is not the supported game image (its SHA-256 is"
DUMMY = {"SDL_VIDEODRIVER": "dummy"}


def blocked(*modules):
    """Environment in which importing `modules` fails, as if not installed."""
    return {"PYTHONPATH": "blocked", "KVQ_BLOCK": ",".join(modules)}


CASES = [
    # Help of the program and of every command.
    Case("help", ["--help"], 0, out=f"usage: {PROG} [-h] COMMAND"),
    *[Case(f"help-{c}", [c, "--help"], 0, out=f"usage: {PROG} {c} ") for c in COMMANDS],
    Case("no-command", [], 2, "the following arguments are required: COMMAND", out=""),
    Case("unknown-command", ["frob"], 2, "invalid choice: 'frob'", out=""),
    # No game image, from --rom or KVQ_ROM.
    *[
        Case(f"no-rom-{c}", [c, *extra], 2, NO_ROM, env={"KVQ_ROM": None}, out="")
        for c, extra in (
            ("bench", []),
            ("record", ["x.gif"]),
            ("levels", ["states"]),
            ("play", []),
            ("solve", ["1-1", "--out", "demos"]),
            ("dataset", ["kvq/x-v0", "--episodes", "1"]),
        )
    ],
    Case("empty-rom-variable", ["levels", "states"], 2, NO_ROM, env={"KVQ_ROM": ""}),
    # An image that is not the game, or not a readable file.
    Case("wrong-rom-bench", [*TINY_BENCH, "--rom", "junk.nes"], 1, WRONG_ROM, out=""),
    Case(
        "wrong-rom-record",
        ["record", "x.gif", "--rom", "junk.nes", "--frames", "4"],
        1,
        WRONG_ROM,
        needs=("PIL",),
    ),
    Case(
        "wrong-rom-record-level",
        ["record", "x.gif", "--rom", "junk.nes", "--level", "1-1"],
        1,
        WRONG_ROM,
        needs=("PIL",),
    ),
    Case("wrong-rom-levels", ["levels", "states", "--rom", "junk.nes"], 1, WRONG_ROM),
    Case("wrong-rom-solve", ["solve", "1-1", "--out", "demos", "--rom", "junk.nes"], 1,
         WRONG_ROM),
    Case(
        "wrong-rom-play",
        ["play", "--rom", "junk.nes", "--frames", "2"],
        1,
        WRONG_ROM,
        env=DUMMY,
        needs=("pygame",),
    ),
    Case(
        "rom-missing",
        ["levels", "states", "--rom", "nothere.nes"],
        1,
        f"{PROG}: cannot use game image nothere.nes: failed to read ROM: No such file",
    ),
    Case(
        "rom-folder",
        [*TINY_BENCH, "--rom", "folder"],
        1,
        "cannot use game image folder: failed to read ROM: Is a directory",
    ),
    # Bad option values: argparse's usage error, status 2, before any work.
    *[
        Case(
            f"bad-level-{name}",
            ["record", "x.gif", "--level", name],
            2,
            f"argument --level: unknown level '{name}'",
            out="",
        )
        for name in ("9-1", "1-5", "0-0", "11", "1-1x")
    ],
    Case(
        "bad-level-names",
        ["levels", "states", "--names", "1-1", "8-5"],
        2,
        "argument --names: unknown level '8-5'",
    ),
    Case("bench-level", ["bench", "--level", "2"], 2, "unknown level '2'"),
    Case("solve-level", ["solve", "9-9", "--out", "demos"], 2, "unknown level '9-9'"),
    # Datasets: refused before anything is written.
    Case("wrong-rom-dataset", ["dataset", "kvq/x-v0", "--episodes", "1", "--rom", "junk.nes"],
         1, WRONG_ROM, env={"MINARI_DATASETS_PATH": "minari"}),
    Case("dataset-no-episodes", ["dataset", "kvq/x-v0"], 2, "--episodes N is required",
         rom=True),
    Case("dataset-episodes", ["dataset", "kvq/x-v0", "--episodes", "-1"], 2, "must be from 1"),
    Case("dataset-id", ["dataset", "no-version", "--episodes", "1"], 1,
         "not a Minari dataset id", rom=True, needs=("minari",),
         env={"MINARI_DATASETS_PATH": "minari"}),
    Case("dataset-policy", ["dataset", "kvq/x-v0", "--episodes", "1", "--policy", "os:getcwd"],
         1, "os:getcwd", rom=True, needs=("minari",), env={"MINARI_DATASETS_PATH": "minari"}),
    Case("dataset-expand-options", ["dataset", "expand", "folder", "kvq/x-v0", "--seed", "3"],
         2, "expand plays the recorded options again: drop --seed", rom=True),
    Case("dataset-expand-arity", ["dataset", "expand", "folder"], 2, "expand takes SOURCE",
         rom=True),
    Case("dataset-expand-nothing", ["dataset", "expand", "folder", "kvq/x-v0"], 1,
         "no replay files", rom=True, needs=("minari",)),
    Case("dataset-no-minari", ["dataset", "kvq/x-v0", "--episodes", "1"], 1,
         "needs minari, which is not installed", rom=True, env=blocked("minari")),
    Case("solve-no-out", ["solve", "1-1"], 2, "the following arguments are required: --out"),
    Case("solve-seconds", ["solve", "1-1", "--out", "d", "--seconds", "-1"], 2,
         "argument --seconds: must be a positive number, got -1"),
    Case("solve-beam", ["solve", "1-1", "--out", "d", "--beam", "0"], 2, "must be from 1"),
    Case("solve-onto-file", ["solve", "1-1", "--out", "keep.json"], 1,
         f"{PROG}: cannot write keep.json: Not a directory", rom=True),
    Case("play-level", ["play", "--level", "x-y"], 2, "unknown level 'x-y'"),
    Case(
        "bench-lanes-zero",
        ["bench", "--lanes", "0"],
        2,
        "argument --lanes: must be at least 1, got 0",
    ),
    Case(
        "bench-lanes-gap", ["bench", "--lanes", "1,,4"], 2, "expected numbers separated by commas"
    ),
    Case("bench-threads-word", ["bench", "--threads", "two"], 2, "not a whole number: 'two'"),
    Case("bench-seconds", ["bench", "--seconds", "0"], 2, "must be a positive number"),
    Case("bench-seconds-nan", ["bench", "--seconds", "nan"], 2, "not a number: 'nan'"),
    Case("bench-sticky", ["bench", "--sticky", "1.5"], 2, "must be between 0 and 1"),
    Case("bench-size", ["bench", "--size", "84"], 2, "expected WIDTHxHEIGHT"),
    Case("bench-crop-mode", ["bench", "--crop-mode", "cut"], 2, "invalid choice: 'cut'"),
    Case(
        "bench-crop-too-big",
        [*TINY_BENCH, "--crop-top", "300"],
        2,
        f"{PROG}: error: crop_top + crop_bottom must be less than 224, got 300",
        rom=True,
    ),
    Case(
        "record-suffix",
        ["record", "x.avi"],
        2,
        f"{PROG}: error: OUTPUT must end in .gif or .mp4, got 'x.avi'",
    ),
    Case(
        "record-policy-and-input",
        ["record", "x.gif", "--policy", "right", "--input", "script.bin"],
        2,
        "not allowed with argument",
    ),
    Case(
        "record-frames-below-every",
        ["record", "x.gif", "--frames", "1", "--every", "2"],
        2,
        "--frames 1 is less than --every 2",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "record-policy-unknown",
        ["record", "x.gif", "--policy", "left"],
        2,
        "invalid choice: 'left'",
    ),
    Case(
        "play-scale", ["play", "--scale", "0"], 2, "argument --scale: must be from 1 to 16, got 0"
    ),
    Case(
        "play-screenshot-suffix",
        ["play", "--screenshot", "shot.txt"],
        2,
        "--screenshot must end in .png",
    ),
    # Outputs that cannot be written: one line, status 1, before the work.
    Case(
        "bench-json-full",
        [*TINY_BENCH, "--json", "/dev/full"],
        1,
        f"{PROG}: cannot write --json /dev/full: No space left on device",
        rom=True,
    ),
    Case(
        "bench-json-missing-folder",
        [*TINY_BENCH, "--json", "nowhere/b.json"],
        1,
        f"{PROG}: cannot write --json nowhere/b.json: No such file or directory",
        rom=True,
        out="",
    ),
    Case(
        "bench-json-folder",
        [*TINY_BENCH, "--json", "folder"],
        1,
        "cannot write --json folder: Is a directory",
        rom=True,
        out="",
    ),
    Case(
        "bench-json-under-file",
        [*TINY_BENCH, "--json", "keep.json/b.json"],
        1,
        "cannot write --json keep.json/b.json: Not a directory",
        rom=True,
    ),
    Case(
        "record-missing-folder",
        ["record", "nowhere/x.gif", "--level", "1-1"],
        1,
        f"{PROG}: cannot write nowhere/x.gif: No such file or directory",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "levels-onto-file",
        ["levels", "keep.json"],
        1,
        f"{PROG}: cannot write keep.json: Not a directory",
        rom=True,
    ),
    Case(
        "play-save-input-full",
        ["play", "--frames", "3", "--save-input", "/dev/full"],
        1,
        f"{PROG}: cannot write --save-input /dev/full: No space left on device",
        rom=True,
        env=DUMMY,
        needs=("pygame",),
    ),
    Case(
        "play-save-input-missing-folder",
        ["play", "--save-input", "nowhere/x.bin"],
        1,
        "cannot write --save-input nowhere/x.bin: No such file or directory",
        rom=True,
        env=DUMMY,
        needs=("pygame",),
    ),
    Case(
        "play-screenshot-missing-folder",
        ["play", "--screenshot", "nowhere/s.png"],
        1,
        "cannot write --screenshot nowhere/s.png: No such file or directory",
        rom=True,
        env=DUMMY,
        needs=("pygame",),
    ),
    # Outputs that would overwrite the game image or another file the run needs.
    Case(
        "bench-json-is-rom",
        [*TINY_BENCH, "--json", "{rom}"],
        2,
        "--json {rom}: same file as the game image",
        rom=True,
        out="",
    ),
    Case(
        "bench-json-is-rom-link",
        [*TINY_BENCH, "--rom", "{rom}", "--json", "game.nes"],
        2,
        "--json game.nes: same file as the game image",
        rom=True,
    ),
    Case(
        "record-is-rom-link",
        ["record", "game.gif"],
        2,
        "error: game.gif: same file as the game image",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "record-is-input",
        ["record", "script.gif", "--input", "script.gif"],
        2,
        "script.gif: same file as --input script.gif",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "play-save-input-is-input",
        ["play", "--input", "script.bin", "--save-input", "folder/../script.bin"],
        2,
        "same file as --input script.bin",
        rom=True,
    ),
    Case(
        "play-save-input-is-rom",
        ["play", "--save-input", "game.nes"],
        2,
        "same file as the game image",
        rom=True,
    ),
    # Inputs that cannot be read.
    Case(
        "record-input-missing",
        ["record", "x.gif", "--input", "nothere.bin"],
        1,
        f"{PROG}: cannot read --input nothere.bin: No such file or directory",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "record-input-folder",
        ["record", "x.gif", "--input", "folder"],
        1,
        "cannot read --input folder: Is a directory",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "record-input-empty",
        ["record", "x.gif", "--input", "empty.bin"],
        1,
        "nothing to record: --input empty.bin is empty",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "play-input-missing",
        ["play", "--input", "nothere.bin"],
        1,
        "cannot read --input nothere.bin: No such file or directory",
        rom=True,
        env=DUMMY,
        needs=("pygame",),
    ),
    # Optional libraries that are not there: the extra that brings them.
    Case(
        "record-gif-without-pillow",
        ["record", "x.gif"],
        1,
        f"{PROG}: recording a GIF needs Pillow, which is not installed: install the video "
        "extra, pip install 'korvoquestnes_vantra[video]'",
        env=blocked("PIL"),
    ),
    Case(
        "record-mp4-encoder-missing",
        ["record", "x.mp4"],
        1,
        f"{PROG}: recording an MP4 needs the ffmpeg encoder, which is not at /nowhere/ffmpeg: "
        "install it with pip install 'korvoquestnes_vantra[video]'",
        env={"IMAGEIO_FFMPEG_EXE": "/nowhere/ffmpeg"},
        needs=("imageio_ffmpeg",),
    ),
    # Without Gymnasium, which the command line does not use.
    Case("help-without-gymnasium", ["--help"], 0, out="usage:", env=blocked("gymnasium")),
    Case(
        "bench-without-gymnasium",
        TINY_BENCH,
        0,
        rom=True,
        env=blocked("gymnasium"),
        out="steps/s",
    ),
    Case(
        "levels-without-gymnasium",
        ["levels", "states", "--names", "1-1"],
        0,
        rom=True,
        env=blocked("gymnasium"),
        makes=("states", "states/1-1.state"),
    ),
    Case(
        "record-mp4-without-ffmpeg",
        ["record", "x.mp4"],
        1,
        "recording an MP4 needs imageio-ffmpeg",
        env=blocked("imageio_ffmpeg"),
        needs=("imageio",),
    ),
    Case(
        "play-without-pygame",
        ["play"],
        1,
        f"{PROG}: play needs pygame, which is not installed: install the window extra, "
        "pip install 'korvoquestnes_vantra[window]'",
        rom=True,
        env=blocked("pygame"),
    ),
    Case(
        "bench-without-tqdm",
        [*TINY_BENCH, "--progress"],
        0,
        None,
        rom=True,
        env=blocked("tqdm"),
        out="steps/s",
    ),
    # No display for the window.
    Case(
        "play-no-display",
        ["play", "--frames", "2"],
        1,
        f"{PROG}: cannot open a window: no display",
        rom=True,
        env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "SDL_VIDEODRIVER": None},
        needs=("pygame",),
    ),
    # Numbers: plain ASCII digits only; int() and float() take much more.
    *[
        Case(f"lanes-{i}", ["bench", "--rom", "junk.nes", "--lanes", text], 2, message)
        for i, (text, message) in enumerate(
            [
                ("\u0663", "argument --lanes: not a whole number: '\u0663'"),
                ("\uff12", "not a whole number: '\uff12'"),
                ("2_0", "not a whole number: '2_0'"),
                ("+2", "not a whole number: '+2'"),
                (" 2 ", "not a whole number: ' 2 '"),
                ("1, 2", "not a whole number: ' 2'"),
                ("0x2", "not a whole number: '0x2'"),
                ("2.0", "not a whole number: '2.0'"),
                ("", "expected numbers separated by commas"),
                ("-3", "argument --lanes: must be at least 1, got -3"),
            ]
        )
    ],
    *[
        Case(f"frames-{i}", ["record", "x.gif", "--frames", text], 2, message)
        for i, (text, message) in enumerate(
            [
                ("\u0664", "argument --frames: not a whole number"),
                ("1_000", "not a whole number: '1_000'"),
                ("-1", "argument --frames: must be at least 1, got -1"),
            ]
        )
    ],
    Case("seed-negative", ["bench", "--seed", "-1"], 2, "must be from 0 to 18446744073709551615"),
    Case(
        "seed-above-64-bits",
        ["record", "x.gif", "--seed", str(2**64)],
        2,
        "got 18446744073709551616",
    ),
    *[
        Case(f"seconds-{i}", ["bench", "--seconds", text], 2, message)
        for i, (text, message) in enumerate(
            [
                ("\u0661", "argument --seconds: not a number"),
                ("1_0", "not a number: '1_0'"),
                ("+1", "not a number: '+1'"),
                (" 1", "not a number: ' 1'"),
                ("inf", "not a number: 'inf'"),
                ("Infinity", "not a number: 'Infinity'"),
                ("1e999", "must be a finite number, got 1e999"),
                ("-0.5", "must be a positive number, got -0.5"),
            ]
        )
    ],
    Case("sticky-nan", ["bench", "--sticky", "NaN"], 2, "argument --sticky: not a number"),
    Case("fps-zero", ["record", "x.gif", "--fps", "0"], 2, "must be between 0.01 and 1000, got 0"),
    Case("fps-huge", ["record", "x.mp4", "--fps", "1e308"], 2, "must be between 0.01 and 1000"),
    # Sizes the package bounds: bad usage, one line, before the game image is read.
    *[
        Case(f"bound-{i}", ["bench", "--rom", "junk.nes", *args], 2, f"{PROG}: error: {message}")
        for i, (args, message) in enumerate(
            [
                (["--frame-stack", str(2**63 - 1)], "--frame-stack must be from 1 to 64, got"),
                (["--frame-stack", "2147483648"], "--frame-stack must be from 1 to 64"),
                (["--frame-skip", "257"], "--frame-skip must be from 1 to 256, got 257"),
                (["--size", "84x99999"], "--size height must be from 1 to 1024, got 99999"),
                (["--crop-top", str(2**40)], "--crop-top must be from 0 to 2147483647"),
                (["--lanes", "1,4", "--size", "2000x84"], "--size width must be from 1 to 1024"),
            ]
        )
    ],
    Case("bench-threads-huge", ["bench", "--threads", str(2**63)], 2, "must be from 1 to 4096"),
    Case(
        "record-scale-huge", ["record", "x.gif", "--scale", str(2**63)], 2, "must be from 1 to 16"
    ),
    Case("play-scale-huge", ["play", "--scale", str(2**63)], 2, "must be from 1 to 16"),
    # Lanes beyond any machine's memory: one line saying how much (status 1).
    *[
        Case(
            f"lanes-memory-{c}",
            [c, *extra, "--rom", "junk.nes", "--lanes", lanes],
            1,
            "lanes with these options need about",
            needs=("PIL",) if c == "record" else (),
            out="",
        )
        for c, extra, lanes in (
            ("bench", [], str(2**63)),
            ("bench", [], "1,1000000000"),
            ("record", ["x.gif"], str(2**63)),
        )
    ],
    Case(
        "record-gif-too-wide",
        ["record", "x.gif", "--lanes", "300", "--columns", "300", "--frames", "2"],
        2,
        f"{PROG}: error: pictures of 72598x224 pixels do not fit in a GIF",
        rom=True,
        needs=("PIL",),
    ),
    # An option that takes one value is given once.
    *[
        Case(f"twice-{i}", args, 2, message)
        for i, (args, message) in enumerate(
            [
                (["bench", "--lanes", "1", "--lanes", "2"], "error: --lanes given twice"),
                (["bench", "--lanes", "1", "--lan", "2"], "error: --lanes given twice"),
                (["bench", "--rgb", "--rgb"], "error: --rgb given twice"),
                (["bench", "--progress", "--no-progress"], "--progress/--no-progress given twice"),
                (["record", "x.gif", "--scale", "1", "--scale", "2"], "--scale given twice"),
                (["record", "x.gif", "--rom", "a", "--rom", "b"], "--rom given twice"),
                (["levels", "s", "--names", "1-1", "--names", "1-2"], "--names given twice"),
                (["play", "--frames", "1", "--frames", "1"], "--frames given twice"),
            ]
        )
    ],
    # Names that cannot be outputs.
    Case("levels-empty-folder", ["levels", "", "--names", "1-1"], 2, "OUTDIR must not be empty"),
    Case(
        "record-trailing-slash",
        ["record", "o.gif/"],
        2,
        "o.gif/: names a folder, not a file",
        rom=True,
        needs=("PIL",),
    ),
    Case(
        "bench-json-trailing-slash",
        [*TINY_BENCH, "--json", "keep.json/"],
        2,
        f"{PROG}: error: --json keep.json/: names a folder, not a file",
        rom=True,
    ),
    # Runs that work.
    Case(
        "levels-two",
        ["levels", "states", "--names", "4-2", "1-1", "4-2"],
        0,
        rom=True,
        makes=("states", "states/1-1.state", "states/4-2.state"),
        out="wrote 2 level start states to states",
    ),
    Case(
        "bench-json-replaces",
        [*TINY_BENCH, "--json", "keep.json"],
        0,
        rom=True,
        makes=("keep.json",),
        out="steps/s",
    ),
    Case(
        "record-gif",
        ["record", "x.gif", "--level", "1-1", "--frames", "6"],
        0,
        rom=True,
        makes=("x.gif",),
        needs=("PIL",),
        out="",
    ),
    Case(
        "record-progress",
        ["record", "x.gif", "--frames", "6", "--progress"],
        0,
        None,
        rom=True,
        makes=("x.gif",),
        needs=("PIL",),
    ),
    Case(
        "play-dummy",
        ["play", "--frames", "5", "--screenshot", "s.png", "--save-input", "s.bin"],
        0,
        rom=True,
        env=DUMMY,
        needs=("pygame",),
        makes=("s.png", "s.bin"),
        out="",
    ),
]


@pytest.fixture
def folder(tmp_path):
    base = tmp_path / "case"
    base.mkdir()
    return base


def write_blockers(folder, modules):
    """A sitecustomize that makes importing `modules` fail as a module that
    is not installed does."""
    blocker = folder.parent / "blocked"
    blocker.mkdir(exist_ok=True)
    (blocker / "sitecustomize.py").write_text(
        "import sys\n"
        "class _Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        f"        if name.split('.')[0] in {list(modules)!r}:\n"
        "            raise ModuleNotFoundError(f'{name} is blocked for a test', name=name)\n"
        "sys.meta_path.insert(0, _Block())\n"
    )
    return str(blocker)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_command_line(case, folder):
    if case.rom and not ROM:
        pytest.skip("KVQ_ROM is not set: this case needs the game image")
    for module in case.needs:
        if not have(module):
            pytest.skip(f"{module} is not installed (an optional extra)")
    files = lay_out(folder)
    before = everything(folder)
    env = dict(case.env)
    if "KVQ_BLOCK" in env:
        env["PYTHONPATH"] = write_blockers(folder, env.pop("KVQ_BLOCK").split(","))
    args = [a.replace("{rom}", ROM or "") for a in case.args]
    result = cli(args, folder, env)

    err = result.stderr
    assert "Traceback" not in err, err
    assert result.returncode == case.status, (result.returncode, err, result.stdout)
    message = case.message.replace("{rom}", ROM or "") if case.message else case.message
    if message == "":
        assert err == "", err
    elif message is not None:
        assert message in err, err
        if message.startswith(PROG + ":"):
            assert len(err.splitlines()) == 1, err
        elif case.status == 2:
            assert message in err.splitlines()[-1], err
    if case.out == "":
        assert result.stdout == "", result.stdout
    elif case.out is not None:
        assert case.out in result.stdout, result.stdout

    for name in case.makes:
        assert (folder / name).exists(), name
    for name, data in files.items():
        if name not in case.makes and data is not None:
            assert (folder / name).read_bytes() == data, f"{name} changed"
    left = everything(folder) - before - set(case.makes)
    assert not left, f"files left behind: {sorted(left)}"


def test_console_script_is_installed(tmp_path):
    from importlib.metadata import entry_points

    scripts = {e.name: e.value for e in entry_points(group="console_scripts")}
    assert scripts.get(PROG) == "korvoquestnes_vantra.__main__:main"
    script = Path(sysconfig.get_path("scripts")) / PROG
    if not script.exists():
        pytest.skip(f"{PROG} is not in {script.parent} (installed under another scheme)")
    result = subprocess.run(
        [str(script), "levels", "--help"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        cwd=tmp_path,
        check=False,
    )
    assert result.returncode == 0 and f"usage: {PROG} levels" in result.stdout


def need_rom():
    if not ROM:
        pytest.skip("KVQ_ROM is not set: this test needs the game image")
    return ROM


def test_bench_grid_and_json(tmp_path):
    need_rom()
    result = cli(
        ["bench", "--lanes", "1,3", "--threads", "1,2", "--seconds", "0.1", "--json", "bench.json"],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    doc = json.loads((tmp_path / "bench.json").read_text())
    standard = {
        "frame_skip": 4,
        "grayscale": True,
        "frame_stack": 4,
        "resize_width": 84,
        "resize_height": 84,
        "crop_mode": "mask",
        "crop_top": 32,
        "sticky_action_prob": 0.25,
    }
    assert {k: doc["config"][k] for k in standard} == standard
    assert doc["config"]["level"] == "1-1"
    cells = [(r["lanes"], r["threads_asked"]) for r in doc["results"]]
    assert cells == [(1, 1), (1, 2), (3, 1), (3, 2)]
    for r in doc["results"]:
        assert r["threads"] <= min(r["lanes"], r["threads_asked"])
        assert r["steps"] > 0 and r["steps"] % r["lanes"] == 0
        assert r["seconds"] >= 0.1
        assert r["steps_per_second"] == pytest.approx(r["steps"] / r["seconds"], rel=1e-3)
        check_frames(r, 4)
    assert doc["console"]["frame_skip"] == 32 and doc["console"]["frames_per_second"] > 0
    check_frames(doc["console"], 32)
    # The table: a header and one row per cell.
    lines = result.stdout.splitlines()
    assert any(line.split()[:4] == ["lanes", "threads", "steps/s", "frames/s"] for line in lines)
    rows = [line.split() for line in lines if line[:6].strip().isdigit()]
    assert [(int(r[0]), r[1]) for r in rows] == [(1, "1"), (1, "1/2"), (3, "1"), (3, "2")]
    assert "console alone" in result.stdout


def check_frames(cell, skip):
    """A cell counts the frames that ran: `skip` per lane step, except that a
    step in which a lane's game ended stopped early, somewhere from its first
    to its last frame; such a count is a lower bound and says so."""
    most = cell["steps"] * skip
    assert cell["frames_at_most"] == most
    assert cell["frames"] == most - cell["resets"] * (skip - 1)
    assert cell["frames_exact"] == (cell["frames"] == most)
    assert cell["frames_per_second"] == pytest.approx(cell["frames"] / cell["seconds"], rel=1e-3)
    assert cell["frames_per_second_at_most"] == pytest.approx(most / cell["seconds"], rel=1e-3)


def test_bench_frames_of_steps_that_ended_early(tmp_path):
    need_rom()
    result = cli(
        ["bench", "--lanes", "8", "--threads", "1", "--seconds", "0.3", "--frame-skip", "8"]
        + ["--no-console", "--json", "b.json"],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    cell = json.loads((tmp_path / "b.json").read_text())["results"][0]
    assert cell["resets"] > 0, "no game ended: nothing to count"
    check_frames(cell, 8)
    assert not cell["frames_exact"]
    row = next(line.split() for line in result.stdout.splitlines() if line.split()[:1] == ["8"])
    assert row[3] == f">={cell['frames_per_second']:,.0f}"
    assert "N is a lower bound" in result.stdout


def test_bench_chosen_configuration(tmp_path):
    need_rom()
    result = cli(
        [
            "bench",
            "--lanes",
            "2",
            "--threads",
            "1",
            "--seconds",
            "0.05",
            "--rgb",
            "--frame-skip",
            "2",
            "--size",
            "64x48",
            "--frame-stack",
            "2",
            "--crop-mode",
            "remove",
            "--crop-top",
            "8",
            "--sticky",
            "0",
            "--maxpool",
            "--resize",
            "bilinear",
            "--level",
            "4-1",
            "--no-console",
            "--json",
            "b.json",
        ],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    doc = json.loads((tmp_path / "b.json").read_text())
    for key, value in {
        "frame_skip": 2,
        "grayscale": False,
        "resize_width": 64,
        "resize_height": 48,
        "frame_stack": 2,
        "crop_mode": "remove",
        "crop_top": 8,
        "sticky_action_prob": 0.0,
        "frame_maxpool": True,
        "resize_algorithm": "bilinear",
        "level": "4-1",
    }.items():
        assert doc["config"][key] == value, key
    assert doc["console"] is None
    check_frames(doc["results"][0], 2)
    assert "RGB 64x48 bilinear" in result.stdout and "max-pool" in result.stdout


def gif_frames(path):
    from PIL import Image, ImageSequence

    with Image.open(path) as im:
        return im.size, [
            (frame.info["duration"], frame.convert("RGB").copy())
            for frame in ImageSequence.Iterator(im)
        ]


def test_record_gif_from_level(tmp_path):
    need_rom()
    pytest.importorskip("PIL", reason="Pillow (the video extra) is not installed")
    import numpy as np

    result = cli(
        [
            "record",
            "r.gif",
            "--level",
            "1-2",
            "--lanes",
            "3",
            "--columns",
            "2",
            "--frames",
            "48",
            "--every",
            "2",
            "--fps",
            "30",
            "--seed",
            "3",
        ],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    size, frames = gif_frames(tmp_path / "r.gif")
    # Two lanes a row, two rows, 2 black pixels between lanes.
    assert size == (2 * 240 + 2, 2 * 224 + 2)
    # 24 pictures; identical neighbours are stored once with their delays added.
    assert 2 <= len(frames) <= 24
    delays = [d for d, _ in frames]
    assert all(d % 10 == 0 and d > 0 for d in delays)
    assert sum(delays) == pytest.approx(24 * 1000 / 30, abs=10)
    last = np.asarray(frames[-1][1])
    assert not last[226:, 242:].any(), "the fourth tile has no lane and stays black"
    assert not last[:, 240:242].any() and not last[224:226, :].any(), "gaps are black"
    lanes = [last[:224, :240], last[:224, 242:], last[226:, :240]]
    assert all(len(np.unique(lane.reshape(-1, 3), axis=0)) > 4 for lane in lanes)
    # Random players with their own seeds: the lanes went their own ways.
    assert not np.array_equal(lanes[0], lanes[1]) or not np.array_equal(lanes[1], lanes[2])


def test_record_replays_a_script_like_the_environment(tmp_path):
    """The GIF's pictures are the environment's own frames after the
    script's bytes, frame for frame."""
    rom = need_rom()
    pytest.importorskip("PIL", reason="Pillow (the video extra) is not installed")
    import numpy as np

    import korvoquestnes_vantra as kvq
    from korvoquestnes_vantra import levels

    (tmp_path / "s.bin").write_bytes(SCRIPT)
    result = cli(
        ["record", "r.gif", "--input", "s.bin", "--level", "1-1", "--every", "1", "--scale", "2"],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    size, frames = gif_frames(tmp_path / "r.gif")
    assert size == (480, 448)
    assert sum(d for d, _ in frames) == pytest.approx(len(SCRIPT) * 1000 / 60, abs=10)

    state = levels.level_start_states(rom, ["1-1"])["1-1"]
    env = kvq._VeltoVecEnv(
        rom, 1, frame_skip=1, frame_stack=1, state_catalog_data=[state], state_catalog_names=["1-1"]
    )
    import vec_env_kit

    arrays = vec_env_kit.step_arrays(env)
    picture = np.zeros(env.rgb_frame_shape(), np.uint8)
    expected = []
    for byte in SCRIPT:
        arrays["actions"][0] = byte
        env.step_into(**arrays)
        env.rgb_frames_into(picture)
        if not expected or not np.array_equal(expected[-1], picture[0]):
            expected.append(picture[0].copy())
    got = [np.asarray(image)[::2, ::2] for _, image in frames]
    assert len(got) == len(expected)
    for k, (a, b) in enumerate(zip(got, expected)):
        assert np.array_equal(a, b), f"picture {k} differs"


def test_record_mp4(tmp_path):
    need_rom()
    imageio = pytest.importorskip("imageio.v2", reason="imageio (the video extra) is missing")
    pytest.importorskip("imageio_ffmpeg", reason="imageio-ffmpeg (the video extra) is missing")
    result = cli(
        ["record", "r.mp4", "--lanes", "2", "--policy", "right", "--frames", "30"], tmp_path
    )
    assert result.returncode == 0, result.stderr
    reader = imageio.get_reader(str(tmp_path / "r.mp4"))
    try:
        assert reader.count_frames() == 30
        meta = reader.get_meta_data()
        assert tuple(meta["size"]) == (2 * 240 + 2, 224)
        assert meta["fps"] == pytest.approx(60)
    finally:
        reader.close()


def test_record_into_folder_is_refused(tmp_path):
    need_rom()
    (tmp_path / "x.gif").mkdir()
    result = cli(["record", "x.gif", "--frames", "4"], tmp_path)
    assert result.returncode == 1
    assert result.stderr == f"{PROG}: cannot write x.gif: Is a directory\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.gif"]


def test_levels_files_are_the_level_start_states(tmp_path):
    rom = need_rom()
    import korvoquestnes_vantra as kvq
    from korvoquestnes_vantra import levels

    result = cli(["levels", "out/states"], tmp_path)
    assert result.returncode == 0, result.stderr
    written = sorted(p.name for p in (tmp_path / "out" / "states").iterdir())
    assert written == sorted(f"{name}.state" for name in levels.LEVEL_NAMES)
    expected = levels.level_start_states(rom)
    for name, data in expected.items():
        assert (tmp_path / "out" / "states" / f"{name}.state").read_bytes() == data, name
    # A file is a catalog entry as it is.
    data = (tmp_path / "out" / "states" / "8-4.state").read_bytes()
    env = kvq._VeltoVecEnv(rom, 1, state_catalog_data=[data], state_catalog_names=["8-4"])
    assert env.active_state_indices() == [0]


@pytest.mark.parametrize(
    "argv",
    [
        ["bench", "--lanes", "4", "--threads", "1", "--seconds", "60", "--json", "keep.json"],
        ["record", "keep.gif", "--frames", "1000000", "--level", "1-1"],
    ],
    ids=["bench", "record"],
)
@pytest.mark.parametrize(
    "sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["interrupt", "terminate"]
)
def test_stopped_runs_are_quiet_and_keep_files(argv, sig, status, tmp_path):
    need_rom()
    if argv[0] == "record" and not have("PIL"):
        pytest.skip("Pillow (the video extra) is not installed")
    (tmp_path / "keep.json").write_bytes(KEEP)
    (tmp_path / "keep.gif").write_bytes(KEEP)
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvoquestnes_vantra", *argv],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    time.sleep(3)
    assert proc.poll() is None, proc.communicate()
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == status
    assert err == b""
    assert (tmp_path / "keep.json").read_bytes() == KEEP
    assert (tmp_path / "keep.gif").read_bytes() == KEEP
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.gif", "keep.json"]


# Every output of every command: (arguments, the output's name, module needed).
OUTPUTS = [
    (["bench", "--lanes", "1", "--threads", "1", "--seconds", "0.05", "--no-console"]
     + ["--json", "out.json"], "out.json", None),
    (["record", "out.gif", "--frames", "4"], "out.gif", "PIL"),
    (["record", "out.mp4", "--frames", "4"], "out.mp4", "imageio_ffmpeg"),
    (["play", "--frames", "3", "--screenshot", "out.png"], "out.png", "pygame"),
    (["play", "--frames", "3", "--save-input", "out.bin"], "out.bin", "pygame"),
    (["levels", ".", "--names", "1-1"], "1-1.state", None),
]  # fmt: skip


@pytest.mark.parametrize("existing", [False, True], ids=["dangling", "to-a-file"])
@pytest.mark.parametrize(
    "argv,name,module", OUTPUTS, ids=["bench", "gif", "mp4", "screenshot", "save-input", "levels"]
)
def test_outputs_write_through_links(argv, name, module, existing, tmp_path):
    """A symbolic link as an output stays a link: what it points to is
    written, made when missing, and nothing is left beside it."""
    need_rom()
    if module and not have(module):
        pytest.skip(f"{module} is not installed (an optional extra)")
    (tmp_path / "elsewhere").mkdir()
    target = tmp_path / "elsewhere" / "target"
    if existing:
        target.write_bytes(KEEP)
    (tmp_path / name).symlink_to("elsewhere/target")
    result = cli(argv, tmp_path, DUMMY)
    assert result.returncode == 0, result.stderr
    assert os.readlink(tmp_path / name) == "elsewhere/target"
    assert target.read_bytes() not in (b"", KEEP)
    assert os.listdir(tmp_path / "elsewhere") == ["target"]


def test_link_to_a_closed_standard_output_stays_a_link(tmp_path):
    need_rom()
    (tmp_path / "out.json").symlink_to("/proc/self/fd/1")
    result = subprocess.run(
        [sys.executable, "-m", "korvoquestnes_vantra", *TINY_BENCH, "--json", "out.json"],
        cwd=tmp_path,
        stderr=subprocess.PIPE,
        text=True,
        timeout=TIMEOUT,
        preexec_fn=lambda: os.close(1),
        check=False,
    )
    assert "Traceback" not in result.stderr
    assert os.readlink(tmp_path / "out.json") == "/proc/self/fd/1"
    assert os.listdir(tmp_path) == ["out.json"]


def test_file_names_outside_the_locale_encoding(tmp_path):
    """Names that are not UTF-8 (bytes on Linux) work as the game image and
    as every kind of output."""
    rom = need_rom()
    rom_name, json_name, gif_name, folder_name, png_name, bin_name = (
        os.fsdecode(b"\xff.nes"),
        os.fsdecode(b"b\xfe.json"),
        os.fsdecode(b"r\xfd.gif"),
        os.fsdecode(b"s\xfc"),
        os.fsdecode(b"p\xfb.png"),
        os.fsdecode(b"p\xfa.bin"),
    )
    (tmp_path / rom_name).write_bytes(Path(rom).read_bytes())
    runs = [
        ([*TINY_BENCH, "--json", json_name], [json_name], None),
        (["record", gif_name, "--frames", "4"], [gif_name], "PIL"),
        (["levels", folder_name, "--names", "1-1"], [f"{folder_name}/1-1.state"], None),
        (
            ["play", "--frames", "3", "--screenshot", png_name, "--save-input", bin_name],
            [png_name, bin_name],
            "pygame",
        ),
    ]
    for argv, made, module in runs:
        if module and not have(module):
            continue
        result = cli(
            [*argv, "--rom", rom_name],
            tmp_path,
            {**DUMMY, "KVQ_ROM": None},
            errors="surrogateescape",
        )
        assert result.returncode == 0, (argv, result.stderr)
        assert result.stderr == ""
        for name in made:
            assert (tmp_path / name).stat().st_size > 0, name
    assert f"to {folder_name} (1-1.state)" in result.stdout or have("pygame")


def synthetic_pictures():
    """Pictures of 60 colours: repeats, small and large changes, a change
    back to an earlier picture, a one-pixel change."""
    import numpy as np

    rng = np.random.default_rng(1)
    colours = rng.integers(0, 256, (60, 3), dtype=np.uint8)

    def paint(picture, top, bottom, left, right):
        out = picture.copy()
        out[top:bottom, left:right] = colours[rng.integers(0, 60, (bottom - top, right - left))]
        return out

    first = paint(np.zeros((40, 52, 3), np.uint8), 0, 40, 0, 52)
    second = paint(first, 5, 9, 20, 31)
    third = paint(second, 0, 40, 0, 52)
    fourth = third.copy()
    fourth[39, 51] = colours[0] if not (third[39, 51] == colours[0]).all() else colours[1]
    return [first, first, second, second, second, third, first, fourth, fourth]


@pytest.mark.parametrize("fps", [30.0, 60.0 / 7])
@pytest.mark.parametrize("count", [1, 2, 9], ids=["one", "repeat", "mixed"])
def test_streamed_gif_shows_what_pillow_would(count, fps, tmp_path):
    """The GIF written picture by picture decodes to the same pictures and
    delays as Pillow's own writer given all of them at once."""
    pytest.importorskip("PIL", reason="Pillow (the video extra) is not installed")
    import numpy as np
    from PIL import Image

    from korvoquestnes_vantra.cli import record

    pictures = synthetic_pictures()[:count]
    writer = record.GifWriter(str(tmp_path / "streamed.gif"), fps)
    for picture in pictures:
        writer.append(picture)
    writer.close()

    images = [
        Image.fromarray(p).quantize(colors=256, method=Image.Quantize.MEDIANCUT) for p in pictures
    ]
    ends = [round((k + 1) * 100 / fps) for k in range(count)]
    delays = [max(1, end - start) * 10 for start, end in zip([0] + ends[:-1], ends)]
    images[0].save(
        tmp_path / "pillow.gif",
        format="GIF",
        save_all=True,
        append_images=images[1:],
        duration=delays,
        loop=0,
    )
    size, got = gif_frames(tmp_path / "streamed.gif")
    want_size, want = gif_frames(tmp_path / "pillow.gif")
    assert size == want_size
    assert [d for d, _ in got] == [d for d, _ in want]
    for k, ((_, a), (_, b)) in enumerate(zip(got, want)):
        assert np.array_equal(np.asarray(a), np.asarray(b)), f"picture {k} differs"
    with Image.open(tmp_path / "streamed.gif") as im:
        assert im.info.get("loop") == 0


def test_record_gif_memory_stays_flat(tmp_path):
    """Pictures go to the file as they come: thirty times the pictures,
    about the same peak memory."""
    need_rom()
    pytest.importorskip("PIL", reason="Pillow (the video extra) is not installed")

    def peak_kib(frames):
        code = (
            "import resource, sys\n"
            "from korvoquestnes_vantra.__main__ import main\n"
            f"status = main(['record', 'r.gif', '--lanes', '4', '--frames', '{frames}'])\n"
            "print(status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
        )
        result = subprocess.run(
            [sys.executable, "-c", code],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
            check=False,
        )
        status, peak = result.stdout.split()
        assert status == "0", result.stderr
        return int(peak)

    # Kept in memory, 900 pictures of 966x224 would take about 190 MiB more.
    assert peak_kib(1800) - peak_kib(60) < 48 * 1024


@pytest.mark.parametrize(
    "script,message",
    [
        ("exec sleep 60", "cannot write keep.mp4: the encoder took nothing for 0.5 s"),
        ("cat >/dev/null; exec sleep 60", "cannot write keep.mp4: the encoder wrote nothing"),
        ("echo 'no such codec' >&2; exit 3", "no such codec"),
    ],
    ids=["never-reads", "never-finishes", "fails"],
)
def test_record_mp4_encoder_faults(script, message, tmp_path, monkeypatch, capsys):
    """An encoder that stalls or fails ends the recording with one line and
    leaves the output as it was."""
    need_rom()
    pytest.importorskip("imageio_ffmpeg", reason="imageio-ffmpeg (the video extra) is missing")
    from korvoquestnes_vantra.__main__ import main
    from korvoquestnes_vantra.cli import record

    encoder = tmp_path / "ffmpeg"
    encoder.write_text(f"#!/bin/sh\n{script}\n")
    encoder.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    (work / "keep.mp4").write_bytes(KEEP)
    monkeypatch.setenv("IMAGEIO_FFMPEG_EXE", str(encoder))
    monkeypatch.setattr(record, "ENCODER_TIMEOUT", 0.5)
    monkeypatch.chdir(work)
    started = time.monotonic()
    status = main(["record", "keep.mp4", "--frames", "20", "--lanes", "1"])
    err = capsys.readouterr().err
    assert status == 1
    assert err.startswith(f"{PROG}: ") and err.count("\n") == 1 and message in err, err
    assert time.monotonic() - started < 20
    assert os.listdir(work) == ["keep.mp4"]
    assert (work / "keep.mp4").read_bytes() == KEEP
