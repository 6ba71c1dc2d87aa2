"""Types as a user's checker sees them: the shipped stubs agree with the installed
extension modules (mypy's stubtest), and a script using the public API passes
``mypy --strict`` against the installed package."""

import importlib.metadata
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import qeldo_cpp
from qeldo import _engine

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
USAGE = Path(__file__).with_name("typed_usage.py")


def installed_directory():
    """Where the installed distribution puts qeldo_cpp, or None when it is not installed."""
    try:
        return Path(importlib.metadata.distribution("qeldo_cpp").locate_file("")).resolve()
    except importlib.metadata.PackageNotFoundError:
        return None


@pytest.fixture
def installed():
    """Skips unless the modules come from the installed package, with its stubs and marker."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("needs mypy (the test extra)")
    # The stubs are installed beside the modules; a build tree put first on the path
    # (the sanitizer run) has the modules without them, which the checks would report
    # as missing stubs rather than as a fault of the stubs.
    where = installed_directory()
    imported = {Path(qeldo_cpp.__file__).resolve().parent, Path(_engine.__file__).resolve().parent.parent}
    if where is None or imported != {where}:
        pytest.skip(f"the modules were not imported from the installed package but from {sorted(map(str, imported))}")


def run_mypy(arguments, folder):
    # From an empty folder: the source tree's folders must not shadow the installed
    # package, and mypy's cache lands there too.
    return subprocess.run([sys.executable, "-m", *arguments], cwd=folder, capture_output=True, text=True, timeout=600)


def test_stubs_match_the_installed_modules(installed, tmp_path):
    result = run_mypy(["mypy.stubtest", "qeldo_cpp", "qeldo._engine", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_user_script_passes_strict_checking(installed, tmp_path):
    script = tmp_path / "usage.py"
    script.write_text(USAGE.read_text())
    result = run_mypy(["mypy", "--strict", "--no-incremental", script.name], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    # A wrong argument is caught: the names are typed, not Any.
    script.write_text("from qeldo import QELDODetector\nQELDODetector(min_pts='ten')\n")
    result = run_mypy(["mypy", "--strict", "--no-incremental", script.name], tmp_path)
    assert "incompatible type" in result.stdout, result.stdout
