"""X as the tasks take it: a float64 Dask array with one column chunk, converted
and refused as QELDODetector converts and refuses data in memory; and the one
pass over it that fixes the scale and draws the sample the tiles are placed on."""

from __future__ import annotations

import math

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import scipy.sparse

from .._sklearn_compat import check_array


def _as_real(block) -> np.ndarray:
    """A chunk converted as QELDODetector converts its input: to float64, refusing
    complex numbers and text that is not a number. NaN and infinity pass: the
    tasks refuse them as they meet them."""
    return check_array(
        block, dtype=np.float64, ensure_all_finite=False, ensure_min_samples=0, ensure_min_features=0, input_name="X"
    )


def _as_real_frame(part: pd.DataFrame) -> pd.DataFrame:
    return pd.DataFrame(_as_real(part), index=part.index)


def _check_collection(X, what: str) -> None:
    if not isinstance(X, (da.Array, dd.DataFrame)):
        raise TypeError(
            f"{what} must be a Dask array or a Dask DataFrame, not {type(X).__name__}; "
            "for data in memory use qeldo.QELDODetector."
        )


def _as_points(X, what: str) -> da.Array:
    """A float64 Dask array with known row chunks and one column chunk.

    It takes what QELDODetector takes. What the types decide (sparse chunks,
    complex numbers, dates) is refused here, on the meta, an empty chunk of X's
    types; what the values decide (text that is not a number), by each chunk's
    task.
    """
    _check_collection(X, what)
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


def _largest(x: np.ndarray, axis=None, keepdims=False) -> np.ndarray:
    # 0 for an empty chunk; NaN anywhere gives NaN, which the caller refuses.
    return np.max(np.abs(x), axis=axis, keepdims=keepdims, initial=0.0)


def _smallest_nonzero(x: np.ndarray, axis=None, keepdims=False) -> np.ndarray:
    # inf for a column without a nonzero value.
    magnitudes = np.abs(x)
    return np.min(magnitudes, axis=axis, keepdims=keepdims, where=magnitudes > 0, initial=np.inf)


def _sample_block(block: np.ndarray, rate: float, seed: int, block_id=None) -> np.ndarray:
    return block[np.random.default_rng([seed, block_id[0]]).random(len(block)) < rate]


def _summarise(X: da.Array, sample_rows: int, seed: int) -> tuple[float, np.ndarray, np.ndarray]:
    """The largest magnitude, each column's smallest nonzero magnitude and a
    sample of rows, in one pass over X; raises on a non-finite value."""
    rate = 1.0 if sample_rows >= X.shape[0] else sample_rows / X.shape[0]  # no float overflow for huge counts
    chunks = ((np.nan,) * X.numblocks[0], X.chunks[1])
    sample = X.map_blocks(_sample_block, rate, seed, dtype=X.dtype, chunks=chunks)
    largest, smallest, sample = dask.compute(
        da.reduction(X, _largest, _largest, dtype=np.float64),
        da.reduction(X, _smallest_nonzero, _smallest_nonzero, axis=0, dtype=np.float64),
        sample,
    )
    if not np.isfinite(largest):
        raise ValueError("X contains NaN or infinity.")
    return float(largest), smallest, sample
