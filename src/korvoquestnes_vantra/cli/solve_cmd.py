"""`solve`: search a way through levels and write each as a demonstration
(<W-L>.state, <W-L>.input, <W-L>.json) that the runner replays."""

from __future__ import annotations

import os

from .common import (
    CliError,
    Progress,
    add_progress_option,
    add_rom_option,
    check_outputs,
    check_rom,
    integer,
    level_name,
    level_names,
    real,
    resolve_rom,
    usage_error,
)
from .levels_cmd import _check_folder


def add_parser(sub) -> None:
    p = sub.add_parser(
        "solve",
        help="search a way through levels and write demonstrations",
        description="For each LEVEL, searches a controller input that takes the character "
        "from the level's start state into the next level (after 8-4: into the game's "
        "ending): a beam search over lanes and snapshots on the worker threads, sticky "
        "actions off. A way found is replayed on a fresh lane before it is written to "
        "OUT as <W-L>.state (the start state), <W-L>.input (one controller byte per "
        "frame) and <W-L>.json (its index: frames, digests, points along the way).",
        epilog="Example: solve 1-1 1-2 --out demos/.  Replay: nrom-run IMAGE "
        "--load-start-state demos/1-1.state --input demos/1-1.input --frames <frames>. "
        "Exit status 1 when some level was not solved within its time.",
    )
    p.add_argument("levels", nargs="+", metavar="LEVEL", type=_level_or_all,
                   help='levels to solve ("1-1" .. "8-4", or "all")')
    p.add_argument("--out", required=True, metavar="DIR",
                   help="folder to write into (made if missing)")
    p.add_argument("--seconds", type=real(0.0, 86400.0, low_open=True), default=300.0,
                   help="time budget per level (default 300)")
    p.add_argument("--beam", type=integer(1, 1024), default=24,
                   help="lanes kept per round (default 24); the environment runs 9 per kept lane")
    p.add_argument("--threads", type=integer(1, 256), default=None,
                   help="worker threads (default: the machine's cores)")
    add_rom_option(p)
    add_progress_option(p)
    p.set_defaults(run=run)


def _level_or_all(text: str) -> str:
    return text if text == "all" else level_name(text)


def run(args) -> int:
    if not args.out:
        raise usage_error("--out must not be empty (use . for the current folder)")
    rom = resolve_rom(args)
    names: list[str] = []
    for name in args.levels:
        names.extend(level_names() if name == "all" else [name])
    names = list(dict.fromkeys(names))
    _check_folder(args.out)
    if os.path.isdir(args.out):
        paths = [os.path.join(args.out, f"{n}.{k}") for n in names for k in ("state", "input", "json")]
        check_outputs(rom, {path: path for path in paths})
    check_rom(rom)

    from .. import search

    unsolved = []
    for name in names:
        with Progress(args.seconds, name, unit="s", enabled=args.progress) as bar:

            def report(status: str, seconds: float, bar=bar) -> None:
                bar.describe(status)
                if seconds >= bar.n + 1:  # the bar counts whole seconds
                    bar.update(int(seconds - bar.n))

            try:
                result = search.solve_level(rom, name, seconds=args.seconds, beam=args.beam,
                                            num_threads=args.threads, progress=report)
            except (RuntimeError, ValueError) as e:
                raise CliError(f"cannot search level {name}: {e}") from None
        if result.solved:
            demo = result.demonstration
            try:
                demo.write(args.out, rom)
            except OSError as e:
                raise CliError(f"cannot write {e.filename or args.out}: {e.strerror or e}") from None
            print(f"{name}: solved in {result.seconds:.1f} s, {demo.frames} frames "
                  f"({result.rounds} rounds, {result.frames_emulated:,} frames emulated)",
                  flush=True)
        else:
            unsolved.append(name)
            print(f"{name}: not solved: {result.reason}; furthest x {result.best_x}", flush=True)
    if unsolved:
        raise CliError(f"{len(unsolved)} of {len(names)} levels not solved: {' '.join(unsolved)}")
    return 0
