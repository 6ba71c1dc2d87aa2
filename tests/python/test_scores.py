"""Scores against hand-worked values, a brute-force reference and scikit-learn's DBSCAN."""

import numpy as np
import pytest
from sklearn.cluster import DBSCAN

import qeldo_cpp
from qeldo import _engine
from qeldo_reference import reference_predict, reference_scores, squared_distances


def _with_duplicates(rng, X, count):
    X = np.vstack([X, X[rng.choice(len(X), size=count)]])
    return X[rng.permutation(len(X))]


def _radii_from_distances(rng, X, count):
    # Radii taken from pair distances put points on the boundary up to rounding,
    # where every implementation has to round alike.
    d = np.sqrt(squared_distances(X, X))
    d = d[d > 0]
    return rng.choice(d[d < np.quantile(d, 0.1)], size=count)


def gauss_2d():
    rng = np.random.default_rng(11)
    X = _with_duplicates(rng, rng.normal(size=(280, 2)), 20)
    return X, _radii_from_distances(rng, X, 10)


def blobs_3d():
    rng = np.random.default_rng(12)
    X = np.vstack([rng.normal(c, 0.4, size=(90, 3)) for c in (0.0, 2.5)])
    X = _with_duplicates(rng, np.vstack([X, rng.uniform(-3, 5, size=(40, 3))]), 30)
    radii = _radii_from_distances(rng, X, 5)
    return X, np.concatenate([radii, radii[:2]])  # unsorted, with repetitions


def uniform_4d():
    rng = np.random.default_rng(13)
    X = _with_duplicates(rng, rng.uniform(size=(200, 4)), 15)
    return X, rng.uniform(0.1, 0.4, size=6)


def grid_2d():
    # Integer coordinates and radii: squared distances are exact and land on the radii.
    rng = np.random.default_rng(14)
    return rng.integers(0, 40, size=(250, 2)).astype(float), [2, 4, 1, 1, 3]


def grid_3d():
    rng = np.random.default_rng(15)
    return rng.integers(0, 10, size=(220, 3)).astype(float), [[1, 2], [2, 3]]


DATASETS = [gauss_2d, blobs_3d, uniform_4d, grid_2d, grid_3d]
MIN_PTS = [1, 3, 8]


def dbscan_scores(X, eps_space, min_pts):
    radii = np.ravel(eps_space)
    counts = np.zeros(len(X))
    for eps in radii:
        # DBSCAN counts the point itself in min_samples. The k-d tree compares squared
        # distances summed axis by axis; the brute-force route would round differently.
        labels = DBSCAN(eps=eps, min_samples=min_pts + 1, algorithm="kd_tree").fit(X).labels_
        counts += labels == -1
    return counts / radii.size


def module_scores(X, eps_space, min_pts):
    """Scores from every fitting entry point; they must all agree."""
    one_shot = qeldo_cpp.qeldo(X, eps_space, min_pts)
    detector = qeldo_cpp.QELDO(eps_space, min_pts)
    np.testing.assert_array_equal(detector.fit_predict(X), one_shot)
    np.testing.assert_array_equal(detector.outlierness_score, one_shot)
    return one_shot


class TestWorkedExample:
    def test_fit_scores(self, line):
        np.testing.assert_array_equal(module_scores(*line), np.array([1, 1, 1, 2]) / 3)

    def test_predict_scores(self, line):
        X, eps_space, min_pts = line
        detector = qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
        # 3 is reached from radius 1.5 on via 2; 20 lies exactly 10 from the point at 10,
        # which is core only at 10; 30 is out of reach of every radius.
        np.testing.assert_array_equal(detector.predict([[3.0], [20.0], [30.0]]), np.array([1, 2, 3]) / 3)

    @pytest.mark.parametrize("min_pts, expected", [(2, [0, 0, 0, 1]), (3, [1, 1, 1, 1])], ids=["2", "3"])
    def test_duplicates_at_radius_zero(self, min_pts, expected):
        # Copies of one point lie within radius 0 of each other and count as neighbours.
        X = [[0.0], [0.0], [0.0], [5.0]]
        np.testing.assert_array_equal(qeldo_cpp.qeldo(X, 0.0, min_pts), np.array(expected, dtype=float))


@pytest.mark.parametrize("min_pts", MIN_PTS)
@pytest.mark.parametrize("dataset", DATASETS, ids=lambda f: f.__name__)
class TestAgainstReferences:
    def test_brute_force(self, dataset, min_pts):
        X, eps_space = dataset()
        expected = reference_scores(X, eps_space, min_pts)
        assert 0 < expected.mean() < 1, "data set too easy to tell anything"
        np.testing.assert_array_equal(module_scores(X, eps_space, min_pts), expected)

    def test_dbscan(self, dataset, min_pts):
        X, eps_space = dataset()
        np.testing.assert_array_equal(module_scores(X, eps_space, min_pts), dbscan_scores(X, eps_space, min_pts))


@pytest.mark.parametrize(
    "dataset, queries",
    [
        # Random radii, so that no radius equals a distance to within rounding.
        (uniform_4d, lambda X, rng: np.vstack([rng.uniform(size=(60, 4)), rng.uniform(1.5, 2, size=(5, 4))])),
        # On the grid every tie is exact; the fitted points themselves are queried too.
        (grid_2d, lambda X, rng: np.vstack([X, rng.integers(-3, 12, size=(60, 2))])),
        (grid_3d, lambda X, rng: rng.integers(-2, 8, size=(80, 3))),
    ],
    ids=["uniform_4d", "grid_2d", "grid_3d"],
)
@pytest.mark.parametrize("min_pts", MIN_PTS)
def test_predict_matches_brute_force(dataset, queries, min_pts):
    X, eps_space = dataset()
    Q = queries(X, np.random.default_rng(99)).astype(float)
    expected = reference_predict(X, eps_space, min_pts, Q)
    assert 0 < expected.mean() < 1, "queries too easy to tell anything"
    detector = qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
    np.testing.assert_array_equal(detector.predict(Q), expected)


@pytest.mark.parametrize(
    "min_pts, expected",
    [
        (0, 0.0),  # every point is core at every radius
        (2**64 - 1, 1.0),  # no point can be core
    ],
    ids=["zero", "largest"],
)
def test_min_pts_extremes(min_pts, expected):
    X, eps_space = grid_2d()
    np.testing.assert_array_equal(qeldo_cpp.qeldo(X, eps_space, min_pts), np.full(len(X), expected))


@pytest.mark.parametrize("min_pts", [0, 1, "rows"])
@pytest.mark.parametrize("cols", [2, 31, 32, 40, 64])
@pytest.mark.parametrize("rows", [1, 2, 3])
def test_one_to_three_points_either_side_of_the_crossovers(rows, cols, min_pts):
    # A fit over so few rows has fewer progress steps than passes; every pass runs all the same.
    min_pts = rows if min_pts == "rows" else min_pts
    X = np.random.default_rng(rows * 100 + cols).normal(size=(rows, cols))
    eps_space = [0.0, 1.0, 4.0, 100.0]
    expected = reference_scores(X, eps_space, min_pts)
    np.testing.assert_array_equal(module_scores(X, eps_space, min_pts), expected)
    explained = {}
    for algorithm in ("kd_tree", "brute"):
        detector = _engine.Detector(eps_space, min_pts)
        np.testing.assert_array_equal(detector.fit_predict(X, algorithm=algorithm), expected)
        explained[algorithm] = detector.explain(algorithm=algorithm)
    for key, tree in explained["kd_tree"].items():
        np.testing.assert_array_equal(explained["brute"][key], tree, err_msg=key)
