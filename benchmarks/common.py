"""What the benchmark scripts share: a process's memory, the machine a run was
on, and rewriting the part of a document that a script generates."""

from __future__ import annotations

import ctypes
import datetime
import importlib.metadata
import os
import resource
import subprocess
from pathlib import Path

import numpy as np

# --------------------------------------------------------------------------
# Memory of this process


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux: KiB


def resident_bytes() -> int:
    pages = int(Path("/proc/self/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def trimmed_resident_bytes() -> int:
    """Resident memory now, after handing free heap pages back to the system, so
    that what the allocator keeps for later does not count as kept by a model."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # not glibc: the count includes allocator slack
        pass
    return resident_bytes()


# --------------------------------------------------------------------------
# The machine


def utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def cpu_description() -> str:
    name = "unknown"
    try:
        name = next(
            (
                line.split(":", 1)[1].strip()
                for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")
            ),
            name,
        )
    except OSError:
        pass
    return f"{name}, {os.cpu_count()} cores"


def total_memory() -> str:
    try:
        total_kib = int(Path("/proc/meminfo").read_text().split()[1])
    except (OSError, ValueError, IndexError):
        return "unknown"
    return f"{total_kib / 2**20:.1f} GiB"


def version(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def versions(dists: tuple[str, ...]) -> str:
    return ", ".join(f"{dist} {version(dist)}" for dist in dists)


def source_commit(folder: Path) -> str:
    """The commit of the tree `folder` is in: the package's version does not move
    with every change, the commit says which sources were measured."""
    try:
        commit = subprocess.run(
            ["git", "-C", str(folder), "describe", "--always", "--dirty"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = ""
    return commit or "unknown"


def facts_table(facts: list[tuple[str, str]]) -> list[str]:
    return ["| | |", "|---|---|"] + [f"| {k} | {v} |" for k, v in facts]


# --------------------------------------------------------------------------
# Generated sections


def replace_section(path: Path, begin: str, end: str, section: str) -> None:
    """Puts `section`, which starts with the marker `begin` and ends with `end`,
    in place of the part of `path` between those markers, keeping the prose around it."""
    old = path.read_text()
    if begin not in old or end not in old:
        raise SystemExit(f"{path} has no {begin} ... {end} section to fill")
    head, rest = old.split(begin, 1)
    path.write_text(head + section + rest.split(end, 1)[1])


def embeddings(n: int, d: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Embeddings-like data: 40 Gaussian clusters (centres uniform in [0, 10]^d,
    spreads log-uniform between 0.3 and 3, sizes from Dirichlet weights) and 1% points
    uniform over their bounding box, shuffled, float32; and which rows are that noise."""
    rng = np.random.default_rng(seed)
    n_clusters = 40
    n_noise = n // 100
    centres = rng.uniform(0.0, 10.0, size=(n_clusters, d))
    sigmas = np.exp(rng.uniform(np.log(0.3), np.log(3.0), size=n_clusters))
    sizes = rng.multinomial(n - n_noise, rng.dirichlet(np.ones(n_clusters)))
    labels = np.repeat(np.arange(n_clusters), sizes)
    # Drawn in float64 a block of rows at a time (the same draws as all at once), so
    # that a million rows of 768 columns need no more than the float32 result twice.
    points = np.empty((n, d), dtype=np.float32)
    low, high = np.full(d, np.inf), np.full(d, -np.inf)
    for begin in range(0, labels.size, 65536):
        block = labels[begin : begin + 65536]
        clustered = centres[block] + sigmas[block, None] * rng.standard_normal((block.size, d))
        low, high = np.minimum(low, clustered.min(axis=0)), np.maximum(high, clustered.max(axis=0))
        points[begin : begin + block.size] = clustered
    points[labels.size :] = rng.uniform(low, high, size=(n_noise, d))
    order = rng.permutation(n)
    points = points[order]
    return points, (order >= n - n_noise)
