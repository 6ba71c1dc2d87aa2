#!/usr/bin/env python
"""Benchmark qeldo_cpp against scikit-learn and SciPy on the same scores.

    python benchmarks/run.py            # every case, writes benchmarks/RESULTS.md and README's tables
    python benchmarks/run.py --quick    # small sizes, prints the tables only
    python benchmarks/run.py --only "n=20000 d=3" --repeats 5
    python benchmarks/run.py --group all-cores --only n=100000   # one group, merged into RESULTS.md
    python benchmarks/run.py --readme   # only rewrite README's tables from RESULTS.md

Needs the `bench` extra (scikit-learn, SciPy, pykdtree) next to an installed
qeldo_cpp; it installs nothing itself. A contender whose library does not import
is skipped, with a note in its row.

Two groups of contenders, each a section of RESULTS.md:
  * one thread: qeldo_cpp and its peers, every process held to one thread;
  * all cores: qeldo's engine (qeldo._engine) with n_jobs=-1 against the peers'
    own parallel options, the engine with 1 and 2 threads, and a floor: a k-d
    tree build plus one k-nearest query per point (k = min_pts + 1), which any
    tree-based fit needs at least, by pykdtree and by cKDTree.

The parts, each a module beside this one: cases.py (the cases and their data),
contenders.py (what each contender runs), harness.py (the child processes,
limits, retries), report.py (RESULTS.md) and readme.py (README's tables).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from cases import full_cases, quick_cases
from contenders import GROUPS
from harness import CONTENDED, MEMORY_BUDGET_GB, RUN_TIMEOUT_S, Limits, child_main, run_all
from readme import write_readme
from report import SECTIONS, merge_into

HERE = Path(__file__).resolve().parent
RESULTS_PATH = HERE / "RESULTS.md"
README_PATH = HERE.parent / "README.md"


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small cases only; writes nothing unless --output")
    parser.add_argument(
        "--output",
        type=Path,
        help=f"merge the Markdown report into this file (default for a full run: {RESULTS_PATH}, "
        "which also rewrites README's tables)",
    )
    parser.add_argument(
        "--only", metavar="SUBSTRING", help='run the cases whose name contains this, e.g. "n=20000 d=3"'
    )
    parser.add_argument(
        "--group",
        choices=sorted(GROUPS),
        action="append",
        help="run this group of contenders only (may be given twice; default: both); "
        "the other group's section of the output is kept as it was",
    )
    parser.add_argument("--repeats", type=int, help="timed runs per contender (default 3, 1 with --quick)")
    parser.add_argument(
        "--memory-budget",
        type=float,
        default=MEMORY_BUDGET_GB,
        metavar="GB",
        help=f"skip a contender estimated to need more (default {MEMORY_BUDGET_GB:g})",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=RUN_TIMEOUT_S,
        metavar="S",
        help=f"give up on a contender after a step this long (default {RUN_TIMEOUT_S:g})",
    )
    parser.add_argument(
        "--quiet-wait",
        type=float,
        default=0.0,
        metavar="S",
        help="before each contender, wait up to this long for other processes to leave "
        "the cores idle (default 0: start at once)",
    )
    parser.add_argument(
        "--retries",
        type=int,
        default=0,
        metavar="K",
        help=f"measure again, up to K more times, each row whose process ran while other "
        f"processes kept over {CONTENDED} cores busy; keep the faster (default 0)",
    )
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument(
        "--readme", action="store_true", help=f"run nothing: rewrite README's benchmark tables from {RESULTS_PATH.name}"
    )
    # The harness starts each contender's child process through this script.
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--address-space", type=int, help=argparse.SUPPRESS)
    return parser.parse_args()


def main() -> None:
    args = parse_args()
    if args.child:
        child_main(args.child, args.workdir, args.repeats, args.address_space)
        return
    if args.readme:
        write_readme(RESULTS_PATH, README_PATH)
        return

    cases = quick_cases() if args.quick else full_cases()
    if args.only:
        cases = [c for c in cases if args.only in c.name]
    if args.list or not cases:
        print("\n".join(c.name for c in cases) or "no case matches")
        return
    output = args.output or (None if args.quick else RESULTS_PATH)
    groups = [g for g in SECTIONS if g in (args.group or SECTIONS)]
    tables = {t for g in groups for t in GROUPS[g]}
    # A smoke run checks that every contender runs and agrees; one run each is enough.
    repeats = args.repeats or (1 if args.quick else 3)

    start = time.perf_counter()
    limits = Limits(repeats, args.memory_budget * 1e9, args.timeout, args.quiet_wait, args.retries)
    results = run_all(cases, tables, limits)
    total_s = time.perf_counter() - start
    sections = {g: SECTIONS[g](results, limits, total_s, sys.argv[1:]) for g in groups}
    print("\n" + "\n".join(sections.values()))
    if output:
        merge_into(output, sections)
        if output.resolve() == RESULTS_PATH:
            write_readme(RESULTS_PATH, README_PATH)


if __name__ == "__main__":
    main()
