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
COMMANDS = ("bench", "record", "levels", "play")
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
    Case("bench-seconds-nan", ["bench", "--seconds", "nan"], 2, "must be a positive number"),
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
    Case("play-scale", ["play", "--scale", "0"], 2, "argument --scale: must be at least 1"),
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
        "record-mp4-without-imageio",
        ["record", "x.mp4"],
        1,
        "recording an MP4 needs imageio, which is not installed",
        env=blocked("imageio"),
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
    """A sitecustomize that makes importing `modules` fail."""
    blocker = folder.parent / "blocked"
    blocker.mkdir(exist_ok=True)
    (blocker / "sitecustomize.py").write_text(
        "import sys\n"
        "class _Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        f"        if name.split('.')[0] in {list(modules)!r}:\n"
        "            raise ImportError(f'{name} is blocked for a test')\n"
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
        assert r["frames_per_second"] == pytest.approx(4 * r["steps_per_second"])
    assert doc["console"]["frame_skip"] == 32 and doc["console"]["frames_per_second"] > 0
    # The table: a header and one row per cell.
    lines = result.stdout.splitlines()
    assert any(line.split()[:4] == ["lanes", "threads", "steps/s", "frames/s"] for line in lines)
    rows = [line.split() for line in lines if line[:6].strip().isdigit()]
    assert [(int(r[0]), r[1]) for r in rows] == [(1, "1"), (1, "1/2"), (3, "1"), (3, "2")]
    assert "console alone" in result.stdout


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
    assert doc["results"][0]["frames_per_second"] == pytest.approx(
        2 * doc["results"][0]["steps_per_second"]
    )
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
