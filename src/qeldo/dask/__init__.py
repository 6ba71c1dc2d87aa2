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

# Checked before the modules that need them load, for one message that names the extra.
try:
    import dask.array  # noqa: F401
    import dask.dataframe  # noqa: F401
    import pandas  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "qeldo.dask needs Dask with its array and DataFrame parts; install the "
        f"`dask` extra: pip install 'qeldo_cpp[dask]' ({error})"
    ) from error

from ._fit import TiledDetector, fit

__all__ = ["TiledDetector", "fit"]
