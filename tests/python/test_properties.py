"""Generated inputs against the brute-force reference: every call either returns the
reference scores bit for bit or raises exactly the documented error, and a call
that raises leaves the detector as it was.

The default run is short and reproducible. For a longer search set
QELDO_FUZZ_EXAMPLES (examples per test) and optionally QELDO_FUZZ_SEED; add
--hypothesis-show-statistics to see how many examples ran and which outcomes they hit.
"""

import operator
import os
from typing import NamedTuple, Optional

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, example, given, note, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import qeldo_cpp
from messages import BAD_RADIUS, DATA_EMPTY, EPS_EMPTY, MISMATCH, NOT_2D, NOT_FINITE, NOT_FITTED
from qeldo_reference import reference_predict_by_reach, reference_scores, squared_distances

settings.register_profile(
    "qeldo",
    derandomize=True,  # the same examples on every run, so that failures reproduce
    database=None,
    deadline=None,  # timings vary too much, above all under the sanitizers
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
PROFILE = settings.get_profile("qeldo")
FUZZ_EXAMPLES = int(os.environ.get("QELDO_FUZZ_EXAMPLES", 0))
# A seed overrides derandomize: another fixed seed searches other examples.
reseed = seed(int(os.environ["QELDO_FUZZ_SEED"])) if "QELDO_FUZZ_SEED" in os.environ else (lambda test: test)


def budget(default):
    """Examples for one test: its share of the default run, or QELDO_FUZZ_EXAMPLES when set."""
    return FUZZ_EXAMPLES or default


DBL_MAX = np.finfo(np.float64).max
ROOT_MAX = np.sqrt(DBL_MAX)  # radii from about here on square to +inf

# ---------------------------------------------------------------------------
# Strategies


def mixture(*weighted):
    """One of the strategies, picked with the given weights; shrinks toward the first."""
    total = sum(weight for weight, _ in weighted)

    def pick(k):
        for weight, strategy in weighted:
            if k < weight:
                return strategy
            k -= weight

    return st.integers(0, total - 1).flatmap(pick)


def one_in(n):
    """True about once in n draws; shrinks to False."""
    return mixture((n - 1, st.just(False)), (1, st.just(True)))


# Below about 1e-160 squared differences underflow to subnormals or zero; from about
# 1e154 on they overflow to +inf, and at 5e307 differences themselves overflow.
SCALES = (1.0, 1.0, 1.0, 0.1, 1e5, 1e-160, 1e-300, 1e150, 1e200, 5e307)
# Coordinates whose squared differences sum to just below, exactly at and just above
# the largest finite double: ROOT_MAX**2 is DBL_MAX less one unit in the last place,
# and (1.5 * 2**485)**2 is 1.125 of that unit.
AT_OVERFLOW = (0.0, ROOT_MAX, -ROOT_MAX, 1.5 * 2.0**485, np.nextafter(ROOT_MAX, np.inf))
ODD_VALUES = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e-300, 5e-324, 1e200, -1e200, -DBL_MAX, *AT_OVERFLOW])


@st.composite
def raw_points(draw, rows, cols):
    """A float64 (rows, cols) array: lattice points (exact distances, many ties),
    clusters or a normal cloud at one magnitude, points at the overflow edge, or,
    when small, any finite floats."""
    if rows * cols <= 24 and draw(one_in(4)):
        elements = ODD_VALUES | st.floats(-4, 4) | st.floats(allow_nan=False, allow_infinity=False)
        return draw(hnp.arrays(np.float64, (rows, cols), elements=elements))
    kind = draw(st.sampled_from(["lattice", "clusters", "normal", "at overflow"]))
    scale = draw(st.sampled_from(SCALES))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "at overflow":
        return rng.choice(AT_OVERFLOW, size=(rows, cols))
    if kind == "lattice":
        values = rng.integers(-3, 4, size=(rows, cols)).astype(np.float64)
    elif kind == "clusters":
        centres = rng.uniform(-2.5, 2.5, size=(int(rng.integers(1, 4)), cols))
        values = centres[rng.integers(0, len(centres), size=rows)] + rng.normal(0.0, 0.15, size=(rows, cols))
    else:
        values = rng.normal(size=(rows, cols))
    return np.clip(values, -3.0, 3.0) * scale


@st.composite
def point_sets(draw, rows, cols, bad=True):
    """Points with duplicated rows and, if `bad`, now and then a NaN or infinity."""
    X = draw(raw_points(rows, cols))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if rows > 1 and draw(st.booleans()):
        copies = rng.integers(0, rows, size=(int(rng.integers(1, rows)), 2))
        X[copies[:, 0]] = X[copies[:, 1]]
    if bad and X.size and draw(one_in(10)):
        for _ in range(draw(st.integers(1, 3))):
            X[rng.integers(0, rows), rng.integers(0, cols)] = rng.choice([np.nan, np.inf, -np.inf])
    return X


def dims(max_rows, max_cols, empty=True):
    """(rows, cols): mostly small, some up to `max_rows`; if `empty`, now and then a zero extent."""
    shape = st.tuples(mixture((3, st.integers(1, 12)), (1, st.integers(1, max_rows))), st.integers(1, max_cols))
    if not empty:
        return shape
    return mixture((14, shape), (1, shape.map(lambda s: (0, s[1]))), (1, shape.map(lambda s: (s[0], 0))))


def strided(X):
    big = np.full((2 * X.shape[0], 2 * X.shape[1]), -7.0)
    big[::2, ::2] = X
    return big[::2, ::2]


def to_ints(X):
    # Only for coordinates that fit; the reference sees the same integers.
    return np.rint(X).astype(np.int64) if np.all(np.abs(X) < 2.0**53) else X


# Each form converts to the same float64 values as np.asarray(form, dtype=np.float64).
FORMS = {
    "float64": lambda X: X,
    "float32": lambda X: X.astype(np.float32),
    "int64": to_ints,
    "big-endian": lambda X: X.astype(">f8"),
    "list": lambda X: X.tolist(),
    "fortran": np.asfortranarray,
    "strided": strided,
    "reversed": lambda X: X[::-1, ::-1],
}
NOT_2D_FORMS = {
    "1-D": np.ravel,
    "3-D": lambda X: X[None],
    "scalar": lambda X: X.ravel()[0] if X.size else 1.0,
}


@st.composite
def given_as(draw, X, not_2d=True):
    """X in one of the forms NumPy accepts; if `not_2d`, now and then with other than 2
    dimensions, and float32 even where it overflows."""
    forms = NOT_2D_FORMS if not_2d and draw(one_in(20)) else FORMS
    with np.errstate(over="ignore"):
        given = forms[draw(st.sampled_from(list(forms)))](X)
    return given if not_2d or np.isfinite(as_array(given)).all() == np.isfinite(X).all() else X


# Radii around the one whose square overflows, ROOT_MAX itself squaring to a finite value.
VALID_ODD_RADII = st.sampled_from(
    [0.0, -0.0, 5e-324, 1e-160, 1.0, np.inf, 1e155, 1e300]
    + [ROOT_MAX, np.nextafter(ROOT_MAX, 0), np.nextafter(ROOT_MAX, np.inf)]
)
INVALID_RADII = st.sampled_from([-1.0, -5e-324, -np.inf, np.nan, -1e300])


def pair_distances(X):
    """Distinct finite positive distances between rows of X, ascending."""
    with np.errstate(all="ignore"):
        d = np.sqrt(squared_distances(X, X)) if X.ndim == 2 and X.size else np.zeros(0)
    d = np.unique(d[np.isfinite(d) & (d > 0)])
    return d if d.size else np.array([1.0])


@st.composite
def radius_values(draw, X, bad=True, empty=True):
    """Radius values as a caller might give them, most of them at or next to a distance
    between two points (the shorter ones more often), so that boundary ties are frequent."""
    d = pair_distances(X)
    token = mixture(
        (4, st.tuples(st.just("pair"), st.floats(0, 1), st.just(0))),
        (2, st.tuples(st.just("pair"), st.floats(0, 1), st.sampled_from([-1, 1]))),
        (2, st.tuples(st.just("share"), st.floats(0.0, 1.5))),
        (1, VALID_ODD_RADII.map(lambda r: ("value", r))),
    )
    radii = []
    tokens = [] if empty and draw(one_in(20)) else draw(st.lists(token, min_size=1, max_size=12))
    for kind, *args in tokens:
        if kind == "pair":
            r = d[min(int(d.size * args[0] ** 3), d.size - 1)]
            radii.append(np.nextafter(r, np.inf * args[1]) if args[1] else r)  # one step in the last place
        elif kind == "share":
            radii.append(args[0] * d[-1])
        else:
            radii.append(args[0])
    if bad and draw(one_in(15)):
        radii.insert(draw(st.integers(0, len(radii))), draw(INVALID_RADII))
    radii = np.array(radii, dtype=np.float64)
    form = draw(st.sampled_from(["list", "array", "2-D", "float32", "tuple", "scalar"]))
    if form == "array":
        return radii
    if form == "2-D" and radii.size % 2 == 0:
        return radii.reshape(2, -1)
    if form == "float32":
        with np.errstate(over="ignore"):
            return radii.astype(np.float32)
    if form == "tuple":
        return tuple(radii.tolist())
    if form == "scalar" and radii.size == 1:
        return float(radii[0])
    return radii.tolist()


def min_pts_values(rows, bad=True):
    valid = mixture(
        (6, st.integers(0, 4)),
        (2, st.integers(max(rows - 2, 0), rows + 1)),  # about the number of other points
        (1, st.sampled_from([2**63, 2**64 - 1]) | st.integers(0, 2**64 - 1)),
    )
    valid = mixture((3, valid), (1, valid.map(np.uint64)))  # objects with an integer index are accepted too
    if not bad:
        return valid
    return mixture((24, valid), (1, st.sampled_from([-1, -(2**63), 2**64, 2**70, 1.0, 0.5])))


# ---------------------------------------------------------------------------
# Expected outcomes


class Raises(NamedTuple):
    type: type
    message: Optional[str]  # None for the binding library's own TypeError text


def as_array(X):
    with np.errstate(all="ignore"):
        return np.asarray(X, dtype=np.float64)


def min_pts_error(min_pts):
    if isinstance(min_pts, float) or not 0 <= operator.index(min_pts) < 2**64:
        return Raises(TypeError, None)
    return None


def construction_error(radii, min_pts):
    """QELDO(eps_space, min_pts): the arguments convert, then the radius values are screened."""
    if min_pts_error(min_pts):
        return min_pts_error(min_pts)
    if np.isnan(radii).any() or (radii < 0).any():  # -0.0 is not negative
        return Raises(ValueError, BAD_RADIUS)
    return None


def fit_error(Xa, radii):
    if Xa.ndim != 2:
        return Raises(RuntimeError, NOT_2D)
    if Xa.size == 0:
        return Raises(ValueError, DATA_EMPTY)
    if radii.size == 0:
        return Raises(ValueError, EPS_EMPTY)
    if not np.isfinite(Xa).all():
        return Raises(ValueError, NOT_FINITE)
    return None


def one_shot_error(Xa, radii, min_pts):
    """qeldo(X, eps_space, min_pts): the 2-D check comes before the radius check."""
    return (
        min_pts_error(min_pts)
        or (Raises(RuntimeError, NOT_2D) if Xa.ndim != 2 else None)
        or construction_error(radii, min_pts)
        or fit_error(Xa, radii)
    )


def predict_outcome(fitted, radii, min_pts, Q):
    """Expected result of predict(Q) on a detector fitted on `fitted` (None: never fitted)."""
    Qa = as_array(Q)
    if Qa.ndim != 2:
        return Raises(RuntimeError, NOT_2D)
    if fitted is None:
        return Raises(RuntimeError, NOT_FITTED)
    if Qa.shape[0] == 0:
        return np.zeros(0)
    if not np.isfinite(Qa).all():
        return Raises(ValueError, NOT_FINITE)
    if Qa.shape[1] != fitted.shape[1]:
        return Raises(ValueError, MISMATCH)
    with np.errstate(all="ignore"):
        return reference_predict_by_reach(fitted, radii, operator.index(min_pts), Qa)


def fit_scores(Xa, radii, min_pts):
    with np.errstate(all="ignore"):
        return reference_scores(Xa, radii, operator.index(min_pts))


def expect(label, call, outcome):
    """Run `call` and check it against `outcome`: the scores, or the exact error."""
    if isinstance(outcome, Raises):
        with pytest.raises(outcome.type) as info:
            call()
        assert type(info.value) is outcome.type
        if outcome.message is not None:
            assert str(info.value) == outcome.message
        event(f"{label}: {outcome.type.__name__} {outcome.message or ''}")
        return None
    result = call()
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == outcome.shape
    np.testing.assert_array_equal(result, outcome)
    event(f"{label}: scores" + (" (not all 0 or 1)" if np.any((outcome > 0) & (outcome < 1)) else ""))
    return result


def assert_unfitted(detector):
    assert detector.outlierness_score.shape == (0,)
    expect("predict", lambda: detector.predict(np.zeros((1, 1))), Raises(RuntimeError, NOT_FITTED))


# ---------------------------------------------------------------------------
# Fitting


@st.composite
def fit_cases(draw):
    rows, cols = draw(dims(300, 8))
    X = draw(point_sets(rows, cols))
    note(f"X as float64: {X.tolist()!r}")
    return draw(given_as(X)), draw(radius_values(X)), draw(min_pts_values(rows))


# Squared distance exactly the largest finite double: the two points are core at a radius
# whose square overflows, like any other pair within it.
AT_DBL_MAX = np.array([[0.0, 0.0], [ROOT_MAX, 1.5 * 2.0**485]])


@pytest.mark.slow
@reseed
@settings(PROFILE, max_examples=budget(300))
@example(case=(np.array([[2.0]]), [np.inf], 1))  # a lone point is core at no radius, not even +inf
@example(case=(AT_DBL_MAX, [1.0, np.inf], 1))
@given(case=fit_cases())
def test_fitting_matches_reference(case):
    """qeldo, fit and fit_predict give the reference scores or the documented error."""
    X, eps_space, min_pts = case
    Xa, radii = as_array(X), as_array(eps_space).ravel()
    error = one_shot_error(Xa, radii, min_pts)
    expected = error or fit_scores(Xa, radii, min_pts)
    expect("qeldo", lambda: qeldo_cpp.qeldo(X, eps_space, min_pts), expected)

    made = construction_error(radii, min_pts)
    if made:
        expect("QELDO", lambda: qeldo_cpp.QELDO(eps_space, min_pts), made)
        return
    detector = qeldo_cpp.QELDO(eps_space, min_pts)
    if expect("fit_predict", lambda: detector.fit_predict(X), expected) is None:
        assert_unfitted(detector)
        return
    assert detector.fit(X) is detector
    np.testing.assert_array_equal(detector.outlierness_score, expected)


# ---------------------------------------------------------------------------
# Prediction


@st.composite
def queries(draw, X):
    """New points: copies of fitted points, points near them, points anywhere (far away
    included), now and then of another width or with a NaN or infinity."""
    rows = draw(st.integers(0, 40))
    cols = X.shape[1]
    if draw(one_in(8)):
        cols = draw(st.sampled_from([c for c in range(cols + 3) if c != cols]))
        Q = draw(raw_points(rows, cols))
    else:
        kind = draw(st.sampled_from(["fitted", "near", "anywhere"]))
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        picked = X[rng.integers(0, len(X), size=rows)]
        if kind == "fitted":
            Q = X.copy() if draw(st.booleans()) else picked
        elif kind == "near":
            step = np.abs(X).max() / 3 or 1.0  # about the lattice step
            with np.errstate(over="ignore"):  # near the largest doubles a step may overflow
                Q = picked + step * rng.integers(-1, 2, size=picked.shape) * rng.choice([1.0, 0.5, 0.1])
        else:
            Q = draw(raw_points(rows, cols))
    Q = np.array(Q, dtype=np.float64)
    if Q.size and draw(one_in(8)):
        Q[draw(st.integers(0, Q.shape[0] - 1)), draw(st.integers(0, Q.shape[1] - 1))] = draw(
            st.sampled_from([np.nan, np.inf, -np.inf])
        )
    return Q


@st.composite
def predict_cases(draw):
    rows, cols = draw(dims(300, 8, empty=False))
    X = draw(point_sets(rows, cols, bad=False))
    eps_space = draw(radius_values(X, bad=False, empty=False))
    Q = draw(queries(X))
    note(f"X as float64: {X.tolist()!r}\nQ as float64: {Q.tolist()!r}")
    return draw(given_as(X, not_2d=False)), eps_space, draw(min_pts_values(rows, bad=False)), draw(given_as(Q))


@pytest.mark.slow
@reseed
@settings(PROFILE, max_examples=budget(300))
@example(case=(np.array([[2.0]]), [np.inf], 1, np.array([[2.0]])))
@example(case=(AT_DBL_MAX, [np.inf], 1, np.array([[0.0, 0.0]])))
@given(case=predict_cases())
def test_prediction_matches_reference(case):
    """predict gives the reference scores or the documented error, and changes nothing."""
    X, eps_space, min_pts, Q = case
    detector = qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
    scores = detector.outlierness_score
    expected = predict_outcome(as_array(X), as_array(eps_space).ravel(), min_pts, Q)
    expect("predict", lambda: detector.predict(Q), expected)
    np.testing.assert_array_equal(detector.outlierness_score, scores)


# ---------------------------------------------------------------------------
# A detector's life: fits that fail leave the last good fit in place


class DetectorLife(RuleBasedStateMachine):
    """Successful and failing fit, fit_predict and predict calls on one detector,
    checked after each step against a model: the data of the last successful fit."""

    @initialize(
        eps_space=mixture(
            (6, st.lists(VALID_ODD_RADII | st.floats(0.0, 4.0), min_size=1, max_size=5)),
            (1, st.just([])),  # every fit fails
        ),
        min_pts=mixture((5, st.integers(0, 4)), (1, st.just(2**64 - 1))),
    )
    def make(self, eps_space, min_pts):
        self.detector = qeldo_cpp.QELDO(eps_space, min_pts)
        self.radii, self.min_pts = np.array(eps_space, dtype=np.float64), min_pts
        self.fitted, self.scores = None, np.zeros(0)

    def _fit(self, label, call, X):
        Xa = as_array(X)
        outcome = fit_error(Xa, self.radii) or fit_scores(Xa, self.radii, self.min_pts)
        if expect(label, call, outcome) is not None:
            self.fitted, self.scores = Xa, outcome

    @rule(data=st.data())
    def fit(self, data):
        X = data.draw(self.new_data())
        self._fit("fit", lambda: self.detector.fit(X).outlierness_score, X)

    @rule(data=st.data())
    def fit_predict(self, data):
        X = data.draw(self.new_data())
        self._fit("fit_predict", lambda: self.detector.fit_predict(X), X)

    @rule(data=st.data())
    def predict(self, data):
        if self.fitted is None:
            Q = data.draw(point_sets(3, 2) | st.just(np.zeros((0, 2))))
        else:
            Q = data.draw(queries(self.fitted))
        Q = data.draw(given_as(Q))
        expect("predict", lambda: self.detector.predict(Q), predict_outcome(self.fitted, self.radii, self.min_pts, Q))

    @invariant()
    def score_is_that_of_the_last_good_fit(self):
        np.testing.assert_array_equal(self.detector.outlierness_score, self.scores)

    def new_data(self):
        shape = dims(25, 3)
        if self.fitted is not None:  # mostly of the fitted width, so that queries can carry over
            shape = mixture((2, shape.map(lambda s: (s[0], self.fitted.shape[1]))), (1, shape))
        return shape.flatmap(lambda s: point_sets(*s).flatmap(given_as))


TestDetectorLife = reseed(DetectorLife).TestCase
TestDetectorLife.settings = settings(PROFILE, max_examples=budget(60), stateful_step_count=12)
TestDetectorLife = pytest.mark.slow(TestDetectorLife)


# ---------------------------------------------------------------------------
# Magnitude and rounding: what squaring must not change


def _power_range(*arrays):
    """The powers of two k for which every non-zero value times 2**k stays finite and normal."""
    values = np.abs(np.concatenate([np.ravel(a) for a in arrays]))
    values = values[(values > 0) & np.isfinite(values)]
    if not values.size:
        return -1000, 1000
    exponents = np.frexp(values)[1] - 1  # v = f * 2**e with f in [1, 2)
    return max(-1000, -1022 - int(exponents.min())), min(1000, 1023 - int(exponents.max()))


@st.composite
def scaling_cases(draw):
    rows, cols = draw(dims(60, 4, empty=False))
    X = draw(point_sets(rows, cols, bad=False))
    radii = np.ravel(as_array(draw(radius_values(X, bad=False, empty=False))))
    Q = np.array(draw(queries(X)), dtype=np.float64)
    if Q.ndim != 2 or Q.shape[1] != cols or not np.isfinite(Q).all():
        Q = X.copy()
    low, high = _power_range(X, radii, Q)
    assume(low <= high)
    return X, radii, draw(st.integers(0, 4)), Q, draw(st.integers(low, high))


@pytest.mark.slow
@reseed
@settings(PROFILE, max_examples=budget(200))
@example(case=(np.array([[0.0], [1e300]]), np.array([1e200]), 1, np.zeros((1, 1)), -900))
@example(case=(np.array([[0.0, 0.0], [1e-300, 0.0]]), np.array([1e-301, 2e-300]), 1, np.zeros((1, 2)), 900))
@given(case=scaling_cases())
def test_scores_do_not_change_with_a_power_of_two(case):
    """Data, radii and new points times 2**k, for any k that keeps them normal: the same scores."""
    X, radii, min_pts, Q, k = case
    detector = qeldo_cpp.QELDO(radii, min_pts)
    scores, predicted = detector.fit_predict(X), detector.predict(Q)
    scale = np.ldexp(1.0, k)
    moved = qeldo_cpp.QELDO(radii * scale, min_pts)
    np.testing.assert_array_equal(moved.fit_predict(X * scale), scores)
    np.testing.assert_array_equal(moved.predict(Q * scale), predicted)
    np.testing.assert_array_equal(scores, fit_scores(X, radii, min_pts))


@st.composite
def grids_with_root_radii(draw):
    """Integer points with radii sqrt(k): a radius's square rounds to either side of k."""
    rows, cols = draw(st.integers(1, 40)), draw(st.integers(1, 4))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    X = rng.integers(0, draw(st.integers(1, 6)), size=(rows, cols)).astype(np.float64)
    radii = np.sqrt(draw(st.lists(st.integers(0, 20), min_size=1, max_size=8)), dtype=np.float64)
    return X, radii, draw(st.integers(0, 5))


@reseed
@settings(PROFILE, max_examples=budget(300))
@example(case=(np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]), np.array([3**0.5, 2.0]), 1))
@given(case=grids_with_root_radii())
def test_predict_on_fitted_points_gives_their_scores(case):
    X, radii, min_pts = case
    detector = qeldo_cpp.QELDO(radii, min_pts)
    scores = detector.fit_predict(X)
    np.testing.assert_array_equal(detector.predict(X), scores)
    np.testing.assert_array_equal(scores, fit_scores(X, radii, min_pts))


# ---------------------------------------------------------------------------
# New points of any magnitude, whatever the training data's


def _exact_predict(X, radii, min_pts, Q, tie_digits=12):
    """Scores of new points in exact rational arithmetic; None where a comparison is
    within 10**-tie_digits (relative) of a tie, which rounding may then decide either way."""
    from fractions import Fraction

    tie = Fraction(1, 10**tie_digits)

    def d2(a, b):
        return sum((Fraction(x) - Fraction(y)) ** 2 for x, y in zip(a, b))

    def within(d, eps2):
        if abs(d - eps2) <= tie * max(d, eps2):
            raise ValueError("near tie")
        return d <= eps2

    try:
        scores = []
        pairs = [[d2(p, o) for o in X] for p in X]
        for q in Q:
            to_q = [d2(q, p) for p in X]
            outlier = 0
            for eps in radii:
                eps2 = Fraction(eps) ** 2
                core = [
                    sum(within(d, eps2) for j, d in enumerate(row) if j != i) >= min_pts for i, row in enumerate(pairs)
                ]
                outlier += not any(c and within(d, eps2) for c, d in zip(core, to_q))
            scores.append(outlier / len(radii))
        return np.array(scores)
    except ValueError:
        return None


@st.composite
def far_query_cases(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    rows, cols = draw(st.integers(1, 12)), draw(st.integers(1, 3))
    a, b, c = (draw(st.integers(-1000, 1000)) for _ in range(3))
    X = np.ldexp(rng.uniform(-1.0, 1.0, size=(rows, cols)), a)
    Q = np.ldexp(rng.uniform(-1.0, 1.0, size=(4, cols)), b)
    # Radii around the new points' distances as often as around the data's spread.
    c = draw(st.sampled_from([a, b, c]))
    radii = np.ldexp(np.sort(rng.uniform(0.25, 4.0, size=3)), c)
    return X, radii, draw(st.integers(0, 3)), Q


FAR_QUERIES = {
    # training data near 1e-200, radii of order 1: its squares overflow once scaled
    "tiny data, new point 1.5 away": ([[0.0], [1e-200], [2e-200]], [0.5, 1.0, 2.0], 1, [[1.5]], [2 / 3]),
    # the new point's squared distance overflows as the radii's squares do
    "huge radii and new point": ([[0.0], [1.0], [2.0]], [1e155, 1e156], 1, [[5e155]], [0.5]),
    "far on one axis of two": ([[0.0, 0.0], [1.0, 0.0]], [1e200, 1e201], 1, [[2e200, 1.0]], [0.5]),
    "beyond every radius": ([[0.0], [1.0]], [1e150, 1e160], 1, [[1e300]], [1.0]),
}


@pytest.mark.parametrize("case", FAR_QUERIES.values(), ids=FAR_QUERIES.keys())
def test_far_new_points_score_exactly(case):
    X, radii, min_pts, Q, expected = case
    np.testing.assert_array_equal(qeldo_cpp.QELDO(radii, min_pts).fit(X).predict(Q), expected)


@reseed
@settings(PROFILE, max_examples=budget(150))
@given(case=far_query_cases())
def test_new_points_of_any_magnitude_match_exact_arithmetic(case):
    X, radii, min_pts, Q = case
    exact = _exact_predict(X, radii, min_pts, Q)
    assume(exact is not None)
    np.testing.assert_array_equal(qeldo_cpp.QELDO(radii, min_pts).fit(X).predict(Q), exact)
