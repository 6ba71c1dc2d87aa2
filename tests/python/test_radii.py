"""The automatic radius values: their contract on odd inputs, how they split the
core distances, and the scores and default labels they give."""

import runpy
from pathlib import Path

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors

import qeldo_cpp

# Loaded by path: the package around it is not installed by the test command.
_path = Path(__file__).resolve().parents[2] / "src" / "qeldo" / "_radii.py"
_radii = runpy.run_path(str(_path))
eps_space_from_core_distances, MAX_N_RADII = _radii["eps_space_from_core_distances"], _radii["MAX_N_RADII"]

_rng = np.random.default_rng(11)


@pytest.mark.parametrize(
    "kdist, n_radii",
    [
        (np.zeros(50), 30),  # every point duplicated min_pts times
        (np.full(5, np.inf), 30),  # fewer points than min_pts + 1
        (np.array([3.0]), 1),
        (_rng.uniform(0.0, 1.0, 12), 30),  # more radii than points
        (np.r_[_rng.lognormal(0.0, 2.0, 999), 1e300], 30),  # heavy tail, one far point
        (np.r_[np.zeros(600), _rng.uniform(1.0, 2.0, 400)], 30),  # mostly duplicates
        (_rng.uniform(0.0, 1e-300, (20, 5)), 7),  # any shape, tiny scale
        (_rng.uniform(0.0, 1.0, 200), MAX_N_RADII),  # the most it makes
    ],
)
def test_contract(kdist, n_radii):
    radii = eps_space_from_core_distances(kdist, n_radii)
    assert radii.dtype == np.float64 and radii.shape == (n_radii,)
    assert np.all(np.isfinite(radii)) and np.all(np.diff(radii) >= 0)
    finite = kdist[np.isfinite(kdist)]
    low, high = (finite.min(), finite.max()) if finite.size else (0.0, 0.0)
    assert np.all((radii >= low) & (radii <= high))


@pytest.mark.parametrize("n_radii", [1, 2, 3, 10, 30])
@pytest.mark.parametrize("scale", [1e-6, 1.0, 1e6])
def test_equal_counts_on_either_side_of_the_middle(n_radii, scale):
    """The middle radius has nine points in ten below it; the steps below it move
    equally many of those, the steps above it equally many of the rest, with half
    a share beyond the first and the last radius, whatever the skew or the unit."""
    n = 6000
    kdist = scale * np.random.default_rng(n_radii).lognormal(0.0, 2.0, n)
    radii = eps_space_from_core_distances(kdist, n_radii)
    counts = np.histogram(kdist, bins=np.r_[-np.inf, radii, np.inf])[0]
    m = n_radii // 2
    assert abs(counts[: m + 1].sum() - 0.9 * n) <= 1
    low, high = 0.9 * n / (m + 0.5), 0.1 * n / (n_radii - m - 0.5)
    assert abs(counts[0] - low / 2) <= 1 and np.all(np.abs(counts[1 : m + 1] - low) <= 1)
    assert np.all(np.abs(counts[m + 1 : -1] - high) <= 1) and abs(counts[-1] - high / 2) <= 1


def test_scores_span_the_whole_range():
    """With the automatic radii the densest points score 0 and an isolated point 1."""
    min_pts = 10
    rng = np.random.default_rng(5)
    X = np.vstack([rng.normal(0.0, 1.0, (150, 2)), rng.normal(6.0, 0.2, (50, 2)), [[40.0, 40.0]]])
    dist, _ = NearestNeighbors(n_neighbors=min_pts + 1).fit(X).kneighbors(X)
    kdist = dist[:, min_pts]
    eps_space = eps_space_from_core_distances(kdist, 30)
    scores = qeldo_cpp.QELDO(eps_space, min_pts).fit_predict(X)
    assert scores[-1] == 1.0
    assert scores[np.argmin(kdist)] == 0.0
    assert np.median(scores[150:200]) < np.median(scores[:150])  # the tight cluster is denser


def _scores(X, n_radii, min_pts=10):
    dist, _ = NearestNeighbors(n_neighbors=min_pts + 1).fit(X).kneighbors(X)
    eps_space = eps_space_from_core_distances(dist[:, min_pts], n_radii)
    return qeldo_cpp.QELDO(eps_space, min_pts).fit_predict(X)


def _clusters(rng, n_far=0):
    """Clusters of 400, 300 and 200 points with spreads 0.4, 0.7 and 0.25, and
    n_far points on a circle of radius 12 around them."""
    angles = rng.uniform(0.0, 2 * np.pi, n_far)
    return np.vstack([
        rng.normal((0.0, 0.0), 0.4, (400, 2)),
        rng.normal((4.0, 1.0), 0.7, (300, 2)),
        rng.normal((1.5, 4.0), 0.25, (200, 2)),
        np.c_[2.0 + 12.0 * np.cos(angles), 2.0 + 12.0 * np.sin(angles)],
    ])  # fmt: skip


_DATA = {
    "gaussian": lambda rng: rng.normal(size=(800, 3)),
    "heavy tail": lambda rng: rng.lognormal(0.0, 1.5, (800, 2)),
    "integer grid": lambda rng: rng.integers(0, 6, (700, 2)).astype(float),
    "uniform": lambda rng: rng.uniform(size=(800, 5)),
    "clusters, a fifth scattered": lambda rng: np.vstack([_clusters(rng), rng.uniform(-40.0, 40.0, (225, 2))]),
}


@pytest.mark.parametrize("data", list(_DATA))
def test_default_labels_flag_at_most_a_tenth_whatever_n_radii(data):
    """A point is an outlier at more than half of the radii only when its core
    distance is above the 90th percentile: however many points are far out, at
    most a tenth get the default label, and the same ones for any n_radii."""
    X = _DATA[data](np.random.default_rng(3))
    flagged = [_scores(X, n_radii) > 0.5 for n_radii in (1, 2, 10, 30)]
    assert flagged[0].mean() <= 0.1 + 1 / len(X)
    for other in flagged[1:]:
        np.testing.assert_array_equal(other, flagged[0])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_default_labels_pick_out_the_far_points(seed):
    """Clusters of different spread and a few far points: the far points are
    labelled outliers, and fewer than one cluster point in twenty, though the
    widest cluster's fringe is sparse next to the tightest cluster."""
    X = _clusters(np.random.default_rng(seed), n_far=20)
    flagged = _scores(X, 30) > 0.5
    assert flagged[-20:].all()
    assert flagged[:-20].mean() < 0.05


@pytest.mark.parametrize(
    "kdist, n_radii, error",
    [
        (np.ones(10), 0, ValueError),
        (np.ones(10), -3, ValueError),
        (np.ones(10), MAX_N_RADII + 1, ValueError),
        (np.ones(10), 2.5, TypeError),
        (np.array([1.0, np.nan]), 5, ValueError),
        (np.array([1.0, -0.5]), 5, ValueError),
        (np.array([1.0, -np.inf]), 5, ValueError),
    ],
)
def test_rejects(kdist, n_radii, error):
    with pytest.raises(error):
        eps_space_from_core_distances(kdist, n_radii)
