"""The Dask graph's moves of rows: each row, with its halo copies, to the
partitions of the tiles near it, and reach records back to the row chunks of
the input, as scores or explanations; both by Dask DataFrame shuffles."""

from __future__ import annotations

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd

from ._tasks import (
    _REACH_META,
    _chunk_explanation,
    _chunk_scores,
    _explain_records_meta,
    _explanation_meta,
    _fitted_pieces,
    _pieces,
    _pieces_meta,
    _Plan,
    _state_pieces,
)


def _shuffle_method(requested: str | None) -> str | None:
    """Dask's task-based shuffle unless asked otherwise (here or in Dask's
    configuration). Measured on 5 million rows and two workers, its distributed
    "p2p" shuffle, which keeps memory flat by buffering on disk, took 2.4 times
    as long for the whole fit; and Dask would pick p2p whenever a client exists,
    even while another scheduler is active, where it cannot run."""
    if requested is not None or dask.config.get("dataframe.shuffle.method", None):
        return requested
    return "tasks"


def _offsets(chunks: tuple) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(chunks, dtype=np.int64)])


def _shared(plan: _Plan):
    """The plan as one node of the graph, which the tasks name: a plan of cells
    holds the centres, which would otherwise go into every task."""
    return dask.delayed(plan, pure=True)


def _by_tile(X: da.Array, plan: _Plan, own: bool = True) -> list:
    """X's rows and their halo copies, one partition (a delayed frame) per tile."""
    offsets = _offsets(X.chunks[0])
    pieces = dask.delayed(_pieces)
    shared = _shared(plan)
    parts = [pieces(block, int(offsets[i]), shared, own) for i, block in enumerate(X.to_delayed()[:, 0])]
    return _to_tiles(parts, plan, own)


def _states_by_tile(states: tuple, plan: _Plan) -> list:
    """The fitted rows, from the tiles' states, sent as `_by_tile` sends new rows."""
    pieces, shared = dask.delayed(_state_pieces), _shared(plan)
    return _to_tiles([pieces(state, shared) for state in states], plan, own=False)


def _fitted_by_tile(states: tuple, plan: _Plan) -> list:
    """The fitted rows, with their thresholds, sent from the tiles' states to the
    tiles that held them in the fit."""
    pieces, shared = dask.delayed(_fitted_pieces), _shared(plan)
    return _to_tiles([pieces(state, shared) for state in states], plan, own=True, threshold=True)


def _to_tiles(pieces: list, plan: _Plan, own: bool, threshold: bool = False) -> list:
    # verify_meta stays on: without it Dask 2026.11 loses these partitions once
    # the result becomes an array.
    frame = dd.from_delayed(pieces, meta=_pieces_meta(plan, own, threshold))
    return frame.set_index("tile", divisions=plan.tiles.divisions, shuffle_method=plan.shuffle_method).to_delayed()


def _by_row(records: list, meta: pd.DataFrame, chunks: tuple, plan: _Plan) -> tuple:
    """Records (delayed frames, several per row allowed) in one partition per
    non-empty chunk of `chunks`, sorted by row; with those chunks' first rows and
    lengths. None when every chunk is empty."""
    offsets = _offsets(chunks)
    filled = [i for i, length in enumerate(chunks) if length]
    if not filled:
        return None, [], []
    starts = [int(offsets[i]) for i in filled]
    lengths = [int(chunks[i]) for i in filled]
    divisions = (*starts, int(offsets[-1]) - 1)
    frame = dd.from_delayed(records, meta=meta)
    return frame.set_index("row", divisions=divisions, shuffle_method=plan.shuffle_method), starts, lengths


def _to_row_chunks(records: list, chunks: tuple, plan: _Plan) -> da.Array:
    """Reach records (delayed frames of rows, several records per row allowed)
    as scores with the row chunks `chunks`."""
    by_row, starts, lengths = _by_row(records, _REACH_META, chunks, plan)
    if by_row is None:
        return da.empty((0,), dtype=np.float64, chunks=(chunks,))
    # The radii and scale alone: the plan's tiles would go into every chunk's task.
    scores = by_row.map_partitions(
        _chunk_scores, starts, lengths, plan.eps_space, plan.scale, meta=pd.Series(dtype=np.float64)
    )
    array = scores.to_dask_array(lengths=lengths)
    # Empty chunks have no partition: put them back where the input has them.
    return array if len(lengths) == len(chunks) else array.rechunk((chunks,))


def _to_explanation(records: list, chunks: tuple, plan: _Plan, training: bool) -> dd.DataFrame:
    """Explain records as the explanation of the rows of `chunks`, indexed by
    row, one partition per non-empty chunk."""
    meta = _explanation_meta(training)
    by_row, starts, lengths = _by_row(records, _explain_records_meta(training), chunks, plan)
    if by_row is None:
        return dd.from_pandas(meta, npartitions=1)
    return by_row.map_partitions(_chunk_explanation, starts, lengths, plan.eps_space, plan.scale, training, meta=meta)
