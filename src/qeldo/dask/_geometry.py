"""Tiles: boxes of space, each home to the rows inside it, in the scaled units
the engine works in (coordinates times a power of two). NumPy only, so that it
can be reasoned about, and tested, apart from Dask."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

# Own rows per tile when the tile count is not given. A tile task holds its rows
# and halo a few times over at its peak (frames, arrays, the engine's index and
# neighbour lists); more tiles mean smaller tasks but more halo rows in all.
ROWS_PER_TILE = 2_000_000
# Fewer rows than this per tile are not worth a tile's halo and tasks, whether the
# tile count is given or not: each tile adds tens of tasks to every shuffle, and
# 1,000 tiles on 30,000 rows took minutes where one took a second.
MIN_ROWS_PER_TILE = 20_000

# Tiles pay while each tile's halo holds at most this share of the other tiles'
# rows. A tile whose halo holds nearly every row is the whole fit over again
# (boxes in many dimensions, against a radius as wide as the data), without the
# whole fit's sharing of each pair's distance between its two points. Judged on at
# most this many rows of the sample.
_MOST_HALO_SHARE = 0.5
_HALO_PROBE_ROWS = 20_000

# A halo holds every row within the largest radius of the tile's box. The
# engine compares squared distances of scaled coordinates; the halo test here
# rounds differently, so it reaches a little further, relatively and absolutely
# (scaled coordinates are below 2): extra rows do no harm, missing ones would.
_HALO_RELATIVE = 1e-9
_HALO_ABSOLUTE = 1e-11


def _halo_reach(max_eps: float, scale: float) -> float:
    """How far past its box, in scaled units, a tile's halo reaches for the
    largest radius `max_eps` and the scale `scale`."""
    return max_eps * scale * (1.0 + _HALO_RELATIVE) + _HALO_ABSOLUTE


@dataclass(frozen=True)
class _Tiles:
    """A k-d split of space into boxes, one per tile, in scaled coordinates.

    Node i splits on ``axis[i]`` at ``value[i]``: rows with a coordinate at or
    below it go to ``left[i]``, the others to ``right[i]``; a leaf has
    ``tile[i] >= 0``. ``lo`` and ``hi`` bound each tile's box (infinite outside).
    """

    axis: np.ndarray
    value: np.ndarray
    left: np.ndarray
    right: np.ndarray
    tile: np.ndarray
    lo: np.ndarray
    hi: np.ndarray

    @property
    def count(self) -> int:
        return len(self.lo)

    @property
    def divisions(self) -> tuple:
        """Dask divisions with one tile per partition (the last one closed)."""
        return (*range(self.count), self.count - 1)

    def home(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The tile of each row of scaled coordinates `x`, and the row's distance
        along one axis to the nearest face of that tile's box (the nearest of the
        splits on its way down)."""
        node = np.zeros(len(x), dtype=np.intp)
        face = np.full(len(x), np.inf)
        inner = np.flatnonzero(self.tile[node] < 0)
        while inner.size:
            at = node[inner]
            offset = x[inner, self.axis[at]] - self.value[at]
            face[inner] = np.minimum(face[inner], np.abs(offset))
            node[inner] = np.where(offset <= 0.0, self.left[at], self.right[at])
            inner = inner[self.tile[node[inner]] < 0]
        return self.tile[node], face

    def near(self, x: np.ndarray, reach: float) -> tuple[np.ndarray, np.ndarray]:
        """Pairs (row, tile) with the row within `reach` of the tile's box: first
        every row with its home tile, then the others.

        Only rows within `reach` of a face of their home box can be near another
        box; those few descend the splits.
        """
        home, face = self.home(x)
        border = np.flatnonzero(face <= reach)
        rows, tiles = self._descend(x[border], reach)
        away = tiles != home[border[rows]]
        return (
            np.concatenate([np.arange(len(x)), border[rows[away]]]),
            np.concatenate([home.astype(np.int64), tiles[away]]),
        )

    def _descend(self, x: np.ndarray, reach: float) -> tuple[np.ndarray, np.ndarray]:
        # A row goes down each side of a split it lies within `reach` of; at the
        # leaves its Euclidean gap to the box decides.
        rows, tiles = [np.empty(0, dtype=np.intp)], [np.empty(0, dtype=np.int64)]
        pending = [(0, np.arange(len(x)))]
        while pending:
            node, idx = pending.pop()
            if idx.size == 0:
                continue
            t = self.tile[node]
            if t >= 0:
                p = x[idx]
                gap = np.maximum(self.lo[t] - p, 0.0) + np.maximum(p - self.hi[t], 0.0)
                kept = idx[np.einsum("ij,ij->i", gap, gap) <= reach * reach]
                rows.append(kept)
                tiles.append(np.full(kept.size, t, dtype=np.int64))
                continue
            column = x[idx, self.axis[node]]
            split = self.value[node]
            pending.append((self.left[node], idx[column - reach <= split]))
            pending.append((self.right[node], idx[column + reach >= split]))
        return np.concatenate(rows), np.concatenate(tiles)


def _split_space(sample: np.ndarray, n_tiles: int) -> _Tiles:
    """Tiles of about equal counts of `sample` (scaled rows), at most `n_tiles`.

    Each split cuts the widest axis at the quantile that gives each side its
    share of the tiles. A box whose sample is a single point, or has no spread,
    is not split: there may be fewer tiles than asked for.
    """
    dims = sample.shape[1]
    axis, value, left, right, tile, boxes = [], [], [], [], [], []

    def node(points, k, lo, hi):
        i = len(axis)
        axis.append(0)
        value.append(0.0)
        left.append(-1)
        right.append(-1)
        tile.append(-1)
        spread = np.ptp(points, axis=0) if len(points) > 1 else np.zeros(dims)
        if k == 1 or spread.max() <= 0.0:
            tile[i] = len(boxes)
            boxes.append((lo, hi))
            return i
        a = int(np.argmax(spread))
        column = points[:, a]
        k_left = k // 2
        at = max(1, round(len(points) * k_left / k))
        split = np.partition(column, at - 1)[at - 1]
        if split >= column.max():  # ties up to the top: cut just below them
            split = column[column < split].max()
        below = column <= split
        hi_left, lo_right = hi.copy(), lo.copy()
        hi_left[a] = lo_right[a] = split
        axis[i], value[i] = a, split
        left[i] = node(points[below], k_left, lo, hi_left)
        right[i] = node(points[~below], k - k_left, lo_right, hi)
        return i

    node(sample, max(1, n_tiles), np.full(dims, -np.inf), np.full(dims, np.inf))
    return _Tiles(
        axis=np.asarray(axis, dtype=np.intp),
        value=np.asarray(value, dtype=np.float64),
        left=np.asarray(left, dtype=np.intp),
        right=np.asarray(right, dtype=np.intp),
        tile=np.asarray(tile, dtype=np.intp),
        lo=np.array([b[0] for b in boxes]).reshape(-1, dims),
        hi=np.array([b[1] for b in boxes]).reshape(-1, dims),
    )


def _halo_share(tiles: _Tiles, sample: np.ndarray, reach: float) -> float:
    """Halo rows over own rows of `tiles`, on evenly spread rows of `sample`."""
    probe = sample[:: max(1, len(sample) // _HALO_PROBE_ROWS)]
    rows, _ = tiles.near(probe, reach)
    return (len(rows) - len(probe)) / max(1, len(probe))


def _tiles_with_small_halos(sample: np.ndarray, n_tiles: int, reach: float, asked: bool) -> _Tiles:
    """`_split_space(sample, n_tiles)`, with half as many tiles, and half again,
    while their halos reaching `reach` would hold over half of the other tiles'
    rows; with a warning when `asked` for that many."""
    tiles = _split_space(sample, n_tiles)
    first_share = share = _halo_share(tiles, sample, reach)
    while tiles.count > 1 and share > _MOST_HALO_SHARE * (tiles.count - 1):
        tiles = _split_space(sample, tiles.count // 2)
        share = _halo_share(tiles, sample, reach)
    if asked and tiles.count < n_tiles:
        _warn_of_fewer_tiles(
            f"n_tiles={n_tiles} would give halos of {first_share:.1f} times the rows the tiles own, "
            "as the largest radius reaches across most of the data",
            tiles.count,
            "A tile whose halo holds most other rows costs more than it saves.",
        )
    return tiles


def _tile_count(n_rows: int, max_eps: float, threads: int) -> int:
    """By data size, and a multiple of the `threads` that run tasks so that they
    share the tiles evenly; one tile where every halo would hold everything."""
    if not math.isfinite(max_eps):
        return 1
    return _tile_count_by_rows(n_rows, threads)


def _tile_count_by_rows(n_rows: int, threads: int) -> int:
    """By data size alone, a multiple of the `threads`, for tiles whatever the radii."""
    count = threads * math.ceil(max(math.ceil(n_rows / ROWS_PER_TILE), threads) / threads)
    return max(1, min(count, n_rows // MIN_ROWS_PER_TILE))


def _supported_tile_count(asked: int, n_rows: int) -> int:
    """`asked`, lowered with a warning to what `n_rows` rows support."""
    most = max(1, n_rows // MIN_ROWS_PER_TILE)
    if asked <= most:
        return asked
    _warn_of_fewer_tiles(
        f"n_tiles={asked} is more than {n_rows:,} rows support",
        most,
        f"One per {MIN_ROWS_PER_TILE:,} rows at most, as smaller tiles cost more in Dask tasks "
        "and halo rows than they save.",
    )
    return most


def _warn_of_fewer_tiles(asked: str, made: int, why: str) -> None:
    warnings.warn(
        f"{asked}: {made} tile{'s' * (made > 1)} instead. {why} The scores do not depend on the tiles.",
        UserWarning,
        stacklevel=7,  # past the caller, the tile maker, _plan, QELDODetector.fit and its scikit-learn wrapper
    )
