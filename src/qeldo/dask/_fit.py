"""The public interface: fit, which checks its arguments as the estimator does
and builds the graph of a fit, and the TiledDetector it returns."""

from __future__ import annotations

import math
import os
from numbers import Integral

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np

from .. import _engine
from .._detector import _ALGORITHM, _MIN_PTS, _check_eps_space
from .._sklearn_compat import (
    Interval,
    _check_feature_names,
    _get_feature_names,
    check_array,
    validate_parameter_constraints,
)
from ._geometry import _halo_reach, _split_space, _supported_tile_count, _tile_count
from ._graph import _by_tile, _shuffle_method, _to_row_chunks
from ._input import _as_points, _summarise
from ._tasks import _SENT_META, _column_names, _finish_tile, _fit_tile, _Plan, _query_tile

# Rows drawn to place the tile borders: the count quantiles are then off by a
# fraction of a percent.
SAMPLE_ROWS = 100_000

# fit's arguments, min_pts under the estimator's own constraint.
_FIT_PARAMETERS = {
    "eps_space": ["array-like"],
    "min_pts": _MIN_PTS,
    "n_tiles": [Interval(Integral, 1, None, closed="left"), None],
    "shuffle_method": [str, None],  # Dask names the methods it has
    "sample_rows": [Interval(Integral, 1, None, closed="left")],
    "seed": [Interval(Integral, 0, None, closed="left")],
    "algorithm": _ALGORITHM,
}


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
    X,
    eps_space,
    min_pts=10,
    *,
    n_tiles=None,
    shuffle_method=None,
    sample_rows=SAMPLE_ROWS,
    seed=0,
    algorithm="auto",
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

    algorithm : {"auto", "kd_tree", "brute"}, default="auto"
        How each tile's neighbour searches run, as in
        :class:`qeldo.QELDODetector`; the scores do not depend on it.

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
            "algorithm": algorithm,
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
        n_tiles = _tile_count(n_rows, max_eps, _thread_count())
    else:
        n_tiles = _supported_tile_count(n_tiles, n_rows)

    largest, sample = _summarise(X, sample_rows, seed)
    scale = _engine.scale_for(largest)
    plan = _Plan(
        tiles=_split_space(sample * scale, int(n_tiles)),
        scale=scale,
        eps_space=radii,
        min_pts=int(min_pts),
        halo=_halo_reach(max_eps, scale),
        columns=_column_names(dims),
        shuffle_method=_shuffle_method(shuffle_method),
        algorithm=algorithm,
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
