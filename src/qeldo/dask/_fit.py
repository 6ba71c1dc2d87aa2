"""The graph of a fit tile by tile, and of the queries of new points (or of the
fitted ones, for explanations) against the fitted tiles."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np

from .. import _approximate, _engine
from ._cell_tasks import (
    _explain_cell_tile,
    _explain_fitted_cell_tile,
    _finish_cell_tile,
    _fit_cell_tile,
    _query_cell_tile,
)
from ._cells import cell_tiles
from ._geometry import (
    _halo_reach,
    _supported_tile_count,
    _tile_count,
    _tile_count_by_rows,
    _tiles_with_small_halos,
)
from ._graph import (
    _by_tile,
    _fitted_by_tile,
    _shared,
    _shuffle_method,
    _states_by_tile,
    _to_explanation,
    _to_row_chunks,
)
from ._tasks import _SENT_META, _column_names, _explain_tile, _finish_tile, _fit_tile, _Plan, _query_tile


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


def _plan(
    n_rows: int,
    largest: float,
    sample: np.ndarray,
    eps_space: np.ndarray,
    min_pts: int,
    n_tiles: int | None,
    shuffle_method: str | None,
    algorithm: str,
    approximate_params: dict | None = None,
) -> _Plan:
    """What every task of the fit shares: the scale, the tiles placed on the
    `sample` and the ascending radii `eps_space`; with `algorithm="approximate"`,
    tiles of k-means cells per `approximate_params` (checked)."""
    max_eps = float(eps_space[-1])
    threads = _thread_count()
    scale = _engine.scale_for(largest)
    halo = _halo_reach(max_eps, scale)
    tiles = None
    if algorithm == "approximate":
        tiles = _cell_tiles_for(n_rows, sample * scale, n_tiles, approximate_params, min_pts, threads)
    if tiles is None:  # one tile of cells is the whole data, fitted exactly
        n_tiles = 1 if algorithm == "approximate" else n_tiles
        tiles = _space_tiles(n_rows, max_eps, sample * scale, n_tiles, halo, threads)
    return _Plan(
        tiles=tiles,
        scale=scale,
        eps_space=eps_space,
        min_pts=int(min_pts),
        halo=halo,
        # Fewer tiles than threads: each tile's searches share out the rest.
        threads_per_tile=max(1, threads // tiles.count),
        columns=_column_names(sample.shape[1]),
        shuffle_method=_shuffle_method(shuffle_method),
        # Within a tile every search is exact.
        algorithm="auto" if algorithm == "approximate" else algorithm,
    )


def _space_tiles(n_rows, max_eps, scaled_sample, n_tiles, halo, threads):
    asked = n_tiles is not None
    if not math.isfinite(max_eps):
        n_tiles, asked = 1, False  # every halo would hold every row
    elif n_tiles is None:
        n_tiles = _tile_count(n_rows, max_eps, threads)
    else:
        n_tiles = _supported_tile_count(n_tiles, n_rows)
    return _tiles_with_small_halos(scaled_sample, int(n_tiles), halo, asked)


def _cell_tiles_for(n_rows, scaled_sample, n_tiles, params, min_pts, threads):
    """Tiles of cells for the approximate search; None where one tile would do,
    which is then an exact fit."""
    n_lists = params["n_lists"] or min(_approximate.default_list_count(n_rows), len(scaled_sample))
    if n_lists > len(scaled_sample):
        raise ValueError(
            f"approximate_params['n_lists'] ({n_lists}) must be at most the sample's "
            f"{len(scaled_sample):,} rows, on which the cells are trained: raise sample_size."
        )
    n_probe = params["n_probe"] or _approximate._DEFAULT_PROBE
    if n_tiles is None:
        # As for boxes, by size and threads: the search costs the same however the
        # cells are grouped, and each more tile sends more rows to halos.
        n_tiles = _tile_count_by_rows(n_rows, threads)
    else:
        n_tiles = _supported_tile_count(n_tiles, n_rows)
    n_tiles = min(n_tiles, n_lists)
    if n_tiles <= 1:
        return None
    return cell_tiles(scaled_sample, n_lists, n_probe, params["n_candidates"] or min_pts + 1, n_tiles, threads)


@dataclass(frozen=True)
class _TiledFit:
    """A fit's plan and, per tile, what queries need of it: its own rows'
    coordinates and core thresholds (delayed, persisted once fitted)."""

    plan: _Plan
    states: tuple

    def query(self, X: da.Array) -> da.Array:
        """Outlierness of the rows of `X` (float64, one column chunk) against
        the fitted rows, lazy, in X's row chunks.

        Each task takes one tile's state by its key, so that a persisted state
        stays where it is and the graph holds none of its rows."""
        queries = _by_tile(X, self.plan, own=False)
        query = dask.delayed(_query_cell_tile if self.plan.by_cell else _query_tile)
        plan = _shared(self.plan)
        records = [query(q, s, plan) for q, s in zip(queries, self.states)]
        return _to_row_chunks(records, X.chunks[0], self.plan)

    def explain(self, X: da.Array | None, chunks: tuple) -> dd.DataFrame:
        """Explanation of the rows of `X` (float64, one column chunk; None: the
        fitted rows, whose row chunks are `chunks`), lazy, indexed by row, one
        partition per non-empty chunk.

        One query per tile, as for scores: each tile names, besides its reach,
        the row attaining it there. Where a tile's reach is the smallest, it is
        the whole data's, and that row is the tile's best of the whole data's
        sources (rows in order); so the source is the best of those tiles'."""
        training = X is None
        plan = _shared(self.plan)
        if training and self.plan.by_cell:
            # A training row's reach came from the rows proposed to it among those
            # its tile held: the tile holds them again, and proposes them again.
            explain_fitted = dask.delayed(_explain_fitted_cell_tile)
            records = [explain_fitted(part, plan) for part in _fitted_by_tile(self.states, self.plan)]
            return _to_explanation(records, chunks, self.plan, training)
        queries = _states_by_tile(self.states, self.plan) if training else _by_tile(X, self.plan, own=False)
        if self.plan.by_cell:
            explain = dask.delayed(_explain_cell_tile)
            records = [explain(q, s, plan) for q, s in zip(queries, self.states)]
        else:
            explain = dask.delayed(_explain_tile)
            records = [explain(q, s, plan, training) for q, s in zip(queries, self.states)]
        return _to_explanation(records, chunks if training else X.chunks[0], self.plan, training)

    def persist(self, scores: da.Array) -> tuple[_TiledFit, da.Array]:
        """This fit and its `scores`, computed and kept in memory (the cluster's,
        on a distributed scheduler), in one run of the graph."""
        states, scores = dask.persist(list(self.states), scores)
        return _TiledFit(self.plan, tuple(states)), scores


def _fit_whole(x: np.ndarray, chunks: tuple, plan: _Plan, distances, n_jobs, progress) -> tuple[_TiledFit, da.Array]:
    """The fit of a plan of one tile, in memory, where `x` (float64) holds every
    row in order, as a sample that drew them all does: the tile's fit without the
    tasks that ship the rows to it, and with the core distances that the radii
    came from (`distances`; None: none), which spare its first search. The
    scores come in the row chunks `chunks`."""
    engine = _engine.Detector(plan.eps_space, plan.min_pts)
    engine.fit(x, n_jobs=n_jobs, progress=progress, algorithm=plan.algorithm, core_distances=distances)
    state = {"x": x, "threshold": engine.core_thresholds, "row": np.arange(len(x), dtype=np.int64)}
    scores = da.from_array(engine.outlierness_score, chunks=(chunks,))
    return _TiledFit(plan, (dask.delayed(state),)), scores


def _fit_tiles(X: da.Array, plan: _Plan) -> tuple[_TiledFit, da.Array]:
    """The fit of `X` (float64, one column chunk), lazy: the tiles' states and
    the outlierness of X's rows, in X's row chunks."""
    by_cell = plan.by_cell
    fit_tile = dask.delayed(_fit_cell_tile if by_cell else _fit_tile, nout=4)
    finish_tile = dask.delayed(_finish_cell_tile if by_cell else _finish_tile)
    # Each output of pass 1 goes its own way, so that none is held longer than
    # its step needs it.
    shared = _shared(plan)
    settled, pass_2, sent, states = zip(*(fit_tile(part, shared) for part in _by_tile(X, plan)))
    sent = dd.from_delayed(list(sent), meta=_SENT_META)
    halos = sent.set_index("tile", divisions=plan.tiles.divisions, shuffle_method=plan.shuffle_method)
    records = [*settled, *(finish_tile(p, h, shared) for p, h in zip(pass_2, halos.to_delayed()))]
    return _TiledFit(plan, tuple(states)), _to_row_chunks(records, X.chunks[0], plan)
