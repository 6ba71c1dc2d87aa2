"""The shipped type stubs agree with the installed extension modules (mypy's stubtest)."""

import importlib.metadata
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import qeldo_cpp
from qeldo import _engine

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def installed_directory():
    """Where the installed distribution puts qeldo_cpp, or None when it is not installed."""
    try:
        return Path(importlib.metadata.distribution("qeldo_cpp").locate_file("")).resolve()
    except importlib.metadata.PackageNotFoundError:
        return None


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy (the test extra)")
def test_stubs_match_the_installed_modules(tmp_path):
    # The stubs are installed beside the modules; a build tree put first on the path
    # (the sanitizer run) has the modules without them, which stubtest would report as
    # missing stubs rather than as a fault of the stubs.
    where = installed_directory()
    imported = {Path(qeldo_cpp.__file__).resolve().parent, Path(_engine.__file__).resolve().parent.parent}
    if where is None or imported != {where}:
        pytest.skip(f"the modules were not imported from the installed package but from {sorted(map(str, imported))}")
    # From an empty folder: the source tree's folders must not shadow the installed
    # package, and mypy's cache lands there too.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "qeldo_cpp", "qeldo._engine", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
