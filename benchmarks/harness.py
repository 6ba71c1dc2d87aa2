"""How run.py measures: each contender in a child process of its own, within
limits of memory and time, skipping what earlier cases show cannot finish, and
measuring again what ran while other processes kept the cores busy.

Each contender runs in its own child process, so that its peak resident memory
is its own: the child loads the case's data from .npy files, notes its resident
memory after imports and loading (the baseline), times the scoring call a few
times and writes its scores, which the parent compares with qeldo's. The child
reports through state.json in the case's folder, rewritten after every step:
the parent reads progress from it, and a step without progress for longer than
the timeout ends the child.
"""

from __future__ import annotations

import importlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from cases import MIN_PTS, N_NEW, N_RADII, Case, calibrate_max_eps, make_data
from common import peak_rss_bytes, trimmed_resident_bytes
from contenders import CONTENDERS, KNN, ONE_THREAD, Contender, contender_key

# The child is started through the entry point, with its hidden --child option.
ENTRY_POINT = Path(__file__).resolve().with_name("run.py")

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
# Cores kept busy by other processes above which a row counts as measured on a shared machine.
CONTENDED = 0.25


@dataclass(frozen=True)
class Limits:
    repeats: int
    memory_budget: float  # bytes
    timeout: float  # seconds
    quiet_wait: float  # seconds a child may wait for other processes to leave the cores idle
    retries: int  # more attempts at a row whose process shared its cores with others


# --------------------------------------------------------------------------
# Child process


def save_state(path: Path, state: dict[str, Any]) -> None:
    state["peak_rss"] = peak_rss_bytes()
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(state))
    tmp.replace(path)  # the parent never reads half a file


def missing_module(contender: Contender) -> str | None:
    for module in contender.modules:
        try:
            importlib.import_module(module)
        except ImportError as exc:
            return exc.name or module
    return None


def child_main(key: str, workdir: Path, repeats: int, address_space: int) -> None:
    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    contender = next(c for c in CONTENDERS if contender_key(c) == key)
    state_path = workdir / "state.json"
    state: dict[str, Any] = {"times": [], "cpu_times": [], "fit_time": None, "kept_rss": None, "error": None}
    missing = missing_module(contender)
    if missing:
        state["error"] = f"skipped: {missing} is not installed"
        save_state(state_path, state)
        return
    X = np.load(workdir / "X.npy")
    eps = np.load(workdir / "eps.npy")
    X_new = np.load(workdir / "X_new.npy") if contender.task == "predict" else None
    min_pts = json.loads((workdir / "case.json").read_text())["min_pts"]
    state["baseline_rss"] = peak_rss_bytes()
    save_state(state_path, state)
    try:
        time_calls(contender, X, X_new, eps, min_pts, repeats, workdir, state)
    except MemoryError:
        state["error"] = "out of memory"
    except Exception as exc:  # reported in the table, not hidden
        state["error"] = f"{type(exc).__name__}: {exc}"
    save_state(state_path, state)


def time_calls(
    contender: Contender,
    X: np.ndarray,
    X_new: np.ndarray | None,
    eps: np.ndarray,
    min_pts: int,
    repeats: int,
    workdir: Path,
    state: dict[str, Any],
) -> None:
    """The fit once for a predict row, then the scoring call up to `repeats` times,
    saving the state after each and the first run's scores."""
    state_path = workdir / "state.json"
    model = None
    if contender.task == "predict":
        assert contender.fit is not None and contender.predict is not None
        before = trimmed_resident_bytes()
        start = time.perf_counter()
        model = contender.fit(X, eps, min_pts)
        state["fit_time"] = time.perf_counter() - start
        state["kept_rss"] = trimmed_resident_bytes() - before
        save_state(state_path, state)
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
        save_state(state_path, state)
        if elapsed > LONG_RUN_S:
            break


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
    kept_rss: int | None = None  # resident memory a fitted model added
    load: float | None = None  # the machine's 1-minute load average as the child started
    others: float | None = None  # cores busy with other processes, on average, while it ran
    status: str = ""  # why there is no time, if there is none
    agreement: str = ""


Results = list[tuple[CaseData, list[Outcome]]]


def memory_estimate(c: Contender, data: CaseData) -> float:
    base = 300e6 + 200 * data.case.n  # interpreter, libraries, data, trees
    return base + c.bytes_per_pair * data.pairs + c.bytes_per_new_pair * data.new_pairs


def busy_cpu_s() -> float:
    """CPU seconds all cores have spent busy since boot, every process's together."""
    ticks = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:9]]
    idle = ticks[3] + ticks[4]  # idle, waiting for I/O
    return (sum(ticks) - idle) / os.sysconf("SC_CLK_TCK")


def own_cpu_s() -> float:
    """CPU seconds of this process and its finished children."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def wait_until_quiet(max_wait: float) -> None:
    """Wait, at most max_wait seconds, for other processes to leave the cores idle: the
    machine may be shared, and a contended run measures the other jobs too."""
    deadline = time.monotonic() + max_wait
    while time.monotonic() < deadline:
        busy, mine, start = busy_cpu_s(), own_cpu_s(), time.monotonic()
        time.sleep(2.0)
        others = (busy_cpu_s() - busy - (own_cpu_s() - mine)) / (time.monotonic() - start)
        if others < 0.2:
            return


def child_env(c: Contender) -> dict[str, str]:
    env = dict(os.environ)
    # One thread each unless the contender is there to use every core: qeldo_cpp is
    # single-threaded, and so are the peers by default but for their OpenMP and BLAS pools.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        if c.all_cores:
            env.pop(name, None)  # the libraries' default: every core
        else:
            env[name] = "1"
    return env


def wait_for(proc: subprocess.Popen, state_path: Path, timeout: float) -> bool:
    """Waits for the child to end, killing it once a step has gone on longer than
    `timeout`; True if it was killed."""
    last_change, last_seen, timed_out = time.monotonic(), None, False
    while proc.poll() is None:
        time.sleep(0.2)
        seen = json.loads(state_path.read_text()) if state_path.exists() else None
        progress = None if seen is None else (len(seen["times"]), seen["fit_time"])
        if progress != last_seen:
            last_seen, last_change = progress, time.monotonic()
        elif time.monotonic() - last_change > timeout:
            proc.kill()
            proc.wait()
            timed_out = True
    return timed_out


def run_child(c: Contender, workdir: Path, limits: Limits) -> Outcome:
    outcome = Outcome(c)
    state_path = workdir / "state.json"
    for stale in (state_path, workdir / "scores.npy"):
        stale.unlink(missing_ok=True)
    stderr_path = workdir / "stderr.txt"
    cmd = [
        sys.executable,
        str(ENTRY_POINT),
        "--child",
        contender_key(c),
        "--workdir",
        str(workdir),
        "--repeats",
        str(limits.repeats),
        "--address-space",
        str(int(limits.memory_budget + ADDRESS_SPACE_MARGIN)),
    ]
    wait_until_quiet(limits.quiet_wait)
    outcome.load = os.getloadavg()[0]
    busy, mine, started = busy_cpu_s(), own_cpu_s(), time.monotonic()
    with open(stderr_path, "wb") as stderr:
        # The child's stdout carries qeldo_cpp's progress bars: discard it.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=stderr, env=child_env(c))
        timed_out = wait_for(proc, state_path, limits.timeout)
    # At least 0: the counters tick every 10 ms or so, and a short child can land between ticks.
    outcome.others = max(0.0, (busy_cpu_s() - busy - (own_cpu_s() - mine)) / (time.monotonic() - started))
    state = json.loads(state_path.read_text()) if state_path.exists() else {}
    outcome.times = state.get("times", [])
    outcome.cpu_times = state.get("cpu_times", [])
    outcome.fit_time = state.get("fit_time")
    outcome.peak_rss = state.get("peak_rss")
    outcome.baseline_rss = state.get("baseline_rss")
    outcome.kept_rss = state.get("kept_rss")
    if timed_out:
        outcome.status = f"timeout (> {limits.timeout:.0f} s)"
    elif state.get("error"):
        outcome.status = state["error"]
        if outcome.status.startswith("skipped"):  # it only imported
            outcome.peak_rss = outcome.baseline_rss = None
    elif proc.returncode != 0:
        tail = stderr_path.read_text(errors="replace").strip().splitlines()[-1:] or ["no message"]
        outcome.status = f"failed (exit {proc.returncode}): {tail[0]}"
    return outcome


def compare(scores: np.ndarray, reference: np.ndarray, exact: bool = True) -> str:
    if scores.shape != reference.shape:
        return f"shape {scores.shape} vs {reference.shape}"
    differ = scores != reference
    if not differ.any():
        return "identical"
    # Two libraries' distances may sum the squares in another order.
    if not exact and np.allclose(scores, reference, rtol=1e-12, atol=0.0):
        return "equal to 1e-12"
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


def contended(o: Outcome) -> bool:
    return bool(o.times) and o.others is not None and o.others > CONTENDED


# Per case and task: the contender whose scores the others are compared with, and its scores.
References = dict[str, tuple[str, np.ndarray]]


def check_scores(c: Contender, outcome: Outcome, scores: np.ndarray, references: References) -> None:
    """The first scores of each task are the reference: qeldo's (qeldo_cpp's when both
    groups run), or for the floor the first k-th distances; later ones are compared with it."""
    if c.task not in references and (not c.peer or c.task == KNN):
        references[c.task] = (contender_key(c), scores)
    elif c.task not in references:
        outcome.agreement = "no qeldo scores to compare"
    elif references[c.task][0] != contender_key(c):
        outcome.agreement = compare(scores, references[c.task][1], exact=c.task != KNN)


def runs_on(c: Contender, case: Case, tables: set[str], only: set[str] | None) -> bool:
    if c.table not in tables or (c.peer and not case.peers):
        return False
    if c.table != ONE_THREAD and not case.all_cores:
        return False
    return only is None or contender_key(c) in only


def measure(
    c: Contender, data: CaseData, workdir: Path, limits: Limits, history: History, references: References
) -> Outcome:
    """One contender on a prepared case, unless its memory or an earlier case's time rules it out."""
    need = memory_estimate(c, data)
    too_slow = hopeless(c, data, history, limits.timeout)
    if need > limits.memory_budget:
        return Outcome(c, status=f"skipped: needs ~{need / 1e9:.0f} GB")
    if too_slow:
        return Outcome(c, status=too_slow)
    outcome = run_child(c, workdir, limits)
    remember(c, data, outcome, history)
    if (workdir / "scores.npy").exists():
        check_scores(c, outcome, np.load(workdir / "scores.npy"), references)
    return outcome


def run_case(
    case: Case, tables: set[str], limits: Limits, history: History, references: References, only: set[str] | None = None
) -> tuple[CaseData, list[Outcome]]:
    """Runs the case's contenders of these tables, or of them those whose keys are in `only`."""
    workdir = Path(tempfile.mkdtemp(prefix="qeldo-bench-"))
    try:
        data = prepare_case(case, workdir)
        print(
            f"\n{case.name}: max_eps {data.max_eps:.4g}, mean neighbours {data.mean_neighbours:.1f} "
            f"({data.mean_neighbours / case.n:.2%} of n), {data.pairs:.3g} pairs "
            f"(data ready in {data.setup_s:.1f} s)",
            flush=True,
        )
        outcomes: list[Outcome] = []
        for c in CONTENDERS:
            if not runs_on(c, case, tables, only):
                continue
            outcome = measure(c, data, workdir, limits, history, references)
            outcomes.append(outcome)
            print(f"  {c.task:7} {c.name:34} {describe(outcome)}", flush=True)
        return data, outcomes
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run_all(cases: list[Case], tables: set[str], limits: Limits) -> Results:
    """Every case, then up to `limits.retries` more attempts at the rows that shared their
    cores with other processes, keeping the faster attempt of each."""
    history: History = {}
    references: list[References] = [{} for _ in cases]
    results = [run_case(case, tables, limits, history, refs) for case, refs in zip(cases, references)]
    for attempt in range(limits.retries):
        again = [{contender_key(o.contender) for o in outcomes if contended(o)} for _, outcomes in results]
        if not any(again):
            break
        print(
            f"\nAgain ({attempt + 1} of {limits.retries}): {sum(map(len, again))} rows "
            f"measured while other processes kept over {CONTENDED} cores busy",
            flush=True,
        )
        for case, refs, keys, (_, outcomes) in zip(cases, references, again, results):
            if not keys:
                continue
            for new in run_case(case, tables, limits, history, refs, only=keys)[1]:
                i = next(i for i, o in enumerate(outcomes) if o.contender == new.contender)
                if new.times and best(new) < best(outcomes[i]):
                    new.agreement = new.agreement or outcomes[i].agreement
                    outcomes[i] = new
    return results


def best(o: Outcome) -> float:
    return min(o.times)


def best_cpu(o: Outcome) -> str:
    """The CPU time of the fastest run."""
    return f"{o.cpu_times[o.times.index(best(o))]:.3f}" if len(o.cpu_times) == len(o.times) else ""


def describe(o: Outcome) -> str:
    if not o.times:
        return o.status
    text = f"best {best(o):.3f} s (runs: {', '.join(f'{t:.3f}' for t in o.times)}"
    text += f"; CPU {best_cpu(o)} s)" if o.cpu_times else ")"
    if o.fit_time is not None:
        text += f", fit {o.fit_time:.3f} s"
    if o.kept_rss is not None:
        text += f", kept {o.kept_rss / 2**20:.1f} MiB"
    if o.peak_rss:
        text += f", peak {o.peak_rss / 2**20:.0f} MiB"
    if o.load is not None and o.others is not None:
        text += f", load {o.load:.2f}, others {o.others:.2f} cores"
    if o.status:
        text += f", {o.status}"
    if o.agreement:
        text += f", {o.agreement}"
    return text
