"""The command line: `python -m korvoquestnes_vantra COMMAND ...` or the
`korvoquestnes-vantra` script.

Commands: bench (steps per second over lanes and threads), record (a GIF or
MP4 of a few lanes), levels (the level start states as files), play (a
window to play the game in), solve (search a way through levels) and
dataset (record episodes into Minari datasets, or expand replay files). Every failure is one line on standard error,
`korvoquestnes-vantra: ...`, with exit status 1 when the work fails and 2 for
bad usage; an interrupt exits with 130 and no message. An option that takes
one value may be given once.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

from .cli import bench, dataset_cmd, levels_cmd, play, record, solve_cmd
from .cli.common import PROG, CliError, Parser

COMMANDS = (bench, record, levels_cmd, play, solve_cmd, dataset_cmd)


class Terminated(BaseException):
    """SIGTERM, raised like an interrupt so that temporary files go away."""


def _on_sigterm(signum, frame):
    raise Terminated()


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Tools around the vectorised game environment: benchmark it, record "
        "lanes to a video, write level start states, or play the game in a window.",
        epilog="The game image comes from --rom or the KVQ_ROM environment variable. "
        f"Run '{PROG} COMMAND --help' for the options of a command.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        command.add_parser(sub)
    return parser


def main(argv: list[str] | None = None) -> int:
    try:
        previous = signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:  # not the main thread: leave signals alone
        previous = None
    _keep_file_names()
    try:
        args = build_parser().parse_args(argv)
        return int(args.run(args) or 0)
    except CliError as e:
        _say(f"{PROG}: {e}")
        return e.status
    except KeyboardInterrupt:
        return 130
    except Terminated:
        return 128 + signal.SIGTERM
    except BrokenPipeError:
        # Standard output went away (`... | head`): nothing more to say.
        _silence_stdout()
        return 1
    except MemoryError:
        _say(f"{PROG}: out of memory")
        return 1
    except ImportError as e:
        # A library the package needs is missing or broken.
        missing = e.name or str(e)
        _say(f"{PROG}: this needs {missing}, which cannot be imported: {e}")
        return 1
    except OSError as e:
        where = f" {e.filename}" if e.filename else ""
        _say(f"{PROG}: cannot use{where}: {e.strerror or e}")
        return 1
    except Exception as e:  # noqa: BLE001 - a fault of ours: still one line, with its kind
        _say(f"{PROG}: internal error: {type(e).__name__}: {e}")
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _say(line: str) -> None:
    try:
        print(" ".join(line.split("\n")), file=sys.stderr, flush=True)
    except OSError:
        pass


def _keep_file_names() -> None:
    """File names that are not valid in the locale's encoding reach Python
    as surrogates; printed to standard output they come back as the bytes
    they were instead of failing."""
    stream = sys.stdout
    if stream is not None and hasattr(stream, "reconfigure") and stream.errors == "strict":
        try:
            stream.reconfigure(errors="surrogateescape")
        except (OSError, ValueError):
            pass


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
