"""qeldo.dask's tiles, against brute force: every row has one home tile, every
pair of rows within the largest radius meets in a tile (the home tile of either
row holds the other, as an own or a halo row), and no more tiles are made than
asked for. No scheduler runs here: the geometry is plain NumPy."""

import importlib.util
import math
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.testing import assert_array_equal

from qeldo import _engine

# qeldo.dask refuses to load without Dask, and its modules with it; the geometry
# itself needs neither Dask nor pandas (test_the_geometry_loads_without_dask_or_pandas).
pytest.importorskip("dask.dataframe")
from qeldo.dask import _geometry  # noqa: E402

FIXED = settings(
    derandomize=True,  # the same examples on every run, so that failures reproduce
    database=None,
    deadline=None,  # a loaded two-core machine
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# ---------------------------------------------------------------------------
# Brute force


def scaled(X):
    """`X` in the units the tiles and the engine work in, and the scale."""
    scale = _engine.scale_for(float(np.abs(X).max(initial=0.0)))
    return X * scale, scale


# The engine may sum a squared distance in another order than here, or with fused
# multiply-adds: a few units in the last place either way, far below this.
ROUNDING = 1e-13


def within(x, r):
    """[i, j]: whether the engine may find rows i and j of scaled `x` within
    scaled radius `r`: their squared distance, summed column by column, at most
    the squared radius, give or take its rounding."""
    d2 = np.zeros((len(x), len(x)))
    for column in x.T:
        d2 += (column[:, None] - column[None, :]) ** 2
    return d2 <= r * r * (1.0 + ROUNDING)


def sent(tiles, x, reach):
    """[row, tile]: whether the row goes to the tile, as own row or halo; and
    each row's home tile."""
    rows, to = tiles.near(x, reach)
    held = np.zeros((len(x), tiles.count), dtype=bool)
    held[rows, to] = True
    return held, to[: len(x)]


def assert_pairs_meet(X, sample_rows, max_eps, n_tiles):
    """Tiles placed on X's rows `sample_rows`: every row within `max_eps` of a
    row is sent to that row's home tile."""
    x, scale = scaled(X)
    tiles = _geometry._split_space(x[sample_rows], n_tiles)
    held, home = sent(tiles, x, _geometry._halo_reach(max_eps, scale))
    missing = np.argwhere(within(x, max_eps * scale) & ~held[:, home].T)
    assert not len(missing), [f"row {j} is not sent to tile {home[i]}, home of row {i}" for i, j in missing[:5]]


# ---------------------------------------------------------------------------
# Data


def grid(rng, n, dims, step, cells=5):
    """Points on a grid, duplicates among them: tile borders fall on grid lines
    with points on them, and a radius of a whole number of steps puts
    neighbours exactly at the radius across them."""
    return rng.integers(-cells, cells + 1, (n, dims)) * step


def clustered(rng, n, dims):
    centres = rng.uniform(-3.0, 3.0, (4, dims))
    return centres[rng.integers(0, 4, n)] + rng.normal(0.0, 0.2, (n, dims))


def squaring_to_nothing(rng):
    """Grid points 1e-170 apart beside a point at 1: in the scale that 1 sets,
    their differences square to 0, so they lie within radius 0 of each other."""
    return np.vstack([grid(rng, 100, 2, 1e-170), [[1.0, 1.0]]])


def on_a_line(rng, n, dims):
    """No spread but along one axis, so every split cuts that axis."""
    X = np.zeros((n, dims))
    X[:, dims // 2] = rng.uniform(0.0, 1.0, n)
    return X


# (data from a seeded generator, largest radius, tiles asked for, share of rows sampled)
LAYOUTS = {
    "one row": (lambda rng: np.array([[0.3, -0.2]]), 0.1, 4, 1.0),
    "all rows one point": (lambda rng: np.tile([1.0, -2.0, 3.0], (40, 1)), 0.5, 8, 0.5),
    "duplicates on the borders, radius 0": (lambda rng: grid(rng, 200, 2, 0.25, cells=2), 0.0, 6, 0.5),
    "neighbours one radius across the borders": (lambda rng: grid(rng, 300, 2, 0.25), 0.25, 9, 0.3),
    "neighbours one diagonal across the borders": (lambda rng: grid(rng, 300, 2, 0.25), 0.25 * math.sqrt(2), 9, 0.3),
    "a step that rounds": (lambda rng: grid(rng, 300, 3, 0.1), 0.2, 7, 0.4),
    "radius wider than the data": (lambda rng: rng.uniform(0.0, 1.0, (150, 2)), 10.0, 5, 0.5),
    "infinite radius": (lambda rng: rng.uniform(0.0, 1.0, (80, 2)), np.inf, 4, 0.5),
    "five dimensions, clusters": (lambda rng: clustered(rng, 300, 5), 0.4, 12, 0.3),
    "one dimension": (lambda rng: clustered(rng, 200, 1), 0.05, 10, 0.5),
    "along one axis of four": (lambda rng: on_a_line(rng, 200, 4), 0.02, 8, 0.5),
    "huge magnitudes": (lambda rng: grid(rng, 200, 2, 3e299), 3e299, 6, 0.5),
    "tiny magnitudes": (lambda rng: grid(rng, 200, 3, 7e-300), 1.4e-299, 6, 0.5),
    "differences that square to nothing": (squaring_to_nothing, 0.0, 6, 1.0),
    "more tiles than sampled rows": (lambda rng: clustered(rng, 60, 2), 0.3, 50, 0.2),
    "nothing sampled": (lambda rng: clustered(rng, 60, 2), 0.3, 4, 0.0),
}


def layout(case):
    make, max_eps, n_tiles, share = LAYOUTS[case]
    rng = np.random.default_rng(sorted(LAYOUTS).index(case))
    X = np.asarray(make(rng), dtype=np.float64)
    return X, np.flatnonzero(rng.random(len(X)) < share), max_eps, n_tiles


@st.composite
def layouts(draw):
    """Rows on a grid or anywhere, at small to huge magnitudes; tiles placed
    on some of them, so that borders pass through rows; radii from 0 past the
    data's extent, and whole numbers of grid steps."""
    dims, n = draw(st.integers(1, 5)), draw(st.integers(1, 50))
    step = draw(st.sampled_from([1.0, 0.25, 0.1, 3e-7, 5e9]))
    if draw(st.booleans()):
        cells = draw(hnp.arrays(np.int64, (n, dims), elements=st.integers(-4, 4)))
    else:
        cells = draw(hnp.arrays(np.float64, (n, dims), elements=st.floats(-4.0, 4.0)))
    sampled = draw(hnp.arrays(bool, n))
    steps = draw(st.sampled_from([0.0, 0.5, 1.0, math.sqrt(2), 2.0, 3.0, 100.0, math.inf]))
    return cells * step, np.flatnonzero(sampled), steps * step, draw(st.integers(1, 16))


# ---------------------------------------------------------------------------
# Rows within the largest radius meet in a tile


@pytest.mark.parametrize("case", list(LAYOUTS))
def test_rows_within_the_radius_meet_in_a_tile(case):
    assert_pairs_meet(*layout(case))


@settings(FIXED, max_examples=300)
@given(layouts())
def test_generated_rows_within_the_radius_meet_in_a_tile(generated):
    assert_pairs_meet(*generated)


# ---------------------------------------------------------------------------
# Home tiles


@settings(FIXED, max_examples=200)
@given(layouts())
def test_every_row_has_exactly_one_home_tile(generated):
    """The tiles' boxes, each open below and closed above, cover space without
    overlap; a row's home is the box that holds it, and it is sent there once."""
    X, sample_rows, max_eps, n_tiles = generated
    x, scale = scaled(X)
    tiles = _geometry._split_space(x[sample_rows], n_tiles)
    home, _ = tiles.home(x)
    inside = np.all((tiles.lo[None] < x[:, None]) & (x[:, None] <= tiles.hi[None]), axis=2)
    assert (inside.sum(axis=1) == 1).all()
    assert (inside[np.arange(len(x)), home]).all()

    rows, to = tiles.near(x, _geometry._halo_reach(max_eps, scale))
    assert (rows[: len(x)] == np.arange(len(x))).all() and (to[: len(x)] == home).all()
    pairs = rows * tiles.count + to
    assert len(np.unique(pairs)) == len(pairs), "a row is sent to a tile twice"


# ---------------------------------------------------------------------------
# Tile counts


@settings(FIXED, max_examples=200)
@given(layouts())
def test_no_more_tiles_than_asked_for(generated):
    X, sample_rows, _, n_tiles = generated
    tiles = _geometry._split_space(scaled(X)[0][sample_rows], n_tiles)
    assert 1 <= tiles.count <= n_tiles


@settings(FIXED, max_examples=150)
@given(
    sample=st.integers(1, 5).flatmap(
        lambda dims: hnp.arrays(
            np.float64, st.tuples(st.integers(1, 120), st.just(dims)), elements=st.floats(-1e3, 1e3), unique=True
        )
    ),
    n_tiles=st.integers(1, 40),
)
def test_distinct_sampled_rows_are_shared_out_evenly(sample, n_tiles):
    """With no ties to keep together, every tile asked for that can hold a
    sampled row is made, and the tiles' counts differ by one at most."""
    tiles = _geometry._split_space(sample, n_tiles)
    counts = np.bincount(tiles.home(sample)[0], minlength=tiles.count)
    assert tiles.count == min(n_tiles, len(sample))
    assert counts.min() >= len(sample) // tiles.count and counts.max() <= -(-len(sample) // tiles.count)


@settings(FIXED, max_examples=200)
@given(n_rows=st.integers(1, 10**12), asked=st.integers(1, 10**7))
def test_a_tile_count_asked_for_is_lowered_only_to_what_the_rows_support(n_rows, asked):
    most = max(1, n_rows // _geometry.MIN_ROWS_PER_TILE)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = _geometry._supported_tile_count(asked, n_rows)
    assert made == min(asked, most)
    assert [str(w.message).startswith(f"n_tiles={asked} ") for w in caught] == [True] * (made < asked)


@settings(FIXED, max_examples=200)
@given(n_rows=st.integers(1, 10**12), threads=st.integers(1, 512))
def test_the_default_tile_count_suits_the_rows_and_the_threads(n_rows, threads):
    """At most one tile per MIN_ROWS_PER_TILE rows; below that cap, enough
    tiles for ROWS_PER_TILE rows each and for every thread, in a multiple of the
    thread count."""
    most = max(1, n_rows // _geometry.MIN_ROWS_PER_TILE)
    count = _geometry._tile_count(n_rows, 0.5, threads)
    assert 1 <= count <= most
    if count < most:
        assert count % threads == 0
        assert count >= max(threads, math.ceil(n_rows / _geometry.ROWS_PER_TILE))


@pytest.mark.parametrize(
    "n_rows, max_eps, threads, count",
    [
        (10, 0.1, 4, 1),  # too few rows for a second tile
        (100_000, 0.1, 2, 2),  # one per thread
        (100_000, 0.1, 8, 5),  # threads beyond the cap
        (10_000_000, 0.1, 3, 6),  # five by size, raised to a multiple of three
        (10_000_000, np.inf, 3, 1),  # every halo would hold everything
    ],
)
def test_default_tile_counts(n_rows, max_eps, threads, count):
    assert _geometry._tile_count(n_rows, max_eps, threads) == count


# ---------------------------------------------------------------------------
# Halos that would hold most rows


def gaussian_clusters(rng, dims):
    centres = rng.uniform(0.0, 10.0, (20, dims))
    return centres[rng.integers(0, 20, 4000)] + rng.normal(0.0, 1.0, (4000, dims))


# (data, largest radius, tiles asked, tiles made): a radius small next to the data
# keeps the tiles; one that spans it, in a plane or in 32 dimensions, leaves one.
HALO_CASES = {
    "plane, small radius": (lambda rng: rng.uniform(0.0, 1.0, (4000, 2)), 0.01, 8, 8),
    "plane, radius across it": (lambda rng: rng.uniform(0.0, 1.0, (4000, 2)), 1.5, 8, 1),
    "32-D clusters, radius as wide as a cluster": (lambda rng: gaussian_clusters(rng, 32), 7.0, 4, 1),
}


@pytest.mark.parametrize("case", list(HALO_CASES))
@pytest.mark.parametrize("asked", [False, True])
def test_tiles_are_halved_while_halos_would_hold_most_other_rows(case, asked):
    make, max_eps, n_tiles, made = HALO_CASES[case]
    x, scale = scaled(make(np.random.default_rng(5)))
    reach = _geometry._halo_reach(max_eps, scale)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tiles = _geometry._tiles_with_small_halos(x, n_tiles, reach, asked)
    assert tiles.count == made
    assert len(caught) == (asked and made < n_tiles), [str(w.message) for w in caught]
    # The tiles kept hold halos of at most half of the other tiles' rows.
    halo_rows = sent(tiles, x, reach)[0].sum() - len(x)
    assert halo_rows <= 0.5 * (tiles.count - 1) * len(x)


# ---------------------------------------------------------------------------
# Tiles of k-means cells, for the approximate search


@pytest.mark.parametrize("n_lists, n_probe, n_tiles", [(40, 1, 4), (40, 5, 7), (60, 60, 3), (25, 4, 25)])
def test_cell_tiles_hold_every_cell_their_cells_probe(n_lists, n_probe, n_tiles):
    """What the approximate fit and its queries rely on: each cell has one home
    tile; a tile holds, as own or halo rows, the cells its own cells probe (those alone); and a
    new point in a cell is sent to the home tile of every cell that cell probes."""
    faiss = pytest.importorskip("faiss")
    from qeldo import _approximate
    from qeldo.dask import _cells

    rng = np.random.default_rng(n_lists + n_probe + n_tiles)
    x, _ = scaled(rng.normal(0.0, 1.0, (8, 6))[rng.integers(0, 8, 2000)] + rng.normal(0.0, 0.2, (2000, 6)))
    tiles = _cells.cell_tiles(x, n_lists, n_probe, 11, n_tiles, threads=2)
    assert 1 <= tiles.count <= n_tiles
    with _approximate._FaissSettings(faiss):
        probes = _approximate._probed_cells(faiss, tiles.centres, n_probe)
    cells = np.arange(n_lists)
    rows, to = tiles.near(cells, fit=True)
    assert_array_equal(to[:n_lists], tiles.home)  # home pairs first
    held = {(int(c), int(t)) for c, t in zip(cells[rows], to)}
    assert len(held) == len(rows)  # no cell sent twice to a tile
    needed = {(int(p), int(tiles.home[c])) for c in cells for p in probes[c]}
    assert held == needed  # and nothing more: halos of probed cells alone
    rows, to = tiles.near(cells, fit=False)
    owners = {(int(c), int(tiles.home[p])) for c in cells for p in probes[c]}
    assert {(int(c), int(t)) for c, t in zip(rows, to)} == owners


# ---------------------------------------------------------------------------
# Independence


def test_the_geometry_loads_without_dask_or_pandas(monkeypatch):
    """The module, loaded on its own with Dask and pandas made unimportable,
    still splits space."""
    found = importlib.util.spec_from_file_location("qeldo_tile_geometry", _geometry.__file__)
    alone = importlib.util.module_from_spec(found)
    monkeypatch.setitem(sys.modules, found.name, alone)  # dataclasses looks its module up
    for name in ("dask", "distributed", "pandas"):
        monkeypatch.setitem(sys.modules, name, None)
    found.loader.exec_module(alone)
    sample = np.random.default_rng(0).uniform(0.0, 1.0, (100, 2))
    assert alone._split_space(sample, 4).count == 4
