"""How far algorithm="approximate" is from the exact detector, and what it saves.

On embeddings-like data (40 Gaussian clusters of uneven sizes and spreads, 1% points
uniform over their box, float32), fits the exact detector, then the approximate one
on the exact fit's radii, and IsolationForest and LocalOutlierFactor for scale. Each
fit runs alone in a child process, one thread unless --threads says otherwise, so
that its peak memory is its own. Prints one Markdown table:

    python benchmarks/approximate.py                 # n = 100,000, d = 128
    python benchmarks/approximate.py --n 20000 --d 32 --skip lof
    python benchmarks/approximate.py --threads 2 --dask   # and qeldo.dask's, on Dask's threads
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing
import tempfile
import time
from pathlib import Path

import numpy as np
from sklearn.metrics import roc_auc_score

from common import embeddings, replace_section

MIN_PTS = 10
DASK_CHUNK_ROWS = 50_000


def peak_bytes() -> int:
    """This process's peak resident memory since it started its program: unlike
    getrusage's, not inherited from the parent it was forked from."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def sample_core_distances(x: np.ndarray, sample: np.ndarray, candidates: np.ndarray) -> np.ndarray:
    """The sampled rows' distances to their MIN_PTS-th nearest other row among their
    candidates, in float64, as the engine decides them."""
    out = np.empty(len(sample))
    for i, (row, proposed) in enumerate(zip(sample, candidates)):
        rows = np.union1d(proposed[proposed >= 0], [row])
        d2 = np.sum((x[rows].astype(np.float64) - x[row].astype(np.float64)) ** 2, axis=1)
        out[i] = np.sqrt(np.sort(d2)[MIN_PTS]) if len(rows) > MIN_PTS else np.inf
    return out


def exact_sample_core_distances(x: np.ndarray, sample: np.ndarray, threads: int) -> np.ndarray:
    """The same over every row: an exhaustive float32 search proposes 30 more rows than
    needed, and float64 distances decide, so that float32 near-ties cannot reorder them."""
    import faiss

    faiss.omp_set_num_threads(threads)
    index = faiss.IndexFlatL2(x.shape[1])
    index.add(x)
    candidates = index.search(x[sample], MIN_PTS + 31)[1]
    return sample_core_distances(x, sample, candidates)


def estimator(method: str, radii, n_probe: int | None, jobs: int | None):
    """The method's estimator, its library imported."""
    if method in ("exact", "approximate"):
        from qeldo import QELDODetector

        return QELDODetector(
            "auto" if radii is None else radii,
            min_pts=MIN_PTS,
            algorithm="auto" if method == "exact" else "approximate",
            approximate_params={"n_probe": n_probe},
            n_jobs=jobs,
        )
    if method == "dask":
        from qeldo.dask import QELDODetector as DaskDetector

        return DaskDetector(
            "auto" if radii is None else radii,
            min_pts=MIN_PTS,
            algorithm="approximate",
            approximate_params={"n_probe": n_probe},
            n_jobs=jobs,
        )
    if method == "isolation_forest":
        from sklearn.ensemble import IsolationForest

        return IsolationForest(random_state=0, n_jobs=jobs)
    from sklearn.neighbors import LocalOutlierFactor

    return LocalOutlierFactor(n_neighbors=MIN_PTS, n_jobs=jobs)


def outlierness(fitted, x: np.ndarray) -> np.ndarray:
    """Higher: more abnormal."""
    if hasattr(fitted, "n_tiles_"):  # Dask's, computed
        return fitted.outlierness_score_.compute()
    if hasattr(fitted, "outlierness_score_"):
        return fitted.outlierness_score_
    if hasattr(fitted, "negative_outlier_factor_"):
        return -fitted.negative_outlier_factor_
    return -fitted.score_samples(x)


def fit(method: str, data: Path, threads: int, radii, n_probe: int | None, sample: np.ndarray | None) -> dict:
    """One fit in this process: its outlierness (higher: more abnormal), time and peak
    memory; for the approximate fit, the core distances it found for the `sample` rows.
    Imports are not timed, and every library's thread pools (BLAS, OpenMP) are held to
    `threads`: scikit-learn's brute neighbour search would otherwise multiply on every
    core."""
    from threadpoolctl import threadpool_limits

    x = np.load(data)
    jobs = None if threads == 1 else threads
    model = estimator(method, radii, n_probe, jobs)
    with threadpool_limits(threads), dask_threads(method, threads):
        start = time.perf_counter()
        fitted = model.fit(as_dask(x) if method == "dask" else x)
        scores = outlierness(fitted, x)
        seconds = time.perf_counter() - start
    radii = getattr(fitted, "eps_space_", radii)
    peak = peak_bytes()
    found = None
    if sample is not None and method == "approximate":
        # The index asked again for these rows alone: the fit's candidates for them but
        # for float32 near-ties, without searching for every row again.
        found = sample_core_distances(
            x, sample, fitted._candidate_index_.candidates(x[sample], fitted._engine_, jobs, None)
        )
    return {"scores": scores, "radii": radii, "seconds": seconds, "peak": peak, "sample_core": found}


def dask_threads(method: str, threads: int):
    """Dask's threaded scheduler with `threads` workers, for the Dask fit."""
    if method != "dask":
        return contextlib.nullcontext()
    import dask

    return dask.config.set(scheduler="threads", num_workers=threads)


def as_dask(x: np.ndarray):
    import dask.array as da

    return da.from_array(x, chunks=(DASK_CHUNK_ROWS, -1))


def in_child(*args) -> dict:
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(fit, args)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--d", type=int, default=128)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--probes", type=int, nargs="+", default=[64, 16], help="n_probe of each approximate fit")
    parser.add_argument("--skip", nargs="*", default=[], help="methods not to run: exact, isolation_forest, lof")
    parser.add_argument(
        "--sample", type=int, default=0, help="also compare the core distances of this many rows with exact ones"
    )
    parser.add_argument("--dask", action="store_true", help="also fit qeldo.dask's approximate detector")
    parser.add_argument("--write", type=Path, help="also put the table into this Markdown file's marked section")
    args = parser.parse_args()

    x, noise = embeddings(args.n, args.d, args.seed)
    title = (
        f"n = {args.n:,}, d = {args.d}, min_pts = {MIN_PTS}, {args.threads} thread(s), float32 input of "
        f"{x.nbytes / 2**20:,.0f} MiB"
    )
    print(title + "\n", flush=True)
    sample = reference = None
    if args.sample:
        sample = np.sort(np.random.default_rng(args.seed + 1).choice(args.n, args.sample, replace=False))
        reference = exact_sample_core_distances(x, sample, args.threads)
    runs = {}
    radii = None
    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder) / "x.npy"
        np.save(data, x)
        del x
        methods = ["exact", *(f"approximate, n_probe = {p}" for p in args.probes)]
        if args.dask:
            methods += [f"dask, n_probe = {p}" for p in args.probes]
        methods += ["isolation_forest", "lof"]
        for method in methods:
            if method.split(",")[0] in args.skip:
                continue
            kind = method.split(",")[0]
            n_probe = int(method.rsplit(" ", 1)[1]) if kind in ("approximate", "dask") else None
            runs[method] = in_child(kind, data, args.threads, radii, n_probe, sample)
            if kind == "exact":
                radii = runs[method]["radii"]

    exact = runs.get("exact")
    lines = [
        f"{title}; the approximate fits on "
        + ("the exact fit's radii." if exact is not None else "their own automatic radii."),
        "",
        "| method | fit | vs exact | peak memory | labels agree | mean abs score diff | noise AUC "
        "| sampled core distances exact | their mean excess |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for method, run in runs.items():
        scores = run["scores"]
        auc = roc_auc_score(noise, scores)
        if exact is not None and method.split(",")[0] in ("exact", "approximate", "dask"):
            ratio = f"{run['seconds'] / exact['seconds']:.2f}x"
            agree = f"{np.mean((scores > 0.5) == (exact['scores'] > 0.5)):.4f}"
            diff = f"{np.mean(np.abs(scores - exact['scores'])):.5f}"
        else:
            ratio = agree = diff = "-"
        equal = excess = "-"
        if run["sample_core"] is not None:
            found = run["sample_core"]
            equal = f"{np.mean(found == reference):.4f}"
            excess = f"{np.mean(found / reference - 1):.2%}"
        lines.append(
            f"| {method} | {run['seconds']:.1f} s | {ratio} | {run['peak'] / 2**20:,.0f} MiB | {agree} | {diff} "
            f"| {auc:.4f} | {equal} | {excess} |"
        )
    print("\n".join(lines))
    if args.write:
        key = f"n={args.n} d={args.d}" + (" dask" if args.dask else "")
        begin, end = f"<!-- approximate {key} -->", f"<!-- end approximate {key} -->"
        replace_section(args.write, begin, end, begin + "\n" + "\n".join(lines) + "\n" + end)


if __name__ == "__main__":
    main()
