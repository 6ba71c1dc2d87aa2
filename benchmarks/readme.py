"""README's benchmark tables: a summary of RESULTS.md, read back from its
Markdown tables, for the cases of README_N."""

from __future__ import annotations

import re
from pathlib import Path

from cases import MIN_PTS, N_NEW
from common import replace_section
from contenders import ENGINE_ALL
from report import GROUP_TITLES, split_sections

README_N = (100_000, 1_000_000)  # the cases the README shows
README_START = "<!-- benchmark tables: written by `python benchmarks/run.py --readme` from benchmarks/RESULTS.md -->"
README_END = "<!-- end of benchmark tables -->"


def markdown_tables(text: str) -> list[list[dict[str, str]]]:
    """Every table of a Markdown text, as rows keyed by the header's cells."""

    def cells(line: str) -> list[str]:
        return [cell.strip() for cell in line.strip().strip("|").split("|")]

    lines, tables, i = text.splitlines(), [], 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            head, rows, i = cells(lines[i]), [], i + 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(dict(zip(head, cells(lines[i]))))
                i += 1
            tables.append(rows)
        else:
            i += 1
    return tables


def table_with(text: str, *columns: str) -> list[dict[str, str]]:
    return next((t for t in markdown_tables(text) if t and all(c in t[0] for c in columns)), [])


def case_n(name: str) -> int:
    return int(re.match(r"n=(\d+)", name).group(1))  # type: ignore[union-attr]


def short_case(name: str) -> str:
    n = case_n(name)
    size = f"{n // 1_000_000}M" if n % 1_000_000 == 0 else f"{n // 1000}k" if n % 1000 == 0 else str(n)
    return re.sub(r"n=\d+", f"n={size}", name, count=1)


def seconds(cell: str) -> str:
    t = float(cell)
    return f"{t:.2f} s" if t < 1 else f"{t:.1f} s" if t < 100 else f"{t:.0f} s"


def has_time(row: dict[str, str]) -> bool:
    return bool(re.fullmatch(r"[0-9.]+", row.get("time (s)", "")))


def scores_column(row: dict[str, str]) -> str:
    return next(v for k, v in row.items() if k.startswith("scores vs"))


def summary_table(rows: list[dict[str, str]], task: str, qeldo: str, peers: list[tuple[str, str]]) -> list[str]:
    """One line per README case: qeldo's time and peak, then each peer's with its ratios."""
    cases = list(dict.fromkeys(r["case"] for r in rows if case_n(r["case"]) in README_N))
    head = [f"case ({'score all points' if task == 'score' else task})", qeldo, *(label for _, label in peers)]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for case in cases:
        by_name = {r["contender"]: r for r in rows if r["case"] == case and r["task"] == task}
        ref = by_name.get(qeldo)
        mine = f"{seconds(ref['time (s)'])}, {ref['peak (MiB)']} MiB" if ref and has_time(ref) else ""
        cells = [short_case(case), mine]
        for name, _ in peers:
            r = by_name.get(name)
            if r is None:
                cells.append("not run: too little memory")
            elif not has_time(r):
                cells.append(r["time (s)"])
            else:
                cells.append(
                    f"{seconds(r['time (s)'])} ({r['time ratio']}), {r['peak (MiB)']} MiB ({r['memory ratio']})"
                )
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def predict_sentence(rows: list[dict[str, str]], qeldo: str, how: str) -> str:
    mine = [
        float(r["time (s)"])
        for r in rows
        if r["task"] == "predict" and r["contender"] == qeldo and has_time(r) and case_n(r["case"]) in README_N
    ]
    ratios = [
        float(r["time ratio"].rstrip("x").replace(",", ""))
        for r in rows
        if r["task"] == "predict"
        and r["contender"] != qeldo
        and has_time(r)
        and r["time ratio"]
        and case_n(r["case"]) in README_N
    ]
    if not mine or not ratios:
        return ""
    return (
        f"Predicting {N_NEW:,} new points{how} takes {min(mine):.2g} to {max(mine):.2g} s, "
        f"{min(ratios):g} to {max(ratios):g} times faster than the peers."
    )


def agreement_sentence(rows: list[dict[str, str]], qeldo: str, label: str) -> str:
    differ = [
        f"{short_case(r['case'])} {r['task']} {r['contender']}: {scores_column(r)}"
        for r in rows
        if r["contender"] != qeldo
        and has_time(r)
        and case_n(r["case"]) in README_N
        and scores_column(r) not in ("identical", "(reference)")
    ]
    if not differ:
        return f"All peers' scores were identical to {label}'s."
    return f"Scores that were not identical to {label}'s: " + "; ".join(differ) + "."


def one_thread_readme(section: str) -> list[str]:
    rows = table_with(section, "task", "contender", "time ratio")
    lines = [
        "every process on one thread, scoring every point: time, then peak resident memory of the whole "
        "process, interpreter and data included; in brackets the peer's ratio to `qeldo_cpp`.",
        "",
    ]
    lines += summary_table(
        rows,
        "score",
        "qeldo_cpp",
        [
            ("sklearn NearestNeighbors", "NearestNeighbors + NumPy"),
            ("scipy cKDTree", "cKDTree + NumPy"),
            ("sklearn DBSCAN x30", "DBSCAN x30"),
        ],
    )
    lines += [
        "",
        " ".join(
            filter(
                None, [agreement_sentence(rows, "qeldo_cpp", "`qeldo_cpp`"), predict_sentence(rows, "qeldo_cpp", "")]
            )
        ),
    ]
    return lines


def all_cores_readme(section: str) -> list[str]:
    rows = table_with(section, "task", "contender", "time ratio")
    lines = [
        "every core (`n_jobs=-1` for qeldo's engine and scikit-learn, `workers=-1` for cKDTree's "
        "queries), scoring every point, read the same way; the peers' NumPy steps and cKDTree's pair "
        "search have no parallel option.",
        "",
    ]
    lines += summary_table(
        rows,
        "score",
        ENGINE_ALL,
        [
            ("sklearn NearestNeighbors n_jobs=-1", "NearestNeighbors n_jobs=-1 + NumPy"),
            ("scipy cKDTree workers=-1", "cKDTree workers=-1 + NumPy"),
        ],
    )
    lines += [
        "",
        " ".join(
            filter(
                None,
                [
                    agreement_sentence(rows, ENGINE_ALL, "the engine"),
                    predict_sentence(rows, ENGINE_ALL, " with every core"),
                ],
            )
        ),
    ]
    lines += fit_table(section)
    others = re.search(r"\| cores busy with other processes while each ran \| (.+?) \|", section)
    if others:
        lines += [
            "",
            f"Cores kept busy by other processes while each process of this run ran, on average: {others.group(1)}.",
        ]
    return lines


def fit_table(section: str) -> list[str]:
    """The engine's fit against the floor, on 2 threads over 1, and what it keeps, per README case."""
    floor = table_with(section, "floor", "qeldo / floor")
    threads = {r["case"]: r for r in table_with(section, "2 threads over 1")}
    kept = {r["case"]: r for r in table_with(section, "kept per point (bytes)") if r["fitted model"] == ENGINE_ALL}
    cases = list(dict.fromkeys(r["case"] for r in floor if case_n(r["case"]) in README_N))
    if not cases:
        return []
    lines = [
        "",
        f"qeldo's fit against the floor, a k-d tree and one {MIN_PTS + 1}-nearest query per point "
        "(in brackets: qeldo's fit time over pykdtree's, then over cKDTree's, on as many threads); "
        "the fit's time on 2 threads over 1; and the resident memory a fitted detector keeps per point:",
        "",
        "| case | qeldo fit, 1 thread | qeldo fit, all cores | 2 threads over 1 | kept per point |",
        "|---|---:|---:|---:|---:|",
    ]
    for case in cases:
        cells = [short_case(case)]
        for threads_cell in ("1", "all cores"):
            mine = [r for r in floor if r["case"] == case and r["threads"] == threads_cell]
            fit = next((r["qeldo fit (s)"] for r in mine if r["qeldo fit (s)"]), "")
            over = ", ".join(r["qeldo / floor"] for r in mine if r["qeldo / floor"])
            cells.append(f"{seconds(fit)} ({over})" if fit else "")
        cells.append(threads[case]["2 threads over 1"] if case in threads else "")
        cells.append(f"{kept[case]['kept per point (bytes)']} bytes" if case in kept else "")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def readme_block(results_text: str) -> str:
    sections = split_sections(results_text)
    lines = [README_START]
    for name, make in (("one-thread", one_thread_readme), ("all-cores", all_cores_readme)):
        if name in sections:
            date = re.search(r"\| date \| (.+?) \|", sections[name])
            body = make(sections[name])
            title = f"**{GROUP_TITLES[name]}**" + (f" (run of {date.group(1)})" if date else "")
            lines += ["", f"{title}: {body[0]}", *body[1:]]
    return "\n".join(lines + ["", README_END])


def write_readme(results_path: Path, readme_path: Path) -> None:
    replace_section(readme_path, README_START, README_END, readme_block(results_path.read_text()))
    print(f"README tables written to {readme_path}")
