#!/usr/bin/env python
"""Does the fit pay only for the pairs that clustered data needs?

    python benchmarks/clusters.py                 # n = 40,000 at d = 32, 128, 256
    python benchmarks/clusters.py --large         # and n = 200,000 at d = 128
    python benchmarks/clusters.py --quick         # small sizes, for a smoke run

Data: 20 Gaussian clusters of unit spread with centres uniform in [0, 10]^d, and
one Gaussian blob of the same size. Every contender runs on one thread (BLAS and
OpenMP limited to one), in a child process of its own, best of two (of one at
n = 200,000):

- QELDODetector().fit, automatic radii included;
- the same with algorithm="brute", the matrix products over every pair of blocks;
- the k nearest neighbours alone (k = 11) by scikit-learn's brute force, and by
  faiss's exhaustive IndexFlatL2 in float32 where faiss is installed.

Printed: each time, the child's peak memory, and the fit's time over each peer's.
"""

from __future__ import annotations

import argparse
import multiprocessing
import resource
import time

import numpy as np

K = 11


def clusters(n, d, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 10.0, (20, d))
    return centres[rng.integers(0, 20, n)] + rng.normal(0.0, 1.0, (n, d))


def blob(n, d, seed=0):
    return np.random.default_rng(seed).normal(0.0, 1.0, (n, d))


def contenders():
    def qeldo(algorithm):
        def fit(X):
            from qeldo import QELDODetector

            QELDODetector(algorithm=algorithm).fit(X)

        return fit

    def sklearn_brute(X):
        from sklearn.neighbors import NearestNeighbors

        NearestNeighbors(n_neighbors=K, algorithm="brute").fit(X).kneighbors(X)

    def faiss_flat(X):
        import faiss

        X32 = np.ascontiguousarray(X, dtype=np.float32)
        index = faiss.IndexFlatL2(X.shape[1])
        index.add(X32)
        index.search(X32, K)

    return {
        "QELDODetector().fit": qeldo("auto"),
        "QELDODetector(algorithm='brute').fit": qeldo("brute"),
        "k-NN, scikit-learn brute": sklearn_brute,
        "k-NN, faiss IndexFlatL2 (float32)": faiss_flat,
    }


def measure(name, shape, n, d, repeats):
    """Best time of `name` on the data, and the child's peak resident memory in MiB."""
    import sklearn.neighbors  # noqa: F401  (load the OpenMP runtime before the limit binds)
    from threadpoolctl import threadpool_limits

    import qeldo  # noqa: F401

    if name.startswith("k-NN, faiss"):
        import faiss

        faiss.omp_set_num_threads(1)
    with threadpool_limits(1):
        X = (clusters if shape == "clusters" else blob)(n, d)
        best = np.inf
        for _ in range(repeats):
            start = time.perf_counter()
            contenders()[name](X)
            best = min(best, time.perf_counter() - start)
    return best, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def faiss_installed():
    try:
        import faiss  # noqa: F401
    except ImportError:
        return False
    return True


def run(shape, n, d, repeats=2):
    times = {}
    for name in contenders():
        if name.startswith("k-NN, faiss") and not faiss_installed():
            continue
        with multiprocessing.get_context("spawn").Pool(1, maxtasksperchild=1) as pool:
            times[name] = pool.apply(measure, (name, shape, n, d, repeats))
        print(f"  {shape}, n={n:,} d={d} {name}: {times[name][0]:.2f} s, peak {times[name][1]:.0f} MiB", flush=True)
    fit = times["QELDODetector().fit"][0]
    ratios = ", ".join(f"{fit / t:.2f}x {name}" for name, (t, _) in times.items() if name != "QELDODetector().fit")
    print(f"  => fit {fit:.2f} s: {ratios}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--large", action="store_true", help="also n = 200,000 at d = 128")
    parser.add_argument("--dims", type=int, nargs="+", default=[32, 128, 256])
    args = parser.parse_args()
    n = 4_000 if args.quick else 40_000
    dims = [32] if args.quick else args.dims
    for shape in ("clusters", "blob"):
        for d in dims:
            run(shape, n, d)
    if args.large:
        run("clusters", 200_000, 128, repeats=1)


if __name__ == "__main__":
    main()
