#!/usr/bin/env python
"""How many halo rows does each Dask tile get, and how long does the Dask fit
take against the in-memory one?

    python benchmarks/dask_tiles.py                 # d = 4, 32, 128; a few minutes on 2 cores
    python benchmarks/dask_tiles.py --target        # clustered 400,000 x 32 alone
    python benchmarks/dask_tiles.py --quick         # 80,000 x 4, for a smoke run
    python benchmarks/dask_tiles.py --given-radii   # the Dask fit with the in-memory fit's radii

Data: the clusters of benchmarks/clusters.py (20 Gaussian clusters of unit
spread, centres uniform in [0, 10]^d) and one standard Gaussian blob;
n = 100,000 at d = 4 and 32, 80,000 at d = 128 (the fewest rows that 4 tiles
allow), 400,000 with --target. Each fit runs once, in a child process of its
own, with the BLAS on one thread:

- in memory: qeldo.QELDODetector(n_jobs=threads).fit(X);
- Dask: qeldo.dask.QELDODetector(n_jobs=threads, n_tiles=tiles).fit(X) on X in
  memory as a Dask array, with Dask's threaded scheduler and `threads` workers,
  and the scores computed. Both take automatic radii; the Dask one draws its
  sample from every row at these sizes, so its radii are the in-memory ones.

Printed: a Markdown table per run. Halo rows are counted after the fit from its
plan (a private attribute), as benchmarks/scale.py counts them.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np

from clusters import blob, clusters
from common import cpu_description, facts_table, peak_rss_bytes, utc_now, versions
from scale import rows_per_tile
from targets import in_child

SIZES = {4: 100_000, 32: 100_000, 128: 80_000}
TARGET = ("clusters", 400_000, 32)
CHUNK_ROWS = 50_000  # rows per chunk of the Dask array


def fit_in_memory(path, threads):
    """Seconds, peak resident bytes, radii and scores of the in-memory fit."""
    import sklearn.neighbors  # noqa: F401  (load the OpenMP runtime before the limit binds)
    from threadpoolctl import threadpool_limits

    from qeldo import QELDODetector

    with threadpool_limits(1):
        X = np.load(path)
        start = time.perf_counter()
        detector = QELDODetector(n_jobs=threads).fit(X)
        seconds = time.perf_counter() - start
    return seconds, peak_rss_bytes(), detector.eps_space_, detector.outlierness_score_


def fit_dask(path, tiles, threads, eps_space):
    """Seconds, peak resident bytes, tile count, radii, scores, and own and halo
    rows per tile of the Dask fit."""
    import dask
    import dask.array as da
    import sklearn.neighbors  # noqa: F401  (load the OpenMP runtime before the limit binds)
    from threadpoolctl import threadpool_limits

    from qeldo.dask import QELDODetector

    with threadpool_limits(1), dask.config.set(scheduler="threads", num_workers=threads):
        X = da.from_array(np.load(path), chunks=(CHUNK_ROWS, -1))
        start = time.perf_counter()
        detector = QELDODetector("auto" if eps_space is None else eps_space, n_jobs=threads, n_tiles=tiles).fit(X)
        scores = detector.outlierness_score_.compute()
        seconds = time.perf_counter() - start
    peak = peak_rss_bytes()
    rows = rows_per_tile(detector._tiled_.plan, path)
    return seconds, peak, detector.n_tiles_, detector.eps_space_, scores, rows


def run(shape, n, d, tiles, threads, given_radii):
    X = (clusters if shape == "clusters" else blob)(n, d)
    with tempfile.TemporaryDirectory(prefix="qeldo-tiles-") as workdir:
        path = Path(workdir) / "X.npy"
        np.save(path, X)
        del X
        memory_s, memory_peak, eps, reference = in_child(fit_in_memory, path, threads)
        given = eps if given_radii else None
        dask_s, dask_peak, n_tiles, dask_eps, scores, rows = in_child(fit_dask, path, tiles, threads, given)
    halo = np.array(rows["halo"])
    if not np.array_equal(eps, dask_eps):
        agreement = "radii differ"
    else:
        agreement = "identical" if np.array_equal(scores, reference) else f"{int((scores != reference).sum())} differ"
    row = (
        f"| {shape} | {n:,} | {d} | {n_tiles} | {eps[-1]:.3g} | {halo.min():,} / {int(np.median(halo)):,} / "
        f"{halo.max():,} | {halo.sum() / n:.2f} | {dask_s:.2f} s | {memory_s:.2f} s | {dask_s / memory_s:.1f} | "
        f"{dask_peak / 2**20:,.0f} MiB | {memory_peak / 2**20:,.0f} MiB | {agreement} |"
    )
    print(f"  {shape}, n={n:,} d={d}: Dask {dask_s:.2f} s, in memory {memory_s:.2f} s, {agreement}", flush=True)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", action="store_true", help="clustered 400,000 x 32 alone")
    parser.add_argument("--quick", action="store_true", help="80,000 x 4, for a smoke run")
    parser.add_argument("--tiles", type=int, default=4, help="n_tiles of the Dask fit (default 4)")
    parser.add_argument("--threads", type=int, default=2, help="Dask's workers and both fits' n_jobs (default 2)")
    parser.add_argument("--given-radii", action="store_true", help="the Dask fit takes the in-memory fit's radii")
    args = parser.parse_args()
    if args.target:
        cases = [TARGET]
    elif args.quick:
        cases = [(shape, 80_000, 4) for shape in ("clusters", "blob")]
    else:
        cases = [(shape, n, d) for shape in ("clusters", "blob") for d, n in SIZES.items()]

    load = os.getloadavg()[0]
    rows = [run(shape, n, d, args.tiles, args.threads, args.given_radii) for shape, n, d in cases]
    facts = [
        ("date", utc_now()),
        ("CPU", cpu_description()),
        ("load average (1 min), before / after", f"{load:.2f} / {os.getloadavg()[0]:.2f}"),
        ("versions", versions(("qeldo_cpp", "dask", "numpy"))),
        ("threads", f"{args.threads} (Dask's threaded scheduler; in memory, n_jobs)"),
        ("radii", "the in-memory fit's, given to the Dask fit" if args.given_radii else "automatic in both fits"),
    ]
    print()
    print("\n".join(facts_table(facts)))
    print()
    print(
        "| data | n | d | tiles | largest radius | halo rows per tile, min / median / max | halo rows / n "
        "| Dask fit | in-memory fit | Dask / in memory | Dask peak | in-memory peak | scores |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    print("\n".join(rows))
    print(
        "\nHalo rows: rows held by a tile besides its own, counted from the fit's private plan "
        "(`_tiled_.plan.tiles.near`). Peak: the child process's peak resident memory, X included."
    )


if __name__ == "__main__":
    main()
