"""Outlierness of data too large for one machine, as Dask tasks.

:class:`QELDODetector` is :class:`qeldo.QELDODetector` for a Dask array or Dask
DataFrame: the same parameters, and the same scores, threshold and labels, bit
for bit, on whatever scheduler is active: threads, processes or a
``distributed`` cluster (there, the scheduler's address is all that changes
between a laptop and a cluster)::

    import dask.array as da
    from qeldo.dask import QELDODetector

    X = da.from_npy_stack("points/")                 # rows chunked any way
    detector = QELDODetector(min_pts=10).fit(X)
    detector.outlierness_score_                      # lazy, in X's row chunks
    detector.predict(X_new)                          # +1 / -1, lazy for Dask input
    detector.explain()                               # reach radius and source row, lazy

How: space is split into tiles of about equal counts (k-d splits on the widest
axis of a sample). Every row goes to its home tile, and also to each tile whose
box lies within the largest radius of it, as part of that tile's halo, so that a
tile holds every neighbour of its own rows. A tile's first pass finds its own
rows' core thresholds and, for rows whose nearest neighbours are all its own,
their reach too; the halo rows' thresholds then come from their home tiles, and
a second pass finishes the rows near the tile's border. Rows move between
partitions with Dask DataFrame shuffles (``set_index`` on the tile, then on the
row for the way back); nothing else crosses between tiles.

With ``algorithm="approximate"`` the tiles are k-means cells instead of boxes:
a tile's halo is the rows of the cells its own cells probe, and each own row's
neighbours are taken among the rows proposed to it there, as
``qeldo.QELDODetector(algorithm="approximate")`` takes them.

Radii: with ``eps_space="auto"``, :func:`qeldo.auto_eps_space` of a sample of
the rows, with ``min_pts`` scaled by the sampled share ``s``:
``max(1, round(min_pts * s))``, as a point's ``k``-th nearest neighbour in the
sample lies about as far as its ``k / s``-th in the whole data.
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

from ._estimator import QELDODetector

__all__ = ["QELDODetector"]
