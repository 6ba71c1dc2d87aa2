"""algorithm="approximate": an index proposes neighbours, the engine decides them exactly.

Its scores are checked against the exact detector's: equal where the index is asked
for every row, never lower where it is asked for few."""

import pickle
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from qeldo import QELDODetector, _approximate, _engine, auto_eps_space

pytest.importorskip("faiss")

EVERY_ROW = {"n_probe": 10**9, "n_candidates": 10**9}


def clusters(seed, n=400, d=6, dtype=np.float64):
    """Tight and loose clusters, scattered points, and rows rounded so that distances tie."""
    rng = np.random.default_rng(seed)
    parts = [rng.normal(rng.uniform(-8, 8, d), spread, size=(n // 4, d)) for spread in (0.2, 0.5, 1.5)]
    parts.append(rng.uniform(-10, 10, size=(n - 3 * (n // 4), d)))
    return np.round(np.vstack(parts), 1).astype(dtype)


def queries(seed, d=6):
    return np.random.default_rng(seed).uniform(-10, 10, size=(60, d))


def exact_and_approximate(X, params, **common):
    exact = QELDODetector(algorithm="brute", **common).fit(X)
    approximate = QELDODetector(algorithm="approximate", approximate_params=params, **common).fit(X)
    return exact, approximate


@pytest.mark.parametrize(
    "dtype, eps_space, min_pts, units",
    [
        (np.float64, "auto", 10, 1.0),
        (np.float32, "auto", 3, 1.0),
        (np.float64, [0.3, 0.6, 1.0, 2.0, 4.0], 1, 1.0),
        (np.float64, [0.5, np.inf], 5, 1.0),
        (np.float64, "auto", 4, 1e200),
    ],
    ids=["auto-radii", "float32", "given-radii-min-pts-1", "infinite-radius", "beyond-float32"],
)
def test_searching_every_row_gives_the_exact_detector(dtype, eps_space, min_pts, units):
    X = clusters(1, dtype=dtype) * dtype(units)
    Q = queries(2)
    exact, approximate = exact_and_approximate(X, EVERY_ROW, eps_space=eps_space, min_pts=min_pts)
    np.testing.assert_array_equal(approximate.eps_space_, exact.eps_space_)
    np.testing.assert_array_equal(approximate.outlierness_score_, exact.outlierness_score_)
    np.testing.assert_array_equal(approximate.score_samples(Q), exact.score_samples(Q))
    assert approximate.explain().equals(exact.explain())
    assert approximate.explain(Q).equals(exact.explain(Q))


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    seed=st.integers(0, 2**32 - 1),
    n_lists=st.integers(1, 30),
    n_probe=st.integers(1, 4),
    extra=st.integers(0, 5),
    min_pts=st.integers(1, 8),
)
def test_scores_can_only_come_out_higher(seed, n_lists, n_probe, extra, min_pts):
    X = clusters(seed, n=200)
    Q = queries(seed + 1)
    radii = [0.2, 0.5, 1.0, 2.0, 4.0, 8.0]
    params = {"n_lists": n_lists, "n_probe": n_probe, "n_candidates": min_pts + 1 + extra}
    exact, approximate = exact_and_approximate(X, params, eps_space=radii, min_pts=min_pts)
    assert (approximate.outlierness_score_ >= exact.outlierness_score_).all()
    assert (approximate.score_samples(Q) <= exact.score_samples(Q)).all()
    explained, exact_explained = approximate.explain(), exact.explain()
    assert (explained["core_radius"] >= exact_explained["core_radius"]).all()
    assert (explained["reach_radius"] >= exact_explained["reach_radius"]).all()
    # The explanation gives the fit's own scores, and a source that attains its reach.
    np.testing.assert_array_equal(explained["outlierness"], approximate.outlierness_score_)
    reached = explained[explained["reached_by"] >= 0]
    core = explained["core_radius"].to_numpy()[reached["reached_by"]]
    distance = np.linalg.norm(X[reached.index] - X[reached["reached_by"]], axis=1)
    np.testing.assert_allclose(np.maximum(core, distance), reached["reach_radius"], rtol=1e-12)


@pytest.mark.parametrize(
    "dtype, units",
    [(np.float64, 2.0**600), (np.float64, 2.0**-600), (np.float32, 2.0**60), (np.float32, 2.0**-60)],
    ids=["past-float32-max", "under-float32-min", "float32-squares-overflow", "float32-squares-underflow"],
)
def test_proposals_do_not_depend_on_the_units(dtype, units):
    # A power of two changes no distance's order: the same rows are proposed, and
    # the scores are the same, however far the units are from float32's range.
    X = clusters(8, dtype=dtype)
    params = {"n_lists": 12, "n_probe": 2}
    plain = QELDODetector(algorithm="approximate", approximate_params=params).fit(X)
    scaled = QELDODetector(algorithm="approximate", approximate_params=params).fit(X * dtype(units))
    np.testing.assert_array_equal(scaled.outlierness_score_, plain.outlierness_score_)
    np.testing.assert_array_equal(scaled.score_samples(queries(9) * units), plain.score_samples(queries(9)))
    # The rows read back from the engine after the fit propose what the fit's own copy did.
    np.testing.assert_array_equal(scaled.explain()["outlierness"], scaled.outlierness_score_)


def test_a_new_point_past_float32_at_the_fits_scale_is_scored_quietly():
    X = clusters(10)
    far = np.array([[1e200, 0, 0, 0, 0, 0], [0.5, 0, 0, 0, 0, 0]])
    exact, approximate = exact_and_approximate(X, None, eps_space=[0.5, 2.0, np.inf], min_pts=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scores = approximate.score_samples(far)
    assert (scores <= exact.score_samples(far)).all()


def test_same_scores_on_any_number_of_threads_and_after_pickling(monkeypatch):
    # Batches of a few dozen rows, so that k-means, the placing of rows and the search
    # are each shared out among the threads here as at scale.
    monkeypatch.setattr(_approximate, "_WORK_PER_PLACING", 5e4)
    monkeypatch.setattr(_approximate, "_WORK_PER_BATCH", 5e5)
    X = clusters(3, n=2000, d=16)
    Q = queries(4, d=16)
    one, two = (QELDODetector(algorithm="approximate", n_jobs=n).fit(X) for n in (1, 2))
    np.testing.assert_array_equal(
        one._candidate_index_.fitted_candidates(one._engine_, 1, None),
        two._candidate_index_.fitted_candidates(two._engine_, 2, None),
    )
    np.testing.assert_array_equal(one.outlierness_score_, two.outlierness_score_)
    np.testing.assert_array_equal(one.score_samples(Q), two.score_samples(Q))
    saved = pickle.dumps(one)
    # The rows once, in the engine, and not again as the index's float32 copy.
    assert len(saved) < 1.5 * X.nbytes
    loaded = pickle.loads(saved)
    np.testing.assert_array_equal(loaded.score_samples(Q), one.score_samples(Q))
    assert loaded.explain().equals(one.explain())


def test_the_cells_do_not_depend_on_how_many_rows_are_summed_at_a_time(monkeypatch):
    X = clusters(3, n=2000, d=16)
    whole = QELDODetector(algorithm="approximate").fit(X)
    # Parts of a few rows: most cells' rows straddle a part's bounds.
    monkeypatch.setattr(_approximate, "_ROWS_PER_SUM", 7)
    parts = QELDODetector(algorithm="approximate").fit(X)
    np.testing.assert_array_equal(parts._candidate_index_._centres, whole._candidate_index_._centres)
    np.testing.assert_array_equal(parts.outlierness_score_, whole.outlierness_score_)


@pytest.mark.parametrize(
    "params, match",
    [
        ({"nprobe": 8}, "unknown keys \\['nprobe'\\]"),
        ({"n_probe": 0}, "'n_probe'.*positive integer"),
        ({"n_lists": 2.5}, "'n_lists'.*positive integer"),
        ({"n_candidates": True}, "'n_candidates'.*positive integer"),
        ({"n_candidates": 5}, "at least min_pts \\+ 1 \\(11\\)"),
        ({"n_lists": 401}, "\\['n_lists'\\] \\(401\\) must be at most n_samples \\(400\\)"),
    ],
)
def test_bad_parameters_are_refused(params, match):
    X = clusters(5)
    with pytest.raises(ValueError, match=match):
        QELDODetector(algorithm="approximate", approximate_params=params).fit(X)


def test_without_the_extra_only_the_approximate_search_fails(monkeypatch):
    X = clusters(6)
    monkeypatch.setitem(sys.modules, "faiss", None)  # what a missing module imports as
    for call in (
        lambda: QELDODetector(algorithm="approximate").fit(X),
        lambda: auto_eps_space(X, algorithm="approximate"),
    ):
        with pytest.raises(ImportError, match=r'pip install "qeldo_cpp\[approximate\]"'):
            call()
    QELDODetector(algorithm="brute").fit(X)


@pytest.mark.parametrize(
    "candidates, match",
    [
        (np.full((400, 3), 400), "row the fitted data does not have"),
        (np.zeros((399, 3), dtype=np.int64), "one row of candidates for each point"),
        (np.zeros(400, dtype=np.int64), "2D array"),
    ],
    ids=["row-out-of-range", "rows-missing", "one-dimensional"],
)
def test_engine_refuses_candidates_that_do_not_fit(candidates, match):
    X = clusters(7)
    with pytest.raises(ValueError, match=match):
        _engine.listed_core_distances(X, 3, candidates)
    detector = _engine.Detector([1.0], 3).fit(X)
    with pytest.raises(ValueError, match=match):
        detector.explain(candidates=candidates)
