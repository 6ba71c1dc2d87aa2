"""The scikit-learn estimator: scores straight from the engine, thresholds and labels,
input checks, saving, progress output and warnings."""

import copy
import doctest
import pickle
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import joblib
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.testing import assert_array_equal
from sklearn.exceptions import NotFittedError

from qeldo import QELDODetector, _detector, _engine, _progress, auto_eps_space

# Points on a line, scored by hand at radii 0.5, 1.5, 3 and 6 with min_pts=1. No two
# points are within 0.5, so all are outliers there; 0, 1 and 2 are core from 1.5 on;
# 4.5 is 2.5 from 2, so core from 3 on; 10 is 5.5 from 4.5, so core at 6; 30 is never
# reached.
LINE = np.array([[0.0], [1.0], [2.0], [4.5], [10.0], [30.0]])
LINE_RADII = [6.0, 0.5, 3.0, 1.5]
LINE_SCORES = [0.25, 0.25, 0.25, 0.5, 0.75, 1.0]
# New points: 5 is reached once 4.5 is core (0.5), 20 never (10 is 10 away), 1.25 from 1.5 on.
LINE_NEW = np.array([[5.0], [20.0], [1.25]])
LINE_NEW_SCORES = [0.5, 1.0, 0.25]
# A double with an odd last bit: halfway from it to the next one rounds to the next.
_ABOVE_HALF = np.nextafter(0.5, 1.0)


@pytest.fixture
def X():
    """Two clusters of different spread and a few scattered points."""
    rng = np.random.default_rng(11)
    return np.vstack(
        [
            rng.normal(0.0, 0.3, size=(40, 2)),
            rng.normal(3.0, 0.6, size=(40, 2)),
            rng.uniform(-3.0, 6.0, size=(8, 2)),
        ]
    )


@pytest.fixture
def queries():
    return np.random.default_rng(12).uniform(-3.0, 6.0, size=(30, 2))


def test_hand_scored_line():
    detector = QELDODetector(LINE_RADII, min_pts=1).fit(LINE)
    assert_array_equal(detector.eps_space_, sorted(LINE_RADII))
    assert_array_equal(detector.outlierness_score_, LINE_SCORES)
    assert_array_equal(detector.score_samples(LINE_NEW), np.negative(LINE_NEW_SCORES))


@pytest.mark.parametrize(
    "contamination, offset, labels, new_labels",
    [
        # Outliers at more than half the radii; 4.5 and the new point 5, at exactly
        # half, are inliers.
        ("auto", -0.5, [1, 1, 1, 1, -1, -1], [1, -1, 1]),
        # Halfway between the lowest flagged score and the highest unflagged one.
        (0.1, -0.875, [1, 1, 1, 1, 1, -1], [1, -1, 1]),
        # 1.2 points asked: flagging 30 alone is nearer than flagging 10 too.
        (0.2, -0.875, [1, 1, 1, 1, 1, -1], [1, -1, 1]),
        (0.5, -0.375, [1, 1, 1, -1, -1, -1], [-1, -1, 1]),
    ],
)
def test_offset_and_labels(contamination, offset, labels, new_labels):
    detector = QELDODetector(LINE_RADII, min_pts=1, contamination=contamination)
    assert_array_equal(detector.fit_predict(LINE), labels)
    assert detector.offset_ == offset
    assert_array_equal(detector.predict(LINE), labels)
    assert_array_equal(detector.predict(LINE_NEW), new_labels)
    assert_array_equal(detector.decision_function(LINE_NEW), np.negative(LINE_NEW_SCORES) - offset)


@pytest.mark.parametrize(
    "groups, contamination, n_flagged",
    [
        # (score, how many points have it), highest first.
        pytest.param([(i / 20, 1) for i in range(20, 0, -1)], 0.1, 2, id="all-distinct"),
        pytest.param([(1.0, 47), (2 / 3, 153)], 0.1, 47, id="big-tie-at-the-top"),
        # A group straddling the request is left out, even where taking it is nearer.
        pytest.param([(1.0, 4), (0.5, 8), (0.0, 88)], 0.1, 4, id="straddling-nearer-above"),
        pytest.param([(1.0, 8), (0.5, 6), (0.0, 86)], 0.1, 8, id="straddling-nearer-below"),
        pytest.param([(1.0, 10), (0.5, 4), (0.0, 86)], 0.1, 10, id="exactly-the-request"),
        # 0.29 * 100 is 28.999...: the 29 asked for are still flagged.
        pytest.param([(1.0, 29), (0.0, 71)], 0.29, 29, id="product-just-below-the-count"),
        pytest.param([(1.0, 1), (0.0, 9)], 0.5, 1, id="never-every-point"),
        pytest.param([(0.5, 50)], 0.5, 0, id="all-equal"),
        pytest.param([(0.0, 7)], 0.1, 0, id="all-zero"),
        # Neighbouring doubles whose halfway point rounds onto the flagged one.
        pytest.param([(np.nextafter(_ABOVE_HALF, 1.0), 1), (_ABOVE_HALF, 9)], 0.1, 1, id="adjacent-doubles"),
    ],
)
def test_float_contamination_flags_whole_groups_up_to_the_request(groups, contamination, n_flagged):
    scores = np.repeat([score for score, _ in groups], [count for _, count in groups])
    values, counts = np.unique(scores, return_counts=True)
    offset, flagged = _detector._contamination_threshold(contamination, values, counts)
    assert flagged == n_flagged
    # The labels that predict and fit_predict give by the offset.
    assert int(((0.0 - scores) - offset < 0).sum()) == n_flagged


def test_tied_scores_still_flag_the_top_group_and_say_so():
    X = np.random.default_rng(0).standard_normal((200, 3))
    detector = QELDODetector([0.3, 0.5, 0.8], contamination=0.1)
    with pytest.warns(UserWarning, match=r"contamination=0\.1 \(10\.0%.*flags 47 of 200 \(23\.5%\)"):
        labels = detector.fit_predict(X)
    assert (detector.outlierness_score_ == 1.0).sum() == 47
    assert_array_equal(labels, np.where(detector.outlierness_score_ == 1.0, -1, 1))
    assert_array_equal(detector.predict(X), labels)
    assert_array_equal(detector.decision_function(X) < 0, labels == -1)


@pytest.mark.parametrize("contamination", [0.05, 0.1, 0.2])
def test_no_warning_when_ties_allow_the_requested_share(contamination, X):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        labels = QELDODetector(min_pts=4, n_radii=100, contamination=contamination).fit_predict(X)
    assert abs((labels == -1).mean() - contamination) <= contamination / 2


@pytest.mark.parametrize(
    "eps_space",
    ["auto", [0.9, 0.3, 0.3, 1.6, 0.05], np.array([[0.9], [0.3], [np.inf], [0.6]])],
    ids=["auto", "unsorted-with-repeats", "column-with-inf"],
)
def test_scores_are_the_engines(eps_space, X, queries):
    detector = QELDODetector(eps_space, min_pts=4, n_radii=12).fit(X)
    if isinstance(eps_space, str):
        assert_array_equal(detector.eps_space_, auto_eps_space(X, min_pts=4, n_radii=12))
    else:
        assert_array_equal(detector.eps_space_, np.sort(np.ravel(eps_space)))
    engine = _engine.Detector(detector.eps_space_, 4).fit(X)
    assert np.unique(engine.outlierness_score).size > 2
    assert_array_equal(detector.outlierness_score_, engine.outlierness_score)
    assert_array_equal(detector.score_samples(queries), -engine.predict(queries))


@settings(max_examples=60, deadline=None)
@given(
    X=hnp.arrays(
        np.float64,
        st.tuples(st.integers(1, 20), st.integers(1, 3)),
        elements=st.integers(-6, 6).map(float),  # small grid: many ties and boundary cases
    ),
    eps_space=st.lists(st.sampled_from([0.0, 0.5, 1.0, 2.0, 3.0, np.inf]), min_size=1, max_size=5),
    min_pts=st.integers(1, 4),
)
def test_labels_follow_the_engine_scores(X, eps_space, min_pts):
    expected = _engine.Detector(eps_space, min_pts).fit_predict(X)
    detector = QELDODetector(eps_space, min_pts=min_pts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        labels = detector.fit_predict(X)
    assert_array_equal(detector.outlierness_score_, expected)
    assert_array_equal(labels, np.where(expected > 0.5, -1, 1))
    assert_array_equal(detector.predict(X), labels)


def test_dataframe_feature_names(X):
    df = pd.DataFrame(X, columns=["width", "height"])
    detector = QELDODetector(min_pts=4).fit(df)
    assert_array_equal(detector.feature_names_in_, ["width", "height"])
    assert_array_equal(detector.score_samples(df), -detector.outlierness_score_)
    with pytest.raises(ValueError, match="feature names should match"):
        detector.predict(df[["height", "width"]])


@pytest.mark.parametrize(
    "bad, error, match",
    [
        (np.array([[0.0, 1.0], [1.0 + 0.5j, 2.0]]), ValueError, "Complex data not supported"),
        # Complex with no imaginary part must not slip through as real.
        (np.array([[0.0, 1.0], [1.0, 2.0]], dtype=complex), ValueError, "Complex data not supported"),
        # NumPy 2 refuses to cast Python complex numbers itself; NumPy 1 leaves it to scikit-learn.
        ([[0.0, 1.0], [1.0 + 0.5j, 2.0]], (TypeError, ValueError), "[Cc]omplex"),
        (pd.DataFrame({"a": [0.0, pd.NA], "b": [1.0, 2.0]}, dtype="Float64"), ValueError, "NaN"),
        (pd.DataFrame({"a": [0.0, pd.NA], "b": [1.0, 2.0]}, dtype=object), TypeError, "NAType"),
    ],
    ids=["complex", "complex-real-valued", "complex-list", "nullable-NA", "object-NA"],
)
@pytest.mark.parametrize("method", ["fit", "score_samples", "predict", "auto_eps_space"])
def test_unconvertible_input_raises(bad, error, match, method, X):
    fitted = QELDODetector(min_pts=4).fit(X)
    call = {
        "fit": QELDODetector(min_pts=1).fit,
        "score_samples": fitted.score_samples,
        "predict": fitted.predict,
        "auto_eps_space": lambda X: auto_eps_space(X, min_pts=1),
    }[method]
    with warnings.catch_warnings(), pytest.raises(error, match=match):
        warnings.simplefilter("ignore", UserWarning)  # fitted without feature names
        call(bad)


@pytest.mark.parametrize(
    "eps_space, match",
    [
        ([0.5, np.nan], "must not contain NaN"),
        ([0.5, -0.1], "must not contain negative radii"),
        ([], "at least one radius"),
        (np.array([0.5, 1.0 + 1.0j]), "Complex data not supported"),
        (["0.5", "wide"], "could not convert"),
    ],
)
def test_bad_eps_space_raises(eps_space, match, X):
    with pytest.raises(ValueError, match=match):
        QELDODetector(eps_space).fit(X)


@pytest.mark.parametrize(
    "params",
    [
        {"min_pts": 0},
        {"n_radii": 0},
        # Every radius costs memory and time: 100,000,000 took 9 GB on 200 rows.
        {"n_radii": 100_000_000},
        {"contamination": 0.0},
        {"contamination": 0.6},
        {"eps_space": "manual"},
        {"eps_space": 0.5},
        {"n_jobs": 1.5},
        # Beyond the engine's 64-bit counts: refused here, not in a conversion.
        {"min_pts": 2**64},
        {"min_pts": 2**63},
        {"n_jobs": 2**63},
        {"n_jobs": -(2**63) - 1},
        {"algorithm": "ball_tree"},
    ],
)
def test_invalid_parameters_raise_on_fit(params, X):
    detector = QELDODetector(**params)  # setting is never validated, fitting is
    (name,) = params
    with pytest.raises(ValueError, match=f"The '{name}' parameter of QELDODetector"):
        detector.fit(X)


@pytest.mark.parametrize("params", [{"min_pts": 0}, {"min_pts": 2**64}, {"n_jobs": 2**63}, {"n_radii": 1_000_001}])
def test_auto_eps_space_validates_its_arguments(params, X):
    (name,) = params
    with pytest.raises(ValueError, match=f"The '{name}' parameter of auto_eps_space"):
        auto_eps_space(X, **params)


def _via_pickle(detector, tmp_path):
    return pickle.loads(pickle.dumps(detector))


def _via_joblib(detector, tmp_path):
    joblib.dump(detector, tmp_path / "detector.joblib")
    return joblib.load(tmp_path / "detector.joblib")


def _via_deepcopy(detector, tmp_path):
    return copy.deepcopy(detector)


@pytest.mark.parametrize("round_trip", [_via_pickle, _via_joblib, _via_deepcopy])
def test_saved_detector_predicts_without_refitting(round_trip, X, queries, tmp_path, monkeypatch):
    detector = QELDODetector(min_pts=4, contamination=0.1).fit(X)
    scores, labels = detector.score_samples(queries), detector.predict(queries)

    def refuse(*args, **kwargs):
        raise AssertionError("the saved detector searched the training data again")

    monkeypatch.setattr(_engine, "core_distances", refuse)
    monkeypatch.setattr(_engine.Detector, "fit", refuse)
    monkeypatch.setattr(_engine.Detector, "fit_predict", refuse)
    loaded = round_trip(detector, tmp_path)
    assert_array_equal(loaded.score_samples(queries), scores)
    assert_array_equal(loaded.predict(queries), labels)
    assert_array_equal(loaded.outlierness_score_, detector.outlierness_score_)
    assert_array_equal(loaded.eps_space_, detector.eps_space_)
    assert loaded.offset_ == detector.offset_
    assert loaded.get_params() == detector.get_params()


@pytest.mark.parametrize(
    "edit, match",
    [
        (lambda state: state.update({_detector._STATE_KEY: 2}), "saved in state format 2"),
        (lambda state: state.pop(_detector._STATE_KEY), "was not saved by qeldo"),
    ],
    ids=["other-format", "no-format"],
)
def test_unreadable_state_raises(edit, match, X):
    state = QELDODetector(min_pts=4).fit(X).__getstate__()
    edit(state)
    with pytest.raises(ValueError, match=match):
        QELDODetector.__new__(QELDODetector).__setstate__(state)


def _engine_of(X, eps_space=(0.3, 0.9), min_pts=4):
    return QELDODetector(list(eps_space), min_pts=min_pts).fit(X)._engine_


@pytest.mark.parametrize(
    "edit",
    [
        lambda state, X: state.update(_engine_=_engine_of(np.hstack([X, X[:, :1]]))),
        lambda state, X: state.update(eps_space_=state["eps_space_"] * 2),
        lambda state, X: state.update(_engine_=_engine_of(X, eps_space=(0.3, 0.8))),
        lambda state, X: state.update(outlierness_score_=state["outlierness_score_"][::-1]),
    ],
    ids=["engine of three columns", "radii changed", "engine of other radii", "scores reordered"],
)
def test_state_whose_engine_disagrees_is_refused(edit, X):
    state = QELDODetector([0.3, 0.9], min_pts=4).fit(X).__getstate__()
    edit(state, X)
    with pytest.raises(ValueError, match="does not match its eps_space_, n_features_in_ or outlierness_score_"):
        QELDODetector.__new__(QELDODetector).__setstate__(state)


def _fitted_state(detector):
    return {key: value for key, value in vars(detector).items() if key.endswith("_")}


def _assert_same_state(found, expected):
    assert found.keys() == expected.keys()
    for key, value in expected.items():
        assert found[key] is value, key


def test_failed_refit_leaves_the_detector_as_it_was(X, queries):
    frame = pd.DataFrame(X, columns=["a", "b"])
    detector = QELDODetector(min_pts=4).fit(frame)
    before, labels = _fitted_state(detector), detector.predict(pd.DataFrame(queries, columns=["a", "b"]))
    # Parameters checked only once the new data's shape is known, and refused by the engine.
    for bad in [{"eps_space": [0.5, np.nan]}, {"eps_space": [-1.0]}, {"min_pts": 0}]:
        detector.set_params(**bad)
        with pytest.raises(ValueError):
            detector.fit(np.hstack([X, X]))
        _assert_same_state(_fitted_state(detector), before)
    assert_array_equal(detector.predict(pd.DataFrame(queries, columns=["a", "b"])), labels)


def test_failed_first_fit_leaves_the_detector_unfitted(X):
    detector = QELDODetector([0.5, np.nan])
    with pytest.raises(ValueError):
        detector.fit(pd.DataFrame(X, columns=["a", "b"]))
    assert _fitted_state(detector) == {}
    with pytest.raises(NotFittedError):
        detector.predict(X)


def test_predictions_during_refits_each_use_one_fit(X):
    # Two fits that label the same points differently; predictions on other threads
    # while one thread refits back and forth must match one fit or the other whole.
    # Many points make each prediction outlast several refits.
    points = np.random.default_rng(13).uniform(-3.0, 6.0, size=(20_000, 2))
    shifted = np.random.default_rng(14).uniform(-3.0, 6.0, size=X.shape)
    make = lambda data: QELDODetector(min_pts=4, contamination=0.2).fit(data)  # noqa: E731
    # Thresholds differ too, so that one fit's scores with the other's offset show.
    assert make(X).offset_ != make(shifted).offset_
    expected = [make(data).predict(points) for data in (X, shifted)]
    detector = make(X)
    done = threading.Event()

    def refit():
        while not done.is_set():
            for data in (shifted, X):
                detector.fit(data)

    def predict_many():
        return [detector.predict(points) for _ in range(15)]

    refitting = threading.Thread(target=refit)
    refitting.start()
    try:
        with ThreadPoolExecutor(4) as pool:
            results = [labels for batch in pool.map(lambda _: predict_many(), range(4)) for labels in batch]
    finally:
        done.set()
        refitting.join()
    mixed = [labels for labels in results if not any(np.array_equal(labels, e) for e in expected)]
    assert mixed == []


@pytest.mark.parametrize("verbose", [False, True])
def test_progress_goes_to_stderr_only_when_verbose(verbose, X, queries, capfd):
    QELDODetector(min_pts=4, verbose=verbose).fit(X)
    QELDODetector([0.3, 0.9], min_pts=4, verbose=verbose).fit(X).predict(queries)
    auto_eps_space(X, min_pts=4, verbose=verbose)
    out, err = capfd.readouterr()
    assert out == ""
    if verbose:
        for caption in ["core distances", "neighbourhood search", "scoring radii", "scoring new points"]:
            assert caption in err
    else:
        assert err == ""


@pytest.mark.parametrize("interrupted", [False, True])
def test_every_bar_is_closed(interrupted, X, monkeypatch):
    opened, closed = [], []

    class RecordingBar(_progress.tqdm):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            opened.append(self)

        def close(self):
            if not any(bar is self for bar in closed):  # tqdm's == compares positions
                closed.append(self)
            super().close()

    monkeypatch.setattr(_progress, "tqdm", RecordingBar)
    if interrupted:

        def fit_until_ctrl_c(self, X, *, progress=None, **kwargs):
            progress("search", 1, 4)
            raise KeyboardInterrupt

        monkeypatch.setattr(_engine.Detector, "fit", fit_until_ctrl_c)
        with pytest.raises(KeyboardInterrupt):
            QELDODetector([0.5], min_pts=4, verbose=True).fit(X)
    else:
        QELDODetector(min_pts=4, verbose=True).fit(X)
        assert all(bar.n == bar.total for bar in opened)
    assert opened and list(map(id, closed)) == list(map(id, opened))


@pytest.mark.parametrize(
    "eps_space, n_samples, match",
    [
        ([1e-6, 1e-5], 88, "far below the distances between neighbouring points"),
        ([1e3, 1e4], 88, "far above the distances between neighbouring points"),
        ([1e-6, 1e4], 88, "either far below or far above"),
        ([0.3, 0.9], 4, r"min_pts \(4\) is not smaller than the number of samples \(4\)"),
        ("auto", 4, r"min_pts \(4\) is not smaller than the number of samples \(4\)"),
        ([0.3, 0.9], 88, None),
        ("auto", 88, None),
    ],
)
def test_warns_when_scores_cannot_rank(eps_space, n_samples, match, X):
    detector = QELDODetector(eps_space, min_pts=4)
    if match is None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            detector.fit(X[:n_samples])
    else:
        with pytest.warns(UserWarning, match=match):
            detector.fit(X[:n_samples])


def _normal(scale=1.0):
    return scale * np.random.default_rng(3).standard_normal((50, 2))


def _with_rows(X, *rows):
    return np.vstack([X, rows])


@pytest.mark.parametrize(
    "X, warns",
    [
        pytest.param(_normal(), False, id="ordinary"),
        pytest.param(_normal(1e-300), False, id="tiny-scale"),
        pytest.param(_normal(1e300), False, id="huge-scale"),
        # The bulk's distances underflow next to 1e170: every bulk point has core radius 0.
        pytest.param(_with_rows(_normal(), [1e170, 0.0]), True, id="one-point-at-1e170"),
        pytest.param(np.array([[1e170, 0.0], [-1e170, 0.0], [0.0, 0.0], [0.0, 3e169]]), False, id="far-apart-extremes"),
        pytest.param(_with_rows(_normal(), [0.0, 1e-150]), False, id="one-tiny-value-none-near"),
        pytest.param(_with_rows(_normal(), [0.0, 1e-170], [0.0, 0.0]), True, id="tiny-value-next-to-zero"),
        # The narrowest gap that still squares to a normal double, and the next below it.
        pytest.param(np.array([[0.0], [2.0**-511], [1.0]]), False, id="gap-at-the-bound"),
        pytest.param(np.array([[0.0], [2.0**-512], [1.0]]), True, id="gap-below-the-bound"),
    ],
)
@pytest.mark.parametrize("rows_per_block", [None, 1], ids=["one-block", "a-row-per-block"])
def test_warns_when_distances_may_underflow(X, warns, rows_per_block, monkeypatch):
    if rows_per_block is not None:  # the near-zero values counted over several blocks
        monkeypatch.setattr(_detector, "_rows_per_block", lambda X: rows_per_block)
    detector = QELDODetector([0.5, 1.0], min_pts=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        detector.fit(X)
    messages = [str(w.message) for w in caught if "underflow" in str(w.message)]
    assert len(messages) == warns
    assert all("below about 1e-154 times its largest magnitude" in m for m in messages)


@pytest.mark.parametrize(
    "eps_space, engine_calls",
    [("auto", ["core_distances", "fit"]), ([0.3, 0.9], ["fit"])],
)
def test_one_search_per_fit(eps_space, engine_calls, X, monkeypatch):
    calls, returned = [], []
    real_core_distances, real_fit, real_predict = (
        _engine.core_distances,
        _engine.Detector.fit,
        _engine.Detector.predict,
    )

    def core_distances(X, min_pts, **kwargs):
        calls.append(("core_distances", kwargs))
        returned.append(real_core_distances(X, min_pts, **kwargs))
        return returned[-1]

    def fit(self, X, **kwargs):
        calls.append(("fit", kwargs))
        return real_fit(self, X, **kwargs)

    def predict(self, X, **kwargs):
        calls.append(("predict", kwargs))
        return real_predict(self, X, **kwargs)

    monkeypatch.setattr(_engine, "core_distances", core_distances)
    monkeypatch.setattr(_engine.Detector, "fit", fit)
    monkeypatch.setattr(_engine.Detector, "predict", predict)
    QELDODetector(eps_space, min_pts=4, n_jobs=2).fit_predict(X)

    assert [name for name, _ in calls] == engine_calls
    assert all(kwargs["n_jobs"] == 2 and kwargs["progress"] is None for _, kwargs in calls)
    fit_kwargs = calls[-1][1]
    if eps_space == "auto":  # the fit gets the very distances the radii came from
        assert fit_kwargs["core_distances"] is returned[0]
    else:
        assert fit_kwargs["core_distances"] is None


def test_docstring_examples():
    assert doctest.testmod(_detector, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0


@pytest.mark.parametrize("dims", [2, 60])
def test_algorithm_changes_no_score(dims):
    rng = np.random.default_rng(15)
    X = rng.normal(size=(300, dims)) + 1e3
    queries = rng.normal(size=(50, dims)) + 1e3
    fitted = {a: QELDODetector(min_pts=5, algorithm=a).fit(X) for a in ["kd_tree", "brute", "auto"]}
    tree = fitted.pop("kd_tree")
    for detector in fitted.values():
        assert_array_equal(detector.eps_space_, tree.eps_space_)
        assert_array_equal(detector.outlierness_score_, tree.outlierness_score_)
        assert_array_equal(detector.score_samples(queries), tree.score_samples(queries))
    assert_array_equal(auto_eps_space(X, algorithm="brute"), auto_eps_space(X, algorithm="kd_tree"))


def _recording(real, dtypes):
    """`real`, noting the dtype of every array it is given."""

    def call(*args, **kwargs):
        dtypes.update(a.dtype for a in args if isinstance(a, np.ndarray))
        return real(*args, **kwargs)

    return call


@pytest.mark.parametrize(
    "eps_space, dims", [("auto", 2), ([0.2, 0.5, 1.0, 2.0], 3), ("auto", 60)], ids=["auto", "given radii", "auto 60-D"]
)
def test_float32_reaches_the_engine_and_scores_as_its_float64_conversion(eps_space, dims, monkeypatch):
    rng = np.random.default_rng(16)
    # Off the origin, where float32 keeps fewer digits than its conversion shows.
    X = (rng.normal(size=(300, dims)) + 1e3).astype(np.float32)
    queries = (rng.normal(size=(50, dims)) + 1e3).astype(np.float32)

    def run(X, queries):
        detector = QELDODetector(eps_space, min_pts=5).fit(X)
        arrays = [auto_eps_space(X, min_pts=5), detector.eps_space_, detector.outlierness_score_]
        return arrays + [detector.score_samples(queries)], [detector.explain(), detector.explain(queries)]

    expected_arrays, expected_tables = run(X.astype(np.float64), queries.astype(np.float64))
    dtypes = set()
    monkeypatch.setattr(_engine, "core_distances", _recording(_engine.core_distances, dtypes))
    for name in ["fit", "predict", "explain"]:
        monkeypatch.setattr(_engine.Detector, name, _recording(getattr(_engine.Detector, name), dtypes))
    arrays, tables = run(X, queries)

    assert dtypes == {np.dtype(np.float32)}
    assert np.unique(expected_arrays[2]).size > 2
    for found, expected in zip(arrays, expected_arrays, strict=True):
        assert_array_equal(found, expected)
    for found, expected in zip(tables, expected_tables, strict=True):
        pd.testing.assert_frame_equal(found, expected, check_exact=True)
