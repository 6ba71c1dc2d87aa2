#!/usr/bin/env python
"""Benchmark qeldo_cpp against scikit-learn and SciPy on the same scores.

    python benchmarks/run.py            # every case, writes benchmarks/RESULTS.md
    python benchmarks/run.py --quick    # small sizes, prints the table only
    python benchmarks/run.py --only "n=20000 d=3" --repeats 5

Needs the `bench` extra (scikit-learn, SciPy) next to an installed qeldo_cpp;
it installs nothing itself.

Each contender runs in its own child process, so that its peak resident memory
is its own: the child loads the case's data from .npy files, notes its resident
memory after imports and loading (the baseline), times the scoring call a few
times and writes its scores, which the parent compares with qeldo_cpp's.

The contenders compute the same scores in four ways:
  * qeldo_cpp.qeldo (and QELDO.fit / .predict for new points);
  * scikit-learn DBSCAN once per radius, counting the noise labels;
  * scikit-learn NearestNeighbors: the neighbour graph at the largest radius and
    the core distances, then a vectorised closed form (below);
  * SciPy cKDTree: the same closed form on its pairs and distances.

Closed form: ct[j] is the squared distance of j's (min_pts+1)-th nearest point,
counting j itself, or +inf when fewer than min_pts+1 points lie within max_eps.
Point i stops being an outlier once eps*eps reaches
v[i] = min over j within max_eps of i (i itself included) of max(ct[j], d2(i, j)),
so its score is #{eps : eps*eps < v[i]} / len(eps).  A new point x uses the
fitted points only, and its count is #{eps : eps < sqrt(v)}.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import importlib.metadata
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS_PATH = HERE / "RESULTS.md"

SEED = 20240611
MIN_PTS = 10
N_RADII = 30
N_NEW = 10_000  # new points scored by predict
SCATTERED_SHARE = 0.02  # of each data set, uniform over the clusters' box

# A child whose estimated need is above this is skipped rather than started:
# the machine has 24 GiB and the estimate is rough.
MEMORY_BUDGET_GB = 18.0
# On top of the budget, a hard cap on a child's address space, so that an
# underestimate ends in a MemoryError in the child rather than in the kernel's
# OOM killer picking a victim.
ADDRESS_SPACE_MARGIN = 4 * 2**30
RUN_TIMEOUT_S = 600.0  # per timed call (and for loading), else "timeout"
LONG_RUN_S = 120.0  # a call this long is not repeated
# A contender is not started when its time on a smaller case of the same
# dimension, scaled by the number of pairs, says one run would take more than
# this many timeouts: waiting for a sure timeout costs the full timeout.
HOPELESS_TIMEOUTS = 1.0


@dataclass(frozen=True)
class Limits:
    repeats: int
    memory_budget: float  # bytes
    timeout: float  # seconds


# --------------------------------------------------------------------------
# Cases


@dataclass(frozen=True)
class Case:
    n: int
    d: int
    neighbour_share: float  # wanted mean number of neighbours within max_eps, / n
    peers: bool = True  # False: qeldo_cpp alone, for sizes the peers cannot hold

    @property
    def name(self) -> str:
        return f"n={self.n} d={self.d} nb={self.neighbour_share:.1%}"


def full_cases() -> list[Case]:
    cases = [Case(n, d, share) for n in (20_000, 100_000, 300_000) for d in (2, 3, 8) for share in (0.005, 0.03)]
    # qeldo_cpp's memory does not grow with the number of pairs; at a graph of
    # some 3e10 pairs only it can run.
    cases.append(Case(1_000_000, 3, 0.03, peers=False))
    return cases


def quick_cases() -> list[Case]:
    return [
        Case(4_000, 2, 0.005),
        Case(4_000, 3, 0.03),
        Case(4_000, 8, 0.005),
        Case(20_000, 3, 0.005, peers=False),
    ]


# --------------------------------------------------------------------------
# Data


def make_data(n: int, d: int, n_new: int) -> tuple[np.ndarray, np.ndarray]:
    """A mixture of Gaussian clusters plus scattered points, and new points drawn
    from the same distribution. Cases of equal n and d get the same data."""
    rng = np.random.default_rng([SEED, n, d])
    n_clusters = 8
    centres = rng.uniform(0.0, 100.0, size=(n_clusters, d))
    spreads = rng.uniform(1.0, 6.0, size=n_clusters)
    weights = rng.dirichlet(np.full(n_clusters, 2.0))
    low = centres.min(axis=0) - 3 * spreads.max()
    high = centres.max(axis=0) + 3 * spreads.max()

    def sample(m: int) -> np.ndarray:
        n_scattered = round(SCATTERED_SHARE * m)
        which = rng.choice(n_clusters, size=m - n_scattered, p=weights)
        clustered = centres[which] + rng.normal(size=(m - n_scattered, d)) * spreads[which, None]
        scattered = rng.uniform(low, high, size=(n_scattered, d))
        points = np.vstack([clustered, scattered])
        return points[rng.permutation(m)]

    return sample(n), sample(n_new)


def calibrate_max_eps(X: np.ndarray, tree: Any, share: float) -> float:
    """The radius at which a sample of points has on average `share * n` other
    points within reach, by bisection (the exact mean is measured afterwards)."""
    n = len(X)
    rng = np.random.default_rng([SEED, n, X.shape[1], 1])
    sample = X[rng.choice(n, size=min(n, 1000), replace=False)]
    target = share * n

    def mean_neighbours(r: float) -> float:
        return float(tree.query_ball_point(sample, r, return_length=True).mean()) - 1.0

    low, high = 0.0, 1.0
    while mean_neighbours(high) < target:
        low, high = high, 2 * high
    for _ in range(60):
        mid = 0.5 * (low + high)
        got = mean_neighbours(mid)
        if abs(got - target) <= 0.002 * target:
            return mid
        low, high = (mid, high) if got < target else (low, mid)
    return 0.5 * (low + high)


# --------------------------------------------------------------------------
# Contenders (these run in the child process)


def squared_radii_sorted(eps: np.ndarray) -> np.ndarray:
    return np.sort(eps) ** 2


def fit_scores(v: np.ndarray, eps: np.ndarray) -> np.ndarray:
    """Share of radii with eps*eps < v."""
    return np.searchsorted(squared_radii_sorted(eps), v, side="left") / len(eps)


def new_point_scores(v: np.ndarray, eps: np.ndarray) -> np.ndarray:
    """Share of radii with eps < sqrt(v), as qeldo_cpp counts them for new points."""
    return np.searchsorted(np.sort(eps), np.sqrt(v), side="left") / len(eps)


def row_minimum(values: np.ndarray, indptr: np.ndarray) -> np.ndarray:
    """Minimum of each CSR row, +inf for an empty row."""
    out = np.full(len(indptr) - 1, np.inf)
    filled = np.diff(indptr) > 0
    if filled.any():
        # Empty rows left out of the starts: each remaining slice then ends
        # where the next filled row starts, which is its own end.
        out[filled] = np.minimum.reduceat(values, indptr[:-1][filled])
    return out


def closed_form_v(ct2: np.ndarray, indptr: np.ndarray, indices: np.ndarray, d2: np.ndarray) -> np.ndarray:
    """min over each row's neighbours j of max(ct2[j], d2); d2 is overwritten."""
    np.maximum(d2, ct2[indices], out=d2)
    return row_minimum(d2, indptr)


def score_qeldo(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    import qeldo_cpp

    return np.asarray(qeldo_cpp.qeldo(X, eps, min_pts))


def score_dbscan(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    from sklearn.cluster import DBSCAN

    noise = np.zeros(len(X), dtype=np.int64)
    for e in eps:
        # DBSCAN's min_samples counts the point itself.
        labels = DBSCAN(eps=float(e), min_samples=min_pts + 1).fit(X).labels_
        noise += labels == -1
    return noise / len(eps)


def sklearn_core_dist2(nn: Any, X: np.ndarray, min_pts: int, max_eps: float) -> np.ndarray:
    # With X passed in, each point is its own first neighbour at distance 0.
    dist, _ = nn.kneighbors(X, n_neighbors=min_pts + 1)
    ct2 = dist[:, -1] ** 2
    # Only neighbours within max_eps count: a point short of them is never core.
    ct2[ct2 > max_eps * max_eps] = np.inf
    return ct2


def score_sklearn(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    from sklearn.neighbors import NearestNeighbors

    max_eps = float(eps.max())
    nn = NearestNeighbors(radius=max_eps).fit(X)
    ct2 = sklearn_core_dist2(nn, X, min_pts, max_eps)
    # X=None leaves each point out of its own row; its self term is ct2 itself.
    graph = nn.radius_neighbors_graph(mode="distance")
    d2 = np.square(graph.data, out=graph.data)
    v = np.minimum(closed_form_v(ct2, graph.indptr, graph.indices, d2), ct2)
    return fit_scores(v, eps)


def ckdtree_core_dist2(tree: Any, X: np.ndarray, min_pts: int, max_eps: float) -> np.ndarray:
    # Missing neighbours (beyond max_eps) come back as +inf.
    dist, _ = tree.query(X, k=min_pts + 1, distance_upper_bound=max_eps)
    return dist[:, -1] ** 2


def score_ckdtree(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    from scipy.spatial import cKDTree

    max_eps = float(eps.max())
    tree = cKDTree(X)
    ct2 = ckdtree_core_dist2(tree, X, min_pts, max_eps)
    # All ordered pairs within max_eps, (i, i) included at distance 0.
    pairs = tree.sparse_distance_matrix(tree, max_eps, output_type="ndarray")
    # In place where possible: the pairs alone take 24 bytes each.
    reach = ct2[pairs["j"]]
    d2 = pairs["v"]
    np.maximum(reach, np.square(d2, out=d2), out=reach)
    v = np.full(len(X), np.inf)
    np.minimum.at(v, pairs["i"], reach)
    return fit_scores(v, eps)


def fit_qeldo(X: np.ndarray, eps: np.ndarray, min_pts: int) -> Any:
    import qeldo_cpp

    return qeldo_cpp.QELDO(eps, min_pts).fit(X)


def predict_qeldo(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    return np.asarray(model.predict(X_new))


def fit_sklearn(X: np.ndarray, eps: np.ndarray, min_pts: int) -> Any:
    from sklearn.neighbors import NearestNeighbors

    max_eps = float(eps.max())
    nn = NearestNeighbors(radius=max_eps).fit(X)
    return nn, sklearn_core_dist2(nn, X, min_pts, max_eps)


def predict_sklearn(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    nn, ct2 = model
    graph = nn.radius_neighbors_graph(X_new, mode="distance")
    d2 = np.square(graph.data, out=graph.data)
    return new_point_scores(closed_form_v(ct2, graph.indptr, graph.indices, d2), eps)


def fit_ckdtree(X: np.ndarray, eps: np.ndarray, min_pts: int) -> Any:
    from scipy.spatial import cKDTree

    max_eps = float(eps.max())
    tree = cKDTree(X)
    return tree, X, ckdtree_core_dist2(tree, X, min_pts, max_eps)


def predict_ckdtree(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    tree, X, ct2 = model
    neighbours = tree.query_ball_point(X_new, float(eps.max()), return_sorted=False)
    counts = np.fromiter(map(len, neighbours), dtype=np.intp, count=len(neighbours))
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = np.concatenate([np.asarray(row, dtype=np.intp) for row in neighbours]) if indptr[-1] else np.empty(0, np.intp)
    del neighbours
    rows = np.repeat(np.arange(len(X_new)), counts)
    # query_ball_point gives no distances: recompute them one axis at a time.
    d2 = np.zeros(len(indices))
    for axis in range(X.shape[1]):
        diff = X_new[rows, axis] - X[indices, axis]
        d2 += diff * diff
    return new_point_scores(closed_form_v(ct2, indptr, indices, d2), eps)


@dataclass(frozen=True)
class Contender:
    name: str
    task: str  # "score": scores of the fitted points; "predict": of new points
    modules: tuple[str, ...]  # imported before the baseline memory is taken
    score: Callable[..., np.ndarray] | None = None  # score(X, eps, min_pts)
    fit: Callable[..., Any] | None = None  # fit(X, eps, min_pts) -> model
    predict: Callable[..., np.ndarray] | None = None  # predict(model, X_new, eps)
    # Memory guard: bytes per ordered pair within max_eps among the fitted
    # points, and among (new point, fitted point), measured on this machine
    # and rounded up.
    bytes_per_pair: float = 0.0
    bytes_per_new_pair: float = 0.0
    peer: bool = True


CONTENDERS = [
    # qeldo_cpp's memory is linear in n, independent of the pairs.
    Contender("qeldo_cpp", "score", ("qeldo_cpp",), score=score_qeldo, peer=False),
    Contender("sklearn DBSCAN x30", "score", ("sklearn.cluster",), score=score_dbscan, bytes_per_pair=14),
    Contender("sklearn NearestNeighbors", "score", ("sklearn.neighbors",), score=score_sklearn, bytes_per_pair=56),
    Contender("scipy cKDTree", "score", ("scipy.spatial",), score=score_ckdtree, bytes_per_pair=48),
    Contender(
        "qeldo_cpp", "predict", ("qeldo_cpp",), fit=fit_qeldo, predict=predict_qeldo, peer=False,
    ),
    Contender(
        "sklearn NearestNeighbors", "predict", ("sklearn.neighbors",), fit=fit_sklearn, predict=predict_sklearn,
        bytes_per_new_pair=48,
    ),
    Contender(
        "scipy cKDTree", "predict", ("scipy.spatial",), fit=fit_ckdtree, predict=predict_ckdtree,
        bytes_per_new_pair=72,
    ),
]


def contender_key(c: Contender) -> str:
    return f"{c.task}:{c.name}"


# --------------------------------------------------------------------------
# Child process


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux: KiB


def child_main(key: str, workdir: Path, repeats: int, address_space: int) -> None:
    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    contender = next(c for c in CONTENDERS if contender_key(c) == key)
    state_path = workdir / "state.json"
    state: dict[str, Any] = {"times": [], "cpu_times": [], "fit_time": None, "error": None}

    def save() -> None:
        state["peak_rss"] = peak_rss_bytes()
        tmp = state_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(state))
        tmp.replace(state_path)  # the parent never reads half a file

    for module in contender.modules:
        importlib.import_module(module)
    X = np.load(workdir / "X.npy")
    eps = np.load(workdir / "eps.npy")
    X_new = np.load(workdir / "X_new.npy") if contender.task == "predict" else None
    min_pts = json.loads((workdir / "case.json").read_text())["min_pts"]
    state["baseline_rss"] = peak_rss_bytes()
    save()
    try:
        model = None
        if contender.task == "predict":
            assert contender.fit is not None and contender.predict is not None
            start = time.perf_counter()
            model = contender.fit(X, eps, min_pts)
            state["fit_time"] = time.perf_counter() - start
            save()
        for run in range(repeats):
            start, cpu_start = time.perf_counter(), time.process_time()
            if contender.score is not None:
                scores = contender.score(X, eps, min_pts)
            else:
                assert contender.predict is not None
                scores = contender.predict(model, X_new, eps)
            elapsed = time.perf_counter() - start
            state["times"].append(elapsed)
            # CPU time too: on a busy machine it stays near the quiet wall time.
            state["cpu_times"].append(time.process_time() - cpu_start)
            if run == 0:
                np.save(workdir / "scores.npy", scores)
            del scores
            save()
            if elapsed > LONG_RUN_S:
                break
    except MemoryError:
        state["error"] = "out of memory"
    except Exception as exc:  # reported in the table, not hidden
        state["error"] = f"{type(exc).__name__}: {exc}"
    save()


# --------------------------------------------------------------------------
# Parent process


@dataclass
class CaseData:
    case: Case
    max_eps: float
    mean_neighbours: float  # other points within max_eps, averaged over X
    pairs: int  # ordered pairs (i != j) of X within max_eps
    new_pairs: int  # (new point, fitted point) pairs within max_eps, estimated
    setup_s: float


@dataclass
class Outcome:
    contender: Contender
    times: list[float] = field(default_factory=list)
    cpu_times: list[float] = field(default_factory=list)
    fit_time: float | None = None
    peak_rss: int | None = None
    baseline_rss: int | None = None
    status: str = ""  # why there is no time, if there is none
    agreement: str = ""


def memory_estimate(c: Contender, data: CaseData) -> float:
    base = 300e6 + 200 * data.case.n  # interpreter, libraries, data, trees
    return base + c.bytes_per_pair * data.pairs + c.bytes_per_new_pair * data.new_pairs


def run_child(c: Contender, workdir: Path, limits: Limits) -> Outcome:
    outcome = Outcome(c)
    state_path = workdir / "state.json"
    for stale in (state_path, workdir / "scores.npy"):
        stale.unlink(missing_ok=True)
    stderr_path = workdir / "stderr.txt"
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", contender_key(c),
           "--workdir", str(workdir), "--repeats", str(limits.repeats),
           "--address-space", str(int(limits.memory_budget + ADDRESS_SPACE_MARGIN))]
    env = dict(os.environ)
    # One thread each: qeldo_cpp is single-threaded, so are the peers by default.
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    with open(stderr_path, "wb") as stderr:
        # The child's stdout carries qeldo_cpp's progress bars: discard it.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=stderr, env=env)
        last_change, last_seen, timed_out = time.monotonic(), None, False
        while proc.poll() is None:
            time.sleep(0.2)
            seen = json.loads(state_path.read_text()) if state_path.exists() else None
            progress = None if seen is None else (len(seen["times"]), seen["fit_time"])
            if progress != last_seen:
                last_seen, last_change = progress, time.monotonic()
            elif time.monotonic() - last_change > limits.timeout:
                proc.kill()
                proc.wait()
                timed_out = True
    state = json.loads(state_path.read_text()) if state_path.exists() else {}
    outcome.times = state.get("times", [])
    outcome.cpu_times = state.get("cpu_times", [])
    outcome.fit_time = state.get("fit_time")
    outcome.peak_rss = state.get("peak_rss")
    outcome.baseline_rss = state.get("baseline_rss")
    if timed_out:
        outcome.status = f"timeout (> {limits.timeout:.0f} s)"
    elif state.get("error"):
        outcome.status = state["error"]
    elif proc.returncode != 0:
        tail = stderr_path.read_text(errors="replace").strip().splitlines()[-1:] or ["no message"]
        outcome.status = f"failed (exit {proc.returncode}): {tail[0]}"
    return outcome


def compare(scores: np.ndarray, reference: np.ndarray) -> str:
    if scores.shape != reference.shape:
        return f"shape {scores.shape} vs {reference.shape}"
    differ = scores != reference
    if not differ.any():
        return "identical"
    return f"{int(differ.sum())} differ, max abs diff {np.abs(scores - reference).max():.4g}"


def prepare_case(case: Case, workdir: Path) -> CaseData:
    from scipy.spatial import cKDTree

    start = time.perf_counter()
    X, X_new = make_data(case.n, case.d, N_NEW)
    tree = cKDTree(X)
    max_eps = calibrate_max_eps(X, tree, case.neighbour_share)
    pairs = int(tree.count_neighbors(tree, max_eps)) - case.n
    mean_neighbours = pairs / case.n
    # New points come from the same distribution: a sample gives their pairs.
    new_pairs = int(tree.query_ball_point(X_new[:1000], max_eps, return_length=True).mean() * len(X_new))
    eps = np.linspace(max_eps / N_RADII, max_eps, N_RADII)
    np.save(workdir / "X.npy", X)
    np.save(workdir / "X_new.npy", X_new)
    np.save(workdir / "eps.npy", eps)
    (workdir / "case.json").write_text(json.dumps({"min_pts": MIN_PTS, "max_eps": max_eps}))
    return CaseData(case, max_eps, mean_neighbours, pairs, new_pairs, time.perf_counter() - start)


# What each contender did on earlier cases, by (task, contender, d): the
# largest number of pairs it finished with its longest step in seconds, and the
# smallest number of pairs on which it timed out.
History = dict[tuple[str, str, int], dict[str, Any]]


def hopeless(c: Contender, data: CaseData, history: History, timeout: float) -> str | None:
    if not c.peer:  # qeldo_cpp's time does not scale with the pairs
        return None
    seen = history.get((c.task, c.name, data.case.d), {})
    if "timeout_pairs" in seen and data.pairs >= seen["timeout_pairs"]:
        return f"skipped: timed out with {seen['timeout_pairs']:.3g} pairs"
    if "done" in seen:
        pairs, seconds = seen["done"]
        expected = seconds * data.pairs / pairs
        if expected > HOPELESS_TIMEOUTS * timeout:
            return f"skipped: a run would take ~{expected / 60:.0f} min"
    return None


def remember(c: Contender, data: CaseData, outcome: Outcome, history: History) -> None:
    seen = history.setdefault((c.task, c.name, data.case.d), {})
    if outcome.status.startswith("timeout") and data.pairs < seen.get("timeout_pairs", float("inf")):
        seen["timeout_pairs"] = data.pairs
    if outcome.times and data.pairs > seen.get("done", (0, 0.0))[0]:
        seen["done"] = (data.pairs, max(max(outcome.times), outcome.fit_time or 0.0))


def run_case(case: Case, limits: Limits, history: History) -> tuple[CaseData, list[Outcome]]:
    workdir = Path(tempfile.mkdtemp(prefix="qeldo-bench-"))
    try:
        data = prepare_case(case, workdir)
        print(f"\n{case.name}: max_eps {data.max_eps:.4g}, mean neighbours {data.mean_neighbours:.1f} "
              f"({data.mean_neighbours / case.n:.2%} of n), {data.pairs:.3g} pairs "
              f"(data ready in {data.setup_s:.1f} s)", flush=True)
        outcomes: list[Outcome] = []
        references: dict[str, np.ndarray] = {}
        for c in CONTENDERS:
            if c.peer and not case.peers:
                continue
            need = memory_estimate(c, data)
            too_slow = hopeless(c, data, history, limits.timeout)
            if need > limits.memory_budget:
                outcome = Outcome(c, status=f"skipped: needs ~{need / 1e9:.0f} GB")
            elif too_slow:
                outcome = Outcome(c, status=too_slow)
            else:
                outcome = run_child(c, workdir, limits)
                remember(c, data, outcome, history)
                if (workdir / "scores.npy").exists():
                    scores = np.load(workdir / "scores.npy")
                    if not c.peer:
                        references[c.task] = scores
                    elif c.task in references:
                        outcome.agreement = compare(scores, references[c.task])
                    else:
                        outcome.agreement = "no qeldo_cpp scores to compare"
            outcomes.append(outcome)
            print(f"  {c.task:7} {c.name:26} {describe(outcome)}", flush=True)
        return data, outcomes
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def describe(o: Outcome) -> str:
    if not o.times:
        return o.status
    text = f"{statistics.median(o.times):.3f} s (runs: {', '.join(f'{t:.3f}' for t in o.times)}"
    text += f"; CPU {statistics.median(o.cpu_times):.3f} s)" if o.cpu_times else ")"
    if o.fit_time is not None:
        text += f", fit {o.fit_time:.3f} s"
    if o.peak_rss:
        text += f", peak {o.peak_rss / 2**20:.0f} MiB"
    if o.status:
        text += f", {o.status}"
    if o.agreement:
        text += f", {o.agreement}"
    return text


# --------------------------------------------------------------------------
# Report


def machine_info() -> list[tuple[str, str]]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = "unknown"
    try:
        total_kib = int(Path("/proc/meminfo").read_text().split()[1])
        memory = f"{total_kib / 2**20:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass

    def version(dist: str) -> str:
        try:
            return importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            return "not installed"

    return [
        ("date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("CPU", f"{cpu}, {os.cpu_count()} cores"),
        ("memory", memory),
        ("OS", platform.platform()),
        ("Python", platform.python_version()),
        ("numpy", version("numpy")),
        ("scikit-learn", version("scikit-learn")),
        ("scipy", version("scipy")),
        ("qeldo_cpp", version("qeldo_cpp")),
    ]


def mib(x: int | None) -> str:
    return "" if x is None else f"{x / 2**20:,.0f}"


def report(results: list[tuple[CaseData, list[Outcome]]], limits: Limits, total_s: float, argv: list[str]) -> str:
    command = " ".join(["python benchmarks/run.py", *argv])
    lines = ["# qeldo_cpp benchmark", "", f"`{command}`", ""]
    lines += ["| | |", "|---|---|"] + [f"| {k} | {v} |" for k, v in machine_info()]
    lines += [f"| total run time | {total_s / 60:.1f} min |", ""]
    lines += [
        f"Data: mixtures of 8 Gaussian clusters plus {SCATTERED_SHARE:.0%} uniformly scattered points, "
        f"seeded; min_pts = {MIN_PTS}; {N_RADII} radii `np.linspace(max_eps/{N_RADII}, max_eps, {N_RADII})`; "
        f"predict scores {N_NEW:,} new points from the same distribution. "
        "`nb` is the wanted mean number of other points within max_eps, as a share of n; "
        "the table gives the mean actually measured over all points and the number of "
        "ordered pairs (i != j) within max_eps.",
        "",
        "| case | max_eps | mean neighbours | share of n | pairs |",
        "|---|---:|---:|---:|---:|",
    ]
    for data, _ in results:
        lines.append(f"| {data.case.name} | {data.max_eps:.4g} | {data.mean_neighbours:,.1f} | "
                     f"{data.mean_neighbours / data.case.n:.2%} | {data.pairs:.3g} |")
    lines += [
        "",
        f"Time: median wall time of the runs (up to {limits.repeats}; fewer when a run takes over "
        f"{LONG_RUN_S:.0f} s) of the scoring call alone, or of `predict` alone for the predict "
        "rows, whose fit (one run) has its own column; CPU is the same runs' process CPU "
        "time, which matches the wall time unless something else competes for the cores. Each contender runs alone in its "
        "own process, on one thread: peak is that process's peak resident memory (fit "
        "included for predict rows), baseline its resident memory after imports and "
        "loading the data. Ratios are peer / qeldo_cpp (median time, peak memory). Scores "
        "are those of the first run, compared with qeldo_cpp's point by point. A contender "
        f"is skipped when its estimated memory exceeds the {limits.memory_budget / 1e9:g} GB budget, or "
        "when its time on a smaller case of the same dimension, scaled by the number of pairs, "
        f"says one run would exceed the {limits.timeout:.0f} s timeout. A case without peer rows "
        "ran qeldo_cpp alone: every peer would need far more memory than the machine has.",
        "",
        "| case | task | contender | time (s) | CPU (s) | runs | fit (s) | time ratio "
        "| peak (MiB) | baseline (MiB) | memory ratio | scores vs qeldo_cpp |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for data, outcomes in results:
        reference = {o.contender.task: o for o in outcomes if not o.contender.peer and o.times}
        for o in outcomes:
            c = o.contender
            cells = [data.case.name, c.task, c.name]
            if o.times:
                median = statistics.median(o.times)
                runs = str(len(o.times))
                if o.status:
                    runs += f" ({o.status})"
                elif len(o.times) < limits.repeats:
                    runs += " (long runs)"
                cells += [f"{median:.3f}", f"{statistics.median(o.cpu_times):.3f}" if o.cpu_times else "", runs]
            else:
                cells += [o.status, "", ""]
            cells.append("" if o.fit_time is None else f"{o.fit_time:.3f}")
            ref = reference.get(c.task)
            time_ratio = mem_ratio = ""
            # No ratios without a finished run: a killed child peaked only as far as it got.
            if c.peer and ref is not None and o.times:
                time_ratio = ratio(statistics.median(o.times) / statistics.median(ref.times))
                if o.peak_rss and ref.peak_rss:
                    mem_ratio = ratio(o.peak_rss / ref.peak_rss)
            cells += [time_ratio, mib(o.peak_rss), mib(o.baseline_rss), mem_ratio]
            cells.append(o.agreement if c.peer else "(reference)" if o.times else "")
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def ratio(x: float) -> str:
    """Two significant figures, never in exponent form: 130x reads better than 1.3e+02x."""
    return f"{float(f'{x:.2g}'):,g}x"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small cases only; writes nothing unless --output")
    parser.add_argument("--output", type=Path, help=f"write the Markdown report here (full run: {RESULTS_PATH})")
    parser.add_argument("--only", metavar="SUBSTRING", help='run the cases whose name contains this, e.g. "n=20000 d=3"')
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per contender (default 3)")
    parser.add_argument("--memory-budget", type=float, default=MEMORY_BUDGET_GB, metavar="GB",
                        help=f"skip a contender estimated to need more (default {MEMORY_BUDGET_GB:g})")
    parser.add_argument("--timeout", type=float, default=RUN_TIMEOUT_S, metavar="S",
                        help=f"give up on a contender after a step this long (default {RUN_TIMEOUT_S:g})")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--address-space", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        child_main(args.child, args.workdir, args.repeats, args.address_space)
        return

    cases = quick_cases() if args.quick else full_cases()
    if args.only:
        cases = [c for c in cases if args.only in c.name]
    if args.list or not cases:
        print("\n".join(c.name for c in cases) or "no case matches")
        return
    output = args.output or (None if args.quick else RESULTS_PATH)

    start = time.perf_counter()
    limits = Limits(args.repeats, args.memory_budget * 1e9, args.timeout)
    history: History = {}
    results = [run_case(case, limits, history) for case in cases]
    text = report(results, limits, time.perf_counter() - start, sys.argv[1:])
    print("\n" + text)
    if output:
        output.write_text(text)
        print(f"written to {output}")


if __name__ == "__main__":
    main()
