"""Neighbour candidates from an approximate index, for ``algorithm="approximate"``.

The index (faiss's inverted-file index over float32 copies of the rows) only
proposes rows; the engine computes every distance that decides a score in float64
from the data itself. So an approximation can leave a true neighbour out but never
misjudge one it proposes, and a score can only come out higher than the exact one.
"""

from __future__ import annotations

import math
import os
from numbers import Integral

import numpy as np

EXTRA_MISSING = (
    'algorithm="approximate" needs faiss, which qeldo_cpp installs as an extra: pip install "qeldo_cpp[approximate]"'
)

# What approximate_params may hold, and the defaults' rules.
PARAM_NAMES = ("n_lists", "n_probe", "n_candidates")
# Lists of the inverted file per square root of the rows: near faiss's own advice,
# and what the library measurements chose at 100,000 rows.
_LISTS_PER_ROOT = 4
# faiss's k-means wants this many training rows per list, and warns on standard
# error (out of Python's reach) with fewer.
_ROWS_PER_LIST = 39
_DEFAULT_PROBE = 64
# Candidate rows searched per call to faiss: about a fifth of a second of work, so
# that progress moves and Ctrl-C is seen between calls.
_FLOPS_PER_CALL = 5e8


def import_faiss():
    try:
        import faiss
    except ImportError as error:
        raise ImportError(EXTRA_MISSING) from error
    return faiss


def check_params(params, min_pts):
    """The approximate search's parameters, checked, with None for defaults left to fit."""
    params = {} if params is None else dict(params)
    unknown = sorted(set(params) - set(PARAM_NAMES))
    if unknown:
        raise ValueError(f"approximate_params has unknown keys {unknown}; the keys are {list(PARAM_NAMES)}.")
    checked = {}
    for name in PARAM_NAMES:
        value = params.get(name)
        if value is not None and (not isinstance(value, Integral) or isinstance(value, bool) or value < 1):
            raise ValueError(f"approximate_params[{name!r}] must be a positive integer; got {value!r}.")
        checked[name] = None if value is None else int(value)
    if checked["n_candidates"] is not None and checked["n_candidates"] < min_pts + 1:
        raise ValueError(
            f"approximate_params['n_candidates'] must be at least min_pts + 1 ({min_pts + 1}), the point "
            f"itself and its min_pts nearest; got {checked['n_candidates']}."
        )
    return checked


def threads_for(n_jobs):
    """scikit-learn's n_jobs as a thread count."""
    if n_jobs is None:
        return 1
    if n_jobs == 0:
        raise ValueError("`n_jobs` == 0 has no meaning: give None, a positive count, or -1 for every core.")
    if n_jobs > 0:
        return n_jobs
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, cores + 1 + n_jobs)


class _FaissThreads:
    """faiss's thread count (one setting for the process) for the length of a call."""

    def __init__(self, faiss, threads):
        self._faiss = faiss
        self._threads = threads

    def __enter__(self):
        self._before = self._faiss.omp_get_max_threads()
        self._faiss.omp_set_num_threads(self._threads)

    def __exit__(self, *exc):
        self._faiss.omp_set_num_threads(self._before)
        return False


class CandidateIndex:
    """An inverted-file index over the fitted rows that proposes each query's nearest.

    Parameters are those of :func:`check_params`; ``n_lists`` defaults to 4 per
    square root of the rows (fewer where k-means would lack training rows),
    ``n_probe`` to 64 and ``n_candidates`` to ``min_pts + 1``.
    """

    def __init__(self, X, min_pts, params, n_jobs, progress):
        faiss = import_faiss()
        rows, cols = X.shape
        n_lists = params["n_lists"]
        if n_lists is None:
            n_lists = max(1, min(round(_LISTS_PER_ROOT * math.sqrt(rows)), rows // _ROWS_PER_LIST))
        elif n_lists > rows:
            raise ValueError(f"approximate_params['n_lists'] ({n_lists}) must be at most n_samples ({rows}).")
        self.n_candidates = params["n_candidates"] or min_pts + 1
        self.n_probe = min(params["n_probe"] or _DEFAULT_PROBE, n_lists)
        vectors = np.ascontiguousarray(X, dtype=np.float32)
        quantizer = faiss.IndexFlatL2(cols)
        index = faiss.IndexIVFFlat(quantizer, cols, n_lists)
        # Given lists are honoured even with few training rows per list.
        index.cp.min_points_per_centroid = 1
        with _FaissThreads(faiss, threads_for(n_jobs)):
            if progress is not None:
                progress("index", 0, 1)
            index.train(vectors)
            index.add(vectors)
            if progress is not None:
                progress("index", 1, 1)
        index.nprobe = self.n_probe
        self._index = index
        self.n_lists = n_lists

    def candidates(self, X, n_jobs, progress):
        """Each row's proposed fitted rows, ``n_candidates`` of them, -1 where fewer."""
        faiss = import_faiss()
        rows, cols = X.shape
        width = min(self.n_candidates, self._index.ntotal)
        out = np.empty((rows, width), dtype=np.int64)
        per_row = cols * (self._index.nlist + self.n_probe * self._index.ntotal / self._index.nlist)
        step = max(1, int(_FLOPS_PER_CALL / max(per_row, 1.0)))
        with _FaissThreads(faiss, threads_for(n_jobs)):
            for begin in range(0, rows, step):
                end = min(rows, begin + step)
                queries = np.ascontiguousarray(X[begin:end], dtype=np.float32)
                out[begin:end] = self._index.search(queries, width)[1]
                if progress is not None:
                    progress("candidates", end, rows)
        return out

    def __getstate__(self):
        faiss = import_faiss()
        state = dict(self.__dict__)
        state["_index"] = faiss.serialize_index(self._index)
        return state

    def __setstate__(self, state):
        faiss = import_faiss()
        state = dict(state)
        index = faiss.deserialize_index(np.asarray(state["_index"], dtype=np.uint8))
        index.nprobe = state["n_probe"]
        state["_index"] = index
        self.__dict__.update(state)
