"""The Python face of the module: argument conversion, errors, the detector's life
cycle and the progress output."""

import copy
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qeldo_cpp
from messages import BAD_RADIUS, DATA_EMPTY, EPS_EMPTY, MISMATCH, NO_DETECTOR, NOT_2D, NOT_FINITE, NOT_FITTED


@pytest.fixture
def queries():
    return np.random.default_rng(3).uniform(-1.0, 4.0, size=(25, 3))


def test_docstrings():
    assert qeldo_cpp.__doc__ == "QELDO (Quantified Epsilon-Level Density Outliers) Python binding"
    assert qeldo_cpp.qeldo.__doc__.rstrip("\n").endswith(
        "Calculates normalized outlierness scores using QELDO algorithm."
    )


def _strided(X):
    big = np.zeros((2 * X.shape[0], 2 * X.shape[1]))
    big[::2, ::2] = X
    return big[::2, ::2]


def _read_only(X):
    X = X.copy()
    X.flags.writeable = False
    return X


class TestConversion:
    @pytest.fixture(params=["qeldo", "fit_predict", "predict"])
    def score_X(self, request, blobs):
        """Scores of an `X` through one entry point; the other arguments stay fixed."""
        X0, eps_space, min_pts = blobs
        if request.param == "qeldo":
            return lambda X: qeldo_cpp.qeldo(X, eps_space, min_pts)
        if request.param == "fit_predict":
            return lambda X: qeldo_cpp.QELDO(eps_space, min_pts).fit_predict(X)
        return qeldo_cpp.QELDO(eps_space, min_pts).fit(X0).predict

    @pytest.mark.parametrize(
        "make",
        [
            lambda X: X.tolist(),
            lambda X: tuple(map(tuple, X)),
            lambda X: np.rint(X).astype(np.int64),
            lambda X: X.astype(np.float32),
            lambda X: X.astype(">f8"),
            np.asfortranarray,
            _strided,
            lambda X: X[::-1],
            _read_only,
        ],
        ids=["list", "tuple", "int64", "float32", "big-endian", "fortran", "strided", "reversed", "read-only"],
    )
    def test_X_scores_like_its_float64_copy(self, score_X, blobs, make):
        X = make(blobs[0])
        before = np.array(X, dtype=np.float64)
        expected = score_X(np.ascontiguousarray(before))
        assert np.unique(expected).size > 1
        np.testing.assert_array_equal(score_X(X), expected)
        np.testing.assert_array_equal(np.asarray(X), before)  # inputs are never written to

    @pytest.fixture(params=["qeldo", "fit_predict", "predict"])
    def score_eps(self, request, blobs, queries):
        """Scores of a fixed `X` for radius values given in some form."""
        X, _, min_pts = blobs
        if request.param == "qeldo":
            return lambda eps_space: qeldo_cpp.qeldo(X, eps_space, min_pts)
        if request.param == "fit_predict":
            return lambda eps_space: qeldo_cpp.QELDO(eps_space, min_pts).fit_predict(X)
        return lambda eps_space: qeldo_cpp.QELDO(eps_space, min_pts).fit(X).predict(queries)

    @pytest.mark.parametrize(
        "eps_space, flat",
        [
            (0.7, [0.7]),
            (np.array([[1.0, 0.2], [0.7, 0.4]]), [0.2, 0.4, 0.7, 1.0]),
            (np.array([[[1], [2]], [[1], [3]]]), [1.0, 1.0, 2.0, 3.0]),
            ((0.4, 1), [0.4, 1.0]),
            (np.float32([0.3, 0.9]), [float(np.float32(0.3)), float(np.float32(0.9))]),
        ],
        ids=["number", "2-D", "3-D int", "tuple", "float32"],
    )
    def test_eps_space_uses_every_element(self, score_eps, eps_space, flat):
        expected = score_eps(np.array(flat))
        assert np.unique(expected).size > 1
        np.testing.assert_array_equal(score_eps(eps_space), expected)

    def test_single_radius_gives_zero_or_one(self, score_eps):
        scores = score_eps(1.0)
        assert set(np.unique(scores)) == {0.0, 1.0}

    def test_keywords_match_positional(self, blobs, queries):
        X, eps_space, min_pts = blobs
        np.testing.assert_array_equal(
            qeldo_cpp.qeldo(min_pts=min_pts, X=X, eps_space=eps_space), qeldo_cpp.qeldo(X, eps_space, min_pts)
        )
        by_keyword = qeldo_cpp.QELDO(min_pts=min_pts, eps_space=eps_space)
        positional = qeldo_cpp.QELDO(eps_space, min_pts)
        np.testing.assert_array_equal(by_keyword.fit_predict(X=X), positional.fit_predict(X))
        np.testing.assert_array_equal(by_keyword.fit(X=X).predict(X=queries), positional.predict(queries))


class TestArgumentErrors:
    @pytest.mark.parametrize("X", [np.array([1.0, 2.0, 3.0]), np.zeros((2, 3, 2)), 5.0], ids=["1-D", "3-D", "scalar"])
    @pytest.mark.parametrize(
        "call",
        [
            lambda det, X: qeldo_cpp.qeldo(X, [1.0], 1),
            lambda det, X: det.fit(X),
            lambda det, X: det.fit_predict(X),
            lambda det, X: det.predict(X),
        ],
        ids=["qeldo", "fit", "fit_predict", "predict"],
    )
    def test_X_must_be_2d(self, fitted, call, X):
        with pytest.raises(RuntimeError) as info:
            call(fitted, X)
        assert str(info.value) == NOT_2D

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: qeldo_cpp.qeldo(np.zeros((0, 3)), [1.0], 1), ValueError, DATA_EMPTY),
            (lambda: qeldo_cpp.qeldo(np.zeros((4, 0)), [1.0], 1), ValueError, DATA_EMPTY),
            (lambda: qeldo_cpp.QELDO([1.0], 1).fit(np.zeros((0, 3))), ValueError, DATA_EMPTY),
            (lambda: qeldo_cpp.QELDO([1.0], 1).fit_predict(np.zeros((4, 0))), ValueError, DATA_EMPTY),
            # the data is checked before the radius values
            (lambda: qeldo_cpp.qeldo(np.zeros((0, 3)), [], 1), ValueError, DATA_EMPTY),
            (lambda: qeldo_cpp.qeldo(np.ones((4, 3)), [], 1), ValueError, EPS_EMPTY),
            (lambda: qeldo_cpp.QELDO(np.zeros((2, 0)), 1).fit(np.ones((4, 3))), ValueError, EPS_EMPTY),
            (lambda: qeldo_cpp.QELDO([1.0, -0.5], 1), ValueError, BAD_RADIUS),
            (lambda: qeldo_cpp.QELDO([np.nan, 1.0], 1), ValueError, BAD_RADIUS),
            (lambda: qeldo_cpp.qeldo(np.ones((4, 3)), -1.0, 1), ValueError, BAD_RADIUS),
            (lambda: qeldo_cpp.qeldo([[0.0, 1.0], [np.nan, 2.0]], [1.0], 1), ValueError, NOT_FINITE),
            (lambda: qeldo_cpp.QELDO([1.0], 1).fit([[0.0, 1.0], [2.0, -np.inf]]), ValueError, NOT_FINITE),
            (lambda: qeldo_cpp.QELDO([1.0], 1).predict([[0.0]]), RuntimeError, NOT_FITTED),
        ],
        ids=[
            "qeldo 0 rows",
            "qeldo 0 cols",
            "fit 0 rows",
            "fit_predict 0 cols",
            "both empty",
            "qeldo no radii",
            "detector no radii",
            "negative radius",
            "NaN radius",
            "qeldo negative radius",
            "NaN in X",
            "inf in X",
            "predict unfitted",
        ],
    )
    def test_native_errors(self, call, error, message):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "call",
        [
            lambda: qeldo_cpp.QELDO([1.0], -1),
            lambda: qeldo_cpp.qeldo([[0.0]], [1.0], 5.0),
            lambda: qeldo_cpp.QELDO([1.0], 2**64),
            lambda: qeldo_cpp.qeldo([[0.0]], [1.0]),
            lambda: qeldo_cpp.qeldo(eps_space=[1.0], min_pts=1),
            lambda: qeldo_cpp.QELDO(),
            lambda: qeldo_cpp.QELDO(min_pts=1),
            lambda: qeldo_cpp.QELDO([1.0], 1).fit(),
            lambda: qeldo_cpp.qeldo([[0.0]], [1.0], min_pts=1, metric="euclidean"),
            lambda: qeldo_cpp.QELDO(eps=[1.0], min_pts=1),
            lambda: qeldo_cpp.QELDO([1.0], 1).fit(data=[[0.0]]),
            lambda: qeldo_cpp.QELDO([1.0], 1).fit([[0.0]]).predict(x=[[0.0]]),
            lambda: qeldo_cpp.qeldo("not numbers", [1.0], 1),
        ],
        ids=[
            "min_pts -1",
            "min_pts 5.0",
            "min_pts 2**64",
            "qeldo without min_pts",
            "qeldo without X",
            "QELDO without arguments",
            "QELDO without eps_space",
            "fit without X",
            "qeldo unknown keyword",
            "QELDO unknown keyword",
            "fit unknown keyword",
            "predict unknown keyword",
            "X not numeric",
        ],
    )
    def test_refused_arguments(self, call):
        with pytest.raises(TypeError):
            call()


class TestDetector:
    def test_fit_returns_the_detector_itself(self, blobs, queries):
        X, eps_space, min_pts = blobs
        detector = qeldo_cpp.QELDO(eps_space, min_pts)
        assert detector.fit(X) is detector
        np.testing.assert_array_equal(
            qeldo_cpp.QELDO(eps_space, min_pts).fit(X).predict(queries), detector.predict(queries)
        )

    def test_score_is_empty_before_fit(self):
        score = qeldo_cpp.QELDO([1.0], 2).outlierness_score
        assert score.dtype == np.float64 and score.shape == (0,)

    def test_results_are_independent_copies(self, blobs):
        X, eps_space, min_pts = blobs
        detector = qeldo_cpp.QELDO(eps_space, min_pts)
        returned = detector.fit_predict(X)
        expected = returned.copy()
        first, second = detector.outlierness_score, detector.outlierness_score
        assert first is not second and not np.shares_memory(first, second)
        assert returned.dtype == np.float64 and returned.shape == (len(X),) and returned.flags.writeable
        first[:] = -1.0
        returned[:] = -2.0
        np.testing.assert_array_equal(second, expected)
        np.testing.assert_array_equal(detector.outlierness_score, expected)
        # a later fit leaves arrays handed out earlier alone
        detector.fit(X[:10])
        np.testing.assert_array_equal(second, expected)

    def test_radius_values_are_copied(self, blobs):
        X, eps_space, min_pts = blobs
        radii = np.array(eps_space)
        detector = qeldo_cpp.QELDO(radii, min_pts)
        radii[:] = 100.0
        np.testing.assert_array_equal(detector.fit_predict(X), qeldo_cpp.qeldo(X, eps_space, min_pts))

    def test_no_stray_attributes(self, fitted):
        with pytest.raises(AttributeError):
            fitted.outlierness_score = np.zeros(70)
        with pytest.raises(AttributeError):
            del fitted.outlierness_score
        with pytest.raises(AttributeError):
            fitted.min_pts = 4
        assert not hasattr(fitted, "__dict__")

    def test_refit_on_other_data(self):
        rng = np.random.default_rng(5)
        first, second = rng.normal(size=(100, 3)), rng.normal(size=(40, 2))
        queries = rng.normal(size=(15, 2))
        eps_space, min_pts = [0.3, 0.6, 1.0], 2
        detector = qeldo_cpp.QELDO(eps_space, min_pts).fit(first)
        detector.fit(second)
        fresh = qeldo_cpp.QELDO(eps_space, min_pts)
        expected = fresh.fit_predict(second)
        assert detector.outlierness_score.shape == (40,)
        np.testing.assert_array_equal(detector.outlierness_score, expected)
        np.testing.assert_array_equal(detector.predict(queries), fresh.predict(queries))
        np.testing.assert_array_equal(detector.outlierness_score, expected)  # predict changes nothing

    @pytest.mark.parametrize("cols", [3, 5])
    def test_predict_zero_rows(self, fitted, cols, capfd):
        capfd.readouterr()
        result = fitted.predict(np.zeros((0, cols)))
        assert result.dtype == np.float64 and result.shape == (0,)
        assert capfd.readouterr().out == ""  # no step, no bar

    @pytest.mark.parametrize("cols", [1, 2, 4])
    def test_predict_wrong_columns(self, fitted, cols):
        with pytest.raises(ValueError) as info:
            fitted.predict(np.zeros((3, cols)))
        assert str(info.value) == MISMATCH

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda det: det.fit(np.arange(6.0)), RuntimeError),
            (lambda det: det.fit_predict(np.zeros((2, 2, 3))), RuntimeError),
            (lambda det: det.predict(1.0), RuntimeError),
            (lambda det: det.fit(np.zeros((0, 3))), ValueError),
            (lambda det: det.fit_predict(np.zeros((5, 0))), ValueError),
            (lambda det: det.fit([[0.0, 0.0, 0.0], [1.0, np.nan, 0.0]]), ValueError),
            (lambda det: det.predict([[0.0, np.inf, 0.0]]), ValueError),
            (lambda det: det.predict(np.zeros((2, 4))), ValueError),
            (lambda det: det.fit("not numbers"), TypeError),
        ],
        ids=[
            "fit 1-D",
            "fit_predict 3-D",
            "predict scalar",
            "fit 0 rows",
            "fit_predict 0 cols",
            "fit NaN",
            "predict inf",
            "predict 4 cols",
            "fit not numeric",
        ],
    )
    def test_failed_call_leaves_fit_intact(self, fitted, queries, call, error):
        score, predicted = fitted.outlierness_score, fitted.predict(queries)
        with pytest.raises(error):
            call(fitted)
        np.testing.assert_array_equal(fitted.outlierness_score, score)
        np.testing.assert_array_equal(fitted.predict(queries), predicted)


class TestPythonIntegration:
    def test_subclass_calling_base_init(self, blobs, queries):
        class Tagged(qeldo_cpp.QELDO):
            def __init__(self, eps_space, min_pts, tag):
                super().__init__(eps_space, min_pts)
                self.tag = tag

        X, eps_space, min_pts = blobs
        sub = Tagged(eps_space, min_pts, "sub")
        base = qeldo_cpp.QELDO(eps_space, min_pts)
        assert sub.fit(X) is sub
        np.testing.assert_array_equal(sub.outlierness_score, base.fit_predict(X))
        np.testing.assert_array_equal(sub.predict(queries), base.predict(queries))
        assert sub.tag == "sub"

    def test_subclass_skipping_base_init(self):
        class Broken(qeldo_cpp.QELDO):
            def __init__(self):
                pass

        with pytest.raises(TypeError):
            Broken()

    # Instances that never got a detector: made by __new__ alone, or kept alive by a
    # subclass after the base __init__ raised, of either module's class. Run in a
    # child process, since touching such an instance used to crash the interpreter.
    UNINITIALISED = {
        "__new__": "d = {cls}.__new__({cls})",
        "failed __init__": textwrap.dedent(
            """
            kept = []
            class Kept({cls}):
                def __init__(self):
                    kept.append(self)
                    super().__init__([-1.0], 1)
            try:
                Kept()
            except ValueError:
                pass
            d = kept[0]
            """
        ),
    }
    COMMON_MEMBERS = [
        "d.fit(np.zeros((3, 2)))",
        "d.fit_predict(np.zeros((3, 2)))",
        "d.predict(np.zeros((3, 2)))",
        "d.outlierness_score",
    ]
    CLASSES = {
        "qeldo_cpp": ("qeldo_cpp.QELDO", COMMON_MEMBERS, NO_DETECTOR),
        "engine": (
            "_engine.Detector",
            COMMON_MEMBERS + ["d.eps_space", "d.min_pts", "d.n_features", "pickle.dumps(d)"],
            "Detector.__init__() was not called: this instance holds no detector.",
        ),
    }

    @pytest.mark.parametrize("cls, members, message", CLASSES.values(), ids=CLASSES.keys())
    @pytest.mark.parametrize("make", UNINITIALISED.values(), ids=UNINITIALISED.keys())
    def test_instance_without_detector_raises(self, make, cls, members, message):
        script = make.format(cls=cls) + textwrap.dedent(
            f"""
            for call in {members!r}:
                try:
                    eval(call)
                except TypeError as e:
                    print(call, "TypeError", e)
                else:
                    print(call, "returned")
            """
        )
        child = subprocess.run(
            [sys.executable, "-c", "import pickle, numpy as np, qeldo_cpp\nfrom qeldo import _engine\n" + script],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert child.returncode == 0, child.stderr
        assert child.stdout.splitlines() == [f"{call} TypeError {message}" for call in members]

    @pytest.mark.parametrize(
        "call",
        [
            lambda big: qeldo_cpp.QELDO([1.0], 1).fit(big),
            lambda big: qeldo_cpp.qeldo(big, [1.0], 1),
            lambda big: qeldo_cpp.QELDO(np.broadcast_to(1.0, (4 * 10**9,)), 1),
        ],
        ids=["fit", "qeldo", "eps_space"],
    )
    def test_conversion_out_of_memory_is_memory_error(self, call):
        # A broadcast view of 48 GB: converting it to a contiguous array cannot succeed.
        with pytest.raises(MemoryError):
            call(np.broadcast_to(np.zeros(3), (2 * 10**9, 3)))

    @pytest.mark.parametrize("duplicate", [pickle.dumps, copy.copy, copy.deepcopy])
    def test_copying_refused(self, fitted, duplicate):
        with pytest.raises(TypeError):
            duplicate(fitted)


FIT_CAPTIONS = ["Building neighborhood graph:" + " " * 23, "Identifying outliers for each value in `eps_space`:"]
PREDICT_CAPTION = "Estimating outlierness score for each point:" + " " * 7
# The rate depends on timing; only its place in the line is fixed.
COMPLETED = r" \[={20}\] 100% \([^ )]+ it/s\) {11}"


def assert_completed_bars(out, captions):
    *lines, tail = out.split("\n")
    assert tail == ""  # nothing printed after the last bar was ended
    assert len(lines) == len(captions)
    for line, caption in zip(lines, captions):
        *drawings, rest = line.split("\r")  # each drawing is returned over with "\r"
        assert rest == "" and drawings
        assert all(d.startswith(caption + " [") for d in drawings)
        assert re.fullmatch(re.escape(caption) + COMPLETED, drawings[-1])


class TestProgressOutput:
    @pytest.mark.parametrize(
        "fit",
        [
            lambda X, e, m: qeldo_cpp.qeldo(X, e, m),
            lambda X, e, m: qeldo_cpp.QELDO(e, m).fit(X),
            lambda X, e, m: qeldo_cpp.QELDO(e, m).fit_predict(X),
        ],
        ids=["qeldo", "fit", "fit_predict"],
    )
    def test_fit_draws_two_bars(self, blobs, capfd, fit):
        capfd.readouterr()
        fit(*blobs)
        assert_completed_bars(capfd.readouterr().out, FIT_CAPTIONS)

    def test_predict_draws_one_bar(self, fitted, queries, capfd):
        capfd.readouterr()
        fitted.predict(queries)
        assert_completed_bars(capfd.readouterr().out, [PREDICT_CAPTION])
