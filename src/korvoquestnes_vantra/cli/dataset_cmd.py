"""`dataset`: record episodes of the lanes into a Minari dataset (and compact
replay files), or expand replay files into a Minari dataset again."""

from __future__ import annotations

import os
import signal

from .common import (
    CliError,
    Progress,
    add_progress_option,
    add_rom_option,
    check_rom,
    integer,
    level_name,
    level_names,
    real,
    require,
    resolve_rom,
    usage_error,
)


def add_parser(sub) -> None:
    p = sub.add_parser(
        "dataset",
        help="record episodes into a Minari dataset, or expand replay files into one",
        usage="%(prog)s DATASET_ID --episodes N [--policy POLICY] [options]\n"
        "       %(prog)s expand SOURCE DATASET_ID [--lanes N] [--threads N] [--rom PATH]",
        description="Plays --episodes episodes on the lanes of the vector environment "
        "(worker threads; the standard configuration, episodes from --levels, each reset "
        "with its own seed) and writes them as the Minari dataset DATASET_ID under "
        "MINARI_DATASETS_PATH (default ~/.minari/datasets), where minari.load_dataset finds "
        "it. Observations are stored as single frames (the newest of each stack); "
        "korvoquestnes_vantra.datasets.stack_frames stacks them back. Beside the data, "
        "<dataset>/replays/ holds one compact replay file per episode (start snapshot, "
        "actions, seed, options, image digest). 'dataset expand SOURCE DATASET_ID' plays "
        "replay files (a folder, or a dataset id with replays) again into a new Minari "
        "dataset, bit for bit the recorded one. An interrupt (Ctrl-C) keeps the episodes "
        "that finished; a dataset id that exists is refused.",
        epilog="Policies: random; right (four steps in five hold right); demo:DIR (follows "
        "the demonstrations that the solve command wrote into DIR, --noise of the steps "
        "random); MODULE:NAME (NAME(env) from an importable module returns a callable "
        "policy(obs, infos) -> actions). Needs Minari: pip install "
        "'korvoquestnes_vantra[datasets]'.",
    )
    p.add_argument("names", nargs="+", metavar="DATASET_ID",
                   help="the dataset id, such as kvq/1-1/random-v0 (or: expand SOURCE "
                   "DATASET_ID)")
    p.add_argument("--episodes", type=integer(1, 10**9), default=None,
                   help="episodes to record (required when recording)")
    p.add_argument("--policy", default="random",
                   help="random, right, demo:DIR or MODULE:NAME (default random)")
    p.add_argument("--noise", type=real(0.0, 1.0), default=0.05,
                   help="share of random actions of a demo policy (default 0.05)")
    p.add_argument("--levels", nargs="+", metavar="LEVEL", type=_level_or_all, default=None,
                   help='levels episodes start at, drawn per episode ("1-1" .. "8-4" or '
                   '"all"; default 1-1)')
    p.add_argument("--max-episode-steps", type=integer(1, 10**9), default=None,
                   help="cut episodes after this many steps (default: until the game is over)")
    p.add_argument("--actions", default=None,
                   help="the action set: right_only (default), basic or full")
    p.add_argument("--lanes", type=integer(1, 4096), default=8,
                   help="lanes played at once (default 8)")
    p.add_argument("--threads", type=integer(1, 256), default=None,
                   help="worker threads (default: the machine's cores)")
    p.add_argument("--seed", type=integer(0, 2**63 - 1), default=0,
                   help="seed of the episodes' seeds, levels and the policy (default 0)")
    form = p.add_mutually_exclusive_group()
    form.add_argument("--no-replays", dest="replays", action="store_false",
                      help="write the Minari dataset only, without replay files")
    form.add_argument("--replays-only", metavar="DIR", default=None,
                      help="write only the replay files, into the new folder DIR (expand "
                      "them into a dataset later)")
    add_rom_option(p)
    add_progress_option(p)
    p.set_defaults(run=run)


def _level_or_all(text: str) -> str:
    return text if text == "all" else level_name(text)


def run(args) -> int:
    if args.names[0] == "expand":
        return _expand(args)
    if len(args.names) != 1:
        raise usage_error("give one DATASET_ID (or: expand SOURCE DATASET_ID)")
    if args.episodes is None:
        raise usage_error("--episodes N is required when recording")
    rom = resolve_rom(args)
    check_rom(rom)
    dataset_id = None if args.replays_only else args.names[0]
    if dataset_id is not None:
        require("minari", "datasets", "recording a dataset")
    options = {}
    if args.levels is not None:
        levels = [n for name in args.levels for n in (level_names() if name == "all" else [name])]
        options["levels"] = list(dict.fromkeys(levels))
    if args.max_episode_steps is not None:
        options["max_episode_steps"] = args.max_episode_steps
    if args.actions is not None:
        options["actions"] = args.actions

    from .. import datasets

    with Progress(args.episodes, "episodes", unit="episode", enabled=args.progress) as bar:

        def report(episodes: int, steps: int) -> None:
            bar.describe(f"{steps:,} steps")
            bar.update(episodes - bar.n)

        try:
            result = datasets.record(
                dataset_id, rom, args.episodes, args.policy, num_envs=args.lanes,
                num_threads=args.threads, seed=args.seed, noise=args.noise,
                replays=args.replays, replays_to=args.replays_only, progress=report, **options)
        except (ValueError, FileExistsError) as e:
            raise CliError(f"cannot record {args.names[0]}: {e}") from None
    return _report(result, "recorded")


def _expand(args) -> int:
    if len(args.names) != 3:
        raise usage_error("expand takes SOURCE DATASET_ID: a folder of replay files (or a "
                          "dataset id with replays) and the id of the new dataset")
    _, source, dataset_id = args.names
    given = vars(args).get("_given", set())
    recording_only = sorted({"episodes", "policy", "noise", "levels", "max_episode_steps",
                             "actions", "seed", "replays", "replays_only"} & given)
    if recording_only:
        raise usage_error(f"expand plays the recorded options again: drop "
                          f"{', '.join('--' + o.replace('_', '-') for o in recording_only)}")
    rom = resolve_rom(args)
    check_rom(rom)
    require("minari", "datasets", "expanding replay files")
    from .. import datasets

    files = _count_replays(datasets, source)
    with Progress(files, "episodes", unit="episode", enabled=args.progress) as bar:

        def report(episodes: int, steps: int) -> None:
            bar.describe(f"{steps:,} steps")
            bar.update(episodes - bar.n)

        try:
            result = datasets.expand(source, dataset_id, rom, num_envs=args.lanes,
                                     num_threads=args.threads, progress=report)
        except (ValueError, FileExistsError, FileNotFoundError) as e:
            raise CliError(f"cannot expand {source}: {e}") from None
    return _report(result, "expanded")


def _count_replays(datasets, source: str) -> int:
    try:
        return len(datasets.replay_files(source))
    except FileNotFoundError as e:
        raise CliError(f"cannot expand {source}: {e}") from None


def _report(result, verb: str) -> int:
    if not result.episodes:
        print(f"interrupted before an episode finished: nothing written", flush=True)
        return 128 + signal.SIGINT
    per_step = f"{result.dataset_bytes / result.steps:,.0f} bytes per step" \
        if result.dataset_bytes else "no Minari form"
    replays = f"{result.replay_bytes / result.steps:,.1f} bytes per step" \
        if result.replay_bytes else "no replays"
    what = result.dataset_id or os.fspath(result.path)
    print(f"{verb} {what}: {result.episodes} episodes, {result.steps:,} steps in "
          f"{result.seconds:.1f} s ({result.steps / max(result.seconds, 1e-9):,.0f} steps/s) "
          f"at {result.path}; Minari form {result.dataset_bytes:,} bytes ({per_step}), "
          f"replays {result.replay_bytes:,} bytes ({replays})", flush=True)
    if result.interrupted:
        print(f"interrupted: kept the {result.episodes} episodes that finished", flush=True)
        return 128 + signal.SIGINT
    return 0
