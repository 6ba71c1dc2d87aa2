"""Where ``qeldo score`` writes, and how, so that a failed run changes no file.

A regular file (or a missing one) is written to a temporary file beside it and renamed
over it only once every output is written. A character device, a FIFO or a standard
stream cannot be renamed over, nor written later in one piece: it is written straight.
A symbolic link is followed, and its target is what these rules apply to.
"""

import contextlib
import os
import re
import stat
import tempfile
from pathlib import Path

from ._cli_messages import CommandError, UsageError

# Names of an open file descriptor: written through that descriptor, at its own offset,
# as a shell's `>&` would, rather than reopened from the start.
_DESCRIPTOR_NAME = re.compile(r"/dev/(?:stdout|stderr|fd/(?P<fd>\d+))|/proc/self/fd/(?P<proc_fd>\d+)")
_STANDARD_FDS = {"/dev/stdout": 1, "/dev/stderr": 2}


class Destination:
    """One file named on the command line: what it is, checked before any data is read."""

    def __init__(self, option, name):
        if name == "":
            raise UsageError(f"argument {option}: empty file name")
        self.name = name
        self.option = option
        self.suffix = Path(name).suffix.lower()
        self.temporary = None
        self._fd = _descriptor(name)
        if self._fd is not None:
            self.path, self.staged = name, False
            self.identity = _identity(lambda: os.fstat(self._fd), name)
            return
        self.path = os.path.realpath(name)
        self.identity = _identity(lambda: os.stat(self.path), name)
        mode = None if self.identity is None else self.identity[2]
        if mode is not None and stat.S_ISDIR(mode):
            raise UsageError(f"argument {option}: {name} is a directory")
        if mode is not None and not (stat.S_ISREG(mode) or stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
            raise UsageError(f"argument {option}: {name} is not a regular file, a character device or a FIFO")
        self.staged = mode is None or stat.S_ISREG(mode)

    def same_as(self, other):
        if self.identity is not None and other.identity is not None:
            return self.identity[:2] == other.identity[:2]
        return self.path == other.path

    @contextlib.contextmanager
    def writing(self):
        """A binary file to write this destination's contents to."""
        try:
            with self._open() as handle:
                yield handle
        except OSError as error:
            raise CommandError(f"cannot write {self.name}: {error.strerror or error}") from None

    def _open(self):
        if self._fd is not None:
            return os.fdopen(os.dup(self._fd), "wb")
        if self.staged:
            return open(self.temporary, "wb")
        # No O_CREAT: had the device or FIFO gone since, this would make a regular file unstaged.
        return os.fdopen(os.open(self.path, os.O_WRONLY), "wb")


def _descriptor(name):
    if name in _STANDARD_FDS:
        return _STANDARD_FDS[name]
    match = _DESCRIPTOR_NAME.fullmatch(name)
    if match is None:
        return None
    return int(match["fd"] or match["proc_fd"])


def _identity(stat_of, name):
    """(device, inode, mode) of what `stat_of` finds, None if nothing is there yet."""
    try:
        found = stat_of()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise CommandError(f"cannot write {name}: {error.strerror or error}") from None
    return found.st_dev, found.st_ino, found.st_mode


def check_distinct(first, second):
    if first is not None and second is not None and first.same_as(second):
        raise UsageError(f"{first.option} and {second.option} name the same file ({second.name}); give each its own")


class StagedFiles:
    """The temporary files of the staged destinations, put in place together by :meth:`commit`.

    Leaving the block without :meth:`commit` (an error, Ctrl-C, SIGTERM) removes them, so
    that a failed run changes no regular file.
    """

    def __init__(self):
        self._pending = []

    def stage(self, destination):
        """Make `destination`'s temporary file now, so that an unwritable folder fails before the fit."""
        if destination is None or not destination.staged:
            return
        path = Path(destination.path)
        try:
            handle, destination.temporary = tempfile.mkstemp(
                dir=path.parent, prefix=f".{path.name}.", suffix=destination.suffix
            )
        except OSError as error:
            raise CommandError(f"cannot write {destination.name}: {error.strerror or error}") from None
        os.close(handle)
        self._pending.append(destination)

    def commit(self):
        umask = os.umask(0)
        os.umask(umask)
        for destination in self._pending:
            _take_over(destination.temporary, destination.path, new_mode=0o666 & ~umask)
            os.replace(destination.temporary, destination.path)
        self._pending.clear()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        for destination in self._pending:
            Path(destination.temporary).unlink(missing_ok=True)
        return False


def _take_over(temporary, path, *, new_mode):
    """Give `temporary` the owner and permission bits of the file at `path` it replaces.

    mkstemp makes a file only its owner may read; a new file gets the usual 0666 less the
    umask instead, and an existing one keeps its own bits, so that a private file stays so.
    """
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        os.chmod(temporary, new_mode)
        return
    with contextlib.suppress(OSError):  # only root may give a file away; anyone else keeps it
        os.chown(temporary, existing.st_uid, existing.st_gid)
    os.chmod(temporary, stat.S_IMODE(existing.st_mode))
