"""`play` in a real window on an X server of its own (Xvfb), driven by a
controller script: the run ends after its frames, the screenshot is the
window's picture, the saved input is what was played, and `record` replays
that input to the same picture.

Skips with a reason when Xvfb or pygame is missing, or without KVQ_ROM.
"""

import os
import select
import shutil
import subprocess
import sys
import time

import pytest

ROM = os.environ.get("KVQ_ROM")
TIMEOUT = 120
RIGHT, A, B, START = 0x80, 0x01, 0x02, 0x08

pytestmark = [
    pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set: play needs the game image"),
    pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed"),
]


@pytest.fixture(scope="module")
def display():
    """An X server on a display number it picks itself (-displayfd)."""
    pytest.importorskip("pygame", reason="pygame (the window extra) is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], 30)
        number = os.read(read_end, 64).decode().strip() if ready else ""
        if not number:
            pytest.fail("Xvfb did not report a display within 30 s")
        yield f":{number}"
    finally:
        os.close(read_end)
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def run(args, cwd, **env):
    environ = dict(os.environ)
    environ.pop("SDL_VIDEODRIVER", None)
    environ.pop("WAYLAND_DISPLAY", None)
    environ.update(env)
    return subprocess.run(
        [sys.executable, "-m", "korvoquestnes_vantra", *args],
        cwd=cwd,
        env=environ,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )


def walk_and_jump(frames):
    """Right with B held, a long jump in the middle."""
    return bytes(RIGHT | B | (A if 40 <= k < 70 else 0) for k in range(frames))


def from_title(frames):
    """Start pressed on the title screen, then walking right."""
    return bytes(START if 40 <= k < 45 else (RIGHT if k >= 60 else 0) for k in range(frames))


@pytest.mark.parametrize(
    "level,script,scale",
    [("1-1", walk_and_jump(120), 2), (None, from_title(240), 3)],
    ids=["level-1-1", "power-on"],
)
def test_play_window_screenshot_and_replay(display, tmp_path, level, script, scale):
    import numpy as np
    from PIL import Image

    (tmp_path / "script.bin").write_bytes(script)
    where = ["--level", level] if level else []
    result = run(
        [
            "play",
            *where,
            "--frames",
            str(len(script)),
            "--scale",
            str(scale),
            "--input",
            "script.bin",
            "--screenshot",
            "shot.png",
            "--save-input",
            "played.bin",
        ],
        tmp_path,
        DISPLAY=display,
    )
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr

    shot = np.asarray(Image.open(tmp_path / "shot.png").convert("RGB"))
    assert shot.shape == (224 * scale, 240 * scale, 3)
    # Blocks of scale x scale pixels: the picture drawn into the window, enlarged.
    small = shot[::scale, ::scale]
    assert np.array_equal(shot, small.repeat(scale, 0).repeat(scale, 1))
    assert len(np.unique(small.reshape(-1, 3), axis=0)) >= 5, "a blank window"
    assert (tmp_path / "played.bin").read_bytes() == script

    # The played input, replayed by record, ends on the same picture.
    replay = run(
        ["record", "replay.gif", *where, "--input", "played.bin", "--every", "1"], tmp_path
    )
    assert replay.returncode == 0, replay.stderr
    with Image.open(tmp_path / "replay.gif") as gif:
        gif.seek(gif.n_frames - 1)
        last = np.asarray(gif.convert("RGB"))
    assert np.array_equal(last, small)


def test_play_keyboard_only_stops_after_frames(display, tmp_path):
    """Without a script the keyboard plays (nothing pressed here) and the
    run still ends after --frames, saving one byte per frame."""
    result = run(
        [
            "play",
            "--level",
            "1-2",
            "--frames",
            "30",
            "--scale",
            "1",
            "--save-input",
            "keys.bin",
            "--screenshot",
            "s.png",
        ],
        tmp_path,
        DISPLAY=display,
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "keys.bin").read_bytes() == bytes(30)
    from PIL import Image

    assert Image.open(tmp_path / "s.png").size == (240, 224)


def find_window(display, title, timeout=30):
    """The X window id of the window whose title is `title`."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = subprocess.run(
            ["xdotool", "search", "--class", ""],
            env=env,
            capture_output=True,
            text=True,
            check=False,
        ).stdout.split()
        for window in ids:
            name = subprocess.run(
                ["xdotool", "getwindowname", window],
                env=env,
                capture_output=True,
                text=True,
                check=False,
            ).stdout.strip()
            if name == title:
                return window
        time.sleep(0.2)
    pytest.fail(f"no window titled {title!r} within {timeout} s")


def test_play_with_the_keyboard(display, tmp_path):
    """Keys pressed on the X server reach the game: Right held, X (A) for a
    moment, then Escape quits cleanly with the input and the picture saved."""
    if shutil.which("xdotool") is None:
        pytest.skip("xdotool is not installed: no way to press keys on the X server")
    environ = dict(os.environ, DISPLAY=display)
    environ.pop("SDL_VIDEODRIVER", None)
    play = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "korvoquestnes_vantra",
            "play",
            "--level",
            "1-1",
            "--scale",
            "1",
            "--save-input",
            "keys.bin",
            "--screenshot",
            "shot.png",
        ],
        cwd=tmp_path,
        env=environ,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        window = find_window(display, "korvoquestnes-vantra 1-1")

        def xdo(*args):
            subprocess.run(["xdotool", *args], env=environ, check=True, timeout=30)

        xdo("windowfocus", window)
        time.sleep(0.3)
        xdo("keydown", "Right")
        time.sleep(0.6)
        xdo("keydown", "x")
        time.sleep(0.4)
        xdo("keyup", "x")
        xdo("keyup", "Right")
        time.sleep(0.3)
        xdo("key", "Escape")
        _, err = play.communicate(timeout=TIMEOUT)
    finally:
        if play.poll() is None:
            play.kill()
            play.wait()
    assert play.returncode == 0, err
    assert err == b""
    keys = (tmp_path / "keys.bin").read_bytes()
    assert set(keys) <= {0x00, 0x80, 0x81}, sorted(set(keys))
    assert keys.count(0x80) >= 10 and keys.count(0x81) >= 5
    from PIL import Image

    assert Image.open(tmp_path / "shot.png").size == (240, 224)


def test_play_on_missing_display(tmp_path):
    pytest.importorskip("pygame", reason="pygame (the window extra) is not installed")
    result = run(["play", "--frames", "5"], tmp_path, DISPLAY=":4095")
    assert result.returncode == 1
    assert result.stderr.startswith("korvoquestnes-vantra: cannot open a window on display :4095")
    assert len(result.stderr.splitlines()) == 1


def test_keyboard_mapping():
    """Arrows for the pad, Z for B, X for A, Enter for Start, Shift for
    Select; opposite directions cancel."""
    pygame = pytest.importorskip("pygame", reason="pygame (the window extra) is not installed")
    from korvoquestnes_vantra.cli.play import keyboard_byte

    class Pressed:
        def __init__(self, *keys):
            self.keys = set(keys)

        def __getitem__(self, key):
            return key in self.keys

    k = pygame
    cases = [
        ((), 0),
        ((k.K_x,), 0x01),
        ((k.K_z,), 0x02),
        ((k.K_RSHIFT,), 0x04),
        ((k.K_LSHIFT,), 0x04),
        ((k.K_RETURN,), 0x08),
        ((k.K_KP_ENTER,), 0x08),
        ((k.K_UP,), 0x10),
        ((k.K_DOWN,), 0x20),
        ((k.K_LEFT,), 0x40),
        ((k.K_RIGHT,), 0x80),
        ((k.K_RIGHT, k.K_x, k.K_z), 0x83),
        ((k.K_LEFT, k.K_RIGHT, k.K_x), 0x01),
        ((k.K_UP, k.K_DOWN, k.K_LEFT), 0x40),
        ((k.K_a, k.K_SPACE), 0),
    ]
    for keys, byte in cases:
        assert keyboard_byte(pygame, Pressed(*keys)) == byte, keys
