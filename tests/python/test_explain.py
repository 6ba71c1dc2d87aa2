"""QELDODetector.explain against the definition, ties and far points included."""

import numpy as np
import pandas as pd
import pytest

from qeldo import QELDODetector
from qeldo_reference import reference_explain, reference_predict, reference_scores


def _grid(rng):
    # Integer coordinates: many distances tie exactly, at the radii too.
    return rng.integers(0, 6, size=(150, 2)).astype(float)


def _duplicates(rng):
    X = rng.normal(size=(120, 3))
    X[:40] = X[rng.integers(40, 120, size=40)]
    return X


def _wide(rng):
    X = rng.normal(size=(200, 60))  # the matrix-product searches
    X[:20] = X[20:40]
    return X + 1e6


DATA = {"grid": (_grid, [0.5, 1.0, 1.5, 2.0, 3.0]), "duplicates": (_duplicates, None), "wide": (_wide, None)}


def _fit(name, algorithm, min_pts=4):
    rng = np.random.default_rng(7)
    make, radii = DATA[name]
    X = make(rng)
    if radii is None:
        radii = "auto"
    detector = QELDODetector(radii, min_pts=min_pts, algorithm=algorithm).fit(X)
    return X, detector, rng


def _expected(X, detector, queries=None):
    reach2, source, threshold2, scale = reference_explain(X, detector.eps_space_, detector.min_pts, queries)
    return np.sqrt(reach2) / scale, source, np.sqrt(threshold2) / scale


@pytest.mark.parametrize("algorithm", ["kd_tree", "brute"])
@pytest.mark.parametrize("name", sorted(DATA))
def test_training_points_match_the_definition(name, algorithm):
    X, detector, _ = _fit(name, algorithm)
    got = detector.explain()
    reach, source, core = _expected(X, detector)
    np.testing.assert_array_equal(got["outlierness"], detector.outlierness_score_)
    np.testing.assert_array_equal(got["reach_radius"], reach)
    np.testing.assert_array_equal(got["reached_by"], source)
    np.testing.assert_array_equal(got["core_radius"], core)


@pytest.mark.parametrize("algorithm", ["kd_tree", "brute"])
@pytest.mark.parametrize("name", sorted(DATA))
def test_new_points_match_the_definition(name, algorithm):
    X, detector, rng = _fit(name, algorithm)
    # Copies of training points, points between them, and points far outside.
    outside = X.mean(axis=0) + 1e3 * np.ptp(X, axis=0) + 1.0
    queries = np.vstack([X[:10], X[10:20] + 0.5, outside, np.full(X.shape[1], 1e200)])
    got = detector.explain(queries)
    reach, source, _ = _expected(X, detector, queries)
    np.testing.assert_array_equal(got["outlierness"], -detector.score_samples(queries))
    np.testing.assert_array_equal(got["reach_radius"], reach)
    np.testing.assert_array_equal(got["reached_by"], source)
    assert "core_radius" not in got


@pytest.mark.parametrize("name", sorted(DATA))
def test_reference_reach_gives_the_reference_scores(name):
    # The reach the reference explains with must itself agree with the definition:
    # outlier at exactly the radii whose square lies below it.
    X, detector, _ = _fit(name, "kd_tree")
    radii = detector.eps_space_
    queries = X[:25] + 0.25
    for points, expected in [(None, reference_scores(X, radii, 4)), (queries, reference_predict(X, radii, 4, queries))]:
        reach2, _, _, scale = reference_explain(X, radii, 4, points)
        counted = ((radii * scale)[None, :] ** 2 < reach2[:, None]).mean(axis=1)
        np.testing.assert_array_equal(counted, expected)


def test_the_source_reaches_the_point_at_its_reach_radius():
    X, detector, _ = _fit("duplicates", "auto")
    got = detector.explain()
    reached = got["reached_by"].to_numpy()
    assert (reached >= 0).all()
    distance = np.linalg.norm(X - X[reached], axis=1)
    core = got["core_radius"].to_numpy()[reached]
    np.testing.assert_allclose(np.maximum(distance, core), got["reach_radius"], rtol=1e-12)
    # Where a point is core at its own reach, it is its own source.
    own = got["core_radius"] == got["reach_radius"]
    np.testing.assert_array_equal(got.index[own], reached[own])


def test_table_follows_the_input():
    X, detector, _ = _fit("grid", "auto")
    frame = pd.DataFrame(X[:5], index=list("abcde"))
    assert list(detector.explain(frame).index) == list("abcde")
    assert list(detector.explain().columns) == ["outlierness", "reach_radius", "reached_by", "core_radius"]
    assert detector.explain().dtypes["reached_by"] == np.int64


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: QELDODetector().explain(), "NotFittedError"),
        (lambda d: d.explain(np.zeros((3, 5))), "ValueError"),
        (lambda d: d.explain([[np.nan, 0.0]]), "ValueError"),
    ],
    ids=["unfitted", "other-width", "nan"],
)
def test_refused_input(call, error):
    _, detector, _ = _fit("grid", "auto")
    with pytest.raises(Exception) as caught:
        call(detector)
    assert type(caught.value).__name__ == error
