"""`record`: a GIF or MP4 of a few lanes side by side.

Every lane runs one emulated frame per step (frame skip 1) under the chosen
player: random playing actions, Right held, or a controller script (--input,
one byte per frame, as `play --save-input` writes it). Lanes whose game ends
start again where they started. Every --every-th frame of all lanes is tiled
into one picture of the video.
"""

from __future__ import annotations

import contextlib
import math
import os
import select
import shutil
import subprocess
import tempfile
import time
from fractions import Fraction
from pathlib import Path

from .common import (
    LEFT,
    RIGHT,
    START,
    A,
    B,
    CliError,
    Progress,
    StepArrays,
    add_progress_option,
    add_rom_option,
    check_outputs,
    integer,
    level_name,
    make_env,
    positive_int,
    read_input_script,
    real,
    require,
    resolve_rom,
    seed_int,
    usage_error,
)

FORMATS = (".gif", ".mp4")
GAP = 2  # black pixels between lanes; even, so that video sizes stay even
# From power-on the built-in players press Start on these frames after each
# (re)start, to leave the title screen.
START_PRESS = range(40, 45)
MAX_SCALE = 16
# A GIF delay is at most 655.35 s; a video faster than 1000 pictures a second
# shows no more to anyone.
MIN_FPS, MAX_FPS = 0.01, 1000.0


def add_parser(sub) -> None:
    p = sub.add_parser(
        "record",
        help="record lanes side by side to a GIF or MP4",
        description="Records a GIF or MP4 of a few lanes side by side. Each lane runs one "
        "emulated frame per step under the chosen player: random playing actions, Right held, "
        "or a controller script (--input, one byte per frame, as play --save-input writes it). "
        "Lanes whose game ends start again where they started. Every --every-th frame of all "
        "lanes becomes one picture of the video.",
        epilog="Examples: record run.gif --lanes 4 --level 1-2 --frames 600;  "
        "record replay.mp4 --input moves.bin.  GIFs store identical consecutive pictures "
        "once with a longer delay. From power-on the random and right players press Start "
        f"on frames {START_PRESS.start}-{START_PRESS.stop - 1} to leave the title screen; a "
        "script is played as it is.",
    )
    p.add_argument("output", metavar="OUTPUT", help="the video to write: .gif or .mp4")
    add_rom_option(p)
    who = p.add_mutually_exclusive_group()
    who.add_argument(
        "--policy",
        choices=("random", "right"),
        default=None,
        help="random playing actions (default) or Right held",
    )
    who.add_argument(
        "--input",
        metavar="FILE",
        help="controller script: byte k is the controller byte of frame k "
        "(frames past its end get 0)",
    )
    p.add_argument(
        "--lanes",
        type=positive_int,
        default=None,
        metavar="N",
        help="lanes side by side (default 4 with the random player, else 1)",
    )
    p.add_argument(
        "--columns",
        type=positive_int,
        default=None,
        metavar="N",
        help="lanes per row (default: all in one row up to 4 lanes, else a square grid)",
    )
    p.add_argument(
        "--level",
        type=level_name,
        default=None,
        metavar="W-L",
        help="start at this level, e.g. 1-2 (default: power-on)",
    )
    p.add_argument(
        "--frames",
        type=positive_int,
        default=None,
        metavar="N",
        help="emulated frames to run (default 600, or the script's length)",
    )
    p.add_argument(
        "--every",
        type=positive_int,
        default=None,
        metavar="N",
        help="keep every N-th frame (default 2 for GIF, 1 for MP4)",
    )
    p.add_argument(
        "--fps",
        type=real(MIN_FPS, MAX_FPS),
        default=None,
        metavar="FPS",
        help=f"pictures per second of the video, {MIN_FPS:g} to {MAX_FPS:g} "
        "(default: real time, 60 / --every)",
    )
    p.add_argument(
        "--scale",
        type=integer(1, MAX_SCALE),
        default=1,
        metavar="N",
        help=f"enlarge each pixel to N x N, 1 to {MAX_SCALE} (default 1)",
    )
    p.add_argument(
        "--seed",
        type=seed_int,
        default=0,
        metavar="N",
        help="seed of the random player (default 0)",
    )
    add_progress_option(p)
    p.set_defaults(run=run)


class Player:
    """Actions of the built-in players, one row per emulated frame."""

    # Held moves of the random player and how often each is drawn.
    MOVES = (RIGHT | B, RIGHT, RIGHT | A | B, RIGHT | A, LEFT, 0)
    WEIGHTS = (0.30, 0.20, 0.25, 0.15, 0.05, 0.05)

    def __init__(self, kind: str, lanes: int, seed: int, power_on: bool):
        import numpy as np

        self.np = np
        self.kind = kind
        self.power_on = power_on
        self.rng = np.random.default_rng(seed)
        self.held = np.zeros(lanes, np.uint8)
        self.left = np.zeros(lanes, np.int64)  # frames the held move still lasts
        self.age = np.zeros(lanes, np.int64)  # frames since the lane (re)started

    def next(self):
        np = self.np
        if self.kind == "right":
            actions = np.full(len(self.held), RIGHT, np.uint8)
        else:
            fresh = self.left <= 0
            count = int(fresh.sum())
            if count:
                picks = self.rng.choice(len(self.MOVES), size=count, p=self.WEIGHTS)
                self.held[fresh] = np.array(self.MOVES, np.uint8)[picks]
                self.left[fresh] = self.rng.integers(6, 31, count)
            actions = self.held.copy()
            # A jump needs A released first: a new move presses A from its
            # second frame on.
            actions[fresh] &= np.uint8(0xFF ^ A)
            self.left -= 1
        if self.power_on:
            pressing = (self.age >= START_PRESS.start) & (self.age < START_PRESS.stop)
            actions[pressing] = START
        self.age += 1
        return actions

    def restarted(self, mask) -> None:
        self.age[mask] = 0
        self.left[mask] = 0


def grid(lanes: int, columns: int | None) -> tuple[int, int]:
    if columns is None:
        columns = lanes if lanes <= 4 else math.ceil(math.sqrt(lanes))
    columns = min(columns, lanes)
    return columns, math.ceil(lanes / columns)


def tile(frames, columns: int, rows: int, scale: int):
    """The lanes' (N, 224, 240, 3) pictures as one picture, row by row."""
    import numpy as np

    n, h, w, _ = frames.shape
    canvas = np.zeros((rows * h + (rows - 1) * GAP, columns * w + (columns - 1) * GAP, 3), np.uint8)
    for i in range(n):
        r, c = divmod(i, columns)
        y, x = r * (h + GAP), c * (w + GAP)
        canvas[y : y + h, x : x + w] = frames[i]
    if scale > 1:
        canvas = canvas.repeat(scale, axis=0).repeat(scale, axis=1)
    return canvas


def gif_delay(k: int, fps: float) -> int:
    """The delay of picture k in milliseconds, a multiple of 10 (GIF counts
    hundredths of a second), such that the running sums stay within 10 ms of
    real time: at 30 pictures per second they go 30, 40, 30, 30, 40, ...
    instead of 30 each."""
    return max(1, round((k + 1) * 100 / fps) - round(k * 100 / fps)) * 10


def changed_box(before, after):
    """The (left, top, right, bottom) box holding every pixel in which two
    (height, width, 3) pictures differ, None when they are the same."""
    import numpy as np

    # Reductions along rows of bytes are fast; along the 3 bytes of a pixel
    # they are not.
    height = before.shape[0]
    changed = (before != after).reshape(height, -1)
    rows = np.flatnonzero(changed.any(axis=1))
    if not len(rows):
        return None
    top, bottom = int(rows[0]), int(rows[-1]) + 1
    columns = np.flatnonzero(changed[top:bottom].any(axis=0).reshape(-1, 3).any(axis=1))
    return int(columns[0]), top, int(columns[-1]) + 1, bottom


def same_pixels(before, after):
    """A (height, width) mask of the pixels two pictures have alike."""
    import numpy as np

    x = np.bitwise_xor(before, after)
    return (x[..., 0] | x[..., 1] | x[..., 2]) == 0


class GifWriter:
    """Writes each picture as it comes, holding only the last two: identical
    neighbours become one picture with their delays added, and a picture
    after the first stores only the box in which it changed, with its own
    colour table and the pixels that did not change in it transparent.
    Pillow encodes each picture; this writes the file around them."""

    def __init__(self, path: str, fps: float):
        self.Image = require("PIL.Image", "video", "recording a GIF")
        self.gif = require("PIL.GifImagePlugin", "video", "recording a GIF")
        self.fps = fps
        self.file = open(path, "wb")  # noqa: SIM115 - open across appends, closed by close()
        self.count = 0  # pictures appended
        self.held = None  # the last distinct picture, not written yet
        self.before = None  # the distinct picture before it, written
        self.box = None  # where they differ
        self.delay = 0  # the held picture's delay, in milliseconds

    def append(self, picture) -> None:
        delay = gif_delay(self.count, self.fps)
        self.count += 1
        if self.held is not None:
            box = changed_box(self.held, picture)
            if box is None:
                self.delay += delay
                return
            self._write_held()
            self.before, self.box = self.held, box
        self.held, self.delay = picture, delay

    def _indexed(self, picture):
        # Fewer than 256 colours per picture: the adaptive palette is exact.
        image = self.Image.fromarray(picture)
        return image.quantize(colors=256, method=self.Image.Quantize.MEDIANCUT)

    def _write_held(self) -> None:
        if self.before is None:
            image = self._indexed(self.held)
            header, _ = self.gif.getheader(image, None, {"loop": 0, "duration": self.delay})
            self._write(header)
            self._write(self.gif.getdata(image, (0, 0), duration=self.delay))
            return
        left, top, right, bottom = self.box
        crop = self.held[top:bottom, left:right]
        image = self._indexed(crop)
        params = {"duration": self.delay, "include_color_table": True}
        palette = image.getpalette() or []
        unchanged = same_pixels(crop, self.before[top:bottom, left:right])
        if len(palette) < 3 * 256 and unchanged.any():
            # A spare index, transparent, for the pixels that stay as they were.
            spare = len(palette) // 3
            image.putpalette(palette + [0, 0, 0])
            image.paste(spare, mask=self.Image.fromarray(unchanged))
            params["transparency"] = spare
        self._write(self.gif.getdata(image, (left, top), **params))

    def _write(self, chunks) -> None:
        self.file.write(b"".join(chunks))

    def close(self) -> None:
        try:
            if self.held is not None:
                self._write_held()
            self.file.write(b";")
        finally:
            self.held = None
            self.file.close()

    def abort(self) -> None:
        self.held = None
        self.file.close()


# Seconds the MP4 encoder may go without taking a byte of a picture or
# writing a byte of the video before it is taken as stalled.
ENCODER_TIMEOUT = 30.0

NO_ENCODER = (
    "recording an MP4 needs the ffmpeg encoder, which {why}: install it with "
    "pip install 'korvoquestnes_vantra[video]' (imageio-ffmpeg brings one), or put ffmpeg on "
    "PATH, or set IMAGEIO_FFMPEG_EXE to its path"
)


def find_encoder() -> str:
    """The ffmpeg program imageio-ffmpeg names (IMAGEIO_FFMPEG_EXE, its own
    copy, or one on PATH), checked to be there."""
    ffmpeg = require("imageio_ffmpeg", "video", "recording an MP4")
    try:
        exe = ffmpeg.get_ffmpeg_exe()
    except RuntimeError:
        raise CliError(NO_ENCODER.format(why="was not found")) from None
    if not shutil.which(exe):
        raise CliError(NO_ENCODER.format(why=f"is not at {exe}")) from None
    return exe


class Mp4Writer:
    """H.264 through an ffmpeg process that reads raw RGB pictures on its
    standard input, as imageio-ffmpeg runs it (the container is named: the
    file's own name need not end in .mp4). Pictures go to the encoder as
    they come; an encoder that takes nothing (or writes nothing when told
    to finish) for `timeout` seconds is stopped, and the recording fails."""

    def __init__(
        self,
        path: str,
        fps: float,
        size: tuple[int, int],
        exe: str,
        label: str | None = None,
        timeout: float | None = None,
    ):

        self.path = path
        self.label = label or path
        self.timeout = ENCODER_TIMEOUT if timeout is None else timeout
        width, height = size
        rate = str(Fraction(fps).limit_denominator())
        command = [
            exe, "-y", "-f", "rawvideo", "-vcodec", "rawvideo", "-s", f"{width}x{height}",
            "-pix_fmt", "rgb24", "-r", rate, "-i", "-", "-an", "-vcodec", "libx264",
            "-pix_fmt", "yuv420p", "-crf", "10", "-v", "error", "-f", "mp4", path,
        ]  # fmt: skip
        self.log = tempfile.TemporaryFile()  # noqa: SIM115 - the encoder writes it until the end
        try:
            # Its own session: an interrupt of the recording reaches this
            # process only, which then stops the encoder itself.
            self.process = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=self.log,
                start_new_session=True,
            )
        except OSError as e:
            self.log.close()
            raise CliError(NO_ENCODER.format(why=f"could not be started ({e.strerror or e})"))
        os.set_blocking(self.process.stdin.fileno(), False)

    def append(self, picture) -> None:

        import numpy as np

        data = memoryview(np.ascontiguousarray(picture)).cast("B")
        fd = self.process.stdin.fileno()
        deadline = time.monotonic() + self.timeout
        while data:
            try:
                sent = os.write(fd, data)
            except BlockingIOError:
                sent = 0
            except BrokenPipeError:
                raise self._failed("the encoder stopped") from None
            if sent:
                data = data[sent:]
                deadline = time.monotonic() + self.timeout
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise self._failed(f"the encoder took nothing for {self.timeout:g} s") from None
            select.select([], [fd], [], left)

    def close(self) -> None:

        try:
            self.process.stdin.close()
        except BrokenPipeError:
            raise self._failed("the encoder stopped") from None
        # The encoder still works on the last pictures: it is stalled only
        # when the video stops growing.
        size, deadline = -1, time.monotonic() + self.timeout
        while True:
            try:
                status = self.process.wait(timeout=min(1.0, self.timeout))
                break
            except subprocess.TimeoutExpired:
                pass
            now_size = _size_of(self.path)
            if now_size != size:
                size, deadline = now_size, time.monotonic() + self.timeout
            elif time.monotonic() > deadline:
                raise self._failed(f"the encoder wrote nothing for {self.timeout:g} s") from None
        if status != 0:
            raise self._failed(f"the encoder failed (exit status {status})")
        self.log.close()

    def _failed(self, what: str) -> CliError:
        self._stop()
        self.log.seek(0)
        said = self.log.read(1 << 16).decode("utf-8", "replace").split("\n")
        self.log.close()
        last = next((line.strip() for line in reversed(said) if line.strip()), "")
        return CliError(f"cannot write {self.label}: {what}" + (f": {last}" if last else ""))

    def _stop(self) -> None:
        with contextlib.suppress(OSError):
            self.process.kill()
        with contextlib.suppress(Exception):
            self.process.wait(timeout=10)
        with contextlib.suppress(OSError):
            self.process.stdin.close()

    def abort(self) -> None:
        self._stop()
        with contextlib.suppress(OSError):
            self.log.close()


def _size_of(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def run(args) -> int:
    import numpy as np

    from .common import atomic_output

    suffix = Path(args.output).suffix.lower()
    if suffix not in FORMATS:
        raise usage_error(f"OUTPUT must end in .gif or .mp4, got {args.output!r}")
    every = args.every or (2 if suffix == ".gif" else 1)
    fps = args.fps or 60.0 / every
    # Missing libraries and encoders are reported before any work.
    if suffix == ".gif":
        require("PIL.Image", "video", "recording a GIF")
        encoder = None
    else:
        encoder = find_encoder()

    rom = resolve_rom(args)
    check_outputs(rom, {"OUTPUT": args.output}, {"--input": args.input})
    script = read_input_script(args.input) if args.input else None
    frames = args.frames or (len(script) if script is not None else 600)
    if script is not None and not frames:
        raise CliError(f"nothing to record: --input {args.input} is empty")
    if frames < every:
        raise usage_error(f"--frames {frames} is less than --every {every}: no picture to keep")
    lanes = args.lanes or (4 if script is None and args.policy in (None, "random") else 1)
    columns, rows = grid(lanes, args.columns)

    env = make_env(rom, lanes, args.level, frame_skip=1, frame_stack=1, seed=args.seed)
    size = check_picture(env, columns, rows, args.scale, suffix)
    arrays = StepArrays(env)
    player = Player(args.policy or "random", lanes, args.seed, power_on=args.level is None)
    pictures = np.zeros(env.rgb_frame_shape(), np.uint8)

    with atomic_output(args.output, args.output) as tmp:
        if encoder is None:
            writer = GifWriter(tmp, fps)
        else:
            writer = Mp4Writer(tmp, fps, size, encoder, args.output)
        try:
            with Progress(frames, "record", "frames", args.progress) as progress:
                for frame in range(frames):
                    if script is not None:
                        arrays.actions[:] = script[frame] if frame < len(script) else 0
                    else:
                        arrays.actions[:] = player.next()
                    arrays.step(env)
                    if (frame + 1) % every == 0:
                        env.rgb_frames_into(pictures)
                        writer.append(tile(pictures, columns, rows, args.scale))
                    ended = arrays.ended()
                    if ended.any():
                        arrays.reset(env, ended)
                        player.restarted(ended)
                    progress.update()
        except BaseException:
            writer.abort()
            raise
        _close(writer, args.output)
    return 0


# A GIF stores its width and height in 16 bits.
GIF_SIDE = 65535


def check_picture(env, columns: int, rows: int, scale: int, suffix: str) -> tuple[int, int]:
    """The (width, height) of the video's pictures, refused when the format
    cannot hold them or the memory to tile and encode them is not there."""
    from .. import limits

    _, h, w, _ = env.rgb_frame_shape()
    width = (columns * (w + GAP) - GAP) * scale
    height = (rows * (h + GAP) - GAP) * scale
    if suffix == ".gif" and max(width, height) > GIF_SIDE:
        raise usage_error(
            f"pictures of {width}x{height} pixels do not fit in a GIF (at most {GIF_SIDE} a side): "
            "use fewer lanes, --columns or a smaller --scale"
        )
    # The tiled picture, its enlarged copies and the encoder's copy.
    need = 4 * width * height * 3
    have = limits.available_memory()
    if need > have:
        raise CliError(
            f"pictures of {width}x{height} pixels need about {need / 2**30:,.1f} GiB of memory; "
            f"this machine has {have / 2**30:,.1f} GiB available"
        )
    return width, height


def _close(writer, output: str) -> None:
    try:
        writer.close()
    except CliError:
        raise
    except OSError as e:
        raise CliError(f"cannot write {output}: {e.strerror or e}") from None
    except Exception as e:  # noqa: BLE001 - the encoders' own failures
        raise CliError(f"cannot write {output}: {e}") from None
