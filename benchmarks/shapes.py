#!/usr/bin/env python
"""Does the shape of the data cost the fit time, and what does a fitted detector keep?

    python benchmarks/shapes.py           # writes benchmarks/SHAPES.md and its table in README.md
    python benchmarks/shapes.py --quick   # small sizes, prints only

Each question is a ratio of two fit times of qeldo's engine on one thread, measured
side by side in this run (best of three): data of an awkward shape over the same
kind of data without it, at the same share of neighbours within the largest radius.
Memory kept is the resident memory after a fit minus before, per point, scores
included; loading is the time to unpickle a fitted detector over its fit's time.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import pickle
import time
from pathlib import Path

import numpy as np

from common import replace_section, resident_bytes
from qeldo import _engine

HERE = Path(__file__).resolve().parent
SHAPES_PATH = HERE / "SHAPES.md"
README_PATH = HERE.parent / "README.md"
README_BEGIN, README_END = "<!-- shapes:begin -->", "<!-- shapes:end -->"
MIN_PTS = 10
N_RADII = 30
NEIGHBOUR_SHARE = 0.005


def best_time(call, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def radii_for(X, rng, share=NEIGHBOUR_SHARE, count=N_RADII):
    """Radii up to the distance within which about `share` of the points lie."""
    sample = X[rng.choice(len(X), min(200, len(X)), replace=False)]
    d = np.sqrt(((sample[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    top = np.quantile(d, share)
    return np.linspace(top / count, top, count)


def fit_time(X, eps_space):
    return best_time(lambda: _engine.Detector(eps_space, MIN_PTS).fit(X))


def ratios(n, rng):
    """(question, awkward case, its time, plain case, its time) rows."""
    rows = []
    X = rng.normal(size=(n, 3))
    stretched = X * np.array([500.0, 1.0, 1.0])
    rows.append(
        (
            "one axis 500 times wider, 3-D",
            fit_time(stretched, radii_for(stretched, rng)),
            "round",
            fit_time(X, radii_for(X, rng)),
        )
    )
    flat = rng.normal(size=(n, 2))
    eps_flat = radii_for(flat, rng)
    padded = np.hstack([flat, np.full((n, 6), 3.0)])
    rows.append(("2-D plus 6 constant columns", fit_time(padded, eps_flat), "2-D alone", fit_time(flat, eps_flat)))
    t = rng.uniform(size=n // 2)
    on_axis = np.column_stack([t, np.zeros_like(t)])
    diagonal = np.column_stack([t, t]) / np.sqrt(2.0)
    eps_line = radii_for(on_axis, rng)
    rows.append(
        (
            "a line along an axis",
            fit_time(on_axis, eps_line),
            "the same line on the diagonal",
            fit_time(diagonal, eps_line),
        )
    )
    small = rng.normal(size=(8_000, 3))
    eps_small = radii_for(small, rng, share=0.03)
    many = np.linspace(eps_small[0], eps_small[-1], 1_000_000)
    rows.append(
        ("1,000,000 radius values, 8,000 points", fit_time(small, many), "30 radius values", fit_time(small, eps_small))
    )
    return rows


def memory_and_loading(n, rng):
    X = rng.uniform(size=(n, 3))
    eps_space = radii_for(X, rng)
    gc.collect()
    before = resident_bytes()
    start = time.perf_counter()
    detector = _engine.Detector(eps_space, MIN_PTS).fit(X)
    fit_s = time.perf_counter() - start
    gc.collect()
    kept = (resident_bytes() - before) / n
    saved = pickle.dumps(detector)
    load_s = best_time(lambda: pickle.loads(saved))
    return kept, fit_s, load_s


def report(n, n_memory, rows, kept, fit_s, load_s, argv):
    lines = [
        "| question | awkward | plain | ratio |",
        "|---|---:|---:|---:|",
    ]
    for question, awkward_s, plain, plain_s in rows:
        lines.append(f"| {question}, over {plain} | {awkward_s:.3f} s | {plain_s:.3f} s | {awkward_s / plain_s:.2f} |")
    table = "\n".join(lines)
    memory = (
        f"A detector fitted on {n_memory:,} uniform points in 3-D keeps {kept:.1f} bytes per point, its scores "
        f"(8) included; unpickling it takes {load_s:.3f} s, {load_s / fit_s:.2f} of its fit's {fit_s:.2f} s."
    )
    header = (
        "# Fit time by the shape of the data\n\n"
        f"Produced by `python {' '.join(['benchmarks/shapes.py', *argv])}` on {datetime.date.today().isoformat()}. "
        f"Fits of qeldo's engine on one thread, best of three, min_pts={MIN_PTS}, {N_RADII} radii up to the "
        f"distance within which {NEIGHBOUR_SHARE:.1%} of the points lie; {n:,} points unless said.\n\n"
    )
    return header + table + "\n\n" + memory + "\n", table + "\n\n" + memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes; prints the table only")
    args = parser.parse_args()
    rng = np.random.default_rng(20261215)
    n, n_memory = (5_000, 20_000) if args.quick else (200_000, 1_000_000)
    rows = ratios(n, rng)
    kept, fit_s, load_s = memory_and_loading(n_memory, rng)
    document, section = report(n, n_memory, rows, kept, fit_s, load_s, [a for a in ["--quick"] if args.quick])
    print(document)
    if not args.quick:
        SHAPES_PATH.write_text(document)
        replace_section(README_PATH, README_BEGIN, README_END, f"{README_BEGIN}\n{section}\n{README_END}")


if __name__ == "__main__":
    main()
