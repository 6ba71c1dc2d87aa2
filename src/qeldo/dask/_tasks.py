"""What runs on one tile or one chunk of rows: the fit's two passes, queries
of new points, and the scores of a chunk from its reach records. Each takes the
plan every task of a fit shares and plain frames or arrays: where and when they
run is the graph's business."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from .. import _engine
from ._geometry import _Tiles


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
    algorithm: str = "auto"  # how each tile's searches run

    @property
    def max_eps(self) -> float:
        return float(self.eps_space[-1])


def _column_names(dims: int) -> tuple:
    return tuple(f"x{j}" for j in range(dims))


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
        raise ValueError("X contains NaN or infinity.")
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
        thresholds, reach, settled, lists = _engine.tile_fit(
            x, own, plan.scale, plan.min_pts, plan.max_eps, algorithm=plan.algorithm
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
        reach = _engine.tile_reach(
            pass_2["x"], open_rows, plan.scale, thresholds, plan.max_eps, algorithm=plan.algorithm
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
