"""Outlierness of data too large for one machine, as Dask tasks.

:func:`fit` scores every row of a Dask array or Dask DataFrame with the scores
that ``qeldo_cpp.QELDO(eps_space, min_pts).fit(X)`` gives on the whole data in
memory, bit for bit, on whatever scheduler is active: threads, processes or a
``distributed`` cluster (there, the scheduler's address is all that changes
between a laptop and a cluster)::

    import dask.array as da
    import qeldo.dask

    X = da.from_zarr("points.zarr")                  # rows chunked any way
    detector = qeldo.dask.fit(X, eps_space, min_pts=10).persist()
    scores = detector.outlierness_score              # lazy, in X's row chunks
    new_scores = detector.predict(X_new)

How: space is split into tiles of about equal counts (k-d splits on the widest
axis of a sample). Every row goes to its home tile, and also to each tile whose
box lies within the largest radius of it, as part of that tile's halo, so that a
tile holds every neighbour of its own rows. A tile's first pass finds its own
rows' core thresholds and, for rows whose nearest neighbours are all its own,
their reach too; the halo rows' thresholds then come from their home tiles, and
a second pass finishes the rows near the tile's border. Rows move between
partitions with Dask DataFrame shuffles (``set_index`` on the tile, then on the
row for the way back); nothing else crosses between tiles.

Radii: pass them explicitly. To derive them from the data as
``QELDODetector(eps_space="auto")`` does, call :func:`qeldo.auto_eps_space` on a
sample that fits in memory, with ``min_pts`` scaled by the sampled share: a
point's ``k``-th nearest neighbour in a sample of share ``s`` lies about as far
as its ``k / s``-th in the whole data. So for ``min_pts=10``, a 20% sample with
``min_pts=2``::

    sample = X[np.random.default_rng(0).random(len(X)) < 0.2].compute()
    eps_space = qeldo.auto_eps_space(sample, min_pts=2)
    detector = qeldo.dask.fit(X, eps_space, min_pts=10)

Scoring only: a :class:`qeldo.QELDODetector` fitted in memory scores a Dask
array block by block with
``X_new.map_blocks(detector.score_samples, drop_axis=1, dtype=float)``; it
pickles, so this runs on a distributed cluster too.
"""

from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass
from numbers import Integral

import numpy as np
import scipy.sparse

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "qeldo.dask needs Dask with its array and DataFrame parts; install the "
        f"`dask` extra: pip install 'qeldo_cpp[dask]' ({error})"
    ) from error

from . import _engine
from ._detector import _MIN_PTS, _check_eps_space
from ._sklearn_compat import (
    Interval,
    _check_feature_names,
    _get_feature_names,
    check_array,
    validate_parameter_constraints,
)

__all__ = ["TiledDetector", "fit"]

# Rows drawn to place the tile borders: the count quantiles are then off by a
# fraction of a percent.
SAMPLE_ROWS = 100_000
# Own rows per tile when the tile count is not given. A tile task holds its rows
# and halo a few times over at its peak (frames, arrays, the engine's index and
# neighbour lists); more tiles mean smaller tasks but more halo rows in all.
ROWS_PER_TILE = 2_000_000
# Fewer rows than this per tile are not worth a tile's halo and tasks, whether the
# tile count is given or not: each tile adds tens of tasks to every shuffle, and
# 1,000 tiles on 30,000 rows took minutes where one took a second.
MIN_ROWS_PER_TILE = 20_000

# fit's arguments, min_pts under the estimator's own constraint.
_FIT_PARAMETERS = {
    "eps_space": ["array-like"],
    "min_pts": _MIN_PTS,
    "n_tiles": [Interval(Integral, 1, None, closed="left"), None],
    "shuffle_method": [str, None],  # Dask names the methods it has
    "sample_rows": [Interval(Integral, 1, None, closed="left")],
    "seed": [Interval(Integral, 0, None, closed="left")],
}

# A halo holds every row within the largest radius of the tile's box. The
# engine compares squared distances of scaled coordinates; the halo test here
# rounds differently, so it reaches a little further, relatively and absolutely
# (scaled coordinates are below 2): extra rows do no harm, missing ones would.
_HALO_RELATIVE = 1e-9
_HALO_ABSOLUTE = 1e-11


# --------------------------------------------------------------------------
# Tiles


@dataclass(frozen=True)
class _Tiles:
    """A k-d split of space into boxes, one per tile, in scaled coordinates.

    Node i splits on ``axis[i]`` at ``value[i]``: rows with a coordinate at or
    below it go to ``left[i]``, the others to ``right[i]``; a leaf has
    ``tile[i] >= 0``. ``lo`` and ``hi`` bound each tile's box (infinite outside).
    """

    axis: np.ndarray
    value: np.ndarray
    left: np.ndarray
    right: np.ndarray
    tile: np.ndarray
    lo: np.ndarray
    hi: np.ndarray

    @property
    def count(self) -> int:
        return len(self.lo)

    @property
    def divisions(self) -> tuple:
        """Dask divisions with one tile per partition (the last one closed)."""
        return (*range(self.count), self.count - 1)

    def home(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The tile of each row of scaled coordinates `x`, and the row's distance
        along one axis to the nearest face of that tile's box (the nearest of the
        splits on its way down)."""
        node = np.zeros(len(x), dtype=np.intp)
        face = np.full(len(x), np.inf)
        inner = np.flatnonzero(self.tile[node] < 0)
        while inner.size:
            at = node[inner]
            offset = x[inner, self.axis[at]] - self.value[at]
            face[inner] = np.minimum(face[inner], np.abs(offset))
            node[inner] = np.where(offset <= 0.0, self.left[at], self.right[at])
            inner = inner[self.tile[node[inner]] < 0]
        return self.tile[node], face

    def near(self, x: np.ndarray, reach: float) -> tuple[np.ndarray, np.ndarray]:
        """Pairs (row, tile) with the row within `reach` of the tile's box: first
        every row with its home tile, then the others.

        Only rows within `reach` of a face of their home box can be near another
        box; those few descend the splits.
        """
        home, face = self.home(x)
        border = np.flatnonzero(face <= reach)
        rows, tiles = self._descend(x[border], reach)
        away = tiles != home[border[rows]]
        return (
            np.concatenate([np.arange(len(x)), border[rows[away]]]),
            np.concatenate([home.astype(np.int64), tiles[away]]),
        )

    def _descend(self, x: np.ndarray, reach: float) -> tuple[np.ndarray, np.ndarray]:
        # A row goes down each side of a split it lies within `reach` of; at the
        # leaves its Euclidean gap to the box decides.
        rows, tiles = [np.empty(0, dtype=np.intp)], [np.empty(0, dtype=np.int64)]
        pending = [(0, np.arange(len(x)))]
        while pending:
            node, idx = pending.pop()
            if idx.size == 0:
                continue
            t = self.tile[node]
            if t >= 0:
                p = x[idx]
                gap = np.maximum(self.lo[t] - p, 0.0) + np.maximum(p - self.hi[t], 0.0)
                kept = idx[np.einsum("ij,ij->i", gap, gap) <= reach * reach]
                rows.append(kept)
                tiles.append(np.full(kept.size, t, dtype=np.int64))
                continue
            column = x[idx, self.axis[node]]
            split = self.value[node]
            pending.append((self.left[node], idx[column - reach <= split]))
            pending.append((self.right[node], idx[column + reach >= split]))
        return np.concatenate(rows), np.concatenate(tiles)


def _split_space(sample: np.ndarray, n_tiles: int) -> _Tiles:
    """Tiles of about equal counts of `sample` (scaled rows), at most `n_tiles`.

    Each split cuts the widest axis at the quantile that gives each side its
    share of the tiles. A box whose sample is a single point, or has no spread,
    is not split: there may be fewer tiles than asked for.
    """
    dims = sample.shape[1]
    axis, value, left, right, tile, boxes = [], [], [], [], [], []

    def node(points, k, lo, hi):
        i = len(axis)
        axis.append(0)
        value.append(0.0)
        left.append(-1)
        right.append(-1)
        tile.append(-1)
        spread = np.ptp(points, axis=0) if len(points) > 1 else np.zeros(dims)
        if k == 1 or spread.max() <= 0.0:
            tile[i] = len(boxes)
            boxes.append((lo, hi))
            return i
        a = int(np.argmax(spread))
        column = points[:, a]
        k_left = k // 2
        at = max(1, round(len(points) * k_left / k))
        split = np.partition(column, at - 1)[at - 1]
        if split >= column.max():  # ties up to the top: cut just below them
            split = column[column < split].max()
        below = column <= split
        hi_left, lo_right = hi.copy(), lo.copy()
        hi_left[a] = lo_right[a] = split
        axis[i], value[i] = a, split
        left[i] = node(points[below], k_left, lo, hi_left)
        right[i] = node(points[~below], k - k_left, lo_right, hi)
        return i

    node(sample, max(1, n_tiles), np.full(dims, -np.inf), np.full(dims, np.inf))
    return _Tiles(
        axis=np.asarray(axis, dtype=np.intp),
        value=np.asarray(value, dtype=np.float64),
        left=np.asarray(left, dtype=np.intp),
        right=np.asarray(right, dtype=np.intp),
        tile=np.asarray(tile, dtype=np.intp),
        lo=np.array([b[0] for b in boxes]).reshape(-1, dims),
        hi=np.array([b[1] for b in boxes]).reshape(-1, dims),
    )


@dataclass(frozen=True)
class _Plan:
    """What every task of one fitted detector shares."""

    tiles: _Tiles
    scale: float  # power of two applied to every coordinate and radius
    eps_space: np.ndarray  # ascending
    min_pts: int
    halo: float  # scaled reach of a halo past its tile's box
    columns: tuple  # column names of coordinates in the shuffled frames
    shuffle_method: str | None

    @property
    def max_eps(self) -> float:
        return float(self.eps_space[-1])


def _active_client():
    try:
        from distributed import Client
    except ImportError:
        return None
    active = getattr(dask.base.get_scheduler(), "__self__", None)
    return active if isinstance(active, Client) else None


def _thread_count() -> int:
    """Threads that run tasks: the cluster's when a client is active."""
    client = _active_client()
    if client is not None:
        return max(1, sum(client.nthreads().values()))
    return dask.config.get("num_workers", None) or os.cpu_count() or 1


def _tile_count(n_rows: int, max_eps: float) -> int:
    """By data size, and a multiple of the threads so that they share the tiles
    evenly; one tile where every halo would hold everything."""
    if not math.isfinite(max_eps):
        return 1
    threads = _thread_count()
    count = threads * math.ceil(max(math.ceil(n_rows / ROWS_PER_TILE), threads) / threads)
    return max(1, min(count, n_rows // MIN_ROWS_PER_TILE))


def _supported_tile_count(asked: int, n_rows: int) -> int:
    """`asked`, lowered with a warning to what `n_rows` rows support."""
    most = max(1, n_rows // MIN_ROWS_PER_TILE)
    if asked <= most:
        return asked
    warnings.warn(
        f"n_tiles={asked} is more than {n_rows:,} rows support: {most} tile{'s' * (most > 1)} "
        f"instead, one per {MIN_ROWS_PER_TILE:,} rows at most, as smaller tiles cost more in "
        "Dask tasks and halo rows than they save. The scores do not depend on the tiles.",
        UserWarning,
        stacklevel=3,
    )
    return most


def _shuffle_method(requested: str | None) -> str | None:
    """Dask's task-based shuffle unless asked otherwise (here or in Dask's
    configuration). Measured on 5 million rows and two workers, its distributed
    "p2p" shuffle, which keeps memory flat by buffering on disk, took 2.4 times
    as long for the whole fit; and Dask would pick p2p whenever a client exists,
    even while another scheduler is active, where it cannot run."""
    if requested is not None or dask.config.get("dataframe.shuffle.method", None):
        return requested
    return "tasks"


# --------------------------------------------------------------------------
# Input


def _column_names(dims: int) -> tuple:
    return tuple(f"x{j}" for j in range(dims))


def _as_real(block) -> np.ndarray:
    """A chunk converted as QELDODetector converts its input: to float64, refusing
    complex numbers and text that is not a number. NaN and infinity pass: the
    tasks refuse them as they meet them."""
    return check_array(
        block, dtype=np.float64, ensure_all_finite=False, ensure_min_samples=0, ensure_min_features=0, input_name="X"
    )


def _as_real_frame(part: pd.DataFrame) -> pd.DataFrame:
    return pd.DataFrame(_as_real(part), index=part.index)


def _as_points(X, what: str) -> da.Array:
    """A float64 Dask array with known row chunks and one column chunk.

    It takes what QELDODetector takes. What the types decide (sparse chunks,
    complex numbers, dates) is refused here, on the meta, an empty chunk of X's
    types; what the values decide (text that is not a number), by each chunk's
    task.
    """
    if not isinstance(X, (da.Array, dd.DataFrame)):
        raise TypeError(
            f"{what} must be a Dask array or a Dask DataFrame, not {type(X).__name__}; "
            "for data in memory use qeldo.QELDODetector."
        )
    if X.ndim != 2:
        raise ValueError(f"{what} must be two-dimensional, one row per point; it has {X.ndim} dimensions.")
    dtypes = list(X.dtypes) if isinstance(X, dd.DataFrame) else [X.dtype]
    if not scipy.sparse.issparse(X._meta) and any(pd.api.types.is_complex_dtype(t) for t in dtypes):
        # check_array would say so too, but would print the empty meta after it.
        raise ValueError(f"Complex data not supported: {what} holds complex numbers.")
    _as_real(X._meta)
    if isinstance(X, dd.DataFrame):
        # Partition by partition, as the estimator converts a whole frame: pandas'
        # nullable types and mixed columns become float64 there, not object.
        lengths = tuple(int(n) for n in X.map_partitions(len).compute())
        meta = pd.DataFrame(np.empty((0, len(X.columns))))
        return X.map_partitions(_as_real_frame, meta=meta).to_dask_array(lengths=lengths)
    if any(math.isnan(c) for c in X.chunks[0]):
        X = X.compute_chunk_sizes()
    X = X.rechunk({1: -1})
    return X if X.dtype == np.float64 else X.map_blocks(_as_real, dtype=np.float64, meta=np.empty((0, 0)))


def _offsets(chunks: tuple) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(chunks, dtype=np.int64)])


def _largest(x: np.ndarray, axis=None, keepdims=False) -> np.ndarray:
    # 0 for an empty chunk; NaN anywhere gives NaN, which the caller refuses.
    return np.max(np.abs(x), axis=axis, keepdims=keepdims, initial=0.0)


def _sample_block(block: np.ndarray, rate: float, seed: int, block_id=None) -> np.ndarray:
    return block[np.random.default_rng([seed, block_id[0]]).random(len(block)) < rate]


def _summarise(X: da.Array, sample_rows: int, seed: int) -> tuple[float, np.ndarray]:
    """The largest magnitude and a sample of rows, in one pass over X; raises
    on a non-finite value."""
    rate = 1.0 if sample_rows >= X.shape[0] else sample_rows / X.shape[0]  # no float overflow for huge counts
    chunks = ((np.nan,) * X.numblocks[0], X.chunks[1])
    sample = X.map_blocks(_sample_block, rate, seed, dtype=X.dtype, chunks=chunks)
    largest, sample = dask.compute(da.reduction(X, _largest, _largest, dtype=np.float64), sample)
    if not np.isfinite(largest):
        raise ValueError("X contains NaN or infinity.")
    return float(largest), sample


# --------------------------------------------------------------------------
# Tasks


_REACH_META = pd.DataFrame({"row": np.empty(0, np.int64), "reach": np.empty(0)})
_SENT_META = pd.DataFrame({"tile": np.empty(0, np.int64), "row": np.empty(0, np.int64), "threshold": np.empty(0)})


def _pieces_meta(columns: tuple, own: bool = True) -> pd.DataFrame:
    frame = {"tile": np.empty(0, np.int64), "row": np.empty(0, np.int64)}
    if own:
        frame["own"] = np.empty(0, bool)
    frame.update((c, np.empty(0)) for c in columns)
    return pd.DataFrame(frame)


def _pieces(block: np.ndarray, offset: int, plan: _Plan, own: bool = True) -> pd.DataFrame:
    """One row per (row, tile) pair: each row with its home tile and with every
    tile whose halo holds it; `own` marks the home pairs."""
    x = np.ascontiguousarray(block, dtype=np.float64)
    if not np.isfinite(x).all():
        raise ValueError(f"{'X' if own else 'X_new'} contains NaN or infinity.")
    rows, tile = plan.tiles.near(x * plan.scale, plan.halo)
    frame = {"tile": tile, "row": rows.astype(np.int64) + offset}
    if own:
        frame["own"] = np.arange(len(rows)) < len(x)  # home pairs come first
    frame.update(zip(plan.columns, x[rows].T))
    return pd.DataFrame(frame)


def _coordinates(frame: pd.DataFrame, columns: tuple) -> np.ndarray:
    return np.ascontiguousarray(frame[list(columns)].to_numpy(dtype=np.float64))


def _fit_tile(part: pd.DataFrame, plan: _Plan) -> tuple:
    """Pass 1 on one tile's partition of pieces. Returns, each for a later step:

    - the reach of the own rows the tile settles alone, as records;
    - what pass 2 needs, plain arrays: the ``open`` other own rows first, then
      every row their neighbour lists name (all the tile's rows when the lists
      were too large to keep), with ``threshold``, NaN where ``halo`` (those
      come from their home tiles);
    - the own rows' thresholds, as records addressed to the tiles whose halos
      hold those rows;
    - for predict: the own rows' coordinates ``x`` and ``threshold``.
    """
    is_own = part["own"].to_numpy()
    order = np.concatenate([np.flatnonzero(is_own), np.flatnonzero(~is_own)])
    own = int(is_own.sum())
    rows = part["row"].to_numpy()[order]
    # Column by column: one copy of the coordinates, not two.
    x = np.empty((len(order), len(plan.columns)))
    for j, column in enumerate(plan.columns):
        x[:, j] = part[column].to_numpy()[order]
    thresholds, reach, settled, lists = np.empty(0), np.empty(0), np.empty(0, bool), np.empty((0, 1), np.int64)
    if own:
        thresholds, reach, settled, lists = _engine.tile_fit(x, own, plan.scale, plan.min_pts, plan.max_eps)

    records = pd.DataFrame({"row": rows[:own][settled], "reach": reach[settled]})
    open_rows = np.flatnonzero(~settled)
    if lists.shape[1]:
        named = np.unique(lists[lists >= 0])
        kept = np.concatenate([open_rows, np.setdiff1d(named, open_rows, assume_unique=True)])
    else:
        kept = np.concatenate([open_rows, np.flatnonzero(settled), np.arange(own, len(rows))])
    pass_2 = {
        "row": rows[kept],
        "x": x[kept],
        "threshold": np.where(kept < own, thresholds[np.minimum(kept, max(own - 1, 0))], np.nan),
        "halo": kept >= own,
        "open": open_rows.size,
    }

    near, to = plan.tiles.near(x[:own] * plan.scale, plan.halo)
    near, to = near[own:], to[own:]  # not the home pairs
    sent = pd.DataFrame({"tile": to, "row": rows[near], "threshold": thresholds[near]})
    return records, pass_2, sent, {"x": x[:own], "threshold": thresholds}


def _thresholds_of(rows: np.ndarray, sent: pd.DataFrame) -> np.ndarray:
    """The thresholds `sent` holds for `rows`, every one of which it must hold."""
    by_row = np.argsort(sent["row"].to_numpy())
    sent_rows = sent["row"].to_numpy()[by_row]
    at = np.minimum(np.searchsorted(sent_rows, rows), max(len(sent_rows) - 1, 0))
    if rows.size and (not sent_rows.size or not np.array_equal(sent_rows[at], rows)):
        raise RuntimeError("Thresholds of a tile's halo rows went missing: the shuffle lost rows.")
    return sent["threshold"].to_numpy()[by_row][at]


def _finish_tile(pass_2: dict, sent: pd.DataFrame, plan: _Plan) -> pd.DataFrame:
    """Pass 2 on one tile: the reach of the own rows pass 1 left open, from
    their neighbours, with the halo rows' thresholds from their home tiles."""
    thresholds = pass_2["threshold"].copy()
    halo = pass_2["halo"]
    thresholds[halo] = _thresholds_of(pass_2["row"][halo], sent)
    open_rows = pass_2["open"]
    reach = np.empty(0)
    if open_rows:
        reach = _engine.tile_reach(pass_2["x"], open_rows, plan.scale, thresholds, plan.max_eps)
    return pd.DataFrame({"row": pass_2["row"][:open_rows], "reach": reach})


def _query_tile(queries: pd.DataFrame, state: dict, plan: _Plan) -> pd.DataFrame:
    """The reach of new points from one tile's own rows (NaN: none reaches)."""
    reach = np.full(len(queries), np.nan)
    if len(state["x"]) and len(queries):
        reach = _engine.tile_query_reach(
            state["x"], plan.scale, state["threshold"], plan.max_eps, _coordinates(queries, plan.columns)
        )
    return pd.DataFrame({"row": queries["row"].to_numpy(), "reach": reach})


def _chunk_scores(part: pd.DataFrame, offsets: list, lengths: list, plan: _Plan, partition_info=None) -> pd.Series:
    """Scores of one chunk of rows from its reach records, indexed and sorted
    by row: the smallest reach of each row, NaN (reached never) only where all
    are."""
    offset, length = offsets[partition_info["number"]], lengths[partition_info["number"]]
    rows = part.index.to_numpy()
    starts = np.flatnonzero(np.r_[True, rows[1:] != rows[:-1]]) if rows.size else np.empty(0, np.intp)
    if not np.array_equal(rows[starts], np.arange(offset, offset + length)):
        raise RuntimeError("Reach records do not match the chunk's rows: the shuffle lost rows.")
    reach = np.fmin.reduceat(part["reach"].to_numpy(), starts)
    return pd.Series(_engine.tile_scores(reach, plan.eps_space, plan.scale))


# --------------------------------------------------------------------------
# Graph


def _by_tile(X: da.Array, plan: _Plan, own: bool = True) -> list:
    """X's rows and their halo copies, one partition (a delayed frame) per tile."""
    offsets = _offsets(X.chunks[0])
    pieces = dask.delayed(_pieces)
    parts = [pieces(block, int(offsets[i]), plan, own) for i, block in enumerate(X.to_delayed()[:, 0])]
    # verify_meta stays on: without it Dask 2026.11 loses these partitions once
    # the result becomes an array.
    frame = dd.from_delayed(parts, meta=_pieces_meta(plan.columns, own))
    return frame.set_index("tile", divisions=plan.tiles.divisions, shuffle_method=plan.shuffle_method).to_delayed()


def _to_row_chunks(records: list, chunks: tuple, plan: _Plan) -> da.Array:
    """Reach records (delayed frames of rows, several records per row allowed)
    as scores with the row chunks `chunks`."""
    offsets = _offsets(chunks)
    filled = [i for i, length in enumerate(chunks) if length]
    if not filled:
        return da.empty((0,), dtype=np.float64, chunks=(chunks,))
    starts = [int(offsets[i]) for i in filled]
    lengths = [int(chunks[i]) for i in filled]
    frame = dd.from_delayed(records, meta=_REACH_META)
    # One partition per non-empty chunk, sorted by row.
    divisions = (*starts, int(offsets[-1]) - 1)
    by_row = frame.set_index("row", divisions=divisions, shuffle_method=plan.shuffle_method)
    scores = by_row.map_partitions(_chunk_scores, starts, lengths, plan, meta=pd.Series(dtype=np.float64))
    array = scores.to_dask_array(lengths=lengths)
    # Empty chunks have no partition: put them back where the input has them.
    return array if len(filled) == len(chunks) else array.rechunk((chunks,))


# --------------------------------------------------------------------------
# Public interface


class TiledDetector:
    """A detector fitted tile by tile by :func:`fit`.

    Attributes
    ----------
    outlierness_score : dask.array.Array of shape (n_samples,)
        Outlierness of each fitted row, lazy, in the input's row order and row
        chunks.
    eps_space : ndarray of shape (n_radii,)
        The radii, ascending.
    min_pts : int
        Number of other points a point needs within a radius to be core there.
    n_tiles : int
        Number of tiles the data was split into.
    n_features : int
        Number of columns of the fitted data.
    feature_names_in_ : ndarray of shape (n_features,)
        Column names of the fitted DataFrame, which ``predict`` checks as
        :class:`qeldo.QELDODetector` does. Defined only when they are all strings.
    """

    def __init__(self, plan: _Plan, states: list, outlierness_score: da.Array, n_features: int, feature_names=None):
        self._plan = plan
        self._states = states  # per tile, delayed: its own rows' coordinates and thresholds
        self.outlierness_score = outlierness_score
        self.n_features = n_features
        if feature_names is not None:
            self.feature_names_in_ = feature_names

    @property
    def eps_space(self) -> np.ndarray:
        return self._plan.eps_space.copy()

    @property
    def min_pts(self) -> int:
        return self._plan.min_pts

    @property
    def n_tiles(self) -> int:
        return self._plan.tiles.count

    def persist(self) -> TiledDetector:
        """A copy whose fitted tiles and scores are computed and kept in memory
        (the cluster's, on a distributed scheduler), so that reading the scores
        and predicting do not fit again."""
        states, scores = dask.persist(self._states, self.outlierness_score)
        return TiledDetector(self._plan, states, scores, self.n_features, getattr(self, "feature_names_in_", None))

    def predict(self, X_new):
        """Outlierness of new points against the fitted data.

        A new point is an outlier at a radius when no fitted point that is core
        at that radius lies within it. The scores are outlierness, from 0 to 1,
        as ``qeldo_cpp.QELDO.predict`` gives them (``QELDODetector.score_samples``
        gives their opposite).

        Parameters
        ----------
        X_new : Dask array or Dask DataFrame, or array-like
            Points to score, with as many columns as the fitted data (the same
            names, for a DataFrame fitted on one). Taken and refused as
            :class:`qeldo.QELDODetector` takes and refuses them.

        Returns
        -------
        scores : dask.array.Array or ndarray of shape (n_new,)
            Lazy, with ``X_new``'s row chunks, for Dask input; computed at once
            for other input. Either way the fit runs again unless the detector
            was persisted.
        """
        if isinstance(X_new, (da.Array, dd.DataFrame)):
            _check_feature_names(self, X_new._meta, reset=False)
            return self._predict_lazy(_as_points(X_new, "X_new"))
        # In memory: the estimator's own checks, in its order.
        _check_feature_names(self, X_new, reset=False)
        X = check_array(X_new, dtype=np.float64, estimator=self, input_name="X")
        return self._predict_lazy(da.from_array(X, chunks=(max(1, len(X)), -1))).compute()

    def _predict_lazy(self, X: da.Array) -> da.Array:
        if X.shape[1] != self.n_features:
            raise ValueError(f"X_new has {X.shape[1]} columns; the detector was fitted on {self.n_features}.")
        queries = _by_tile(X, self._plan, own=False)
        query = dask.delayed(_query_tile)
        records = [query(q, s, self._plan) for q, s in zip(queries, self._states)]
        return _to_row_chunks(records, X.chunks[0], self._plan)


def fit(
    X, eps_space, min_pts=10, *, n_tiles=None, shuffle_method=None, sample_rows=SAMPLE_ROWS, seed=0
) -> TiledDetector:
    """Fit the detector on a Dask array or Dask DataFrame, tile by tile.

    The scores are those of ``qeldo_cpp.QELDO(eps_space, min_pts).fit(X)`` on the
    whole data, bit for bit, whatever the chunks, the tiles or the scheduler.
    ``fit`` itself reads X once, for its largest magnitude (which sets the
    common scale of every distance) and a sample that places the tiles; the
    scores and predictions read it again when they are computed (and a
    DataFrame is read once more for its partitions' lengths). Persist X first
    if it is expensive to produce.

    Parameters
    ----------
    X : dask.array.Array of shape (n_samples, n_features), or dask.dataframe.DataFrame
        The data, chunked along rows in any way, empty chunks included. It is
        taken and refused as :class:`qeldo.QELDODetector` takes and refuses
        data in memory: real numbers of any type, pandas' nullable ones and
        mixed columns included, converted to float64; not complex numbers,
        sparse chunks or dates, which are refused at once, nor text that is
        not a number, which a chunk's task refuses as it reads it.

    eps_space : array-like of shape (n_radii,)
        The radii: non-negative, no NaN, in any order, repeats counting as
        often as they appear. ``inf`` is allowed, but then every tile's halo
        would be all of the data, so the fit is one tile: one task that holds
        all of X. For radii derived from the data, see
        :func:`qeldo.auto_eps_space` on a sample (the module's docstring says
        how).

    min_pts : int, default=10
        Number of other points a point needs within a radius to be core there.

    n_tiles : int, default=None
        Number of tiles to split space into. By default about one per
        2,000,000 rows, at least one per thread of the active scheduler (the
        cluster's threads for a ``distributed`` client) and a multiple of
        their count. Given or not, there is at most one tile per 20,000 rows:
        a larger count is lowered to that, with a warning, as smaller tiles
        cost more in Dask tasks and halo rows than they save (1,000 tiles on
        30,000 rows took minutes). Tiles pay off when the largest radius is
        small next to the data's extent: each tile also holds every row within
        that radius of its box, so with wide radii or many tiles the halos
        outgrow the tiles. ``detector.n_tiles`` tells how many there are.

    shuffle_method : {"tasks", "p2p", "disk"}, default=None
        How Dask moves rows between partitions: by default its task-based
        shuffle (or the method set in Dask's ``dataframe.shuffle.method``),
        which holds the moving rows in the workers' memory; ``"p2p"`` buffers
        them on disk, for data whose rows do not fit in the cluster's memory,
        at more than twice the time.

    sample_rows : int, default=100_000
        About how many rows are drawn to place the tile borders.

    seed : int, default=0
        Seed of that draw; the scores do not depend on it.

    Returns
    -------
    detector : TiledDetector
        With ``outlierness_score``, a lazy Dask array in X's row chunks, and
        ``predict`` for new points. ``detector.persist()`` computes and keeps
        the fitted tiles, so that scores and predictions do not fit again.
    """
    # Here, not on a worker at compute time: the engine takes 64-bit counts.
    validate_parameter_constraints(
        _FIT_PARAMETERS,
        {
            "eps_space": eps_space,
            "min_pts": min_pts,
            "n_tiles": n_tiles,
            "shuffle_method": shuffle_method,
            "sample_rows": sample_rows,
            "seed": seed,
        },
        caller_name="qeldo.dask.fit",
    )
    radii = np.sort(_check_eps_space(eps_space))
    feature_names = _get_feature_names(getattr(X, "_meta", None))  # names first, as in the estimator
    X = _as_points(X, "X")
    n_rows, dims = X.shape
    if n_rows == 0 or dims == 0:
        raise ValueError(f"X must have at least one row and one column; its shape is {X.shape}.")
    max_eps = float(radii[-1])
    if not math.isfinite(max_eps):
        n_tiles = 1
    elif n_tiles is None:
        n_tiles = _tile_count(n_rows, max_eps)
    else:
        n_tiles = _supported_tile_count(n_tiles, n_rows)

    largest, sample = _summarise(X, sample_rows, seed)
    scale = _engine.scale_for(largest)
    plan = _Plan(
        tiles=_split_space(sample * scale, int(n_tiles)),
        scale=scale,
        eps_space=radii,
        min_pts=int(min_pts),
        halo=max_eps * scale * (1.0 + _HALO_RELATIVE) + _HALO_ABSOLUTE,
        columns=_column_names(dims),
        shuffle_method=_shuffle_method(shuffle_method),
    )
    fit_tile, finish_tile = dask.delayed(_fit_tile, nout=4), dask.delayed(_finish_tile)
    # Each output of pass 1 goes its own way, so that none is held longer than
    # its step needs it; when only the scores are asked for, what predict needs
    # is dropped as soon as pass 1 ends.
    settled, pass_2, sent, states = zip(*(fit_tile(part, plan) for part in _by_tile(X, plan)))
    sent = dd.from_delayed(list(sent), meta=_SENT_META)
    halos = sent.set_index("tile", divisions=plan.tiles.divisions, shuffle_method=plan.shuffle_method)
    records = [*settled, *(finish_tile(p, h, plan) for p, h in zip(pass_2, halos.to_delayed()))]
    return TiledDetector(plan, list(states), _to_row_chunks(records, X.chunks[0], plan), dims, feature_names)
