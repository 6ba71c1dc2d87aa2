"""RESULTS.md: a title, then one section per group of contenders, each written by
its own run; a run of one group keeps the other's section as it was."""

from __future__ import annotations

import os
import platform
import re
from pathlib import Path

from cases import MIN_PTS, N_NEW, N_RADII, SCATTERED_SHARE
from common import cpu_description, facts_table, source_commit, total_memory, utc_now, version
from contenders import ALL_CORES, ENGINE_ALL, ENGINE_ONE, ENGINE_TWO, FLOOR, ONE_THREAD
from harness import CONTENDED, LONG_RUN_S, CaseData, Limits, Outcome, Results, best, best_cpu

HERE = Path(__file__).resolve().parent


def machine_facts() -> list[tuple[str, str]]:
    return [
        ("date", utc_now()),
        ("CPU", cpu_description()),
        ("memory", total_memory()),
        ("OS", platform.platform()),
        ("Python", platform.python_version()),
        *((dist, version(dist)) for dist in ("numpy", "scikit-learn", "scipy", "pykdtree", "qeldo_cpp")),
        # The benchmark's own tree, when the package was installed from it.
        ("source commit", source_commit(HERE)),
    ]


def mib(x: int | None) -> str:
    return "" if x is None else f"{x / 2**20:,.0f}"


def ratio(x: float) -> str:
    """Two significant figures, never in exponent form: 130x reads better than 1.3e+02x."""
    return f"{float(f'{x:.2g}'):,g}x"


def rows_of(results: Results, table: str) -> list[tuple[CaseData, list[Outcome]]]:
    return [(data, [o for o in outcomes if o.contender.table == table]) for data, outcomes in results]


def find(outcomes: list[Outcome], task: str, name: str) -> Outcome | None:
    return next((o for o in outcomes if o.contender.task == task and o.contender.name == name and o.times), None)


def header(title: str, results: Results, total_s: float, argv: list[str]) -> list[str]:
    command = " ".join(["python benchmarks/run.py", *argv])
    loads = [o.load for _, outcomes in results for o in outcomes if o.load is not None]
    others = [o.others for _, outcomes in results for o in outcomes if o.others is not None]
    lines = [f"## {title}", "", f"`{command}`", ""]
    lines += facts_table(machine_facts())
    if loads:
        lines.append(f"| load average (1 min) as each process started | {min(loads):.2f} to {max(loads):.2f} |")
    if others:
        lines.append(f"| cores busy with other processes while each ran | {min(others):.2f} to {max(others):.2f} |")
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
        lines.append(
            f"| {data.case.name} | {data.max_eps:.4g} | {data.mean_neighbours:,.1f} | "
            f"{data.mean_neighbours / data.case.n:.2%} | {data.pairs:.3g} |"
        )
    return lines + [""]


def time_cells(o: Outcome, limits: Limits) -> list[str]:
    """time, CPU and runs; the status in the time cell when there is no time."""
    if not o.times:
        return [o.status, "", ""]
    runs = str(len(o.times))
    if o.status:
        runs += f" ({o.status})"
    elif len(o.times) < limits.repeats:
        runs += " (long runs)"
    return [f"{best(o):.3f}", best_cpu(o), runs]


def others_cell(o: Outcome) -> str:
    return "" if o.others is None else f"{o.others:.2f}"


def scores_table(results: Results, table: str, reference: str, limits: Limits) -> list[str]:
    lines = [
        "| case | task | contender | time (s) | CPU (s) | runs | fit (s) | time ratio "
        f"| peak (MiB) | baseline (MiB) | memory ratio | scores vs {reference} | others (cores) |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|",
    ]
    for data, outcomes in rows_of(results, table):
        refs = {o.contender.task: o for o in outcomes if not o.contender.peer and o.times}
        for o in outcomes:
            c = o.contender
            cells = [data.case.name, c.task, c.name, *time_cells(o, limits)]
            cells.append("" if o.fit_time is None else f"{o.fit_time:.3f}")
            ref = refs.get(c.task)
            time_ratio = mem_ratio = ""
            # No ratios without a finished run: a killed child peaked only as far as it got.
            if c.peer and ref is not None and o.times:
                time_ratio = ratio(best(o) / best(ref))
                if o.peak_rss and ref.peak_rss:
                    mem_ratio = ratio(o.peak_rss / ref.peak_rss)
            cells += [time_ratio, mib(o.peak_rss), mib(o.baseline_rss), mem_ratio]
            cells.append(o.agreement or ("(reference)" if o is ref else ""))
            cells.append(others_cell(o))
            lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def retries_text(limits: Limits) -> str:
    if not limits.retries:
        return ""
    return (
        f" A row whose process ran while other processes kept over {CONTENDED} cores busy was "
        f"measured again, up to {limits.retries} more times, in a new process; the row is the faster attempt."
    )


def one_thread_section(results: Results, limits: Limits, total_s: float, argv: list[str]) -> str:
    lines = header("One thread", results, total_s, argv)
    lines += [
        f"Time: the fastest of the runs (up to {limits.repeats}; fewer when a run takes over "
        f"{LONG_RUN_S:.0f} s) of the scoring call alone, or of `predict` alone for the predict "
        "rows, whose fit (one run) has its own column; CPU is the process CPU time of that run, "
        "which matches the wall time unless something else competes for the cores. Each contender runs alone in its "
        "own process, on one thread: peak is that process's peak resident memory (fit "
        "included for predict rows), baseline its resident memory after imports and "
        "loading the data. Ratios are peer / qeldo_cpp (time, peak memory). Scores "
        "are those of the first run, compared with qeldo_cpp's point by point. A contender "
        f"is skipped when its estimated memory exceeds the {limits.memory_budget / 1e9:g} GB budget, or "
        "when its time on a smaller case of the same dimension, scaled by the number of pairs, "
        f"says one run would exceed the {limits.timeout:.0f} s timeout. A case without peer rows "
        "ran qeldo_cpp alone: every peer would need far more memory than the machine has. "
        "Others is the mean number of cores that other processes kept busy while the contender's "
        "ran: near 0 on a quiet machine." + retries_text(limits),
        "",
    ]
    return "\n".join(lines + scores_table(results, ONE_THREAD, "qeldo_cpp", limits))


def threads_table(results: Results) -> list[str]:
    lines = [
        "| case | 1 thread (s) | CPU (s) | 2 threads (s) | CPU (s) | 2 threads over 1 "
        "| peak 1 / 2 threads (MiB) | scores (1 thread; 2 threads) | others (cores) |",
        "|---|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for data, outcomes in results:
        one, two = find(outcomes, "score", ENGINE_ONE), find(outcomes, "score", ENGINE_TWO)
        if one is None or two is None:
            continue
        lines.append(
            f"| {data.case.name} | {best(one):.3f} | {best_cpu(one)} | {best(two):.3f} | {best_cpu(two)} "
            f"| {ratio(best(two) / best(one))} | {mib(one.peak_rss)} / {mib(two.peak_rss)} "
            f"| {one.agreement or '(reference)'}; {two.agreement} | {others_cell(one)}; {others_cell(two)} |"
        )
    return lines + [""]


def floor_table(results: Results, limits: Limits) -> list[str]:
    lines = [
        "| case | threads | floor | time (s) | CPU (s) | runs | peak (MiB) | qeldo fit (s) "
        "| qeldo / floor | k-th distances | others (cores) |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---|---:|",
    ]
    for data, outcomes in results:
        for o in outcomes:
            if o.contender.table != FLOOR:
                continue
            fit = find(outcomes, "score", ENGINE_ALL if o.contender.all_cores else ENGINE_ONE)
            threads = "all cores" if o.contender.all_cores else "1"
            cells = [data.case.name, threads, o.contender.name, *time_cells(o, limits), mib(o.peak_rss)]
            cells.append("" if fit is None else f"{best(fit):.3f}")
            cells.append("" if fit is None or not o.times else ratio(best(fit) / best(o)))
            cells += [o.agreement or ("(reference)" if o.times else ""), others_cell(o)]
            lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def kept_table(results: Results) -> list[str]:
    lines = [
        "| case | fitted model | fit (s) | kept (MiB) | kept per point (bytes) | X per point (bytes) |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for data, outcomes in rows_of(results, ALL_CORES):
        for o in outcomes:
            if o.kept_rss is None or o.fit_time is None:
                continue
            lines.append(
                f"| {data.case.name} | {o.contender.name} | {o.fit_time:.3f} | {o.kept_rss / 2**20:,.1f} "
                f"| {o.kept_rss / data.case.n:,.0f} | {8 * data.case.d} |"
            )
    return lines + [""]


def all_cores_section(results: Results, limits: Limits, total_s: float, argv: list[str]) -> str:
    lines = header("All cores", results, total_s, argv)
    lines += [
        f"Every core of the machine ({os.cpu_count()} here): qeldo's engine, "
        "`qeldo._engine.Detector(eps_space, min_pts).fit(X, n_jobs=-1)` (and `.predict(X_new, n_jobs=-1)`), "
        "against scikit-learn's `NearestNeighbors(n_jobs=-1)` and cKDTree's queries with `workers=-1`, "
        "each followed by the same NumPy closed form as in the one-thread table; NumPy, and cKDTree's "
        "`sparse_distance_matrix`, which has no `workers`, run on one thread. Each process's OpenMP "
        "and BLAS pools are left at their defaults. Time: the fastest of the runs (up to "
        f"{limits.repeats}; fewer when a run takes over {LONG_RUN_S:.0f} s); CPU is that run's process CPU "
        "time, every thread's together, so up to the number of cores times the wall time. Ratios are "
        "peer / qeldo._engine (time, peak memory). Scores are compared point by point with the first "
        "qeldo row of the case (qeldo_cpp's when the one-thread group ran in the same run). Others "
        "is the mean number of cores that other processes kept busy while the contender's ran: "
        "near 0 on a quiet machine; a row with more shared its cores." + retries_text(limits),
        "",
    ]
    lines += scores_table(results, ALL_CORES, "qeldo", limits)
    lines += [
        "### The engine's fit on 1 and 2 threads",
        "",
        "Scores of every point by `Detector(...).fit(X, n_jobs=1)` and `n_jobs=2`, each in its own "
        "process. 2 threads over 1 is the time on 2 threads divided by the time on 1: 0.5x would be "
        "a perfect split. Scores are compared with the first qeldo row of the case.",
        "",
    ]
    lines += threads_table(results)
    lines += [
        "### The floor",
        "",
        f"A k-d tree over the points and one query for each point's {MIN_PTS + 1} nearest "
        "(min_pts + 1, itself included), without a distance limit: any tree-based fit does at least "
        "that much. pykdtree's query runs on OpenMP threads (`OMP_NUM_THREADS=1` in the child for one "
        "thread), cKDTree's on `workers` threads; both build their tree on one thread. qeldo fit is "
        "the engine's scoring time on as many threads (`n_jobs=1` or `-1`, rows above); qeldo / floor "
        "is how many times the floor's time qeldo's whole fit takes. The k-th distances are compared "
        "with the first floor row's.",
        "",
    ]
    lines += floor_table(results, limits)
    lines += [
        "### Memory a fitted model keeps",
        "",
        "Resident memory of the predict rows' process after the fit minus before it, with free heap "
        "pages returned to the system before both readings, over the number of fitted points. "
        "X (8 bytes a coordinate) was loaded before the first reading: it counts only where a model "
        "keeps a copy of it.",
        "",
    ]
    lines += kept_table(results)
    return "\n".join(lines)


SECTIONS = {"one-thread": one_thread_section, "all-cores": all_cores_section}
GROUP_TITLES = {"one-thread": "One thread", "all-cores": "All cores"}


def split_sections(text: str) -> dict[str, str]:
    found = dict(re.findall(r"<!-- section: (\S+) -->\n(.*?)<!-- end of section: \1 -->\n", text, re.S))
    if not found and text.strip():
        # Written before the file had sections: all of it is the one-thread group.
        found["one-thread"] = "## One thread\n" + text.split("\n", 1)[1]
    return found


def join_sections(sections: dict[str, str]) -> str:
    parts = ["# qeldo_cpp benchmark", ""]
    for name in SECTIONS:
        if name in sections:
            parts += [f"<!-- section: {name} -->", sections[name].rstrip("\n"), f"<!-- end of section: {name} -->", ""]
    return "\n".join(parts)


def merge_into(path: Path, sections: dict[str, str]) -> None:
    """Writes these sections to path, keeping its sections of the groups that did not run."""
    kept = split_sections(path.read_text()) if path.exists() else {}
    path.write_text(join_sections({**kept, **sections}))
    print(
        f"written to {path}"
        + (
            f" (kept its {', '.join(k for k in kept if k not in sections)} section)"
            if set(kept) - set(sections)
            else ""
        )
    )
