"""`bench`: agent steps and emulated frames per second over a grid of lanes
and worker threads.

Each cell of the grid builds an environment with that many lanes and threads,
starts every lane at the chosen level, and steps it for --seconds with random
playing actions (mostly Right, with A and B now and then); lanes whose game
ends are restarted at the level inside the timed loop, as a training loop
would. Frames are counted as they ran: a step runs frame-skip frames, except
one in which a lane's game ends, which stops at that frame. The module does
not report where, so such a step counts one frame and the figure says it is a
lower bound ("at least"), with the upper one beside it in the JSON.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time

from ..config import STANDARD, STANDARD_NAME, describe, summary
from .common import (
    LEFT,
    PROG,
    RIGHT,
    A,
    B,
    Progress,
    StepArrays,
    add_progress_option,
    add_rom_option,
    check_env,
    check_outputs,
    int_list,
    integer,
    level_name,
    make_env,
    non_negative_int,
    positive_float,
    positive_int,
    probability,
    resolve_rom,
    seed_int,
    write_atomically,
)

# Actions of the random player: Right with or without A (jump) and B (run)
# most of the time, sometimes a step back or nothing.
MOVES = (RIGHT, RIGHT | A, RIGHT | B, RIGHT | A | B, RIGHT, RIGHT | B, A, LEFT, 0)
# Frame skip of the console-alone figure: one observation every this many frames.
CONSOLE_FRAME_SKIP = 32
# More worker threads than any machine has cores.
MAX_THREADS = 4096


def add_parser(sub) -> None:
    p = sub.add_parser(
        "bench",
        help="steps and frames per second over lanes x threads",
        description="Agent steps and emulated frames per second over a grid of lanes x "
        "worker threads. Every lane starts at --level and plays random actions (mostly Right, "
        "with A and B); lanes whose game ends restart there inside the timed loop, as in "
        f"training. The configuration is the {STANDARD_NAME!r} one, the default of VectorEnv "
        f"({summary(STANDARD)}), unless changed below. "
        "Prints a table; --json also writes the figures to a file.",
        epilog="Frames per second count frame_skip frames for every agent step, except steps in "
        "which a lane's game ended: those stopped early, at a frame the module does not report, "
        "and count one frame, so the figure is then a lower bound, shown as '>=N'. The console "
        f"figure runs one lane on one thread with frame skip {CONSOLE_FRAME_SKIP} and a 1-frame "
        "stack, so that it shows the emulator with the observation pipeline almost out of the "
        "way.",
    )
    add_rom_option(p)
    p.add_argument(
        "--lanes",
        type=int_list(),
        default=[1, 16, 64, 256],
        metavar="L,L,...",
        help="lane counts of the grid (default 1,16,64,256)",
    )
    p.add_argument(
        "--threads",
        type=int_list(integer(1, MAX_THREADS)),
        default=[1, 2],
        metavar="T,T,...",
        help=f"worker thread counts of the grid, 1 to {MAX_THREADS} (default 1,2); the module "
        "uses at most one per available core and per lane",
    )
    p.add_argument(
        "--seconds",
        type=positive_float,
        default=2.0,
        metavar="S",
        help="timed seconds per cell (default 2)",
    )
    p.add_argument(
        "--level",
        type=level_name,
        default="1-1",
        metavar="W-L",
        help="level the lanes start and restart at (default 1-1)",
    )
    p.add_argument(
        "--seed",
        type=seed_int,
        default=0,
        metavar="N",
        help="seed of the actions and of the lanes (default 0)",
    )
    g = p.add_argument_group("configuration (default: the standard one)")
    g.add_argument(
        "--frame-skip",
        type=positive_int,
        default=STANDARD["frame_skip"],
        metavar="N",
        help="emulated frames per agent step (default %(default)s)",
    )
    g.add_argument("--rgb", action="store_true", help="RGB observations instead of gray")
    g.add_argument(
        "--size",
        type=_size,
        default=(STANDARD["resize_width"], STANDARD["resize_height"]),
        metavar="WxH",
        help="observation width x height (default {}x{})".format(
            STANDARD["resize_width"], STANDARD["resize_height"]
        ),
    )
    g.add_argument(
        "--frame-stack",
        type=positive_int,
        default=STANDARD["frame_stack"],
        metavar="N",
        help="observations per stack (default %(default)s)",
    )
    g.add_argument(
        "--crop-mode",
        choices=("mask", "remove"),
        default=STANDARD["crop_mode"],
        help="paint the cropped rows (mask) or cut them off (remove) (default %(default)s)",
    )
    g.add_argument(
        "--crop-top",
        type=non_negative_int,
        default=STANDARD["crop_top"],
        metavar="ROWS",
        help="rows cropped at the top, the status bar (default %(default)s)",
    )
    g.add_argument(
        "--sticky",
        type=probability,
        default=STANDARD["sticky_action_prob"],
        metavar="P",
        help="sticky action probability (default %(default)s)",
    )
    g.add_argument("--maxpool", action="store_true", help="max of the last two frames")
    g.add_argument(
        "--resize",
        choices=("area", "bilinear", "nearest"),
        default=STANDARD["resize_algorithm"],
        help="resize algorithm (default %(default)s)",
    )
    p.add_argument("--no-console", action="store_true", help="skip the console-alone figure")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON to FILE")
    add_progress_option(p)
    p.set_defaults(run=run)


def _size(text: str) -> tuple[int, int]:
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}")
    return positive_int(parts[0]), positive_int(parts[1])


def env_options(args) -> dict:
    return {
        "frame_skip": args.frame_skip,
        "grayscale": not args.rgb,
        "frame_stack": args.frame_stack,
        "resize_width": args.size[0],
        "resize_height": args.size[1],
        "crop_mode": args.crop_mode,
        "crop_top": args.crop_top,
        "sticky_action_prob": args.sticky,
        "frame_maxpool": args.maxpool,
        "resize_algorithm": args.resize,
    }


def measure(env, seconds: float, seed: int, progress: Progress) -> dict:
    """Steps `env` for `seconds` (after a short warm-up); returns the counts."""
    import numpy as np

    arrays = StepArrays(env)
    everyone = np.ones(env.num_envs, np.bool_)
    arrays.reset(env, everyone)
    rng = np.random.default_rng(seed)
    # A table of action rows drawn up front keeps the drawing out of the timing.
    moves = np.array(MOVES, np.uint8)
    table = moves[rng.integers(0, len(moves), (256, env.num_envs))]

    def run_for(limit: float, report: bool) -> tuple[int, int, float]:
        steps = resets = 0
        start = last = time.perf_counter()
        while True:
            arrays.actions[:] = table[steps & 255]
            arrays.step(env)
            steps += 1
            ended = arrays.ended()
            if ended.any():
                resets += int(ended.sum())
                arrays.reset(env, ended)
            now = time.perf_counter()
            if report and now - last >= 0.1:
                progress.update(min(now, start + limit) - last)
                last = now
            if now - start >= limit:
                if report:
                    progress.update(max(0.0, start + limit - last))
                return steps, resets, now - start

    run_for(min(0.25, seconds / 10), report=False)
    steps, resets, elapsed = run_for(seconds, report=True)
    lane_steps = steps * env.num_envs
    # A step in which a lane's game ended ran from 1 to frame_skip frames.
    most = lane_steps * env.frame_skip
    least = most - resets * (env.frame_skip - 1)
    return {
        "steps": lane_steps,
        "resets": resets,
        "seconds": round(elapsed, 6),
        "steps_per_second": lane_steps / elapsed,
        "frames": least,
        "frames_at_most": most,
        "frames_exact": least == most,
        "frames_per_second": least / elapsed,
        "frames_per_second_at_most": most / elapsed,
    }


def run(args) -> int:
    rom = resolve_rom(args)
    options = env_options(args)
    cells = [(lanes, threads) for lanes in args.lanes for threads in args.threads]
    console_options = dict(
        options, frame_skip=CONSOLE_FRAME_SKIP, frame_stack=1, sticky_action_prob=0.0
    )
    # Every cell is checked before the first one runs.
    for lanes, threads in cells:
        check_env(lanes, dict(options, num_threads=threads))
    check_outputs(rom, {"--json": args.json})
    total = args.seconds * (len(cells) + (0 if args.no_console else 1))

    results = []
    console = None
    with Progress(total, "bench", "s", args.progress) as progress:
        for lanes, threads in cells:
            progress.describe(f"bench {lanes} lanes x {threads} threads")
            env = make_env(rom, lanes, args.level, num_threads=threads, seed=args.seed, **options)
            cell = measure(env, args.seconds, args.seed, progress)
            results.append(
                {"lanes": lanes, "threads_asked": threads, "threads": env.num_threads, **cell}
            )
            del env
        if not args.no_console:
            progress.describe("bench console alone")
            env = make_env(rom, 1, args.level, num_threads=1, seed=args.seed, **console_options)
            console = {
                "lanes": 1,
                "threads": 1,
                "frame_skip": CONSOLE_FRAME_SKIP,
                **measure(env, args.seconds, args.seed, progress),
            }
            del env

    print_table(args, options, results, console)
    if args.json:
        document = {
            "command": "bench",
            "config": {
                **options,
                "level": args.level,
                "seconds": args.seconds,
                "seed": args.seed,
                "actions": "random playing actions",
                "frames_per_second": "frames that ran per second; when frames_exact is false "
                "some steps stopped early where a game ended and count one frame, so this is a "
                "lower bound and frames_per_second_at_most the upper one",
            },
            "machine": machine(),
            "results": results,
            "console": console,
        }
        text = json.dumps(document, indent=2) + "\n"
        write_atomically(args.json, text.encode(), f"--json {args.json}")
    return 0


def machine() -> dict:
    try:
        available = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        available = os.cpu_count()
    return {
        "cpus": os.cpu_count(),
        "cpus_available": available,
        "processor": platform.processor() or platform.machine(),
        "python": platform.python_version(),
        "platform": platform.platform(),
    }


def print_table(args, options, results, console) -> None:
    print(
        f"{PROG} bench: configuration {describe(options)}; level {args.level}; "
        f"{args.seconds:g} s per cell"
    )
    header = f"{'lanes':>6} {'threads':>8} {'steps/s':>12} {'frames/s':>14} {'resets':>7}"
    print(header)
    print("-" * len(header))
    for r in results:
        threads = str(r["threads"])
        if r["threads"] != r["threads_asked"]:
            threads = f"{r['threads']}/{r['threads_asked']}"
        print(
            f"{r['lanes']:>6} {threads:>8} {r['steps_per_second']:>12,.0f} "
            f"{frames_per_second(r):>14} {r['resets']:>7}"
        )
    if any(r["threads"] != r["threads_asked"] for r in results):
        print("(threads a/b: b asked, a used: at most one per available core and per lane)")
    if console:
        print(
            f"console alone (1 lane, 1 thread, frame skip {console['frame_skip']}): "
            f"{frames_per_second(console)} frames/s"
        )
    if not all(r["frames_exact"] for r in results + ([console] if console else [])):
        print(
            "(>=N frames/s: steps in which a game ended stopped at a frame the module does not "
            "report and count one frame, so N is a lower bound)"
        )


def frames_per_second(cell: dict) -> str:
    figure = f"{cell['frames_per_second']:,.0f}"
    return figure if cell["frames_exact"] else ">=" + figure
