#!/usr/bin/env python
"""Scaling benchmark of qeldo.dask: a fit on a two-worker cluster against one process.

    python benchmarks/scale.py                   # 1, 5 and 20 million points; rewrites docs/scaling.md
    python benchmarks/scale.py --sizes 1e6 5e6   # some sizes; prints the report only
    python benchmarks/scale.py --quick           # 200,000 points, about a minute; prints only

Needs the `dask` and `bench` extras next to an installed qeldo_cpp; it installs
nothing itself. Data: the 3-D mixture of benchmarks/cases.py (8 Gaussian clusters
and 2% scattered points), the largest radius calibrated so that on average 0.5%
of the points lie within it, 30 radii, min_pts = 10.

Each side runs in its own child process, so that its memory is its own:
  * one process, one thread: qeldo._engine.Detector(eps_space, min_pts).fit(X);
  * a LocalCluster of two worker processes with one thread each (and their
    nanny and scheduler), driven by a third process: qeldo.dask.QELDODetector's
    fit(X) and the scores computed back into the driver. X is read from an .npy file by
    the tasks, chunk by chunk. Each worker's memory limit is 60% of the single
    process's peak when that leaves room for a worker's own libraries, so that
    the run also shows a fit within less memory per worker than one process
    needs.

The parent compares the scores point by point, then works out from the measured
per-tile costs what a billion points would need.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from cases import calibrate_max_eps, make_data
from common import (
    cpu_description,
    facts_table,
    peak_rss_bytes,
    replace_section,
    resident_bytes,
    total_memory,
    utc_now,
    versions,
)

HERE = Path(__file__).resolve().parent
REPORT_PATH = HERE.parent / "docs" / "scaling.md"
BEGIN, END = "<!-- scale.py: begin -->", "<!-- scale.py: end -->"

SIZES = (1_000_000, 5_000_000, 20_000_000)
DIMS, SHARE, MIN_PTS, N_RADII = 3, 0.005, 10, 30
WORKERS = 2
CHUNK_ROWS = 500_000
MEMORY_SHARE = 0.6  # of the single process's peak, per worker
# A worker holds its libraries (Dask, pandas, Arrow, some 220 MiB) before any data,
# and one tile's search needs some 500 MiB more: below this a limited run would
# only pause its workers.
MIN_MEMORY_LIMIT = 2**30
CALIBRATION_ROWS = 1_000_000
# A limited run whose workers pause at their limit can wait forever: it is
# stopped after this long.
LIMITED_TIMEOUT_S, LIMITED_TIMEOUT_FACTOR = 120.0, 5.0
BILLION = 1_000_000_000


# --------------------------------------------------------------------------
# Children


def write_state(workdir: Path, name: str, state: dict) -> None:
    (workdir / f"{name}.json").write_text(json.dumps(state))


def child_single(workdir: Path) -> None:
    from qeldo import _engine

    X = np.load(workdir / "X.npy")
    eps = np.load(workdir / "eps.npy")
    state = {"baseline_rss": resident_bytes()}
    start, cpu = time.perf_counter(), time.process_time()
    scores = _engine.Detector(eps, MIN_PTS).fit(X).outlierness_score
    state.update(time=time.perf_counter() - start, cpu=time.process_time() - cpu, peak_rss=peak_rss_bytes())
    np.save(workdir / "single.npy", scores)
    write_state(workdir, "single", state)


def load_rows(path: str, start: int, stop: int) -> np.ndarray:
    return np.array(np.load(path, mmap_mode="r")[start:stop])


def rows_from_npy(path: Path, chunk_rows: int):
    """X as a Dask array whose tasks read their chunk from the file."""
    import dask
    import dask.array as da

    n, d = np.load(path, mmap_mode="r").shape
    starts = range(0, n, chunk_rows)
    blocks = [
        da.from_delayed(
            dask.delayed(load_rows)(str(path), s, min(n, s + chunk_rows)), (min(n, s + chunk_rows) - s, d), float
        )
        for s in starts
    ]
    return da.concatenate(blocks)


def worker_probe() -> dict:
    import qeldo.dask  # noqa: F401  (what a worker holds before any data)

    return {"rss": resident_bytes(), "peak": peak_rss_bytes(), "pid": os.getpid()}


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def stage_of(key) -> str:
    name = str(key[0] if isinstance(key, tuple) else key)
    for stage in ("fit_tile", "finish_tile", "halo_thresholds", "pieces", "query_tile", "chunk_scores"):
        if stage in name:
            return stage
    return "shuffles and the rest"


def child_dask(workdir: Path, memory_limit: int, n_tiles: int | None, shuffle: str | None) -> None:
    import logging

    from distributed import Client, LocalCluster, get_task_stream

    from qeldo.dask import QELDODetector

    eps = np.load(workdir / "eps.npy")
    path = workdir / "X.npy"
    state: dict = {"memory_limit": memory_limit}
    with (
        LocalCluster(
            n_workers=WORKERS,
            threads_per_worker=1,
            processes=True,
            memory_limit=memory_limit,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        before = client.run(worker_probe)
        state["worker_baseline_rss"] = max(p["rss"] for p in before.values())
        X = rows_from_npy(path, CHUNK_ROWS)
        cpu_before = client.run(cpu_seconds)
        start = time.perf_counter()
        with get_task_stream(client) as stream:
            detector = QELDODetector(eps, min_pts=MIN_PTS, n_tiles=n_tiles, shuffle_method=shuffle).fit(X)
            scores = detector.outlierness_score_.compute()
        state["time"] = time.perf_counter() - start
        after = client.run(worker_probe)
        cpu_after = client.run(cpu_seconds)
        state["worker_peak_rss"] = [p["peak"] for p in after.values()]
        state["worker_cpu"] = [cpu_after[w] - cpu_before[w] for w in cpu_after if w in cpu_before]
        # A worker that ran out of memory comes back as a new process.
        state["restarted_workers"] = len({p["pid"] for p in before.values()} - {p["pid"] for p in after.values()})
        busy: dict[str, float] = {}
        for task in stream.data:
            for step in task["startstops"]:
                if step["action"] == "compute":
                    busy[stage_of(task["key"])] = busy.get(stage_of(task["key"]), 0.0) + step["stop"] - step["start"]
        state["stage_seconds"] = busy
        state["n_tiles"] = detector.n_tiles_
        state["driver_peak_rss"] = peak_rss_bytes()
    np.save(workdir / "dask.npy", scores)
    del scores
    state["rows_per_tile"] = rows_per_tile(detector._tiled_.plan, path)
    write_state(workdir, "dask", state)


def rows_per_tile(plan, path: Path) -> dict:
    """Own and halo rows of each tile, counted again from the file."""
    X = np.load(path, mmap_mode="r")
    own = np.zeros(plan.tiles.count, dtype=np.int64)
    pairs = np.zeros(plan.tiles.count, dtype=np.int64)
    for start in range(0, len(X), CHUNK_ROWS):
        x = np.array(X[start : start + CHUNK_ROWS]) * plan.scale
        _, tiles = plan.tiles.near(x, plan.halo)
        own += np.bincount(tiles[: len(x)], minlength=plan.tiles.count)
        pairs += np.bincount(tiles, minlength=plan.tiles.count)
    return {"own": own.tolist(), "halo": (pairs - own).tolist()}


# --------------------------------------------------------------------------
# Parent


def run_child(args: list[str], workdir: Path, timeout: float | None = None) -> None:
    """Runs a child in its own process group: a cluster that hangs (its workers
    paused at their memory limit, say) ends with it, workers included."""
    command = [sys.executable, __file__, "--workdir", str(workdir), *args]
    child = subprocess.Popen(command, cwd=workdir, start_new_session=True)
    try:
        returncode = child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)  # whatever the child left behind
    if returncode:
        raise subprocess.CalledProcessError(returncode, command)


def prepare(n: int, workdir: Path) -> tuple[float, np.ndarray]:
    from scipy.spatial import cKDTree

    X, _ = make_data(n, DIMS, 1)
    # The share of points within a radius is the same in a uniform sample.
    rng = np.random.default_rng([n, 2])
    sample = X[rng.choice(n, size=min(n, CALIBRATION_ROWS), replace=False)]
    max_eps = calibrate_max_eps(sample, cKDTree(sample), SHARE)
    np.save(workdir / "X.npy", X)
    np.save(workdir / "eps.npy", np.linspace(max_eps / N_RADII, max_eps, N_RADII))
    return max_eps, sample


def measure(n: int, args, workdir: Path) -> dict:
    """The single process, then the cluster without a memory limit, then, where
    it leaves room for a worker's libraries, with each worker limited to 60% of
    the single process's peak."""
    max_eps, sample = prepare(n, workdir)
    load = [os.getloadavg()[0]]
    run_child(["--child", "single"], workdir)
    single = json.loads((workdir / "single.json").read_text())
    reference = np.load(workdir / "single.npy")
    limit = int(MEMORY_SHARE * single["peak_rss"])
    runs = []
    for memory_limit in (0, limit) if limit >= MIN_MEMORY_LIMIT else (0,):
        load.append(os.getloadavg()[0])
        dask_args = ["--child", "dask", "--memory-limit", str(memory_limit)]
        if args.n_tiles:
            dask_args += ["--n-tiles", str(args.n_tiles)]
        if args.shuffle:
            dask_args += ["--shuffle", args.shuffle]
        (workdir / "dask.json").unlink(missing_ok=True)
        timeout = LIMITED_TIMEOUT_S + LIMITED_TIMEOUT_FACTOR * single["time"] if memory_limit else None
        try:
            run_child(dask_args, workdir, timeout)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
            if not memory_limit:
                raise
            # Reported, not hidden: the limited run is the one that may fail.
            failure = "failed" if isinstance(error, subprocess.CalledProcessError) else f"stopped after {timeout:.0f} s"
            runs.append({"memory_limit": memory_limit, "error": failure})
            continue
        tiled = json.loads((workdir / "dask.json").read_text())
        tiled["identical"] = bool(np.array_equal(reference, np.load(workdir / "dask.npy")))
        runs.append(tiled)
    load.append(os.getloadavg()[0])
    return {"n": n, "max_eps": max_eps, "single": single, "runs": runs, "dask": runs[0], "load": load, "sample": sample}


def halo_shares(sample: np.ndarray, max_eps: float, counts: list[int]) -> dict[int, float]:
    """Halo rows per own row for tile counts, with the radius fixed: the shape
    of the tiles, not the number of points, sets the share."""
    from qeldo import _engine
    from qeldo.dask._geometry import _split_space

    scale = _engine.scale_for(np.abs(sample).max())
    x = sample * scale
    shares = {}
    for count in counts:
        tiles = _split_space(x, count)
        rows, _ = tiles.near(x, max_eps * scale)
        shares[count] = len(rows) / len(x) - 1
    return shares


def gib(b: float) -> str:
    return f"{b / 2**30:.2f} GiB"


def mib(b: float) -> str:
    return f"{b / 2**20:,.0f} MiB"


def report(results: list[dict], args) -> str:
    command = " ".join(["python benchmarks/scale.py", *args.argv])
    lines = [BEGIN, "", f"`{command}`", ""]
    lines += facts_table(machine())
    lines += [
        "",
        "| points | tiles | halo rows per own row | one process, one thread | 2 workers | time ratio "
        "| single peak | worker peaks | worker peak / single | worker memory limit | scores |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in results:
        s = r["single"]
        for t in r["runs"]:
            if "error" in t:
                lines.append(
                    f"| {r['n'] / 1e6:g} M | | | {s['time']:.1f} s | {t['error']} | | "
                    f"{mib(s['peak_rss'])} | | | {mib(t['memory_limit'])} | |"
                )
                continue
            halo = sum(t["rows_per_tile"]["halo"]) / r["n"]
            peaks = t["worker_peak_rss"]
            restarts = f" ({t['restarted_workers']} restarted)" if t["restarted_workers"] else ""
            lines.append(
                f"| {r['n'] / 1e6:g} M | {t['n_tiles']} | {halo:.2f} | {s['time']:.1f} s | {t['time']:.1f} s | "
                f"{t['time'] / s['time']:.2f} | {mib(s['peak_rss'])} | {', '.join(mib(p) for p in peaks)}{restarts} | "
                f"{max(peaks) / s['peak_rss']:.2f} | {mib(t['memory_limit']) if t['memory_limit'] else 'none'} | "
                f"{'identical' if t['identical'] else 'DIFFER'} |"
            )
    lines += [
        "",
        "Time: wall time of the fit, from `QELDODetector.fit` to the scores in the driver (the "
        "tasks read X from an .npy file), against `Detector.fit` alone on X in memory. A worker "
        "memory limit is Dask's: a worker spills data to disk from 60% of it, pauses at 80% and "
        "is restarted at 95%. Peaks: "
        "peak resident memory of the single process (X and the interpreter included) and of "
        "each worker process (its libraries included: "
        + ", ".join(mib(t["worker_baseline_rss"]) for r in results for t in r["runs"] if "error" not in t)
        + " before any data). Load average of the machine (1 min) before the single run, "
        "between and after: "
        + "; ".join(" / ".join(f"{v:.1f}" for v in r["load"]) for r in results)
        + " on its 2 cores; the machine is shared, so a load above 0 means other jobs took "
        "part of the cores, the 2-worker run, which needs both, suffers most.",
        "",
    ]
    largest = results[-1]
    lines += targets(largest)
    lines += per_tile(largest)
    lines += billion(largest)
    lines += ["", END]
    return "\n".join(lines) + "\n"


def targets(r: dict) -> list[str]:
    """The largest run against the goals set for it, run by run."""
    s = r["single"]
    lines = [
        f"Against the goals at {r['n'] / 1e6:g} M points (each worker's peak at most 60% of the single "
        "process's, the two workers within 1.2 times its time, the scores identical):",
        "",
    ]
    for t in r["runs"]:
        limit = (
            f"each worker limited to {mib(t['memory_limit'])}, below the single process's {mib(s['peak_rss'])}"
            if t["memory_limit"]
            else "no memory limit"
        )
        if "error" in t:
            lines.append(f"- {limit}: the fit {t['error']}")
            continue
        memory = max(t["worker_peak_rss"]) / s["peak_rss"]
        speed = t["time"] / s["time"]
        lines.append(
            f"- {limit}: worker peak {memory:.0%} ({'met' if memory <= 0.6 else 'not met'}), "
            f"time {speed:.2f} times ({'met' if speed <= 1.2 else 'not met'}), scores "
            + ("identical" if t["identical"] else "DIFFERENT")
            + (f", {t['restarted_workers']} worker(s) restarted" if t["restarted_workers"] else "")
        )
    if not any(t["memory_limit"] for t in r["runs"]):
        lines.append(
            f"- no run with a memory limit at this size: 60% of the single peak is below {mib(MIN_MEMORY_LIMIT)}, "
            "too little for a worker's libraries and one tile's search"
        )
    lines += [
        "",
        "Without a limit, a worker keeps every partition it holds in memory until its last task has used it, "
        "so at the first tiles' searches it holds all of its shuffled rows at once. With Dask's memory limit "
        "it writes the partitions that wait to disk instead, and reads each back when its tile comes up.",
    ]
    return [*lines, ""]


def per_tile(r: dict) -> list[str]:
    t = r["dask"]
    own, halo = np.array(t["rows_per_tile"]["own"]), np.array(t["rows_per_tile"]["halo"])
    stages = t["stage_seconds"]
    total_cpu = sum(t["worker_cpu"])
    lines = [
        f"Where the {r['n'] / 1e6:g} M run spent its workers' time (task seconds, both workers; "
        f"{total_cpu:.1f} s of worker CPU in all, against {r['single']['cpu']:.1f} s for the single process):",
        "",
        "| step | seconds | per million own rows |",
        "|---|---:|---:|",
    ]
    for stage, seconds in sorted(stages.items(), key=lambda kv: -kv[1]):
        lines.append(f"| {stage} | {seconds:.1f} | {seconds / (r['n'] / 1e6):.2f} |")
    lines += [
        "",
        f"Tiles held {own.min():,} to {own.max():,} own rows and {halo.min():,} to {halo.max():,} halo rows.",
        "",
    ]
    return lines


def billion(r: dict) -> list[str]:
    """What a billion points would need, from the measured costs of the largest run."""
    t, s = r["dask"], r["single"]
    n = r["n"]
    own_rows = np.array(t["rows_per_tile"]["own"])
    halo_rows = np.array(t["rows_per_tile"]["halo"])
    held = (own_rows.sum() + halo_rows.sum()) / WORKERS  # rows a worker holds
    per_row = (max(t["worker_peak_rss"]) - t["worker_baseline_rss"]) / held
    cpu_per_row = sum(t["worker_cpu"]) / n
    counts = [8, 32, 128, 512, 2048]
    shares = halo_shares(r["sample"], r["max_eps"], counts)
    lines = [
        "**A billion points, on paper.** From the run above: a worker held "
        f"{per_row:.0f} bytes per row it received (own and halo rows, at its peak, above its "
        f"libraries) and the workers spent {cpu_per_row * 1e6:.1f} CPU seconds per million rows "
        f"in all (the single process: {s['cpu'] / n * 1e6:.1f}). With the radius fixed, the halo "
        "depends only on how many tiles cut the same space; measured on a "
        f"{len(r['sample']):,}-row sample of this data:",
        "",
        "| tiles | halo rows per own row | own rows per tile at 10^9 |",
        "|---:|---:|---:|",
    ]
    lines += [f"| {c} | {shares[c]:.2f} | {BILLION / c / 1e6:,.0f} M |" for c in counts]
    lines += [
        "",
        "| tiles | machines (2 workers, 24 GiB each) | memory per worker | time, if the CPU per row holds |",
        "|---:|---:|---:|---:|",
    ]
    for count in counts:
        rows = BILLION * (1 + shares[count])
        for machines in (16, 64, 256):
            if count < WORKERS * machines:
                continue  # a worker without a tile
            memory = t["worker_baseline_rss"] + rows / (WORKERS * machines) * per_row
            seconds = cpu_per_row * BILLION * (1 + shares[count]) / (1 + halo_rows.sum() / n) / (WORKERS * machines)
            lines.append(f"| {count} | {machines} | {gib(memory)} | {seconds / 60:.0f} min |")
    return lines


def machine() -> list[tuple[str, str]]:
    return [
        ("date", utc_now()),
        ("CPU", cpu_description()),
        ("memory", total_memory()),
        ("Python", platform.python_version()),
        ("versions", versions(("qeldo_cpp", "dask", "distributed", "numpy"))),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", nargs="+", type=float, help="numbers of points (default 1e6 5e6 2e7)")
    parser.add_argument("--quick", action="store_true", help="200,000 points; prints only")
    parser.add_argument("--n-tiles", type=int, help="tiles (default: qeldo.dask's choice)")
    parser.add_argument("--shuffle", help="Dask's shuffle method (default: Dask's choice, p2p)")
    parser.add_argument("--output", type=Path, help=f"fill this report (full run: {REPORT_PATH})")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--memory-limit", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.argv = sys.argv[1:]

    if args.child == "single":
        return child_single(args.workdir)
    if args.child == "dask":
        return child_dask(args.workdir, args.memory_limit, args.n_tiles, args.shuffle)

    sizes = [200_000] if args.quick else [int(s) for s in args.sizes] if args.sizes else list(SIZES)
    output = args.output or (None if args.quick or args.sizes else REPORT_PATH)
    results = []
    for n in sizes:
        with tempfile.TemporaryDirectory(prefix="qeldo-scale-") as workdir:
            results.append(measure(n, args, Path(workdir)))
        r = results[-1]
        runs = ", ".join(
            t["error"] if "error" in t else f"{t['time']:.1f} s ({'identical' if t['identical'] else 'DIFFER'})"
            for t in r["runs"]
        )
        print(f"{n:,} points: single {r['single']['time']:.1f} s, 2 workers {runs}", flush=True)
    text = report(results, args)
    print("\n" + text)
    if output:
        replace_section(output, BEGIN, END, text.rstrip("\n"))
        print(f"written to {output}")
    if not all(t.get("identical", True) for r in results for t in r["runs"]):
        sys.exit(1)


if __name__ == "__main__":
    main()
