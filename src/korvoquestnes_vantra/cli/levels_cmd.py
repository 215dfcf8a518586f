"""`levels`: the level start states as files, one per level ("<W-L>.state"),
each usable as a state_catalog_data entry."""

from __future__ import annotations

import os
from pathlib import Path

from .common import (
    CliError,
    add_rom_option,
    check_outputs,
    check_rom,
    level_name,
    level_names,
    resolve_rom,
    usage_error,
)


def add_parser(sub) -> None:
    p = sub.add_parser(
        "levels",
        help="write the level start states to a folder",
        description="Writes the start state of each level into OUTDIR as <W-L>.state "
        "(made from the game image by playing from the title screen to the first frame "
        "in which the character obeys the controller). Existing files of the same names "
        "are replaced; each file is written beside its target and renamed into place.",
        epilog="Example: levels states/ --names 1-1 1-2 4-1.  A file's bytes are one "
        "state_catalog_data entry of the environment.",
    )
    p.add_argument("outdir", metavar="OUTDIR", help="folder to write into (made if missing)")
    p.add_argument(
        "--names",
        nargs="+",
        type=level_name,
        metavar="W-L",
        help="levels to write (default: all 32, 1-1 to 8-4)",
    )
    add_rom_option(p)
    p.set_defaults(run=run)


def _check_folder(outdir: str) -> None:
    folder = Path(outdir)
    if folder.exists():
        if not folder.is_dir():
            raise CliError(f"cannot write {outdir}: Not a directory")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise CliError(f"cannot write {outdir}: Permission denied")
        return
    # The folder will be made: its nearest existing ancestor must be a folder.
    ancestor = folder.absolute().parent
    while not ancestor.exists():
        ancestor = ancestor.parent
    if not ancestor.is_dir():
        raise CliError(f"cannot write {outdir}: Not a directory")
    if not os.access(ancestor, os.W_OK | os.X_OK):
        raise CliError(f"cannot write {outdir}: Permission denied")


def run(args) -> int:
    if not args.outdir:
        # An empty name would write into the current folder.
        raise usage_error("OUTDIR must not be empty (use . for the current folder)")
    rom = resolve_rom(args)
    names = list(dict.fromkeys(args.names)) if args.names else list(level_names())
    _check_folder(args.outdir)
    targets = {name: os.path.join(args.outdir, f"{name}.state") for name in names}
    if Path(args.outdir).is_dir():
        check_outputs(rom, {path: path for path in targets.values()})
    check_rom(rom)

    from .. import levels

    try:
        written = levels.write_level_catalog(rom, args.outdir, names)
    except OSError as e:
        where = e.filename or args.outdir
        raise CliError(f"cannot write {where}: {e.strerror or e}") from None
    except (RuntimeError, ValueError, TypeError) as e:
        raise CliError(f"cannot make the level start states: {e}") from None
    print(
        f"wrote {len(written)} level start state{'s' if len(written) != 1 else ''} "
        f"to {args.outdir} ({written[0].name}{' .. ' + written[-1].name if len(written) > 1 else ''})"
    )
    return 0
