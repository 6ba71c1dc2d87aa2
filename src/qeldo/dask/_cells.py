"""Tiles made of k-means cells, for ``algorithm="approximate"``: each cell's rows
are home to one tile, and a tile's halo is the rows of the cells its own cells
probe, instead of every row within the largest radius. NumPy and faiss only.

A tile then proposes each of its own rows' nearest among the rows of the cells
its cell probes, as the in-memory index does, by float32 matrix products: the
engine's, one for each pair of cells, for the rows of the fit; faiss's, a cell at
a time, for new points. The engine decides among them in float64.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .. import _approximate, _engine

# Lloyd's iterations grouping cells into tiles, over a few thousand centres: cheap.
_GROUPING_ITERATIONS = 20


@dataclass(frozen=True)
class _CellTiles:
    """Cells (k-means centres, float32 in scaled units) and the tiles they go to.

    ``probes[c]`` are the cells that cell c's rows search (itself first), and
    ``n_candidates`` the rows proposed to each. ``home[c]`` is the tile that owns
    cell c's rows. ``halo_starts`` and
    ``halo_tiles`` list, per cell (CSR), the other tiles whose halos hold its rows:
    those with a cell that probes it. ``query_starts`` and ``query_tiles`` list,
    per cell, the tiles that own the cells it probes: those a new point in that
    cell is searched in.
    """

    centres: np.ndarray
    probes: np.ndarray
    n_candidates: int
    home: np.ndarray
    halo_starts: np.ndarray
    halo_tiles: np.ndarray
    query_starts: np.ndarray
    query_tiles: np.ndarray

    @property
    def count(self) -> int:
        return int(self.home.max()) + 1

    @property
    def divisions(self) -> tuple:
        """Dask divisions with one tile per partition (the last one closed)."""
        return (*range(self.count), self.count - 1)

    def cells(self, x: np.ndarray) -> np.ndarray:
        """The cell of each row of scaled coordinates `x` (its nearest centre)."""
        faiss = _approximate.import_faiss()
        with _approximate._FaissSettings(faiss):
            return _approximate._nearest_centres(faiss, self.centres, x, 1.0, 1)

    def near(self, cells: np.ndarray, fit: bool) -> tuple[np.ndarray, np.ndarray]:
        """Pairs (row, tile) for rows in `cells`. For a `fit`: first every row with
        its home tile, then with each tile whose halo holds it. For queries: each
        row with every tile that owns a cell its cell probes."""
        if fit:
            rows, tiles = _expand(cells, self.halo_starts, self.halo_tiles)
            return (
                np.concatenate([np.arange(len(cells)), rows]),
                np.concatenate([self.home[cells].astype(np.int64), tiles]),
            )
        return _expand(cells, self.query_starts, self.query_tiles)

    def fitted_proposed(
        self, x: np.ndarray, cells: np.ndarray, own: np.ndarray, scale: float, threads: int
    ) -> np.ndarray:
        """Each `own` row's `n_candidates` nearest rows of `x` (numbered from 0, -1
        where fewer) among those in the cells its cell probes, -1 throughout for
        the other rows; `x` float64, times `scale` in the search. A tile holds its
        own cells whole, and the engine multiplies each pair of cells' rows alone,
        in cell order and then row order as in memory: so a row is proposed what
        the in-memory index proposes it."""
        by_cell = np.argsort(cells, kind="stable")
        starts = np.searchsorted(cells[by_cell], np.arange(len(self.centres) + 1))
        asking = np.zeros(len(self.centres), dtype=np.uint8)
        asking[cells[own]] = 1
        nearest = _engine.cell_nearest(
            _approximate._float32_rows(x, scale, by_cell),
            starts,
            self.probes,
            asking,
            self.n_candidates,
            n_jobs=threads,
        )
        return _approximate.rows_in_row_order(nearest, by_cell)

    def proposed(
        self, x: np.ndarray, cells: np.ndarray, queries: np.ndarray, query_cells: np.ndarray, scale: float
    ) -> np.ndarray:
        """Each query's `n_candidates` nearest rows of `x` (numbered from 0, -1
        where fewer) among those in the cells its cell probes; rows and queries
        float64, times `scale` in the search, which runs in float32 as the
        in-memory index's does, one cell's queries at a time, on the same rows in
        the same order."""
        faiss = _approximate.import_faiss()
        out = np.full((len(queries), self.n_candidates), -1, dtype=np.int64)
        by_cell = np.argsort(cells, kind="stable")
        starts = np.searchsorted(cells[by_cell], np.arange(len(self.centres) + 1))
        query_order = np.argsort(query_cells, kind="stable")
        query_starts = np.searchsorted(query_cells[query_order], np.arange(len(self.centres) + 1))
        # Converted once, in cell order: a cell's probed rows are then slices, copied
        # at memory speed, where converting them for every cell cost most of a tile.
        rows = _approximate._float32_rows(x, scale, by_cell)
        query_rows = _approximate._float32_rows(queries, scale, query_order)
        scratch = np.empty((0, x.shape[1]), dtype=np.float32)
        with _approximate._FaissSettings(faiss):
            norms = _approximate._squared_norms(faiss, rows)
            for cell in np.unique(query_cells):
                probed = [slice(starts[p], starts[p + 1]) for p in self.probes[cell]]
                count = int(sum(part.stop - part.start for part in probed))
                if count == 0:
                    continue
                if len(scratch) < count:
                    scratch = np.empty((count, x.shape[1]), dtype=np.float32)
                found = np.concatenate([by_cell[part] for part in probed])
                k = min(self.n_candidates, count)
                nearest = _approximate._knn(
                    faiss,
                    query_rows[query_starts[cell] : query_starts[cell + 1]],
                    np.concatenate([rows[part] for part in probed], out=scratch[:count]),
                    np.concatenate([norms[part] for part in probed]),
                    k,
                )
                asking = query_order[query_starts[cell] : query_starts[cell + 1]]
                out[asking, :k] = np.where(nearest >= 0, found[nearest], -1)
        return out


def _expand(cells: np.ndarray, starts: np.ndarray, targets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    # Row i once for each of its cell's targets.
    counts = starts[cells + 1] - starts[cells]
    rows = np.repeat(np.arange(len(cells)), counts)
    first = np.repeat(starts[cells] - (np.cumsum(counts) - counts), counts)
    return rows, targets[first + np.arange(len(rows))].astype(np.int64)


def _by_cell(cells: np.ndarray, tiles: np.ndarray, n_cells: int) -> tuple[np.ndarray, np.ndarray]:
    """Distinct (cell, tile) pairs as CSR: starts per cell and the tiles."""
    count = int(tiles.max()) + 1 if tiles.size else 1
    pairs = np.unique(cells.astype(np.int64) * count + tiles)
    return np.searchsorted(pairs // count, np.arange(n_cells + 1)), pairs % count


def cell_tiles(
    sample: np.ndarray, n_lists: int, n_probe: int, n_candidates: int, n_tiles: int, threads: int
) -> _CellTiles:
    """`n_lists` cells trained on `sample` (scaled rows), each probing its `n_probe`
    nearest for `n_candidates` rows a point, gathered into at most `n_tiles` tiles
    by k-means over the cells' centres."""
    faiss = _approximate.import_faiss()
    with _approximate._FaissSettings(faiss):
        centres = _approximate._train_centres(faiss, sample, 1.0, n_lists, threads)
        probes = _approximate._probed_cells(faiss, centres, min(n_probe, n_lists))
        home = _grouped(faiss, centres, n_tiles)
    return _CellTiles(centres, probes, n_candidates, home, *_halos(home, probes), *_queried(home, probes))


def _grouped(faiss, centres: np.ndarray, n_groups: int) -> np.ndarray:
    """Each centre's group, numbered from 0, by Lloyd's iterations over the centres
    from a seeded draw of them: a tile's halo is the cells that its cells probe
    outside it, and nearby centres probe each other. Measured at 1,000,000 x 128
    (4,000 cells, 64 probed), each row went to 1.7 tiles of 2 and 5.9 of 50, where
    splits of space on its widest axes, which cut clusters in many dimensions,
    sent it to 2.0 and 19.2."""
    rng = np.random.default_rng(_approximate._KMEANS_SEED)
    groups = centres[np.sort(rng.choice(len(centres), min(n_groups, len(centres)), replace=False))]
    for _ in range(_GROUPING_ITERATIONS):
        home = _approximate._nearest_centres(faiss, groups, centres, 1.0, 1)
        groups = _approximate._cell_means(centres, home, groups)
    home = _approximate._nearest_centres(faiss, groups, centres, 1.0, 1)
    return np.unique(home, return_inverse=True)[1].reshape(-1)  # groups left empty dropped


def _halos(home: np.ndarray, probes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    # Cell p is in the halo of the tile of every cell that probes it, but its own.
    prober = np.repeat(home, probes.shape[1])
    probed = probes.reshape(-1)
    away = home[probed] != prober
    return _by_cell(probed[away], prober[away], len(home))


def _queried(home: np.ndarray, probes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    cells = np.repeat(np.arange(len(home)), probes.shape[1])
    return _by_cell(cells, home[probes.reshape(-1)], len(home))
