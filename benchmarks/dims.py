#!/usr/bin/env python
"""How does the fit's time grow with the number of dimensions, against what users
would otherwise run, and against the machine's matrix product?

    python benchmarks/dims.py            # n = 20,000, d = 2 to 1,024, and n = 100,000 at d = 64 and 256;
                                         # writes benchmarks/DIMS.md and README's table
    python benchmarks/dims.py --quick    # small sizes, prints only
    python benchmarks/dims.py --sizes 20000 --dims 2 64 256 --large-dims

Every contender runs on one thread (BLAS and OpenMP limited to one), in a child
process of its own, best of `--repeats`, on the same clustered data with radii up
to the distance within which 0.5% of the points lie, min_pts=10:

- qeldo fit: the engine's fit with those radii, `algorithm` auto, and with the
  tree and the matrix products forced (which gives the crossover that auto uses);
- QELDODetector().fit: the estimator with its automatic radii;
- the k nearest neighbours alone (k = min_pts + 1) by scikit-learn's brute force,
  pykdtree and SciPy's cKDTree, where they run, and LocalOutlierFactor().fit;
- the matrix-product limit n^2 d / R, with R this machine's one-thread dgemm rate
  in floating-point operations per second, measured in the same run at each d.
"""

from __future__ import annotations

import argparse
import multiprocessing
import resource
import time
from pathlib import Path

import numpy as np

from common import replace_section, utc_now, versions

HERE = Path(__file__).resolve().parent
DIMS_PATH = HERE / "DIMS.md"
README_PATH = HERE.parent / "README.md"
README_BEGIN, README_END = "<!-- dims:begin -->", "<!-- dims:end -->"
MIN_PTS = 10
N_RADII = 30
NEIGHBOUR_SHARE = 0.005
# Above these the peers refuse or take far too long.
PYKDTREE_MAX_DIMS = 127
CKDTREE_MAX_DIMS = 32


def clustered(n, d, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 3.0, (20, d))
    return centres[rng.integers(0, 20, n)] + rng.normal(0.0, 1.0, (n, d))


def radii_for(X, seed=1):
    rng = np.random.default_rng(seed)
    sample = X[rng.choice(len(X), min(200, len(X)), replace=False)]
    d2 = (sample**2).sum(1)[:, None] + (X**2).sum(1)[None, :] - 2.0 * sample @ X.T
    top = float(np.sqrt(max(np.quantile(d2, NEIGHBOUR_SHARE), 0.0)))
    return np.linspace(top / N_RADII, top, N_RADII)


def contenders(d):
    """Name and call of each contender that runs at `d` dimensions."""
    from qeldo import QELDODetector, _engine

    def engine(algorithm):
        return lambda X, eps: _engine.Detector(eps, MIN_PTS).fit(X, algorithm=algorithm)

    def sklearn_brute(X, eps):
        from sklearn.neighbors import NearestNeighbors

        NearestNeighbors(n_neighbors=MIN_PTS + 1, algorithm="brute").fit(X).kneighbors(X)

    def pykdtree(X, eps):
        from pykdtree.kdtree import KDTree

        KDTree(X).query(X, k=MIN_PTS + 1)

    def ckdtree(X, eps):
        from scipy.spatial import cKDTree

        cKDTree(X).query(X, k=MIN_PTS + 1)

    def lof(X, eps):
        from sklearn.neighbors import LocalOutlierFactor

        LocalOutlierFactor().fit(X)

    table = {
        "qeldo fit": engine("auto"),
        "qeldo fit, tree": engine("kd_tree"),
        "qeldo fit, products": engine("brute"),
        "QELDODetector().fit": lambda X, eps: QELDODetector().fit(X),
        "k-NN, scikit-learn brute": sklearn_brute,
        "k-NN, pykdtree": pykdtree,
        "k-NN, cKDTree": ckdtree,
        "LocalOutlierFactor().fit": lof,
    }
    if d > PYKDTREE_MAX_DIMS:
        del table["k-NN, pykdtree"]
    if d > CKDTREE_MAX_DIMS:
        del table["k-NN, cKDTree"]
    if d > 64:  # the tree is far behind there, and "auto" is the products
        del table["qeldo fit, tree"]
        del table["qeldo fit, products"]
    return table


def load_peers():
    import scipy.spatial  # noqa: F401
    import sklearn.neighbors  # noqa: F401

    import qeldo  # noqa: F401

    try:
        import pykdtree.kdtree  # noqa: F401
    except ImportError:
        pass


def measure(name, n, d, repeats):
    """Best time of `name` on the n x d data, and the child's peak resident memory in MiB."""
    from threadpoolctl import threadpool_limits

    # threadpoolctl limits only the thread pools loaded when the limit is set: the
    # peers' libraries (scikit-learn's OpenMP runtime among them) are loaded first.
    load_peers()
    with threadpool_limits(1):
        X = clustered(n, d)
        eps = radii_for(X)
        call = contenders(d)[name]
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            call(X, eps)
            times.append(time.perf_counter() - start)
    return min(times), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def dgemm_rate(d, size=2048):
    """Floating-point operations per second of one-thread dgemm on size x d by d x size."""
    from scipy.linalg.blas import dgemm
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        A = np.asfortranarray(np.random.default_rng(2).normal(size=(size, d)))
        best = np.inf
        for _ in range(5):
            start = time.perf_counter()
            dgemm(1.0, A, A, trans_b=True)
            best = min(best, time.perf_counter() - start)
    return 2.0 * size * size * d / best


def in_child(pool, function, *args):
    return pool.apply(function, args)


def run(shapes, repeats):
    rows = []
    context = multiprocessing.get_context("spawn")
    for n, d in shapes:
        with context.Pool(1, maxtasksperchild=1) as pool:
            rate = in_child(pool, dgemm_rate, d)
        times = {}
        for name in contenders(d):
            with context.Pool(1, maxtasksperchild=1) as pool:
                times[name] = in_child(pool, measure, name, n, d, repeats)
            print(f"n={n} d={d} {name}: {times[name][0]:.3f} s, peak {times[name][1]:.0f} MiB", flush=True)
        rows.append((n, d, rate, times))
    return rows


def table(rows):
    """Markdown: times, and the fit's time over each alternative's."""
    lines = [
        "| n | d | qeldo fit | tree / products | fit / sklearn brute k-NN | fit / fastest k-NN | "
        "QELDODetector().fit / LOF().fit | fit / (n^2 d / R) | R (GFLOP/s) |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n, d, rate, times in rows:
        fit = times["qeldo fit"][0]
        knn = [t for name, (t, _) in times.items() if name.startswith("k-NN")]
        tree = times.get("qeldo fit, tree")
        tree_ratio = f"{tree[0] / times['qeldo fit, products'][0]:.2f}" if tree else "-"
        limit = n * n * d / rate
        lines.append(
            f"| {n:,} | {d} | {fit:.2f} s | {tree_ratio} | {fit / times['k-NN, scikit-learn brute'][0]:.2f} | "
            f"{fit / min(knn):.2f} | {times['QELDODetector().fit'][0] / times['LocalOutlierFactor().fit'][0]:.2f} | "
            f"{fit / limit:.2f} | {rate / 1e9:.1f} |"
        )
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes; print only")
    parser.add_argument("--sizes", type=int, nargs="+", default=[20_000])
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 4, 8, 16, 32, 64, 128, 256, 512, 1024])
    parser.add_argument("--large-size", type=int, default=100_000)
    parser.add_argument("--large-dims", type=int, nargs="*", default=[64, 256], help="dims measured at --large-size")
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.dims, args.large_dims, args.repeats = [2000], [2, 16, 64], [], 1
    shapes = [(n, d) for n in args.sizes for d in args.dims] + [(args.large_size, d) for d in args.large_dims]
    lines = table(run(shapes, args.repeats))
    print("\n".join(lines))
    if args.quick:
        return
    note = (
        f"Measured by `python benchmarks/dims.py` on {utc_now()} "
        f"({versions(('qeldo_cpp', 'scikit-learn', 'scipy', 'numpy', 'pykdtree'))}), one thread each."
    )
    DIMS_PATH.write_text(
        "# Fit time by dimension\n\n" + (__doc__ or "") + "\n" + note + "\n\n" + "\n".join(lines) + "\n"
    )
    replace_section(
        README_PATH,
        README_BEGIN,
        README_END,
        README_BEGIN + "\n" + "\n".join(lines) + "\n\n" + note + "\n" + README_END,
    )


if __name__ == "__main__":
    main()
