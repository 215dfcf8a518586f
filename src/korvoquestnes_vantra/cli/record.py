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
    level_catalog,
    level_name,
    make_env,
    non_negative_int,
    positive_float,
    positive_int,
    read_input_script,
    require,
    resolve_rom,
    usage_error,
)

FORMATS = (".gif", ".mp4")
GAP = 2  # black pixels between lanes; even, so that video sizes stay even
# From power-on the built-in players press Start on these frames after each
# (re)start, to leave the title screen.
START_PRESS = range(40, 45)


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
        type=positive_float,
        default=None,
        metavar="FPS",
        help="pictures per second of the video (default: real time, 60 / --every)",
    )
    p.add_argument(
        "--scale",
        type=positive_int,
        default=1,
        metavar="N",
        help="enlarge each pixel to N x N (default 1)",
    )
    p.add_argument(
        "--seed",
        type=non_negative_int,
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


def gif_delays(count: int, fps: float) -> list[int]:
    """Delays in milliseconds, multiples of 10 (GIF counts hundredths of a
    second), whose running sums stay within 10 ms of real time: at 30
    pictures per second they go 30, 40, 30, 30, 40, ... instead of 30 each."""
    ends = [round((k + 1) * 100 / fps) for k in range(count)]
    starts = [0] + ends[:-1]
    return [max(1, end - start) * 10 for start, end in zip(starts, ends)]


class GifWriter:
    def __init__(self, path: str, fps: float):
        self.Image = require("PIL.Image", "video", "recording a GIF")
        self.path = path
        self.fps = fps
        self.frames = []

    def append(self, picture) -> None:
        # Fewer than 256 colours per picture: the adaptive palette is exact.
        image = self.Image.fromarray(picture, "RGB")
        self.frames.append(image.quantize(colors=256, method=self.Image.Quantize.MEDIANCUT))

    def close(self) -> None:
        first, *rest = self.frames
        first.save(
            self.path,
            format="GIF",
            save_all=True,
            append_images=rest,
            duration=gif_delays(len(self.frames), self.fps),
            loop=0,
        )

    def abort(self) -> None:
        self.frames.clear()


class Mp4Writer:
    def __init__(self, path: str, fps: float):
        imageio = require("imageio.v2", "video", "recording an MP4")
        require("imageio_ffmpeg", "video", "recording an MP4")
        self.writer = imageio.get_writer(
            path,
            format="FFMPEG",
            mode="I",
            fps=fps,
            codec="libx264",
            quality=8,
            pixelformat="yuv420p",
            macro_block_size=2,
            ffmpeg_log_level="error",
        )

    def append(self, picture) -> None:
        self.writer.append_data(picture)

    def close(self) -> None:
        self.writer.close()

    def abort(self) -> None:
        # Stops the encoder process; the file is thrown away, and so is
        # whatever the encoder says about the unfinished stream.
        with contextlib.suppress(Exception):
            self.writer.close()


def run(args) -> int:
    import numpy as np

    from .common import atomic_output

    suffix = Path(args.output).suffix.lower()
    if suffix not in FORMATS:
        raise usage_error(f"OUTPUT must end in .gif or .mp4, got {args.output!r}")
    every = args.every or (2 if suffix == ".gif" else 1)
    fps = args.fps or 60.0 / every
    writer_class = GifWriter if suffix == ".gif" else Mp4Writer
    # Missing libraries are reported before any work.
    if suffix == ".gif":
        require("PIL.Image", "video", "recording a GIF")
    else:
        require("imageio.v2", "video", "recording an MP4")
        require("imageio_ffmpeg", "video", "recording an MP4")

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

    catalog = level_catalog(rom, args.level)
    env = make_env(rom, lanes, frame_skip=1, frame_stack=1, seed=args.seed, **catalog)
    arrays = StepArrays(env)
    player = Player(args.policy or "random", lanes, args.seed, power_on=args.level is None)
    pictures = np.zeros(env.rgb_frame_shape(), np.uint8)

    with atomic_output(args.output, args.output) as tmp:
        writer = writer_class(tmp, fps)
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


def _close(writer, output: str) -> None:
    try:
        writer.close()
    except CliError:
        raise
    except OSError as e:
        raise CliError(f"cannot write {output}: {e.strerror or e}") from None
    except Exception as e:  # noqa: BLE001 - the encoders' own failures
        raise CliError(f"cannot write {output}: {e}") from None
