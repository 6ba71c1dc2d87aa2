"""What runs on one tile of cells, for ``algorithm="approximate"``: the fit's two
passes, queries of new points and explanations of the fitted ones.

Each own row is proposed its nearest among the rows of the cells its cell probes,
and the engine takes its neighbours among those alone, in float64, as a fit in
memory given candidates does. A tile's rows are put in the whole data's row order
first, so that ties break by row as there, and so that the explanations, which
propose again, propose what the fit did.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from .. import _engine
from ._tasks import _coordinates, _halo_pairs, _Plan, _thresholds_of


def _in_row_order(part: pd.DataFrame, plan: _Plan) -> dict:
    """A tile's partition of pieces as arrays, sorted by row."""
    by_row = np.argsort(part["row"].to_numpy(), kind="stable")
    rows = {name: part[name].to_numpy()[by_row] for name in ("row", "own", "cell")}
    # Column by column: one copy of the coordinates, not two.
    x = np.empty((len(by_row), len(plan.columns)))
    for j, column in enumerate(plan.columns):
        x[:, j] = part[column].to_numpy()[by_row]
    rows["x"] = x
    if "threshold" in part:
        rows["threshold"] = part["threshold"].to_numpy()[by_row]
    return rows


def _own_lists(tile: dict, plan: _Plan) -> tuple:
    """The own rows (positions in `tile`), their thresholds, and their lists:
    neighbours by position (-1 after the last) and squared distances."""
    own = np.flatnonzero(tile["own"])
    x, cells = tile["x"], tile["cell"]
    candidates = plan.tiles.fitted_proposed(x, cells, own, plan.scale, plan.threads_per_tile)
    thresholds, lists, dist2 = _engine.tile_listed_fit(
        x, plan.scale, plan.min_pts, plan.max_eps, candidates, n_jobs=plan.threads_per_tile
    )
    return own, thresholds[own], lists[own], dist2[own]


def _entry_values(values: np.ndarray, lists: np.ndarray) -> np.ndarray:
    # NaN for no entry, as for a row without a threshold.
    return np.where(lists >= 0, values[np.maximum(lists, 0)], np.nan)


def _fit_cell_tile(part: pd.DataFrame, plan: _Plan) -> tuple:
    """Pass 1 on one tile's partition of pieces; returns what `_fit_tile` returns,
    with for pass 2 the open rows' lists: entries by row, their squared
    distances, and their thresholds where the tile knows them (its own rows')."""
    tile = _in_row_order(part, plan)
    own, thresholds, lists, dist2 = _own_lists(tile, plan)
    rows, is_own = tile["row"], tile["own"]
    known = np.full(len(rows), np.nan)
    known[own] = thresholds
    # Settled here when every entry is an own row, as in an exact tile.
    settled = np.all((lists < 0) | is_own[np.maximum(lists, 0)], axis=1)
    reach, _ = _engine.tile_listed_reach(
        thresholds[settled], _entry_values(known, lists[settled]), dist2[settled], plan.scale, plan.max_eps
    )
    records = pd.DataFrame({"row": rows[own][settled], "reach": reach})
    open_lists = lists[~settled]
    pass_2 = {
        "row": rows[own][~settled],
        "threshold": thresholds[~settled],
        "entry_row": np.where(open_lists >= 0, rows[np.maximum(open_lists, 0)], -1),
        "entry_threshold": _entry_values(known, open_lists),
        "entry_halo": (open_lists >= 0) & ~is_own[np.maximum(open_lists, 0)],
        "entry_dist2": dist2[~settled],
    }
    x, cells = tile["x"][own], tile["cell"][own]
    near, to = _halo_pairs(x, cells, plan)
    sent = pd.DataFrame({"tile": to, "row": rows[own][near], "threshold": thresholds[near]})
    state = {"x": x, "threshold": thresholds, "row": rows[own], "cell": cells}
    return records, pass_2, sent, state


def _finish_cell_tile(pass_2: dict, sent: pd.DataFrame, plan: _Plan) -> pd.DataFrame:
    """Pass 2 on one tile: the reach of the open rows from their lists, with the
    halo entries' thresholds from their home tiles."""
    thresholds = pass_2["entry_threshold"].copy()
    halo = pass_2["entry_halo"]
    thresholds[halo] = _thresholds_of(pass_2["entry_row"][halo], sent)
    reach, _ = _engine.tile_listed_reach(
        pass_2["threshold"], thresholds, pass_2["entry_dist2"], plan.scale, plan.max_eps
    )
    return pd.DataFrame({"row": pass_2["row"], "reach": reach})


def _query_sources(queries: pd.DataFrame, state: dict, plan: _Plan) -> tuple:
    """What reaches new points from one tile's own rows, among those proposed:
    reach (NaN: none), the row attaining it (-1: none) and its squared distance."""
    n = len(queries)
    if not (len(state["x"]) and n):
        return np.full(n, np.nan), np.full(n, -1, np.int64), np.full(n, np.nan)
    x = _coordinates(queries, plan.columns)
    candidates = plan.tiles.proposed(state["x"], state["cell"], x, queries["cell"].to_numpy(), plan.scale)
    reach, source, dist2 = _engine.tile_listed_query_sources(
        state["x"], plan.scale, state["threshold"], plan.max_eps, x, candidates, n_jobs=plan.threads_per_tile
    )
    return reach, np.where(source >= 0, state["row"][np.maximum(source, 0)], -1), dist2


def _query_cell_tile(queries: pd.DataFrame, state: dict, plan: _Plan) -> pd.DataFrame:
    reach, _, _ = _query_sources(queries, state, plan)
    return pd.DataFrame({"row": queries["row"].to_numpy(), "reach": reach})


def _explain_cell_tile(queries: pd.DataFrame, state: dict, plan: _Plan) -> pd.DataFrame:
    reach, source, dist2 = _query_sources(queries, state, plan)
    return pd.DataFrame({"row": queries["row"].to_numpy(), "reach": reach, "dist2": dist2, "source": source})


def _explain_fitted_cell_tile(part: pd.DataFrame, plan: _Plan) -> pd.DataFrame:
    """The fit's reach of a tile's own rows again, from the rows it held (its own
    and its halo, with their thresholds), and the entry attaining it, as
    `_explain_tile` records for the training rows."""
    tile = _in_row_order(part, plan)
    own, _, lists, dist2 = _own_lists(tile, plan)
    thresholds = tile["threshold"][own]
    reach, entry = _engine.tile_listed_reach(
        thresholds, _entry_values(tile["threshold"], lists), dist2, plan.scale, plan.max_eps
    )
    attained = np.arange(len(own)), np.maximum(entry, 0)
    source = np.where(entry >= 0, tile["row"][np.maximum(lists[attained], 0)], -1)
    records = {"row": tile["row"][own], "reach": reach, "dist2": np.where(entry >= 0, dist2[attained], np.nan)}
    return pd.DataFrame({**records, "source": source, "threshold": thresholds})
