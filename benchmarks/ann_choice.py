#!/usr/bin/env python
"""Which approximate k-nearest-neighbour library to build an approximate fit on?

    python benchmarks/ann_choice.py            # n = 100,000, d = 128; some 25 minutes
    python benchmarks/ann_choice.py --quick    # n = 10,000, d = 128; under a minute

Prints a Markdown report and writes nothing. Needs faiss-cpu, usearch and hnswlib
in the environment; installs nothing itself.

Data: `embeddings(n, d, seed)`, 40 Gaussian clusters of uneven sizes and spreads
and 1% uniform noise, float32. Every point is a query, for its k = min_pts + 1 = 11
nearest points (itself included), on one thread (OpenMP, BLAS and the libraries'
own thread counts all set to 1).

Ground truth: faiss IndexFlatL2. For every library and setting:

- build: the index over all n points (for IVF, training on a sample included);
- search: all n self-queries for k neighbours, best of two when the first takes
  under 10 s;
- index bytes: what the library reports (usearch memory_usage, hnswlib
  index_file_size, faiss the length of its serialised index), and the growth of
  the resident memory over the build;
- recall@11 against the exact lists;
- core c_i, the squared distance to the 11th listed point: the share equal to the
  exact one (relative difference < 1e-6) and the mean relative excess;
- reach from the lists, reach_i = min(c_i, min over listed j of max(c_j, d2_ij)),
  each side with its own lists and cores: share equal, mean relative excess;
- how many approximate cores and reaches lie below the exact ones (by more than a
  relative 1e-6): none should;
- j* in list: the share of points whose exact reach source (the listed j attaining
  the minimum, or the point itself) is among the approximate 11 neighbours, and,
  for each library's best setting, among 22 and 44 (queried with k = 22 and 44,
  the search expansion raised to at least k).

All squared distances used by the measures are recomputed in float64 from the
listed ids, so that equal lists give equal numbers whatever library found them.
"""

from __future__ import annotations

import argparse
import gc
import platform
import time

import faiss
import hnswlib
import numpy as np
from threadpoolctl import threadpool_limits
from usearch.index import Index as UsearchIndex

from common import (
    cpu_description,
    facts_table,
    peak_rss_bytes,
    total_memory,
    trimmed_resident_bytes,
    utc_now,
    versions,
)
from common import embeddings as noisy_embeddings

MIN_PTS = 10
K = MIN_PTS + 1
WIDER_KS = (2 * K, 4 * K)
TOL = 1e-6
TARGET_RECALL = 0.99
REPEAT_BELOW_S = 10.0

HNSW_EFS = (16, 32, 64, 128)
IVF_NPROBES = (4, 16, 64, 128)
FAISS_HNSW_BUILDS = ((16, 128), (32, 128))  # (M, efConstruction)
USEARCH_BUILDS = ((16, 128), (32, 128))  # (connectivity, expansion_add)
HNSWLIB_BUILDS = ((16, 200), (32, 200))  # (M, ef_construction)


# --------------------------------------------------------------------------
# Data


def embeddings(n: int, d: int, seed: int) -> np.ndarray:
    return noisy_embeddings(n, d, seed)[0]


# --------------------------------------------------------------------------
# Neighbour lists and what they imply


def sorted_lists(x: np.ndarray, ids: np.ndarray, chunk: int = 2000) -> tuple[np.ndarray, np.ndarray]:
    """The listed ids ordered by their squared distance, recomputed in float64
    (a missing entry, id -1, at infinity)."""
    ids = ids.astype(np.int64)
    d2 = np.empty(ids.shape, dtype=np.float64)
    for start in range(0, len(ids), chunk):
        rows = ids[start : start + chunk]
        diff = x[np.maximum(rows, 0)].astype(np.float64) - x[start : start + len(rows), None, :].astype(np.float64)
        d2[start : start + len(rows)] = np.einsum("ijk,ijk->ij", diff, diff)
    d2[ids < 0] = np.inf
    order = np.argsort(d2, axis=1, kind="stable")
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(d2, order, axis=1)


def cores_and_reach(ids: np.ndarray, d2: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """c_i (squared distance to the K-th listed point), reach_i from the first K
    listed points, and the point j* attaining it (the point itself when its own
    core does)."""
    ids, d2 = ids[:, :K], d2[:, :K]
    core = d2[:, K - 1]
    via = np.maximum(core[np.maximum(ids, 0)], d2)
    via[ids < 0] = np.inf
    best = np.argmin(via, axis=1)
    best_via = via[np.arange(len(ids)), best]
    own = core <= best_via
    reach = np.where(own, core, best_via)
    source = np.where(own, np.arange(len(ids)), ids[np.arange(len(ids)), best])
    return core, reach, source


def source_found(source: np.ndarray, ids: np.ndarray) -> tuple[float, float]:
    """The share of points whose reach source is in their list, as listed and
    with the point itself added (a search may miss the query itself)."""
    listed = np.any(ids == source[:, None], axis=1)
    return float(np.mean(listed)), float(np.mean(listed | (source == np.arange(len(ids)))))


def compare(exact: tuple, approx_ids: np.ndarray, approx_d2: np.ndarray) -> dict:
    exact_ids, exact_core, exact_reach, exact_source = exact
    core, reach, _ = cores_and_reach(approx_ids, approx_d2)
    listed = approx_ids[:, :K]
    recall = np.mean(np.sum(listed[:, :, None] == exact_ids[:, None, :K], axis=(1, 2))) / K
    core_rel = (core - exact_core) / exact_core
    reach_rel = (reach - exact_reach) / exact_reach
    return {
        "recall": float(recall),
        "short": int(np.sum(np.any(listed < 0, axis=1))),
        "no_self": int(np.sum(~np.any(listed == np.arange(len(listed))[:, None], axis=1))),
        "core_eq": float(np.mean(np.abs(core_rel) < TOL)),
        "core_excess": float(np.mean(core_rel[np.isfinite(core_rel)])),
        "reach_eq": float(np.mean(np.abs(reach_rel) < TOL)),
        "reach_excess": float(np.mean(reach_rel[np.isfinite(reach_rel)])),
        "below": int(np.sum(core_rel < -TOL) + np.sum(reach_rel < -TOL)),
        "src11": source_found(exact_source, listed),
    }


# --------------------------------------------------------------------------
# Contenders: each build returns (search(k, param) -> ids, library bytes)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def faiss_bytes(index) -> int:
    return int(faiss.serialize_index(index).size)


def build_faiss_hnsw(x: np.ndarray, m: int, ef_construction: int):
    index = faiss.IndexHNSWFlat(x.shape[1], m)
    index.hnsw.efConstruction = ef_construction
    index.add(x)

    def search(k: int, ef: int) -> np.ndarray:
        index.hnsw.efSearch = max(ef, k)
        return index.search(x, k)[1]

    return search, faiss_bytes(index), index


def build_faiss_ivf(x: np.ndarray, nlist: int, seed: int):
    quantizer = faiss.IndexFlatL2(x.shape[1])
    index = faiss.IndexIVFFlat(quantizer, x.shape[1], nlist)
    rng = np.random.default_rng(seed)
    n_train = min(len(x), 50 * nlist)
    index.train(x[np.sort(rng.choice(len(x), n_train, replace=False))])
    index.add(x)

    def search(k: int, nprobe: int) -> np.ndarray:
        index.nprobe = nprobe
        return index.search(x, k)[1]

    return search, faiss_bytes(index), (index, quantizer)


def build_usearch(x: np.ndarray, connectivity: int, expansion_add: int):
    index = UsearchIndex(
        ndim=x.shape[1], metric="l2sq", dtype="f32", connectivity=connectivity, expansion_add=expansion_add
    )
    index.add(np.arange(len(x), dtype=np.uint64), x, threads=1)

    def search(k: int, ef: int) -> np.ndarray:
        index.expansion_search = max(ef, k)
        matches = index.search(x, k, threads=1)
        ids = matches.keys.astype(np.int64)
        ids[np.arange(k)[None, :] >= matches.counts[:, None]] = -1
        return ids

    return search, int(index.memory_usage), index


def build_hnswlib(x: np.ndarray, m: int, ef_construction: int, seed: int):
    index = hnswlib.Index(space="l2", dim=x.shape[1])
    index.init_index(max_elements=len(x), M=m, ef_construction=ef_construction, random_seed=seed)
    index.set_num_threads(1)
    index.add_items(x, np.arange(len(x)), num_threads=1)

    def search(k: int, ef: int) -> np.ndarray:
        index.set_ef(max(ef, k))
        return index.knn_query(x, k=k, num_threads=1)[0].astype(np.int64)

    return search, int(index.index_file_size()), index


def contenders(x: np.ndarray, seed: int) -> list[tuple[str, str, str, object, tuple]]:
    """(library, build label, search parameter name, build function, sweep),
    libraries alternating so that a busy spell on the machine spreads over them."""
    nlist = int(round(4 * np.sqrt(len(x))))
    out = []
    for (m, efc), (c, ea), (hm, hefc) in zip(FAISS_HNSW_BUILDS, USEARCH_BUILDS, HNSWLIB_BUILDS):
        out.append(
            ("faiss HNSWFlat", f"M={m} efC={efc}", "efS", lambda m=m, efc=efc: build_faiss_hnsw(x, m, efc), HNSW_EFS)
        )
        out.append(("usearch", f"conn={c} expA={ea}", "expS", lambda c=c, ea=ea: build_usearch(x, c, ea), HNSW_EFS))
        out.append(
            ("hnswlib", f"M={hm} efC={hefc}", "ef", lambda hm=hm, hefc=hefc: build_hnswlib(x, hm, hefc, seed), HNSW_EFS)
        )
    out.append(("faiss IVFFlat", f"nlist={nlist}", "nprobe", lambda: build_faiss_ivf(x, nlist, seed), IVF_NPROBES))
    return out


# --------------------------------------------------------------------------
# The run


def search_time(search, k: int, param: int) -> tuple[np.ndarray, float]:
    ids, seconds = timed(lambda: search(k, param))
    if seconds < REPEAT_BELOW_S:
        ids, again = timed(lambda: search(k, param))
        seconds = min(seconds, again)
    return ids, seconds


def run(n: int, d: int, seed: int) -> list[str]:
    x = embeddings(n, d, seed)

    # faiss's flat search works in float32 through |x|^2 + |y|^2 - 2 x.y, which
    # can swap near ties: it gives 2k candidates, ordered again in float64
    start = time.perf_counter()
    flat = faiss.IndexFlatL2(d)
    flat.add(x)
    candidates = flat.search(x, 2 * K)[1]
    truth_s = time.perf_counter() - start
    del flat
    exact_ids, exact_d2 = sorted_lists(x, candidates)
    exact = (exact_ids, *cores_and_reach(exact_ids, exact_d2))
    flat_facts = {
        "truth_s": truth_s,
        "flat_differs": int(np.sum(np.any(np.sort(candidates[:, :K]) != np.sort(exact_ids[:, :K]), axis=1))),
        "flat_no_self": int(np.sum(~np.any(candidates[:, :K] == np.arange(n)[:, None], axis=1))),
        "source_self": float(np.mean(exact[3] == np.arange(n))),
    }
    print(f"# exact lists: {truth_s:.1f} s", flush=True)

    rows = []
    for library, label, param_name, build, sweep in contenders(x, seed):
        gc.collect()
        before = trimmed_resident_bytes()
        (search, lib_bytes, keep), build_s = timed(build)
        rss_growth = trimmed_resident_bytes() - before
        print(f"# {library} {label}: built in {build_s:.1f} s", flush=True)
        built = []
        for param in sweep:
            ids, search_s = search_time(search, K, param)
            row = {
                "library": library,
                "setting": f"{label} {param_name}={param}",
                "param": param,
                "build_s": build_s,
                "search_s": search_s,
                "lib_bytes": lib_bytes,
                "rss_growth": rss_growth,
                **compare(exact, *sorted_lists(x, ids)),
            }
            built.append(row)
            print(f"#   {param_name}={param}: {search_s:.1f} s, recall {row['recall']:.4f}", flush=True)
        # each library's best setting is known only once all its builds are
        # done: the index stays at hand for its wider lists
        for row in built:
            row["search"] = search
        rows.extend(built)
        del keep, search
    for row in best_per_library(rows):
        for k in WIDER_KS:
            ids = row["search"](k, row["param"])
            row[f"src{k}"] = source_found(exact[3], ids)
    for row in rows:
        row.pop("search")
    gc.collect()
    return report(rows, n, d, seed, flat_facts)


def best_per_library(rows: list[dict]) -> list[dict]:
    """Per library, the quickest setting (build + search) with recall at least
    the target, else the one with the highest recall."""
    best = {}
    for row in rows:
        cur = best.get(row["library"])
        if cur is None or rank(row) < rank(cur):
            best[row["library"]] = row
    return list(best.values())


def rank(row: dict) -> tuple:
    if row["recall"] >= TARGET_RECALL:
        return (0, row["build_s"] + row["search_s"])
    return (1, -row["recall"])


def mib(b: float) -> str:
    return f"{b / 2**20:.0f}"


def share_pair(pair: tuple[float, float]) -> str:
    return f"{pair[0]:.4f} ({pair[1]:.4f})"


def report(rows: list[dict], n: int, d: int, seed: int, flat: dict) -> list[str]:
    facts = [
        ("date", utc_now()),
        ("CPU", cpu_description()),
        ("memory", total_memory()),
        ("Python", platform.python_version()),
        ("libraries", versions(("faiss-cpu", "usearch", "hnswlib", "numpy"))),
        ("faiss compile options", faiss.get_compile_options().strip()),
        ("threads", "1 (OpenMP, BLAS, library thread counts)"),
        ("data", f"embeddings(n={n:,}, d={d}, seed={seed}), float32; k = {K} (self included)"),
        ("exact lists", f"IndexFlatL2 for {2 * K}, ordered again in float64: {flat['truth_s']:.1f} s"),
        (
            "IndexFlatL2's own float32 lists of 11",
            f"{flat['flat_differs']} points with another set than the float64 order, "
            f"{flat['flat_no_self']} without self",
        ),
        ("exact reach source j* is the point itself", f"{flat['source_self']:.4f} of points"),
        ("peak RSS of the run", f"{mib(peak_rss_bytes())} MiB"),
    ]
    head = (
        "| library | setting | build s | search s | total s | index MiB (lib / RSS) | recall@11 "
        "| core eq | core excess | reach eq | reach excess | below | short / no self "
        "| j* in 11 (self added) | j* in 22 | j* in 44 |"
    )
    lines = ["## ANN choice", "", *facts_table(facts), "", head, "|" + "---|" * 16]
    for r in rows:
        wide = [share_pair(r[f"src{k}"]) if f"src{k}" in r else "-" for k in WIDER_KS]
        lines.append(
            f"| {r['library']} | {r['setting']} | {r['build_s']:.1f} | {r['search_s']:.1f} "
            f"| {r['build_s'] + r['search_s']:.1f} | {mib(r['lib_bytes'])} / {mib(r['rss_growth'])} "
            f"| {r['recall']:.4f} | {r['core_eq']:.4f} | {r['core_excess']:.2e} | {r['reach_eq']:.4f} "
            f"| {r['reach_excess']:.2e} | {r['below']} | {r['short']} / {r['no_self']} | {share_pair(r['src11'])} "
            f"| {wide[0]} | {wide[1]} |"
        )
    best = [r for r in sorted(rows, key=lambda r: r["build_s"] + r["search_s"]) if r["recall"] >= TARGET_RECALL]
    lines.append("")
    if best:
        lines.append(
            f"Quickest with recall@11 >= {TARGET_RECALL}: "
            + "; ".join(f"{r['library']} {r['setting']} ({r['build_s'] + r['search_s']:.1f} s)" for r in best[:3])
        )
    else:
        lines.append(f"No setting reached recall@11 >= {TARGET_RECALL}.")
    lines += [
        "",
        "core/reach eq: share equal to the exact value (relative difference < 1e-6); excess: mean relative excess;",
        "below: approximate cores plus reaches under the exact ones; short: lists with a missing entry;",
        "j* in 22 and 44: each library's best setting queried for more neighbours, expansion at least k.",
    ]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n = 10,000 instead of 100,000")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    n = 10_000 if args.quick else 100_000
    faiss.omp_set_num_threads(1)
    with threadpool_limits(limits=1):
        lines = run(n, args.dim, args.seed)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
