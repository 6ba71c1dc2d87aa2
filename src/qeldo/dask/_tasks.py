"""What runs on one tile or one chunk of rows: the fit's two passes, queries
of new points, and the scores of a chunk from its reach records. Each takes the
plan every task of a fit shares and plain frames or arrays: where and when they
run is the graph's business."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from .. import _engine
from ._cells import _CellTiles
from ._geometry import _Tiles


@dataclass(frozen=True)
class _Plan:
    """What every task of one fitted detector shares."""

    tiles: _Tiles | _CellTiles
    scale: float  # power of two applied to every coordinate and radius
    eps_space: np.ndarray  # ascending
    min_pts: int
    halo: float  # scaled reach of a halo past its tile's box
    columns: tuple  # column names of coordinates in the shuffled frames
    shuffle_method: str | None
    algorithm: str = "auto"  # how each tile's searches run
    threads_per_tile: int = 1  # threads of each tile's searches

    @property
    def max_eps(self) -> float:
        return float(self.eps_space[-1])

    @property
    def by_cell(self) -> bool:
        """Whether the tiles are cells, each row sent by its cell's number."""
        return isinstance(self.tiles, _CellTiles)


def _column_names(dims: int) -> tuple:
    return tuple(f"x{j}" for j in range(dims))


_REACH_META = pd.DataFrame({"row": np.empty(0, np.int64), "reach": np.empty(0)})
_SENT_META = pd.DataFrame({"tile": np.empty(0, np.int64), "row": np.empty(0, np.int64), "threshold": np.empty(0)})


def _pieces_meta(plan: _Plan, own: bool = True, threshold: bool = False) -> pd.DataFrame:
    frame = {"tile": np.empty(0, np.int64), "row": np.empty(0, np.int64)}
    if own:
        frame["own"] = np.empty(0, bool)
    if plan.by_cell:
        frame["cell"] = np.empty(0, np.int64)
    if threshold:
        frame["threshold"] = np.empty(0)
    frame.update((c, np.empty(0)) for c in plan.columns)
    return pd.DataFrame(frame)


def _pieces(block: np.ndarray, offset: int, plan: _Plan, own: bool = True) -> pd.DataFrame:
    """One row per (row, tile) pair: each row with its home tile and with every
    tile whose halo holds it; `own` marks the home pairs."""
    x = np.ascontiguousarray(block, dtype=np.float64)
    if not np.isfinite(x).all():
        raise ValueError("X contains NaN or infinity.")
    return _pieces_of(x, np.arange(offset, offset + len(x), dtype=np.int64), plan, own)


def _pieces_of(
    x: np.ndarray, row_ids: np.ndarray, plan: _Plan, own: bool, cells: np.ndarray | None = None, thresholds=None
) -> pd.DataFrame:
    """`_pieces` of the rows `x` numbered `row_ids`; by cell, the rows' `cells` when
    known (a fitted row's, which it keeps, as placing it again might round apart),
    and their `thresholds` when given."""
    if plan.by_cell:
        cells = plan.tiles.cells(x * plan.scale) if cells is None else cells
        rows, tile = plan.tiles.near(cells, fit=own)
    else:
        rows, tile = plan.tiles.near(x * plan.scale, plan.halo)
    frame = {"tile": tile, "row": row_ids[rows]}
    if own:
        frame["own"] = np.arange(len(rows)) < len(x)  # home pairs come first
    if plan.by_cell:
        frame["cell"] = cells[rows]
    if thresholds is not None:
        frame["threshold"] = thresholds[rows]
    frame.update(zip(plan.columns, x[rows].T))
    return pd.DataFrame(frame)


def _halo_pairs(x: np.ndarray, cells: np.ndarray | None, plan: _Plan) -> tuple[np.ndarray, np.ndarray]:
    """Pairs (row, tile) of the own rows `x` (with their `cells`, by cell) and the
    other tiles whose halos hold them."""
    if plan.by_cell:
        near, to = plan.tiles.near(cells, fit=True)
    else:
        near, to = plan.tiles.near(x * plan.scale, plan.halo)
    return near[len(x) :], to[len(x) :]  # not the home pairs


def _state_pieces(state: dict, plan: _Plan) -> pd.DataFrame:
    """A fitted tile's own rows as `_pieces` (without `own`): to query the
    training rows as new points."""
    return _pieces_of(state["x"], state["row"], plan, own=False)


def _fitted_pieces(state: dict, plan: _Plan) -> pd.DataFrame:
    """A fitted tile's own rows, with their thresholds, sent as the fit sent them:
    each tile then holds again what it held in the fit."""
    return _pieces_of(state["x"], state["row"], plan, True, state["cell"], state["threshold"])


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
    - for predict and explain: the own rows' coordinates ``x``, ``threshold``
      and ``row``, in row order (so that the engine's "lowest row" among the
      tile's rows is the lowest in the whole data).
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
        thresholds, reach, settled, lists = _engine.tile_fit(
            x, own, plan.scale, plan.min_pts, plan.max_eps, algorithm=plan.algorithm, n_jobs=plan.threads_per_tile
        )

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

    cells = part["cell"].to_numpy()[order][:own] if plan.by_cell else None
    near, to = _halo_pairs(x[:own], cells, plan)
    sent = pd.DataFrame({"tile": to, "row": rows[near], "threshold": thresholds[near]})
    by_row = np.argsort(rows[:own])
    state = {"x": x[:own][by_row], "threshold": thresholds[by_row], "row": rows[:own][by_row]}
    if plan.by_cell:
        state["cell"] = cells[by_row]
    return records, pass_2, sent, state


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
        reach = _engine.tile_reach(
            pass_2["x"],
            open_rows,
            plan.scale,
            thresholds,
            plan.max_eps,
            algorithm=plan.algorithm,
            n_jobs=plan.threads_per_tile,
        )
    return pd.DataFrame({"row": pass_2["row"][:open_rows], "reach": reach})


def _query_tile(queries: pd.DataFrame, state: dict, plan: _Plan) -> pd.DataFrame:
    """The reach of new points from one tile's own rows (NaN: none reaches)."""
    reach = np.full(len(queries), np.nan)
    if len(state["x"]) and len(queries):
        reach = _engine.tile_query_reach(
            state["x"],
            plan.scale,
            state["threshold"],
            plan.max_eps,
            _coordinates(queries, plan.columns),
            algorithm=plan.algorithm,
            n_jobs=plan.threads_per_tile,
        )
    return pd.DataFrame({"row": queries["row"].to_numpy(), "reach": reach})


def _explain_tile(queries: pd.DataFrame, state: dict, plan: _Plan, training: bool) -> pd.DataFrame:
    """What reaches new points from one tile's own rows, as records: the reach
    (NaN: none), the row attaining it (-1: none) and its squared distance. For
    the `training` rows, also the threshold of the tile's own ones (NaN for the
    others, which other tiles give)."""
    n = len(queries)
    rows = queries["row"].to_numpy()
    reach, source, dist2 = np.full(n, np.nan), np.full(n, -1, np.int64), np.full(n, np.nan)
    if len(state["x"]) and n:
        reach, source, dist2 = _engine.tile_query_sources(
            state["x"],
            plan.scale,
            state["threshold"],
            plan.max_eps,
            _coordinates(queries, plan.columns),
            algorithm=plan.algorithm,
            n_jobs=plan.threads_per_tile,
        )
        source = np.where(source >= 0, state["row"][np.maximum(source, 0)], -1)
    records = {"row": rows, "reach": reach, "dist2": dist2, "source": source}
    if training:
        records["threshold"] = _own_thresholds(rows, state)
    return pd.DataFrame(records)


def _explain_records_meta(training: bool) -> pd.DataFrame:
    frame = {"row": np.empty(0, np.int64), "reach": np.empty(0), "dist2": np.empty(0), "source": np.empty(0, np.int64)}
    if training:
        frame["threshold"] = np.empty(0)
    return pd.DataFrame(frame)


def _own_thresholds(rows: np.ndarray, state: dict) -> np.ndarray:
    """The thresholds of those `rows` that are the tile's own, NaN for others."""
    threshold = np.full(len(rows), np.nan)
    if len(state["row"]):
        at = np.minimum(np.searchsorted(state["row"], rows), len(state["row"]) - 1)
        own = state["row"][at] == rows
        threshold[own] = state["threshold"][at[own]]
    return threshold


def _explanation_meta(training: bool) -> pd.DataFrame:
    columns = {"outlierness": np.empty(0), "reach_radius": np.empty(0), "reached_by": np.empty(0, np.int64)}
    if training:
        columns["core_radius"] = np.empty(0)
    return pd.DataFrame(columns)


def _radius(squared: np.ndarray, scale: float) -> np.ndarray:
    # As the engine takes it: the square root, then the scale; inf for never.
    with np.errstate(invalid="ignore"):
        return np.where(np.isnan(squared), np.inf, np.sqrt(squared) / scale)


def _row_runs(rows: np.ndarray, offset: int, length: int) -> np.ndarray:
    """Where each row's records start in `rows` (sorted), checked to be the
    rows offset to offset + length - 1, each at least once."""
    starts = np.flatnonzero(np.r_[True, rows[1:] != rows[:-1]]) if rows.size else np.empty(0, np.intp)
    if not np.array_equal(rows[starts], np.arange(offset, offset + length)):
        raise RuntimeError("Reach records do not match the chunk's rows: the shuffle lost rows.")
    return starts


def _chunk_explanation(
    part: pd.DataFrame,
    offsets: list,
    lengths: list,
    eps_space: np.ndarray,
    scale: float,
    training: bool,
    partition_info=None,
) -> pd.DataFrame:
    """The explanation of one chunk of rows from its records, indexed by row: the
    smallest reach of each (NaN only where all are), and of the records that have
    it, the source with the smallest (squared distance, row); a training row core
    at its reach is its own source, as in the whole fit."""
    offset, length = offsets[partition_info["number"]], lengths[partition_info["number"]]
    rows = part.index.to_numpy()
    reach, source = part["reach"].to_numpy(), part["source"].to_numpy()
    best_first = np.lexsort((source, part["dist2"].to_numpy(), reach, rows))  # NaN reach sorts last
    starts = _row_runs(rows[best_first], offset, length)
    reach, source = reach[best_first][starts], source[best_first][starts]
    rows = pd.RangeIndex(offset, offset + length)
    columns = {"outlierness": _engine.tile_scores(reach, eps_space, scale)}
    columns["reach_radius"] = _radius(reach, scale)
    columns["reached_by"] = source
    if training:
        threshold = np.fmin.reduceat(part["threshold"].to_numpy()[best_first], starts)
        columns["reached_by"] = np.where(threshold == reach, rows, source)
        columns["core_radius"] = _radius(threshold, scale)
    return pd.DataFrame(columns, index=rows)


def _chunk_scores(
    part: pd.DataFrame, offsets: list, lengths: list, eps_space: np.ndarray, scale: float, partition_info=None
) -> pd.Series:
    """Scores of one chunk of rows from its reach records, indexed and sorted
    by row: the smallest reach of each row, NaN (reached never) only where all
    are."""
    offset, length = offsets[partition_info["number"]], lengths[partition_info["number"]]
    starts = _row_runs(part.index.to_numpy(), offset, length)
    reach = np.fmin.reduceat(part["reach"].to_numpy(), starts)
    return pd.Series(_engine.tile_scores(reach, eps_space, scale))
