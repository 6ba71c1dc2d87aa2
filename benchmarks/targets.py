#!/usr/bin/env python
"""Three questions about the fit and prediction in many dimensions, one run each:

    python benchmarks/targets.py            # the sizes below
    python benchmarks/targets.py --quick    # small sizes, for a smoke run

1. Scoring 10,000 new points against 100,000 fitted ones at d = 256: qeldo's
   predict against scikit-learn's brute-force kneighbors of the same points.
2. A fit on 2 threads against 1, at n = 100,000, d = 64.
3. Awkward data against plain data of the same shape (n = 20,000; d = 8, where the
   tree runs, and d = 64, where the matrix products run): every coordinate + 1e6,
   one axis 1,000 times wider, and half of the rows copies of 100 points.
4. The tree, the matrix products and the automatic choice on awkward data
   (n = 20,000, d = 64): a fit, and a prediction of 2,000 of its rows as new
   points, with each search, on plain data, copies of one point, sparse 0/1
   columns, two tight clusters far apart, an offset of 1e6 and one axis 1e6 times
   wider; the automatic choice's time over the better search's.
5. The same on a round cloud (one Gaussian) and on clustered data, d = 8 to 32,
   where the tree and the products come closest.

Each timing runs in a child process of its own, with the BLAS on one thread,
best of two, on the clustered data and radii of benchmarks/dims.py.
"""

from __future__ import annotations

import argparse
import multiprocessing
import time

import numpy as np

from dims import MIN_PTS, clustered, load_peers, radii_for


def awkward(kind, X):
    if kind == "offset by 1e6":
        return X + 1e6
    if kind == "one axis 1,000x wider":
        wide = X.copy()
        wide[:, 0] *= 1000.0
        return wide
    if kind == "half copies of 100 points":
        copies = X.copy()
        half = len(X) // 2
        copies[:half] = X[np.random.default_rng(3).integers(half, half + 100, half)]
        return copies
    return X


SHAPES = (
    "plain",
    "copies of one point",
    "sparse 0/1 columns",
    "two tight clusters far apart",
    "offset by 1e6",
    "one axis 1e6x wider",
)


def shaped(kind, n, d):
    """The clustered data of benchmarks/dims.py, or data of an awkward shape."""
    rng = np.random.default_rng(5)
    if kind == "copies of one point":
        return np.ones((n, d))
    if kind == "sparse 0/1 columns":  # about half of the rows all 0 at d = 64
        return (rng.random((n, d)) < 0.0102).astype(float)
    if kind == "round cloud":
        return rng.normal(size=(n, d))
    if kind == "two tight clusters far apart":  # at 1 and -1 in every axis, spread 1e-7
        return np.where(np.arange(n) % 2 == 0, 1.0, -1.0)[:, None] + rng.normal(0.0, 1e-7, (n, d))
    X = clustered(n, d)
    if kind == "offset by 1e6":
        return X + 1e6
    if kind == "one axis 1e6x wider":
        X[:, 0] *= 1e6
    return X


def best_of(call, repeats=2):
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def time_fit(n, d, kind, threads):
    from threadpoolctl import threadpool_limits

    from qeldo import _engine

    load_peers()  # before the limit, which binds only the thread pools already loaded
    with threadpool_limits(1):
        X = clustered(n, d)
        # Radii from the plain data, scaled with the awkward data where it stretches.
        eps = radii_for(awkward(kind, X) if kind == "one axis 1,000x wider" else X)
        X = awkward(kind, X)
        return best_of(lambda: _engine.Detector(eps, MIN_PTS).fit(X, n_jobs=threads))


def time_predict(n, queries, d, contender):
    from threadpoolctl import threadpool_limits

    load_peers()  # before the limit, which binds only the thread pools already loaded
    with threadpool_limits(1):
        X = clustered(n, d)
        new = clustered(queries, d, seed=9)
        if contender == "qeldo predict":
            from qeldo import _engine

            detector = _engine.Detector(radii_for(X), MIN_PTS).fit(X)
            return best_of(lambda: detector.predict(new))
        from sklearn.neighbors import NearestNeighbors

        model = NearestNeighbors(n_neighbors=MIN_PTS, algorithm="brute").fit(X)
        return best_of(lambda: model.kneighbors(new))


def time_search(n, queries, d, kind, algorithm):
    """Seconds to fit, and to predict `queries` of the fitted rows as new points."""
    from threadpoolctl import threadpool_limits

    from qeldo import _engine

    load_peers()  # before the limit, which binds only the thread pools already loaded
    with threadpool_limits(1):
        X = shaped(kind, n, d)
        detector = _engine.Detector(radii_for(X), MIN_PTS)
        fit = best_of(lambda: detector.fit(X, n_jobs=1, algorithm=algorithm))
        predict = best_of(lambda: detector.predict(X[:queries], n_jobs=1, algorithm=algorithm))
        return fit, predict


def in_child(function, *args):
    with multiprocessing.get_context("spawn").Pool(1, maxtasksperchild=1) as pool:
        return pool.apply(function, args)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes")
    args = parser.parse_args()
    big, queries, small = (4_000, 500, 2_000) if args.quick else (100_000, 10_000, 20_000)

    print(f"1. {queries:,} new points against {big:,} fitted, d = 256, one thread")
    ours = in_child(time_predict, big, queries, 256, "qeldo predict")
    theirs = in_child(time_predict, big, queries, 256, "sklearn kneighbors")
    print(f"   qeldo predict {ours:.2f} s, scikit-learn brute kneighbors {theirs:.2f} s: ratio {ours / theirs:.2f}")

    print(f"2. fit on {big:,} x 64, threads")
    one = in_child(time_fit, big, 64, "plain", 1)
    two = in_child(time_fit, big, 64, "plain", 2)
    print(f"   1 thread {one:.2f} s, 2 threads {two:.2f} s: speed-up {one / two:.2f}")

    print(f"3. fit on {small:,} points, awkward data over plain data")
    for d in (8, 64):
        plain = in_child(time_fit, small, d, "plain", 1)
        for kind in ("offset by 1e6", "one axis 1,000x wider", "half copies of 100 points"):
            t = in_child(time_fit, small, d, kind, 1)
            print(f"   d = {d}: {kind}: {t:.2f} s against {plain:.2f} s: ratio {t / plain:.2f}", flush=True)

    print(f"4. the tree, the matrix products and the automatic choice, {small:,} x 64, predicting {small // 10:,} rows")
    for kind in SHAPES:
        print_choice(kind, small, 64)

    print(f"5. the same on a round cloud and on clustered data, {small:,} points, by dimension")
    for d in (16,) if args.quick else (8, 16, 32):
        for kind in ("round cloud", "plain"):
            print_choice(kind, small, d)


def print_choice(kind, n, d):
    tree, products, auto = (in_child(time_search, n, n // 10, d, kind, a) for a in ("kd_tree", "brute", "auto"))
    parts = []
    for step, (t, p, a) in zip(("fit", "predict"), zip(tree, products, auto)):
        parts.append(f"{step} tree {t:.2f} s, products {p:.2f} s, auto {a:.2f} s ({a / min(t, p):.2f}x the better)")
    print(f"   d = {d}, {kind}: " + "; ".join(parts), flush=True)


if __name__ == "__main__":
    main()
