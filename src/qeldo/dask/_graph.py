"""The Dask graph's moves of rows: each row, with its halo copies, to the
partitions of the tiles near it, and reach records back to the row chunks of
the input, as scores; both by Dask DataFrame shuffles."""

from __future__ import annotations

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd

from ._tasks import _REACH_META, _chunk_scores, _pieces, _pieces_meta, _Plan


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
