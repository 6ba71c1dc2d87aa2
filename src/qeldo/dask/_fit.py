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

from .. import _engine
from ._geometry import _halo_reach, _supported_tile_count, _tile_count, _tiles_with_small_halos
from ._graph import _by_tile, _shuffle_method, _states_by_tile, _to_explanation, _to_row_chunks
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
) -> _Plan:
    """What every task of the fit shares: the scale, the tiles placed on the
    `sample` and the ascending radii `eps_space`."""
    max_eps = float(eps_space[-1])
    threads = _thread_count()
    asked = n_tiles is not None
    if not math.isfinite(max_eps):
        n_tiles, asked = 1, False  # every halo would hold every row
    elif n_tiles is None:
        n_tiles = _tile_count(n_rows, max_eps, threads)
    else:
        n_tiles = _supported_tile_count(n_tiles, n_rows)
    scale = _engine.scale_for(largest)
    halo = _halo_reach(max_eps, scale)
    tiles = _tiles_with_small_halos(sample * scale, int(n_tiles), halo, asked)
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
        algorithm=algorithm,
    )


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
        query = dask.delayed(_query_tile)
        records = [query(q, s, self.plan) for q, s in zip(queries, self.states)]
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
        queries = _states_by_tile(self.states, self.plan) if training else _by_tile(X, self.plan, own=False)
        explain = dask.delayed(_explain_tile)
        records = [explain(q, s, self.plan, training) for q, s in zip(queries, self.states)]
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
    fit_tile, finish_tile = dask.delayed(_fit_tile, nout=4), dask.delayed(_finish_tile)
    # Each output of pass 1 goes its own way, so that none is held longer than
    # its step needs it.
    settled, pass_2, sent, states = zip(*(fit_tile(part, plan) for part in _by_tile(X, plan)))
    sent = dd.from_delayed(list(sent), meta=_SENT_META)
    halos = sent.set_index("tile", divisions=plan.tiles.divisions, shuffle_method=plan.shuffle_method)
    records = [*settled, *(finish_tile(p, h, plan) for p, h in zip(pass_2, halos.to_delayed()))]
    return _TiledFit(plan, tuple(states)), _to_row_chunks(records, X.chunks[0], plan)
