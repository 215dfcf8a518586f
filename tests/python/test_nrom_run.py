"""nrom-run under hostile command lines: every failure is one line on standard
error with exit status 1 (a file) or 2 (usage), and no file is lost or left
half-written.

Each case runs in a fresh folder holding a few files; afterwards every file
that was there must be byte for byte unchanged (unless the case names it as
made) and nothing else may have appeared, temporary files included. Cases that
need an image use the processor test image (KVQ_NESTEST, loaded with
--any-image) where the game is not needed, and the game image (KVQ_ROM)
otherwise; each skips when its image is not configured.
"""

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("KVQ_NROM_RUN") or REPO / "build" / "nrom-run")
IMAGES = {
    "game": os.environ.get("KVQ_ROM"),
    "test": os.environ.get("KVQ_NESTEST")
    and os.path.join(os.environ["KVQ_NESTEST"], "nestest.nes"),
}
# Runs that must fail at once; an endless or full-length run times out instead.
TIMEOUT = 60


@dataclass
class Case:
    id: str
    args: list
    status: int
    message: str = ""  # a fragment of the one stderr line (empty: stderr must be empty)
    image: str = ""  # "game" or "test": copied in as game.nes / test.nes
    stdout: str = "pipe"  # "pipe", "full" (/dev/full) or "closed"
    makes: tuple = ()  # files the run may create or replace
    out: str = ""  # a fragment of standard output


TEST = ["test.nes", "--any-image"]
OUTPUTS = ["--ram-out", "--info-out", "--png", "--png-gray", "--save-state", "--write-start-state"]

CASES = [
    # Outputs on a full device: one line, exit 1, no abort; an earlier output
    # already in place keeps its contents.
    *[
        Case(f"full-{o}", TEST + ["--frames", "5", o, "/dev/full"], 1,
             f"nrom-run: cannot write {o} /dev/full: No space left on device", "test")
        for o in OUTPUTS
    ],
    Case("full-keeps-earlier-output",
         TEST + ["--frames", "5", "--ram-out", "keep.bin", "--info-out", "/dev/full"], 1,
         "cannot write --info-out /dev/full", "test"),
    # A folder or an unreadable file where a file is read.
    *[
        Case(f"folder-{o}", TEST + ["--frames", "5", o, "folder"], 1,
             f"nrom-run: cannot read {o} folder: Is a directory", "test")
        for o in ["--input", "--load-state", "--load-start-state"]
    ],
    Case("input-read-error", TEST + ["--frames", "5", "--input", "/proc/self/mem"], 1,
         "nrom-run: cannot read --input /proc/self/mem: Input/output error", "test"),
    Case("image-folder", ["folder", "--frames", "1"], 1,
         "cannot read image folder: Is a directory"),
    # An output that is a file the run reads, or another output.
    *[
        Case(f"image-as{o}", TEST + ["--frames", "1", o, "test.nes"], 2,
             f"nrom-run: {o} test.nes: same file as the image test.nes", "test")
        for o in OUTPUTS
    ],
    Case("image-through-link", TEST + ["--frames", "1", "--png", "link.nes"], 2,
         "same file as the image", "test"),
    Case("image-other-spelling", TEST + ["--frames", "1", "--ram-out", "folder/../test.nes"], 2,
         "same file as the image", "test"),
    Case("input-as-output",
         TEST + ["--frames", "1", "--input", "script.bin", "--ram-out", "script.bin"], 2,
         "--ram-out script.bin: same file as --input script.bin", "test"),
    Case("state-as-output",
         TEST + ["--frames", "1", "--load-start-state", "keep.bin",
                 "--save-state", "./keep.bin"], 2,
         "same file as --load-start-state keep.bin", "test"),
    Case("two-outputs-new-file", TEST + ["--frames", "1", "--ram-out", "S", "--info-out", "S"], 2,
         "--info-out S: same file as --ram-out S", "test"),
    Case("two-pictures", TEST + ["--frames", "1", "--png", "S", "--png-gray", "./S"], 2,
         "--png-gray ./S: same file as --png S", "test"),
    Case("two-outputs-existing", TEST + ["--frames", "1", "--ram-out", "keep.bin",
                                         "--save-state", "keep.bin"], 2,
         "same file as --ram-out keep.bin", "test"),
    # Numbers are plain digits that fit; no image is needed to refuse them.
    *[
        Case(f"number-{opt}-{value!r}", ["none.nes", opt, value] + rest, 2, f"{opt} '{shown}'")
        for opt, value, shown, rest in [
            ("--frames", " -1", " -1", []),
            ("--frames", "\t-1", "\\x09-1", []),
            ("--frames", " 5", " 5", []),
            ("--frames", "+5", "+5", []),
            ("--frames", "5 ", "5 ", []),
            ("--frames", "0x10", "0x10", []),
            ("--frames", "", "", []),
            ("--frames", "18446744073709551616", "18446744073709551616", []),
            ("--count", " -1", " -1", ["--trace", "C000"]),
            ("--count", "-1", "-1", ["--trace", "C000"]),
            ("--trace", "0xC000", "0xC000", ["--count", "1"]),
            ("--trace", "10000", "10000", ["--count", "1"]),
            ("--trace", "-C000", "-C000", ["--count", "1"]),
        ]
    ],
    # Standard output that fails.
    Case("trace-full", TEST + ["--trace", "C000", "--count", "100000"], 1,
         "nrom-run: cannot write standard output: No space left on device", "test", "full"),
    Case("trace-closed", TEST + ["--trace", "C000", "--count", "18446744073709551615"], 1,
         "cannot write standard output: Bad file descriptor", "test", "closed"),
    Case("bench-full", TEST + ["--frames", "10", "--bench"], 1,
         "cannot write standard output", "test", "full"),
    Case("help-closed", ["--help"], 1, "cannot write standard output", stdout="closed"),
    Case("closed-stdout-output-file", TEST + ["--frames", "2", "--ram-out", "r.bin"], 0,
         image="test", stdout="closed", makes=("r.bin",)),
    # Reads are bounded.
    Case("image-endless", ["/dev/zero", "--frames", "1"], 1,
         "nrom-run: cannot read image /dev/zero: larger than 1048576 bytes"),
    *[
        Case(f"endless{o}", TEST + ["--frames", "1", o, "/dev/zero"], 1,
             f"cannot read {o} /dev/zero: larger than", "test")
        for o in ["--load-state", "--load-start-state"]
    ],
    Case("input-endless-read-as-needed",
         TEST + ["--frames", "3", "--input", "/dev/zero", "--ram-out", "r.bin"], 0, image="test",
         makes=("r.bin",)),
    # Options that do not apply, empty names, repeats.
    *[
        Case(f"trace-with{o}", ["none.nes", "--trace", "C000", "--count", "1", o] + v, 2,
             f"nrom-run: {o} does not apply to --trace")
        for o, v in [("--input", ["script.bin"]), ("--load-state", ["keep.bin"]),
                     ("--png", ["p.png"]), ("--ram-out", ["r.bin"]),
                     ("--save-state", ["s.bin"]), ("--bench", []), ("--no-fast-paths", [])]
    ],
    *[
        Case(f"bench-with{o}", ["none.nes", "--frames", "1", "--bench", o, "x"], 2,
             f"nrom-run: {o} does not apply to --bench")
        for o in OUTPUTS
    ],
    Case("empty-png", ["none.nes", "--frames", "1", "--png", ""], 2, "--png '': empty file name"),
    Case("empty-image", ["", "--frames", "1"], 2, "image '': empty file name"),
    Case("repeated-state",
         ["none.nes", "--frames", "1", "--load-state", "missing", "--load-state", "keep.bin"], 2,
         "--load-state given twice"),
    Case("repeated-frames", ["none.nes", "--frames", "1", "--frames", "2"], 2,
         "--frames given twice"),
    Case("missing-value", ["none.nes", "--frames", "1", "--png"], 2, "--png needs a value"),
    # Targets are checked before the run (the frame count would outlast the
    # timeout), and a failed run leaves the earlier output as it was.
    Case("missing-folder",
         TEST + ["--frames", "100000000", "--ram-out", "keep.bin", "--png", "nodir/x.png"], 1,
         "nrom-run: cannot write --png nodir/x.png: No such file or directory", "test"),
    Case("output-under-file", TEST + ["--frames", "100000000", "--info-out", "keep.bin/x"], 1,
         "cannot write --info-out keep.bin/x: Not a directory", "test"),
    Case("output-folder", TEST + ["--frames", "100000000", "--ram-out", "folder"], 1,
         "cannot write --ram-out folder: Is a directory", "test"),
    Case("output-trailing-slash", TEST + ["--frames", "100000000", "--ram-out", "new/"], 1,
         "cannot write --ram-out new/: Is a directory", "test"),
    # Messages name the program, the file and the reason; decoder texts are kept.
    Case("image-missing", ["missing.nes", "--frames", "1"], 1,
         "nrom-run: cannot read image missing.nes: No such file or directory"),
    Case("image-digest", ["test.nes", "--frames", "1"], 1,
         "nrom-run: cannot load image test.nes: ROM SHA-256 mismatch: got ", "test"),
    Case("image-not-ines", ["script.bin", "--any-image", "--frames", "1"], 1,
         "nrom-run: cannot load image script.bin: missing iNES magic bytes"),
    Case("image-mapper", ["m1.nes", "--any-image", "--frames", "1"], 1,
         "nrom-run: cannot load image m1.nes: only mapper 0 / NROM is supported"),
    Case("state-garbage", TEST + ["--frames", "1", "--load-state", "keep.bin"], 1,
         "nrom-run: cannot load --load-state keep.bin: portable state is truncated", "test"),
    Case("start-state-garbage", TEST + ["--frames", "1", "--load-start-state", "keep.bin"], 1,
         "nrom-run: cannot load --load-start-state keep.bin: state field ", "test"),
    Case("unknown-option", ["none.nes", "--frames", "1", "--fast"], 2,
         "nrom-run: unknown option --fast"),
    # Happy paths.
    Case("trace", TEST + ["--trace", "C000", "--count", "2"], 0, image="test",
         out="C000 A:00 X:00 Y:00 P:24 SP:FD CYC:7\n"),
    Case("bench", TEST + ["--frames", "10", "--bench"], 0, image="test", out="frames_per_second="),
    Case("device-output", TEST + ["--frames", "3", "--ram-out", "/dev/null"], 0, image="test"),
    Case("replaces-existing-output", TEST + ["--frames", "3", "--ram-out", "keep.bin"], 0,
         image="test", makes=("keep.bin",)),
]


@pytest.fixture
def nrom_run():
    if not BINARY.is_file():
        pytest.fail(f"nrom-run is not built at {BINARY}: build it, or set KVQ_NROM_RUN")
    return str(BINARY)


def image_into(folder: Path, kind: str) -> None:
    if not IMAGES[kind]:
        pytest.skip(f"{'KVQ_ROM' if kind == 'game' else 'KVQ_NESTEST'} is not set")
    shutil.copyfile(IMAGES[kind], folder / f"{kind}.nes")


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "script.bin").write_bytes(bytes(range(0, 256, 16)))
    (tmp_path / "keep.bin").write_bytes(b"keep")
    (tmp_path / "folder").mkdir()
    # An iNES header of mapper 1.
    (tmp_path / "m1.nes").write_bytes(b"NES\x1a\x02\x01\x10" + bytes(9 + 32768 + 8192))
    (tmp_path / "link.nes").symlink_to("test.nes")
    return tmp_path


def snapshot(folder: Path) -> dict:
    return {
        str(p.relative_to(folder)): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
        for p in folder.rglob("*")
    }


def run(nrom_run, folder, args, stdout="pipe"):
    if stdout == "closed":
        kwargs = {"stdout": None, "preexec_fn": lambda: os.close(1)}
    elif stdout == "full":
        kwargs = {"stdout": open("/dev/full", "wb")}
    else:
        kwargs = {"stdout": subprocess.PIPE}
    try:
        return subprocess.run([nrom_run, *args], cwd=folder, stderr=subprocess.PIPE,
                              timeout=TIMEOUT, **kwargs)
    finally:
        if stdout == "full":
            kwargs["stdout"].close()


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_command_line(nrom_run, folder, case):
    if case.image:
        image_into(folder, case.image)
    before = snapshot(folder)
    result = run(nrom_run, folder, case.args, case.stdout)
    stderr = result.stderr.decode(errors="replace")
    assert result.returncode == case.status, stderr
    if case.message:
        assert stderr.count("\n") == 1 and stderr.endswith("\n"), stderr
        assert case.message in stderr
    else:
        assert stderr == ""
    if case.out:
        assert case.out in result.stdout.decode()
    after = snapshot(folder)
    # No file lost or changed, no temporary file left behind.
    assert set(after) - set(before) <= set(case.makes)
    for name, content in before.items():
        if name not in case.makes:
            assert after.get(name) == content, f"{name} changed"
    for name in case.makes:
        assert after[name], f"{name} was not written"


def test_outputs_hold_the_run(nrom_run, folder):
    image_into(folder, "game")
    assert run(nrom_run, folder, ["game.nes", "--frames", "30", "--input", "script.bin",
                                  "--ram-out", "ram.bin", "--info-out", "info.csv",
                                  "--png", "a.png", "--png-gray", "b.png", "--save-state", "s.bin",
                                  "--write-start-state", "p.state"]).returncode == 0
    assert (folder / "ram.bin").stat().st_size == 30 * 2048
    assert (folder / "s.bin").stat().st_size == 4458  # the machine payload's fixed size
    assert (folder / "p.state").stat().st_size > 0
    rows = (folder / "info.csv").read_text().splitlines()
    assert rows[0].startswith("frame,x_pos,") and len(rows) == 31 and rows[-1].startswith("30,")
    for name in ("a.png", "b.png"):
        assert (folder / name).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    # A new output gets the usual permissions, not those of a private temporary file.
    umask = os.umask(0)
    os.umask(umask)
    assert (folder / "ram.bin").stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("save, load", [("--save-state", "--load-state"),
                                        ("--write-start-state", "--load-start-state")])
def test_saved_state_continues_the_run(nrom_run, folder, save, load):
    """Saving after 20 frames and going on from the file in a second process gives
    the RAM of one longer run (the start-state load runs one frame of its own)."""
    image_into(folder, "game")
    script = ["--input", "script.bin"]
    first_run = ["game.nes", "--frames", "20", *script, save, "st"]
    assert run(nrom_run, folder, first_run).returncode == 0
    assert run(nrom_run, folder, ["game.nes", "--frames", "26", *script,
                                  "--ram-out", "whole.bin"]).returncode == 0
    assert run(nrom_run, folder, ["game.nes", "--frames", "5", load, "st",
                                  "--ram-out", "rest.bin"]).returncode == 0
    whole = (folder / "whole.bin").read_bytes()
    rest = (folder / "rest.bin").read_bytes()
    skip = 1 if load == "--load-start-state" else 0
    # The script has ended before frame 20, so both runs go on with no buttons.
    first = 20 + skip
    assert rest == whole[first * 2048 : (first + 5) * 2048]
