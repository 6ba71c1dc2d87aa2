"""Checks an installed qeldo_cpp wheel from outside the source tree, with no compiler at hand.

    python scripts/wheel_smoke.py [--command]

`bash scripts/test.sh wheel` runs it with the interpreter of a fresh virtual environment that
the repaired wheel was installed into, and a PATH that holds only that environment's bin
folder. With --command it also scores a small CSV file with `python -m qeldo score`, and
runs the `qeldo` console script.
"""

import argparse
import csv
import os
import pickle
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np

# What building from source would need; none of it may be reachable.
BUILD_TOOLS = ("c++", "g++", "gcc", "cc", "clang++", "clang", "cmake", "ninja", "make")
MIN_PTS = 5


def fail(message):
    raise SystemExit(f"wheel smoke test failed: {message}")


def check(condition, message):
    if not condition:
        fail(message)


def check_no_build_tools():
    reachable = {name: shutil.which(name) for name in BUILD_TOOLS}
    reachable = {name: path for name, path in reachable.items() if path}
    check(not reachable, f"build tools on the PATH: {reachable}")
    print(f"ok: no compiler, CMake, Ninja or make on PATH={os.environ.get('PATH', '')}")


def check_installed_modules():
    """Both modules and the engine come from the environment's site-packages, not a source tree."""
    import qeldo
    import qeldo_cpp
    from qeldo import _engine

    site_packages = Path(sysconfig.get_paths()["platlib"]).resolve()
    for module in (qeldo, qeldo_cpp, _engine):
        path = Path(module.__file__).resolve()
        check(site_packages in path.parents, f"{module.__name__} was imported from {path}, not {site_packages}")
    print(f"ok: qeldo {qeldo.__version__}, qeldo_cpp and qeldo._engine import from {site_packages}")


def clusters_and_far_point():
    """Two tight clusters and, as the last row, one point far from both."""
    rng = np.random.default_rng(0)
    clusters = np.concatenate([rng.normal(0.0, 0.3, (100, 2)), rng.normal(5.0, 0.3, (100, 2))])
    return np.concatenate([clusters, [[20.0, 20.0]]])


def check_detector(X):
    from qeldo import QELDODetector

    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    scores = detector.outlierness_score_
    check(scores.shape == (len(X),) and 0.0 <= scores.min() and scores.max() <= 1.0, f"scores out of range: {scores}")
    highest_other = scores[:-1].max()
    check(scores[-1] == 1.0 and highest_other < 1.0, f"the far point scores {scores[-1]}, others up to {highest_other}")
    check(detector.predict(X)[-1] == -1, "the far point is not labelled an outlier")
    new_points = np.array([[0.0, 0.0], [50.0, 50.0]])
    check(detector.predict(new_points).tolist() == [1, -1], f"new points labelled {detector.predict(new_points)}")
    threaded = QELDODetector(min_pts=MIN_PTS, n_jobs=-1).fit(X).outlierness_score_
    check(np.array_equal(threaded, scores), "n_jobs=-1 changes the scores")
    print(f"ok: QELDODetector fit on {len(X)} points, far point 1.0, predict, same scores on every core")
    return detector, new_points


def check_low_level_module(X, detector):
    import qeldo_cpp

    scores = qeldo_cpp.qeldo(X, detector.eps_space_, min_pts=MIN_PTS)
    check(np.array_equal(scores, detector.outlierness_score_), "qeldo_cpp.qeldo disagrees with QELDODetector")
    print("ok: qeldo_cpp.qeldo gives QELDODetector's scores")


def check_pickle(detector, new_points):
    restored = pickle.loads(pickle.dumps(detector))
    check(np.array_equal(restored.outlierness_score_, detector.outlierness_score_), "pickling changes the scores")
    same = np.array_equal(restored.score_samples(new_points), detector.score_samples(new_points))
    check(same, "a pickled detector predicts differently")
    print("ok: pickle round trip keeps the scores and the predictions")


def check_command(X):
    """`python -m qeldo score` writes the table back with a score and a label per row; `qeldo` runs."""
    console_script = shutil.which("qeldo")
    check(console_script is not None, "no qeldo command on the PATH")
    version = subprocess.run([console_script, "--version"], capture_output=True, text=True, timeout=120)
    check(version.returncode == 0, f"qeldo --version exited with {version.returncode}:\n{version.stderr}")
    with tempfile.TemporaryDirectory() as folder:
        table, scored = Path(folder, "points.csv"), Path(folder, "scored.csv")
        with table.open("w", newline="") as file:
            writer = csv.writer(file)
            writer.writerow(["x", "y"])
            writer.writerows(X.tolist())
        command = [sys.executable, "-m", "qeldo", "score", str(table), "-o", str(scored), "-q"]
        run = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=folder)
        check(run.returncode == 0, f"{' '.join(command)} exited with {run.returncode}:\n{run.stderr}")
        with scored.open(newline="") as file:
            rows = list(csv.DictReader(file))
    check(len(rows) == len(X), f"{len(rows)} rows written for {len(X)} read")
    check({"outlierness", "label"} <= rows[0].keys(), f"columns written: {list(rows[0])}")
    check(rows[-1]["label"] == "-1" and float(rows[-1]["outlierness"]) == 1.0, f"the far point's row: {rows[-1]}")
    print(f"ok: python -m qeldo score wrote {len(rows)} scored rows; {version.stdout.strip()} on the PATH")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--command", action="store_true", help="also run `python -m qeldo score` on a CSV file")
    args = parser.parse_args()
    check_no_build_tools()
    check_installed_modules()
    X = clusters_and_far_point()
    detector, new_points = check_detector(X)
    check_low_level_module(X, detector)
    check_pickle(detector, new_points)
    if args.command:
        check_command(X)
    print("wheel smoke test passed")


if __name__ == "__main__":
    main()
