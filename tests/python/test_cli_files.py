"""How ``qeldo score`` writes to each kind of destination, and that SIGTERM leaves no file
behind: a regular file is replaced whole, keeping its permissions; a link is followed; a
FIFO or a device is written straight and stays what it is."""

import os
import signal
import stat
import subprocess
import sys
import threading
import time
from io import BytesIO
from pathlib import Path

import pandas as pd
import pytest

from test_cli import FRAME, OPTIONS, assert_scored, command_environment, expected_columns, folder, succeeded

__all__ = ["folder"]  # the fixture, shared with test_cli.py

# Long enough for a loaded machine to start Python and pandas; the tests never wait this long otherwise.
TIMEOUT = 180


def current_umask():
    umask = os.umask(0)
    os.umask(umask)
    return umask


class FifoReader:
    """Reads a FIFO on a thread until the command closes it."""

    def __init__(self, path):
        self._read_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        # A write end of our own, so that reading waits for the command's data rather than
        # ending before the command opened the FIFO; closed by finish().
        self._write_end = os.open(path, os.O_WRONLY)
        os.set_blocking(self._read_end, True)
        self._read = BytesIO()
        self._thread = threading.Thread(target=self._drain)
        self._thread.start()

    def _drain(self):
        with os.fdopen(self._read_end, "rb") as fifo:
            self._read.write(fifo.read())

    def finish(self):
        os.close(self._write_end)
        self._thread.join(TIMEOUT)
        return self._read.getvalue()


def character_device(folder):
    """A character device to write to: a null device made in `folder`, else /dev/null itself,
    but only for a user who could not replace /dev/null were the command to try."""
    path = folder / "null"
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        with open(path, "wb"):  # a folder mounted nodev refuses to open devices
            pass
        return path
    except OSError:
        path.unlink(missing_ok=True)
    if os.geteuid() == 0:
        pytest.skip("no device can be made here, and /dev/null is not for root to risk")
    return Path("/dev/null")


def scored_csv(data):
    assert_scored(pd.read_csv(BytesIO(data)), FRAME, expected_columns(FRAME[["x", "y", "z"]]))


@pytest.mark.parametrize(
    "kind", ["missing", "private-file", "link-to-a-file", "fifo", "character-device", "standard-output-by-name"]
)
def test_each_kind_of_destination_is_written_and_stays_what_it_was(folder, kind):
    destination = folder / "out.csv"
    target, reader, mode = destination, None, 0o666 & ~current_umask()
    if kind == "private-file":
        destination.write_text("before\n")
        destination.chmod(mode := 0o600)
    elif kind == "link-to-a-file":
        target = folder / "target.csv"
        target.write_text("before\n")
        target.chmod(mode := 0o640)
        destination.symlink_to(target.name)
    elif kind == "fifo":
        os.mkfifo(destination)
        reader = FifoReader(destination)
    elif kind == "character-device":
        destination = character_device(folder)
    elif kind == "standard-output-by-name":
        destination = Path("/dev/fd/1")
    before = set(os.listdir(folder))
    result = subprocess.run(
        [sys.executable, "-m", "qeldo", "score", "data.csv", "-o", str(destination), *OPTIONS, "-q"],
        cwd=folder,
        env=command_environment(folder),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    written = None if reader is None else reader.finish()
    succeeded(result)
    created = {"out.csv"} if kind == "missing" else set()
    assert set(os.listdir(folder)) == before | created  # and no temporary file left behind
    if kind == "fifo":
        assert stat.S_ISFIFO(os.stat(destination).st_mode)
        scored_csv(written)
    elif kind == "character-device":
        assert stat.S_ISCHR(os.stat(destination).st_mode)
    elif kind == "standard-output-by-name":
        scored_csv(result.stdout.encode())
    else:
        assert destination.is_symlink() == (kind == "link-to-a-file")
        assert stat.S_ISREG(os.stat(target).st_mode)
        assert stat.S_IMODE(os.stat(target).st_mode) == mode
        scored_csv(target.read_bytes())


def wait_until(condition, child):
    """Poll `condition` while `child` runs: the child's own progress is the handshake."""
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if child.poll() is not None:
            pytest.fail(f"the command ended first (status {child.returncode}): {child.stderr.read()}")
        if time.monotonic() > deadline:
            child.kill()
            pytest.fail("the command did not get there in time")
        time.sleep(0.05)


def staged(folder, prefix):
    return any(name.startswith(prefix) for name in os.listdir(folder))


def test_sigterm_removes_the_temporary_files_and_changes_nothing(folder):
    pytest.importorskip("matplotlib")
    (folder / "out.csv").write_text("before\n")
    before = set(os.listdir(folder))
    child = subprocess.Popen(
        [sys.executable, "-m", "qeldo", "score", "-", "-o", "out.csv", "--plot", "scores.png", *OPTIONS, "-q"],
        cwd=folder,
        env=command_environment(folder),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Half a table and no end to it: the command waits for the rest, its temporary files made.
        lines = (folder / "data.csv").read_text().splitlines(keepends=True)
        child.stdin.write("".join(lines[: len(lines) // 2]))
        child.stdin.flush()
        wait_until(lambda: staged(folder, ".out.csv.") and staged(folder, ".scores.png."), child)
        child.send_signal(signal.SIGTERM)
        _, stderr = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 128 + signal.SIGTERM
    assert stderr.strip() == "qeldo: terminated; nothing written"
    assert set(os.listdir(folder)) == before
    assert (folder / "out.csv").read_text() == "before\n"
