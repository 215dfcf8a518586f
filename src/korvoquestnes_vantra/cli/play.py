"""`play`: the game in a window, played with the keyboard at 60 frames per
second.

Keys: arrows for the pad, Z for B, X for A, Enter for Start, Shift for
Select; Escape or closing the window quits. When the game ends it starts
again where it started (power-on or the chosen level).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from .common import (
    DOWN,
    LEFT,
    RIGHT,
    SELECT,
    START,
    UP,
    A,
    B,
    CliError,
    StepArrays,
    add_rom_option,
    check_outputs,
    integer,
    level_name,
    make_env,
    positive_int,
    read_input_script,
    require,
    resolve_rom,
    usage_error,
    write_atomically,
)

FRAMES_PER_SECOND = 60
WIDTH, HEIGHT = 240, 224
PICTURE_SUFFIXES = (".png", ".bmp", ".tga", ".jpg", ".jpeg")
MAX_SCALE = 16  # a 3840x3584 window: more than any screen shows


def add_parser(sub) -> None:
    p = sub.add_parser(
        "play",
        help="play the game in a window with the keyboard",
        description="Opens a window in which you play the game with the keyboard, at 60 frames "
        "per second: arrows for the pad, Z for B, X for A, Enter for Start, Shift for Select. "
        "Escape or closing the window quits. When the game ends it starts again where it "
        "started (power-on or --level).",
        epilog="Example: play --level 1-1 --scale 3 --save-input run.bin, then "
        "record run.gif --input run.bin --level 1-1 replays it.  Needs pygame "
        "(the window extra) and a display.",
    )
    add_rom_option(p)
    p.add_argument(
        "--level",
        type=level_name,
        default=None,
        metavar="W-L",
        help="start at this level, e.g. 1-1 (default: power-on)",
    )
    p.add_argument(
        "--scale",
        type=integer(1, MAX_SCALE),
        default=3,
        metavar="N",
        help=f"window size as a multiple of 240x224, 1 to {MAX_SCALE} (default 3)",
    )
    p.add_argument(
        "--save-input",
        metavar="FILE",
        help="write the controller bytes played, one per frame, to FILE",
    )
    p.add_argument(
        "--input",
        metavar="FILE",
        help="play this controller script first (one byte per frame), then the keyboard takes over",
    )
    p.add_argument(
        "--frames", type=positive_int, default=None, metavar="N", help="quit after N frames"
    )
    p.add_argument(
        "--screenshot",
        metavar="FILE",
        help="save the last picture shown in the window (.png) when quitting",
    )
    p.set_defaults(run=run)


def keyboard_byte(pygame, pressed) -> int:
    byte = 0
    for keys, bit in (
        ((pygame.K_RIGHT,), RIGHT),
        ((pygame.K_LEFT,), LEFT),
        ((pygame.K_UP,), UP),
        ((pygame.K_DOWN,), DOWN),
        ((pygame.K_x,), A),
        ((pygame.K_z,), B),
        ((pygame.K_RETURN, pygame.K_KP_ENTER), START),
        ((pygame.K_LSHIFT, pygame.K_RSHIFT), SELECT),
    ):
        if any(pressed[k] for k in keys):
            byte |= bit
    # A pad cannot press opposite directions at once; the game is not made for it.
    if byte & (LEFT | RIGHT) == LEFT | RIGHT:
        byte &= ~(LEFT | RIGHT)
    if byte & (UP | DOWN) == UP | DOWN:
        byte &= ~(UP | DOWN)
    return byte


NO_DISPLAY = (
    "cannot open a window: no display (set DISPLAY; SDL_VIDEODRIVER=dummy runs without one)"
)


def open_window(pygame, scale: int):
    """The window, or one line on why there is none. Without a display SDL
    falls back to drawing off screen, which nobody could play in: that is
    refused unless asked for with SDL_VIDEODRIVER."""
    asked = os.environ.get("SDL_VIDEODRIVER")
    if (
        sys.platform.startswith("linux")
        and not asked
        and not os.environ.get("DISPLAY")
        and not os.environ.get("WAYLAND_DISPLAY")
    ):
        raise CliError(NO_DISPLAY)
    if sys.platform.startswith("linux") and not asked and not os.environ.get("WAYLAND_DISPLAY"):
        # Only X is there: a failing X display is then reported as such,
        # rather than after SDL has also tried the other drivers.
        os.environ["SDL_VIDEODRIVER"] = "x11"
    try:
        pygame.display.init()
        if not asked and pygame.display.get_driver() in ("offscreen", "dummy"):
            raise CliError(NO_DISPLAY)
        return pygame.display.set_mode((WIDTH * scale, HEIGHT * scale))
    except pygame.error as e:
        where = f" on display {os.environ['DISPLAY']}" if os.environ.get("DISPLAY") else ""
        raise CliError(f"cannot open a window{where}: {e}") from None


def run(args) -> int:
    import numpy as np

    from .common import atomic_output

    if args.screenshot and Path(args.screenshot).suffix.lower() not in PICTURE_SUFFIXES:
        raise usage_error(
            f"--screenshot must end in .png (or .bmp, .tga, .jpg), got {args.screenshot!r}"
        )
    rom = resolve_rom(args)
    check_outputs(
        rom,
        {"--save-input": args.save_input, "--screenshot": args.screenshot},
        {"--input": args.input},
    )
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    pygame = require("pygame", "window", "play")
    script = read_input_script(args.input) if args.input else b""

    env = make_env(rom, 1, args.level, frame_skip=1, frame_stack=1, num_threads=1)
    arrays = StepArrays(env)
    picture = np.zeros(env.rgb_frame_shape(), np.uint8)
    env.rgb_frames_into(picture)

    screen = open_window(pygame, args.scale)
    pygame.display.set_caption("korvoquestnes-vantra" + (f" {args.level}" if args.level else ""))
    clock = pygame.time.Clock()
    played = bytearray()

    def show() -> None:
        frame = pygame.image.frombuffer(picture[0].tobytes(), (WIDTH, HEIGHT), "RGB")
        screen.blit(pygame.transform.scale(frame, screen.get_size()), (0, 0))
        pygame.display.flip()

    finished = False
    try:
        show()
        running = True
        while running:
            for event in pygame.event.get():
                if event.type == pygame.QUIT or (
                    event.type == pygame.KEYDOWN and event.key == pygame.K_ESCAPE
                ):
                    running = False
            if not running:
                break
            frame = len(played)
            if frame < len(script):
                byte = script[frame]
            else:
                byte = keyboard_byte(pygame, pygame.key.get_pressed())
            arrays.actions[0] = byte
            arrays.step(env)
            played.append(byte)
            env.rgb_frames_into(picture)
            show()
            if arrays.ended().any():
                arrays.reset(env, arrays.ended())
            if args.frames is not None and len(played) >= args.frames:
                break
            clock.tick(FRAMES_PER_SECOND)
        if args.screenshot:
            with atomic_output(args.screenshot, f"--screenshot {args.screenshot}") as tmp:
                # The format goes by the name given, not by where a link
                # leads or the temporary file's name.
                suffix = Path(args.screenshot).suffix.lower()
                try:
                    with open(tmp, "wb") as f:
                        pygame.image.save(screen, f, f"screenshot{suffix}")
                except pygame.error as e:
                    raise OSError(0, str(e)) from None
        finished = True
    finally:
        pygame.display.quit()
        # What was played is kept also when the run is interrupted; a run
        # that played nothing and failed leaves an existing file alone.
        if args.save_input and (finished or played):
            write_atomically(args.save_input, bytes(played), f"--save-input {args.save_input}")
    return 0
