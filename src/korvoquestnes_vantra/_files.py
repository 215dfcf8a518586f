"""Reading and writing the files a user names, safely.

Reading: only regular files, opened without blocking (a pipe or a device is
refused before a byte is read) and never more than a stated bound, so a
path such as /dev/zero, a FIFO or a huge file costs nothing.

Writing: every output goes through ``atomic_output``. The target is where
a symbolic link points (a link is kept, dangling or not, and never replaced
by a file); a regular file is written beside the target, synced, and renamed
over it only when the whole write succeeded, so a failure leaves the old
file as it was; a device (/dev/null, a terminal) or a pipe with a reader is
written directly; a pipe nobody reads is refused at once instead of
blocking. An output that is the same file as one of the inputs the caller
names (the game image, an input script) is refused before anything runs.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import shutil
import stat
import tempfile
from collections.abc import Iterable, Iterator
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


class NotRegularFileError(ValueError):
    """A path names a pipe, a device or a socket where a file belongs."""


class FileTooLargeError(ValueError):
    """A file is larger than anything valid of its kind."""


def read_regular(path: PathLike, limit: int) -> bytes:
    """The bytes of the regular file at ``path``, at most ``limit`` of them.
    ``OSError`` (with its errno and the path) when it cannot be opened or
    read, ``IsADirectoryError`` for a folder, ``NotRegularFileError`` for a
    pipe or a device, ``FileTooLargeError`` beyond ``limit`` bytes."""
    path = os.fspath(path)
    # O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(f"{path!r} is not a regular file")
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(fd, min(1 << 20, limit + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > limit:
            raise FileTooLargeError(f"{path!r} is larger than {limit:,} bytes")
        return b"".join(chunks)
    finally:
        os.close(fd)


def same_file(a: PathLike, b: PathLike) -> bool:
    """Whether two paths name one file (links followed; for paths that do
    not exist yet, whether they resolve to the same place)."""
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return os.path.realpath(a) == os.path.realpath(b)


def _refuse(code: int, label: str, reason: str | None = None) -> OSError:
    return OSError(code, f"cannot write {label}: {reason or os.strerror(code)}")


def check_output(
    path: PathLike, reads: Iterable[tuple[str, PathLike]] = (), label: str | None = None
) -> str:
    """The file that writing ``path`` will replace or write into (links
    followed), checked before any work: ``ValueError`` for a path that
    cannot name a file (empty, ending in a slash, holding NUL) or that is
    the same file as one of ``reads`` ((what, path) pairs: what the work
    reads); ``OSError`` when it could not be written (a folder, a missing or
    unwritable folder, a pipe nobody reads)."""
    raw = os.fspath(path)
    label = label or raw
    if not isinstance(raw, str) or not raw:
        raise ValueError(f"an output file name must be a non-empty path, got {raw!r}")
    if "\0" in raw:
        raise ValueError(f"{label!r}: a file name cannot hold a NUL character")
    if raw.endswith(os.sep) or raw.endswith(os.sep + ".") or raw in (".", ".."):
        raise ValueError(f"{label}: names a folder, not a file")
    for what, read in reads:
        if read is not None and same_file(raw, read):
            raise ValueError(f"{label}: same file as {what}")
    target = os.path.realpath(raw)
    try:
        info = os.stat(target)
    except FileNotFoundError:
        info = None
    except OSError as e:
        raise _refuse(e.errno or errno.EIO, label, e.strerror) from None
    if info is not None:
        if stat.S_ISDIR(info.st_mode):
            raise _refuse(errno.EISDIR, label)
        if stat.S_ISFIFO(info.st_mode):
            _open_special(target, label).close()
        elif not os.access(target, os.W_OK):
            raise _refuse(errno.EACCES, label)
        return target
    parent = os.path.dirname(target) or "."
    if not os.path.exists(parent):
        raise _refuse(errno.ENOENT, label)
    if not os.path.isdir(parent):
        raise _refuse(errno.ENOTDIR, label)
    if not os.access(parent, os.W_OK | os.X_OK):
        raise _refuse(errno.EACCES, label)
    return target


def _open_special(target: str, label: str):
    """A device or pipe opened for writing; a pipe without a reader is
    refused (ENXIO) instead of waiting for one."""
    try:
        fd = os.open(target, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        reason = "no process reads this pipe" if e.errno == errno.ENXIO else e.strerror
        raise _refuse(e.errno or errno.EIO, label, reason) from None
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
    return os.fdopen(fd, "wb")


def _new_file_mode(target: str) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _sync_folder(folder: str) -> None:
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


@contextlib.contextmanager
def atomic_output(
    path: PathLike, reads: Iterable[tuple[str, PathLike]] = (), label: str | None = None
) -> Iterator[str]:
    """Yields a temporary path (with the target's suffix, for writers that go
    by it); when the block succeeds its contents become ``path`` as the
    module docstring says, otherwise it is removed and ``path`` is
    untouched. Failures are ``OSError`` "cannot write <label>: <reason>"."""
    label = label or os.fspath(path)
    target = check_output(path, reads, label)
    try:
        special = not stat.S_ISREG(os.stat(target).st_mode)
    except FileNotFoundError:
        special = False
    folder = tempfile.gettempdir() if special else os.path.dirname(target)
    name = os.path.basename(target)
    suffix = os.path.splitext(name)[1]
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=f".tmp{suffix}")
    except OSError as e:
        raise _refuse(e.errno or errno.EIO, label, e.strerror) from None
    os.close(fd)
    try:
        yield tmp
        if special:
            with open(tmp, "rb") as src, _open_special(target, label) as dst:
                shutil.copyfileobj(src, dst)
        else:
            fd = os.open(tmp, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fchmod(fd, _new_file_mode(target))
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(tmp, target)
            _sync_folder(folder)
    except OSError as e:
        if e.strerror and e.strerror.startswith("cannot write "):
            raise
        raise _refuse(e.errno or errno.EIO, label, e.strerror) from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)


def write_output(
    path: PathLike,
    data: bytes,
    reads: Iterable[tuple[str, PathLike]] = (),
    label: str | None = None,
) -> None:
    """Writes ``data`` to ``path`` through ``atomic_output``."""
    with atomic_output(path, reads, label) as tmp, open(tmp, "wb") as f:
        f.write(data)
