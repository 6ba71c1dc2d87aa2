"""Neighbour candidates from an approximate index, for ``algorithm="approximate"``.

The index (the rows split into cells by k-means, searched by float32 matrix
products: the engine's for the fitted rows, faiss's for new points) only proposes
rows; the engine computes every distance that decides a score in float64 from the
data itself. So an approximation can leave a true
neighbour out but never misjudge one it proposes, and a score can only come out
higher than the exact one.
"""

from __future__ import annotations

import math
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from numbers import Integral

import numpy as np

from . import _engine

EXTRA_MISSING = (
    'algorithm="approximate" needs faiss, which qeldo_cpp installs as an extra: pip install "qeldo_cpp[approximate]"'
)

# What approximate_params may hold, and the defaults' rules.
PARAM_NAMES = ("n_lists", "n_probe", "n_candidates")
# Cells per square root of the rows: near faiss's advice for its inverted files,
# and what the library measurements chose at 100,000 rows.
_LISTS_PER_ROOT = 4
# No fewer rows per cell than this by default, so that k-means has rows to train on.
_ROWS_PER_LIST = 39
# k-means trains on this many rows per cell at most (a seeded sample): at
# 100,000 x 128 it trains in 1.3 s instead of 6 s on every row, and cells come out
# no worse for proposing neighbours.
_TRAINING_ROWS_PER_LIST = 20
# Lloyd's iterations: 4, 6, 8 and 10 gave the same share of exact core distances
# (within 0.5%) and the same search cost at 100,000 x 128, 200,000 x 768 and
# 1,000,000 x 128; 6 is 40% less k-means than 10.
_KMEANS_ITERATIONS = 6
_KMEANS_SEED = 1234
# How far apart the two halves of a split cell's centre start, relative to it.
_SPLIT_OFFSET = 1 / 1024
_DEFAULT_PROBE = 64
# Multiply-adds per batch of work: about a tenth of a second, so that progress moves
# and Ctrl-C is seen between batches.
_WORK_PER_BATCH = 5e9
# The same for placing rows in cells: a twentieth of a second, so that the k-means
# sample is still shared out among the threads, with enough rows per batch for
# faiss's products to run at full speed (at 768 coordinates and 4,000 cells, a
# quarter of this placed rows 10% slower).
_WORK_PER_PLACING = 2e9
# Rows converted to float32 at a time.
_ROWS_PER_COPY = 16384
# Rows of the k-means sample summed at a time (see _cell_sums).
_ROWS_PER_SUM = 8192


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


def default_list_count(rows):
    """The cells for `rows` rows when n_lists is not given."""
    return max(1, min(round(_LISTS_PER_ROOT * math.sqrt(rows)), rows // _ROWS_PER_LIST))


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


class _FaissSettings:
    """faiss's process-wide settings for the length of a call: one OpenMP thread on
    the calling thread, and matrix products for every batch of queries.

    Calls may overlap (fits on several threads, Dask tasks): the products' setting is
    made by the first to enter and put back by the last to leave, so that no call
    sees it change under it."""

    _lock = threading.Lock()
    _inside = 0
    _saved_threshold = None

    def __init__(self, faiss):
        self._faiss = faiss

    def __enter__(self):
        self._threads = self._faiss.omp_get_max_threads()
        self._faiss.omp_set_num_threads(1)
        with _FaissSettings._lock:
            if _FaissSettings._inside == 0:
                _FaissSettings._saved_threshold = self._faiss.cvar.distance_compute_blas_threshold
                # A cell's queries are often fewer than faiss's default threshold (20), under
                # which it compares one pair at a time: about 2.5x slower here.
                self._faiss.cvar.distance_compute_blas_threshold = 1
            _FaissSettings._inside += 1

    def __exit__(self, *exc):
        with _FaissSettings._lock:
            _FaissSettings._inside -= 1
            if _FaissSettings._inside == 0:
                self._faiss.cvar.distance_compute_blas_threshold = _FaissSettings._saved_threshold
        self._faiss.omp_set_num_threads(self._threads)
        return False


def _run_batches(faiss, work, batches, threads, progress, sizes):
    """work(batch) for every batch on `threads` threads, each faiss call on one.

    faiss's products round differently with their thread count; on one thread each,
    with batches fixed by the data alone, the candidates do not depend on n_jobs.
    """

    def one_thread(batch):
        faiss.omp_set_num_threads(1)
        work(batch)

    done = 0
    total = sum(sizes)
    with ThreadPoolExecutor(threads) as pool:
        futures = [pool.submit(one_thread, batch) for batch in batches]
        try:
            for future, size in zip(futures, sizes):
                future.result()
                done += size
                if progress is not None:
                    progress("candidates", done, total)
        finally:
            # Ctrl-C: what has not started never starts; what has ends within a batch.
            for future in futures:
                future.cancel()


def _float32_scale(X):
    """The power of two by which the engine scales X, which brings its largest
    magnitude to [1, 2).

    The index's float32 then holds any finite rows and their squared distances,
    however large or small their units (faiss refuses infinities), a power of two
    changes no distance's order, and the engine's stored points are the index's rows.
    """
    # Two reductions rather than np.abs(X), which would copy the data whole.
    largest = max(float(X.max()), -float(X.min())) if X.size else 0.0
    return _engine.scale_for(largest)


def _float32_rows(X, scale, rows):
    """X[rows] times `scale`, in float32, a block at a time, with no float64 copy of
    more than a block (`rows` a slice or row numbers)."""
    if isinstance(rows, slice):
        rows = np.arange(*rows.indices(len(X)))
    out = np.empty((len(rows), X.shape[1]), dtype=np.float32)
    # Only a new point far beyond the fitted rows can overflow; it then has no
    # candidates, which is all the warning would say.
    with np.errstate(over="ignore"):
        for begin in range(0, len(rows), _ROWS_PER_COPY):
            block = rows[begin : begin + _ROWS_PER_COPY]
            np.multiply(X[block], scale, out=out[begin : begin + len(block)], casting="same_kind")
    return out


def _nearest_centres(faiss, centres, X, scale, threads):
    """Each row's nearest centre, in batches fixed by the rows and centres alone; 0
    for a new point beyond float32 at the fit's scale, which no centre is near."""
    cells = np.empty(len(X), dtype=np.int64)
    step = max(1, int(_WORK_PER_PLACING // (len(centres) * X.shape[1])))

    def work(begin):
        rows = _float32_rows(X, scale, slice(begin, min(len(X), begin + step)))
        cells[begin : begin + len(rows)] = np.maximum(faiss.knn(rows, centres, 1)[1][:, 0], 0)

    starts = list(range(0, len(X), step))
    _run_batches(faiss, work, starts, threads, None, [1] * len(starts))
    return cells


class CandidateIndex:
    """The fitted rows split into cells by k-means, to propose each query's nearest.

    A query belongs to the cell of its nearest centre and is offered the nearest rows
    among the cells whose centres are its cell centre's ``n_probe`` nearest (its own
    cell first). The queries of a cell share those rows, so one matrix product serves
    them all, instead of a scan of the lists for every query as in faiss's own
    inverted-file index.

    Parameters are those of :func:`check_params`; ``n_lists`` (the cells) defaults to
    4 per square root of the rows (fewer where k-means would lack training rows),
    ``n_probe`` to 64 and ``n_candidates`` to ``min_pts + 1``.
    """

    def __init__(self, X, min_pts, params, n_jobs, progress):
        faiss = import_faiss()
        rows = X.shape[0]
        n_lists = params["n_lists"]
        if n_lists is None:
            n_lists = default_list_count(rows)
        elif n_lists > rows:
            raise ValueError(f"approximate_params['n_lists'] ({n_lists}) must be at most n_samples ({rows}).")
        self.n_lists = n_lists
        self.n_candidates = params["n_candidates"] or min_pts + 1
        self.n_probe = min(params["n_probe"] or _DEFAULT_PROBE, n_lists)
        self._scale = _float32_scale(X)
        if progress is not None:
            progress("index", 0, 1)
        threads = threads_for(n_jobs)
        with _FaissSettings(faiss):
            self._centres = _train_centres(faiss, X, self._scale, n_lists, threads)
            cells = _nearest_centres(faiss, self._centres, X, self._scale, threads)
            self._probes = _probed_cells(faiss, self._centres, self.n_probe)
        # The rows sorted by cell, so that a cell's rows are one slice.
        self._order = np.argsort(cells, kind="stable")
        self._starts = np.searchsorted(cells[self._order], np.arange(n_lists + 1))
        # Until drop_rows: then the engine fitted with this layout holds them.
        self._rows = _float32_rows(X, self._scale, self._order)
        self._norms = _squared_norms(faiss, self._rows)
        if progress is not None:
            progress("index", 1, 1)

    @property
    def layout(self):
        """The fitted rows in the index's order, a cell's rows together: the order in
        which the engine is to store them once :meth:`drop_rows` is called."""
        return self._order

    def drop_rows(self):
        """Forget the float32 copy of the fitted rows, so that the detector holds them
        once: from now on searches read them from the engine they are given, fitted
        on the same rows with ``layout=self.layout``. Those rows are the copy's, bit
        for bit, so the searches find what they found before."""
        self._rows = None

    def candidates(self, X, engine, n_jobs, progress):
        """Each row of X's proposed fitted rows, ``n_candidates`` of them, -1 where fewer;
        `engine` holds the fitted rows once the index has dropped its own."""
        faiss = import_faiss()
        threads = threads_for(n_jobs)
        with _FaissSettings(faiss):
            cells = _nearest_centres(faiss, self._centres, X, self._scale, threads)
        order = np.argsort(cells, kind="stable")
        starts = np.searchsorted(cells[order], np.arange(self.n_lists + 1))
        queries = _float32_rows(X, self._scale, order)

        def of_cell(cell):
            return queries[starts[cell] : starts[cell + 1]]

        return self._search(faiss, engine, of_cell, order, starts, threads, progress)

    def fitted_candidates(self, engine, n_jobs, progress):
        """The fitted rows' own candidates, as the fit found them (see candidates).

        Each row's cell searches the same cells as a new point's would, but the
        engine makes the products: one for each pair of cells, which serves both
        where they probe each other, as most near cells do.
        """
        rows = self._rows
        if rows is None:
            # The whole float32 copy once more, for as long as the search runs.
            rows = engine.stored_rows(self._starts[:-1], self._starts[1:])
        width = min(self.n_candidates, len(self._order))
        asking = np.ones(self.n_lists, dtype=np.uint8)
        nearest = _engine.cell_nearest(
            rows, self._starts, self._probes, asking, width, n_jobs=n_jobs, progress=progress
        )
        return rows_in_row_order(nearest, self._order)

    def __setstate__(self, state):
        if "_norms" not in state:  # saved before the norms were kept, with its rows
            state["_norms"] = _squared_norms(import_faiss(), state["_rows"])
        self.__dict__.update(state)

    def _cell_rows(self, engine, cells, scratch=None):
        """The fitted rows of `cells`, one cell after another, in float32 at the index's
        scale: in `scratch` (a dict kept for the next call) where they are copied."""
        cells = np.asarray(cells)
        if self._rows is None:
            return engine.stored_rows(self._starts[cells], self._starts[cells + 1])
        parts = [self._rows[self._starts[c] : self._starts[c + 1]] for c in cells]
        count = sum(len(part) for part in parts)
        if scratch is None:
            return np.concatenate(parts)
        # Into the same memory cell after cell: a new array each time costs its pages'
        # first touch, about a tenth of the search at 768 coordinates.
        if len(scratch.get("rows", ())) < count:
            scratch["rows"] = np.empty((count, self._rows.shape[1]), dtype=np.float32)
        return np.concatenate(parts, out=scratch["rows"][:count])

    def _search(self, faiss, engine, queries_of, query_order, query_starts, threads, progress):
        """Candidates for queries sorted by cell, `queries_of(cell)` those of a cell;
        rows of the result in query order."""
        width = min(self.n_candidates, len(self._order))
        out = np.full((len(query_order), width), -1, dtype=np.int64)
        cell_queries = np.diff(query_starts)
        cost = cell_queries * np.diff(self._starts)[self._probes].sum(axis=1) * self._centres.shape[1]

        def work(cells):
            scratch = {}
            for cell in cells:
                self._search_cell(faiss, engine, cell, queries_of, query_order, query_starts, out, scratch)

        batches = _batches_of_cost(cost, _WORK_PER_BATCH)
        sizes = [int(cell_queries[batch].sum()) for batch in batches]
        with _FaissSettings(faiss):
            _run_batches(faiss, work, batches, threads, progress, sizes)
        return out

    def _search_cell(self, faiss, engine, cell, queries_of, query_order, query_starts, out, scratch):
        begin, end = query_starts[cell], query_starts[cell + 1]
        if begin == end:
            return
        probed = self._probes[cell]
        found = np.concatenate([self._order[self._starts[p] : self._starts[p + 1]] for p in probed])
        if found.size == 0:
            return
        width = min(out.shape[1], found.size)
        norms = np.concatenate([self._norms[self._starts[p] : self._starts[p + 1]] for p in probed])
        nearest = _knn(faiss, queries_of(cell), self._cell_rows(engine, probed, scratch), norms, width)
        # -1 for a new point beyond float32 at the fit's scale: it is offered nothing.
        out[query_order[begin:end], :width] = np.where(nearest >= 0, found[nearest], -1)


def rows_in_row_order(nearest, order):
    """Proposals made by position (``order[p]`` the row stored at position p) as
    rows, in row order, -1 kept; a block at a time, so that no temporary is as large
    as the proposals, which at a million rows are a few hundred megabytes."""
    out = np.empty_like(nearest)
    for begin in range(0, len(nearest), _ROWS_PER_COPY):
        block = nearest[begin : begin + _ROWS_PER_COPY]
        out[order[begin : begin + len(block)]] = np.where(block >= 0, order[np.maximum(block, 0)], -1)
    return out


def _squared_norms(faiss, rows):
    """Each float32 row's squared norm, as faiss computes it for its products."""
    norms = np.empty(len(rows), dtype=np.float32)
    faiss.fvec_norms_L2sqr(faiss.swig_ptr(norms), faiss.swig_ptr(rows), rows.shape[1], len(rows))
    return norms


def _knn(faiss, queries, rows, norms, k):
    """faiss.knn of `queries` among `rows` (float32, C order), given the rows'
    squared norms, which it would otherwise compute again at every call."""
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    distances = np.empty((len(queries), k), dtype=np.float32)
    nearest = np.empty((len(queries), k), dtype=np.int64)
    faiss.knn_L2sqr(
        faiss.swig_ptr(queries),
        faiss.swig_ptr(rows),
        rows.shape[1],
        len(queries),
        len(rows),
        k,
        faiss.swig_ptr(distances),
        faiss.swig_ptr(nearest),
        faiss.swig_ptr(norms),
    )
    return nearest


def _train_centres(faiss, X, scale, n_lists, threads):
    """k-means centres from a seeded sample of the rows, on `threads` threads.

    Lloyd's iterations made here rather than by faiss's k-means, whose products
    round differently with its thread count: rows are placed in batches fixed by the
    data alone, and the means summed in the rows' order, so that the centres do not
    depend on n_jobs.
    """
    rng = np.random.default_rng(_KMEANS_SEED)
    sample_size = min(len(X), _TRAINING_ROWS_PER_LIST * n_lists)
    sample = _float32_rows(X, scale, np.sort(rng.choice(len(X), sample_size, replace=False)))
    centres = sample[np.sort(rng.choice(sample_size, n_lists, replace=False))]
    for _ in range(_KMEANS_ITERATIONS):
        cells = _nearest_centres(faiss, centres, sample, 1.0, threads)
        centres = _cell_means(sample, cells, centres)
    return centres


def _cell_sums(by_cell, starts, counts, filled):
    """The rows of each of the `filled` cells summed in float64, in the rows' order.

    A few thousand rows at a time: one sum over all 80,000 training rows of 768
    values takes most of a second in which Ctrl-C is not seen, and a part in cache
    sums faster. Each cell's sum is the same either way, row after row."""
    sums = np.empty((len(filled), by_cell.shape[1]), dtype=np.float64)
    window = starts[filled] // _ROWS_PER_SUM
    bounds = np.flatnonzero(np.diff(window)) + 1
    for lo, hi in zip(np.r_[0, bounds], np.r_[bounds, len(filled)]):
        part = filled[lo:hi]
        first, stop = starts[part[0]], starts[part[-1]] + counts[part[-1]]
        sums[lo:hi] = np.add.reduceat(by_cell[first:stop], starts[part] - first, axis=0, dtype=np.float64)
    return sums


def _cell_means(rows, cells, centres):
    """Each cell's mean row, summed in float64; an empty cell takes half of the
    largest one (the lowest of equals), as faiss's k-means splits it, so that no
    cell is left without rows."""
    n_lists = len(centres)
    counts = np.bincount(cells, minlength=n_lists)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    filled = np.flatnonzero(counts)
    by_cell = rows[np.argsort(cells, kind="stable")]
    means = centres.copy()
    sums = _cell_sums(by_cell, starts, counts, filled)
    means[filled] = sums / counts[filled, None]
    # Every other axis pushed one way and the rest the other: the two halves start
    # apart along a diagonal, whatever the data's scale.
    sign = np.where(np.arange(rows.shape[1]) % 2 == 0, _SPLIT_OFFSET, -_SPLIT_OFFSET).astype(np.float32)
    sizes = counts.astype(np.float64)
    for empty in np.flatnonzero(counts == 0):
        largest = int(np.argmax(sizes))
        means[empty] = means[largest] * (1 + sign)
        means[largest] = means[largest] * (1 - sign)
        sizes[empty] = sizes[largest] = sizes[largest] / 2
    return means


def _probed_cells(faiss, centres, n_probe):
    """Each cell's n_probe nearest cells by centre, its own first even among equal centres."""
    nearest = faiss.knn(centres, centres, n_probe)[1]
    probes = np.empty_like(nearest)
    for cell, cells in enumerate(nearest):
        probes[cell, 0] = cell
        probes[cell, 1:] = cells[cells != cell][: n_probe - 1]
    return probes


def _batches_of_cost(cost, budget):
    """Consecutive cells in batches of about `budget` work each."""
    batches = []
    start, total = 0, 0.0
    for cell, work in enumerate(cost):
        total += work
        if total >= budget:
            batches.append(range(start, cell + 1))
            start, total = cell + 1, 0.0
    if start < len(cost):
        batches.append(range(start, len(cost)))
    return batches
