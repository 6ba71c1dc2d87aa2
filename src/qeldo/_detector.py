"""scikit-learn estimator around the compiled detector."""

from __future__ import annotations

import copy
import warnings
from numbers import Integral, Real
from typing import TYPE_CHECKING, Literal

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, OutlierMixin, clone
from sklearn.utils.validation import check_is_fitted

from . import _approximate, _engine, _radii
from ._progress import ProgressBars
from ._sklearn_compat import Interval, StrOptions, _fit_context, check_array, validate_data, validate_params

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray
    from typing_extensions import Self

_Algorithm = Literal["auto", "kd_tree", "brute", "approximate"]

# Version of the pickled estimator's layout. Bump it when fitted attributes change
# meaning, so that a file from another layout fails on load instead of predicting
# with misread state.
_STATE_FORMAT = 1
_STATE_KEY = "_qeldo_state_format"

# The engine takes counts as 64-bit integers: larger ones are refused here, with a
# clear message, rather than deep inside a conversion or on a Dask worker.
_INT64_MAX = 2**63 - 1
_MIN_PTS = [Interval(Integral, 1, _INT64_MAX, closed="both")]
_N_RADII = [Interval(Integral, 1, _radii.MAX_N_RADII, closed="both")]
_N_JOBS = [Interval(Integral, -_INT64_MAX - 1, _INT64_MAX, closed="both"), None]
_ALGORITHM = [StrOptions({"auto", "kd_tree", "brute", "approximate"})]
_APPROXIMATE_PARAMS = [dict, None]


# The engine squares coordinate differences in units where the data's largest
# magnitude is in [1, 2); squares below the smallest normal double lose their
# precision or become 0.
_SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)
# In those units, two distinct values whose difference squares below that both lie
# within 2**-456 of 0: their difference is below 2 * sqrt(tiny) = 2**-510, and
# distinct doubles differ by at least 2**-53 of the smaller magnitude.
_NEAR_ZERO = 2.0**-456


def _near_zero_bound(largest: float) -> float:
    """The magnitude, in the data's units, below which values can lie closer
    together than the engine's squares resolve, for data whose largest
    magnitude is `largest`."""
    return _NEAR_ZERO / _engine.scale_for(largest)


def _gaps_underflow(X, largest: float) -> bool:
    """Whether some column of `X` holds two distinct values whose difference,
    in the engine's units, squares below the smallest normal double.

    Only values within the near-zero bound can be such a pair, and they are
    consecutive in the column's sorted order: most data has none, so the test
    is one pass over X and a sort of those few."""
    scale = _engine.scale_for(largest)
    bound = _near_zero_bound(largest)
    # A block of rows at a time: over the whole of a large X the masks would take
    # seconds in which Ctrl-C is not seen, and as much memory as X in float32.
    near_zero_counts = np.zeros(X.shape[1], dtype=np.int64)
    block_rows = _rows_per_block(X)
    for start in range(0, len(X), block_rows):
        block = X[start : start + block_rows]
        near_zero_counts += ((block < bound) & (block > -bound)).sum(axis=0)
    for column in np.flatnonzero(near_zero_counts >= 2):
        values = X[:, column]
        values = np.unique(values[(values < bound) & (values > -bound)].astype(np.float64))
        if values.size >= 2 and (np.diff(values).min() * scale) ** 2 < _SMALLEST_NORMAL:
            return True
    return False


def _rows_per_block(X) -> int:
    """Rows of X in about 16 MiB."""
    return max(1, 2**24 // max(1, X.shape[1] * X.itemsize))


def _warn_of_underflow(largest: float) -> None:
    warnings.warn(
        f"Some distances between distinct points of X may be below about 1e-154 times its largest "
        f"magnitude ({largest:.3g}), where their squares underflow: such points count as duplicates "
        "of each other. Rescale the columns or remove the extreme values.",
        UserWarning,
        stacklevel=4,
    )


def _is_fitted(name):
    # scikit-learn's mark of a fitted attribute, as check_is_fitted reads it.
    return name.endswith("_") and not name.startswith("__")


def _check_engine_agrees(state):
    # A saved detector predicts from its engine but describes itself by its
    # attributes: an edited or mixed-up file whose two disagree must not load.
    engine = state.get("_engine_")
    if engine is None:
        return
    agrees = (
        np.array_equal(engine.eps_space, state.get("eps_space_"))
        and engine.n_features == state.get("n_features_in_")
        and np.array_equal(engine.outlierness_score, state.get("outlierness_score_"))
    )
    if not agrees:
        raise ValueError(
            "Cannot load this QELDODetector: its fitted engine does not match its "
            "eps_space_, n_features_in_ or outlierness_score_. The file was changed "
            "or put together from different detectors; fit a new one."
        )


def _is_dataframe(X):
    return hasattr(X, "columns") and hasattr(X, "index") and hasattr(X, "iloc")


def _exact_algorithm(algorithm):
    # The engine's own searches are exact: with candidates it searches for nothing,
    # and where it still must (too few rows for lists) it searches as "auto" does.
    return "auto" if algorithm == "approximate" else algorithm


def _core_distances(X, min_pts, n_jobs, algorithm, progress, index=None):
    """The engine's core distances of X: exact, or over the candidates `index` (built
    on X) proposes."""
    if index is None:
        return _engine.core_distances(X, min_pts, n_jobs=n_jobs, progress=progress, algorithm=algorithm)
    candidates = index.fitted_candidates(None, n_jobs, progress)
    return _engine.listed_core_distances(X, min_pts, candidates, n_jobs=n_jobs, progress=progress)


def _auto_radii(X, min_pts, n_radii, n_jobs, algorithm, progress, index=None):
    """Radii derived from X, and the engine's core distances they came from."""
    distances = _core_distances(X, min_pts, n_jobs, algorithm, progress, index)
    return _radii.eps_space_from_core_distances(distances.distances, n_radii), distances


def _candidate_index(X, min_pts, algorithm, approximate_params, n_jobs, progress):
    """The approximate index over X when the algorithm asks for one, else None."""
    params = _approximate.check_params(approximate_params, min_pts)
    if algorithm != "approximate":
        return None
    return _approximate.CandidateIndex(X, min_pts, params, n_jobs, progress)


def _contamination_threshold(contamination, values, counts):
    """`offset_` for a float `contamination`, and how many training points it
    flags, from the distinct outlierness values (ascending) and how many
    training points have each.

    A threshold flags whole groups of tied points, from the highest score down:
    the one chosen flags the largest count that does not exceed
    ``contamination * n_samples``, as scikit-learn's detectors do when ties
    leave no exact threshold, but at least the highest group unless every score
    is the same (then none). The threshold lies halfway between the lowest
    flagged score and the highest unflagged one, so that new points between
    the two groups fall on the nearer side.
    """
    if len(values) == 1:
        return -float(values[0]), 0
    # Flagged counts of the thresholds below the highest group, the next, ...,
    # ascending; flagging every point is never asked for (contamination <= 0.5).
    flagged = np.cumsum(counts[::-1])[:-1]
    # The relative slack keeps a product like 0.29 * 100 = 28.999... from losing a point.
    target = contamination * counts.sum() * (1 + 1e-12)
    chosen = max(int(np.count_nonzero(flagged <= target)) - 1, 0)
    lowest_flagged, highest_kept = values[-1 - chosen], values[-2 - chosen]
    threshold = highest_kept + (lowest_flagged - highest_kept) / 2
    if threshold == lowest_flagged:  # neighbouring doubles: halfway rounded up onto it
        threshold = highest_kept
    return -float(threshold), int(flagged[chosen])


def _offset_for_share(contamination, values, counts):
    """`offset_` of a float `contamination` (see `_contamination_threshold`),
    with a warning when ties keep the flagged share far from it."""
    offset, n_flagged = _contamination_threshold(contamination, values, counts)
    n_samples = int(counts.sum())
    flagged_share = n_flagged / n_samples
    if abs(flagged_share - contamination) > contamination / 2:
        warnings.warn(
            f"Ties in the outlierness scores leave no threshold near contamination={contamination:g} "
            f"({contamination:.1%} of the training points): the threshold flags {n_flagged} of "
            f"{n_samples} ({flagged_share:.1%}).",
            UserWarning,
            stacklevel=4,
        )
    return offset


def _check_eps_space(eps_space):
    # check_array rejects complex and non-numeric values instead of casting them;
    # inf is a valid radius (every distance is within it), NaN is not.
    radii = check_array(
        eps_space,
        ensure_2d=False,
        allow_nd=True,
        dtype=np.float64,
        ensure_all_finite=False,
        ensure_min_samples=0,
        ensure_min_features=0,
        input_name="eps_space",
    ).ravel()
    if radii.size == 0:
        raise ValueError("eps_space must contain at least one radius.")
    if np.isnan(radii).any():
        raise ValueError("eps_space must not contain NaN.")
    if (radii < 0).any():
        raise ValueError(f"eps_space must not contain negative radii; got {radii.min():g}.")
    return radii


@validate_params(
    {
        "X": ["array-like"],
        "min_pts": _MIN_PTS,
        "n_radii": _N_RADII,
        "n_jobs": _N_JOBS,
        "algorithm": _ALGORITHM,
        "approximate_params": _APPROXIMATE_PARAMS,
        "verbose": ["verbose"],
    },
    prefer_skip_nested_validation=True,
)
def auto_eps_space(
    X: ArrayLike,
    min_pts: int = 10,
    n_radii: int = 30,
    *,
    n_jobs: int | None = None,
    algorithm: _Algorithm = "auto",
    approximate_params: dict[str, int] | None = None,
    verbose: bool = False,
) -> NDArray[np.float64]:
    """Radius values that :class:`QELDODetector` uses with ``eps_space="auto"``.

    The radii are derived from each point's core distance, the distance to its
    `min_pts`-th nearest other point. The middle one (index ``n_radii // 2``) is the
    90th percentile of the finite core distances; the radii below it split the
    lower nine tenths of the core distances into steps holding equally many
    points, those above it the upper tenth (30 radii run from the 2.9th to the
    99.7th percentile). A training point is an outlier at more than half of the
    radii, the default label of :class:`QELDODetector`, only when its own core
    distance is above the middle radius: at most about a tenth of the points get
    that label, whatever the data's scale, and the same ones for any `n_radii`.
    How these labels compare with other detectors' on data with known outliers is
    measured in ``benchmarks/QUALITY.md``. For data too large to search whole, call
    this on a sample.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The data the detector will be fitted on.

    min_pts : int, default=10
        Number of other points a point needs within a radius to be core there.

    n_radii : int, default=30
        Number of radius values to return, at most 1,000,000.

    n_jobs : int, default=None
        Number of threads for the neighbour search. ``None`` means 1, ``-1`` means
        all processors.

    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the neighbour searches run; the first three give the same radii, bit
        for bit. ``"kd_tree"`` searches a k-d tree, which prunes well in few
        dimensions; ``"brute"`` compares every pair of points by blocked matrix
        products (SciPy's BLAS), settling each pair that the products cannot
        decide with the exact distance; ``"auto"`` takes the products from 8
        coordinates on, where a short trial shows that the tree prunes little.
        ``"approximate"`` takes each point's nearest among the candidates an
        approximate index proposes (see :class:`QELDODetector`); it needs the
        ``approximate`` extra.

    approximate_params : dict, default=None
        The approximate index's settings with ``algorithm="approximate"``, as for
        :class:`QELDODetector`; checked, and otherwise ignored, for the others.

    verbose : bool, default=False
        Whether to show a progress bar on standard error.

    Returns
    -------
    eps_space : ndarray of shape (n_radii,)
        Finite, non-negative radii in ascending order.

    See Also
    --------
    QELDODetector : The detector that scores points over these radii.

    Examples
    --------
    >>> from qeldo import auto_eps_space
    >>> X = [[0.0], [1.0], [2.0], [3.5], [9.0]]
    >>> auto_eps_space(X, min_pts=2, n_radii=5).shape
    (5,)
    """
    X = check_array(X, dtype=[np.float64, np.float32], order="C")
    with ProgressBars(verbose) as progress:
        index = _candidate_index(X, min_pts, algorithm, approximate_params, n_jobs, progress)
        return _auto_radii(X, min_pts, n_radii, n_jobs, algorithm, progress, index)[0]


class QELDODetector(OutlierMixin, BaseEstimator):
    """Density outlier detection over a range of neighbourhood radii.

    At one radius ``eps`` (Euclidean distance, boundary included), a point is *core*
    when at least `min_pts` other points lie within ``eps`` of it, *reached* when it
    is core or within ``eps`` of a core point, and an *outlier* otherwise, as in
    DBSCAN. A point's outlierness is the share of the radii in `eps_space` at which
    it is an outlier: 0 inside a dense region even at the smallest radius, 1 where
    no dense region reaches it even at the largest. A new point is an outlier at a
    radius when no training point that is core at that radius lies within it.

    Parameters
    ----------
    eps_space : "auto" or array-like of shape (n_radii,), default="auto"
        Radius values to score over; their order does not matter, and repeated
        values count as often as they appear. With ``"auto"`` they are derived from
        the training data's core distances (the distance of each point to its
        `min_pts`-th nearest other point): `n_radii` quantiles of them, the middle
        one at their 90th percentile, see :func:`auto_eps_space`. Radii must be
        non-negative; ``inf`` is allowed.

    min_pts : int, default=10
        Number of other points a point needs within a radius to be core there.

    n_radii : int, default=30
        Number of radius values when ``eps_space="auto"``, at most 1,000,000
        (a score is a share of the radii: more would only refine scores below a
        millionth); ignored otherwise.

    contamination : "auto" or float, default="auto"
        Which training points count as outliers, which sets `offset_`:

        - ``"auto"``: points that are outliers at more than half of the radii
          (outlierness above 0.5; exactly 0.5 is an inlier), at most about a
          tenth of the training points with ``eps_space="auto"``;
        - a float in (0, 0.5]: the expected proportion of outliers in the training
          data, as in :class:`~sklearn.ensemble.IsolationForest`. Scores take few
          distinct values, and a threshold flags all of a group of tied scores or
          none of it: the points flagged are the highest-scoring groups with
          the largest total that does not exceed ``contamination * n_samples``
          (as in scikit-learn's detectors), but always at least the highest
          group unless every score is the same. A :class:`UserWarning` tells
          when the flagged share is off the requested one by more than half of
          it.

    n_jobs : int, default=None
        Number of threads for the neighbour searches. ``None`` means 1, ``-1``
        means all processors.

    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the neighbour searches run; the first three are exact and give the
        same scores, bit for bit. ``"kd_tree"`` searches a k-d tree, which prunes
        well in few dimensions; ``"brute"`` compares every pair of points by
        blocked matrix products (SciPy's BLAS), settling each pair that the
        products cannot decide with the exact distance; ``"auto"`` takes the
        products where a tree prunes little: from 8 coordinates on, where a short
        trial of the tree on 32 of the points shows that it would look at more
        than a share of the points that falls with the number of coordinates.

        ``"approximate"``, for hundreds of thousands of points in many dimensions,
        is never chosen by ``"auto"``: the training rows are split into cells by
        k-means, and float32 matrix products (SciPy's BLAS for the training
        rows, faiss's for new points) propose each point's nearest training rows
        among the cells nearest its own; the scores are computed from those
        candidates alone, with exact float64 distances. A core distance, a reach
        and so a score can then only come out *higher* than the exact ones, never
        lower: a point missed by the index can only be one that would have lowered
        them. How far they come out, in labels, scores and core distances at
        100,000 and 1,000,000 points of 128 and 768 coordinates, is measured in
        docs/approximate.md (written by benchmarks/approximate.py). Needs the
        ``approximate`` extra: ``pip install "qeldo_cpp[approximate]"``.

    approximate_params : dict, default=None
        Settings of the approximate index, used with ``algorithm="approximate"``
        only (checked for the others):

        - ``"n_lists"``: cells the rows are split into, at most n_samples; default
          ``4 * sqrt(n_samples)``, fewer where k-means would have under 39
          training rows per cell;
        - ``"n_probe"``: cells searched per point (those whose centres are nearest
          the centre of the point's own cell), default 64; at least
          ``n_lists`` searches every row, and the scores are then exact unless
          float32 distances tie where float64 ones do not;
        - ``"n_candidates"``: rows proposed per point, at least ``min_pts + 1``
          (the default). More absorb float32 near-ties: with ``n_probe`` at least
          ``n_lists`` and ``n_candidates`` at least n_samples, the scores are
          the exact ones, bit for bit.

    verbose : bool, default=False
        Whether to show a progress bar for each stage on standard error (tqdm, so
        that notebooks get widgets).

    Attributes
    ----------
    outlierness_score_ : ndarray of shape (n_samples,)
        Outlierness of each training point, in [0, 1]; the higher, the more
        abnormal.

    eps_space_ : ndarray of shape (n_radii,)
        The radii used, in ascending order.

    offset_ : float
        Threshold on :meth:`score_samples`: points that score below it are
        outliers, so that :meth:`decision_function` is negative for them and
        :meth:`predict` on the training data gives the labels of
        :meth:`fit_predict`. It is -0.5 with ``contamination="auto"``; with a
        float, minus the outlierness halfway between the lowest flagged training
        score and the highest unflagged one.

    n_features_in_ : int
        Number of features seen during :term:`fit`.

    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Names of features seen during :term:`fit`. Defined only when `X`
        has feature names that are all strings.

    See Also
    --------
    auto_eps_space : The radii that ``eps_space="auto"`` uses.
    sklearn.cluster.DBSCAN : Clustering with the same point kinds at one radius.
    sklearn.neighbors.LocalOutlierFactor : Unsupervised outlier detection by
        relative local density.
    sklearn.ensemble.IsolationForest : Unsupervised outlier detection by random
        partitioning.

    Notes
    -----
    Distances are compared as squares, boundary included: a point exactly at
    distance ``eps`` of another counts as within it. They are squared in units
    where the training data's largest magnitude is between 1 and 2, so the scores
    are exact at any scale as long as every two distinct training points are more
    than about ``1e-154`` times that magnitude apart: closer ones would count as
    duplicates, and `fit` warns (a :class:`UserWarning`) when some column holds
    two values that close. The fitted detector is kept
    with the estimator, so a pickled or copied estimator predicts without searching
    the training data again.

    Examples
    --------
    >>> from qeldo import QELDODetector
    >>> X = [[-1.1], [0.2], [101.1], [0.3]]
    >>> detector = QELDODetector(eps_space=[0.5, 1.0, 2.0], min_pts=1).fit(X)
    >>> detector.outlierness_score_
    array([0.66666667, 0.        , 1.        , 0.        ])
    >>> detector.predict([[0.1], [0.0], [90.0]])
    array([ 1,  1, -1])
    """

    _parameter_constraints: dict = {
        "eps_space": [StrOptions({"auto"}), "array-like"],
        "min_pts": _MIN_PTS,
        "n_radii": _N_RADII,
        "contamination": [StrOptions({"auto"}), Interval(Real, 0, 0.5, closed="right")],
        "n_jobs": _N_JOBS,
        "algorithm": _ALGORITHM,
        "approximate_params": _APPROXIMATE_PARAMS,
        "verbose": ["verbose"],
    }

    # Set by fit; declared here for type checkers.
    outlierness_score_: NDArray[np.float64]
    eps_space_: NDArray[np.float64]
    offset_: float
    n_features_in_: int
    feature_names_in_: NDArray[np.object_]

    def __init__(
        self,
        eps_space: Literal["auto"] | ArrayLike = "auto",
        *,
        min_pts: int = 10,
        n_radii: int = 30,
        contamination: Literal["auto"] | float = "auto",
        n_jobs: int | None = None,
        algorithm: _Algorithm = "auto",
        approximate_params: dict[str, int] | None = None,
        verbose: bool = False,
    ) -> None:
        self.eps_space = eps_space
        self.min_pts = min_pts
        self.n_radii = n_radii
        self.contamination = contamination
        self.n_jobs = n_jobs
        self.algorithm = algorithm
        self.approximate_params = approximate_params
        self.verbose = verbose

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: object = None) -> Self:
        """Score the training points and set the outlier threshold.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data.

        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        self : object
            Fitted estimator.
        """
        # Fitted on an unfitted copy and put in place in one step at the end: a fit
        # that raises or is interrupted leaves this detector as it was, and a
        # prediction on another thread meanwhile sees one whole fit or the other.
        staged = clone(self)
        X = validate_data(staged, X, dtype=[np.float64, np.float32], order="C")
        largest = max(float(X.max()), -float(X.min()))
        if _gaps_underflow(X, largest):
            _warn_of_underflow(largest)
        auto = isinstance(self.eps_space, str)
        with ProgressBars(self.verbose) as progress:
            eps_space = None if auto else _check_eps_space(self.eps_space)
            index = _candidate_index(X, self.min_pts, self.algorithm, self.approximate_params, self.n_jobs, progress)
            if auto:
                # The core distances that give the radii are the ones the fit would
                # search for again: hand them over.
                eps_space, distances = _auto_radii(
                    X, self.min_pts, self.n_radii, self.n_jobs, self.algorithm, progress, index
                )
            else:
                # Candidates are only ever decided through core distances made from them.
                distances = (
                    None if index is None else _core_distances(X, self.min_pts, self.n_jobs, None, progress, index)
                )
            engine = _engine.Detector(eps_space, self.min_pts)
            if index is not None:
                # From here on the engine's points are the index's rows: the detector
                # keeps one copy of them, not two, and no more than two meanwhile.
                index.drop_rows()
            engine.fit(
                X,
                n_jobs=self.n_jobs,
                progress=progress,
                algorithm=_exact_algorithm(self.algorithm),
                core_distances=distances,
                layout=None if index is None else index.layout,
                # An approximate detector is searched through its index's candidates only.
                tree=index is None,
            )

        staged._engine_ = engine
        # The index a fitted approximate detector searches for new points; None when exact.
        staged._candidate_index_ = index
        staged.eps_space_ = engine.eps_space
        staged.outlierness_score_ = engine.outlierness_score
        staged._warn_if_uninformative(X.shape[0], auto)
        if self.contamination == "auto":
            # Outliers at more than half of the radii: score_samples < -0.5.
            staged.offset_ = -0.5
        else:
            values, counts = np.unique(staged.outlierness_score_, return_counts=True)
            staged.offset_ = _offset_for_share(self.contamination, values, counts)
        self._take_fit(staged)
        return self

    def _take_fit(self, staged):
        # One assignment replaces every fitted attribute, stale ones (feature names
        # of an earlier fit) included; readers copy the dictionary they find.
        fitted = {key: value for key, value in staged.__dict__.items() if _is_fitted(key)}
        kept = {key: value for key, value in self.__dict__.items() if not _is_fitted(key)}
        self.__dict__ = {**kept, **fitted}

    def _fitted(self):
        """A shallow copy that one call reads throughout, whatever refits meanwhile."""
        check_is_fitted(self)
        return copy.copy(self)

    def _warn_if_uninformative(self, n_samples, auto):
        if n_samples <= self.min_pts:
            warnings.warn(
                f"min_pts ({self.min_pts}) is not smaller than the number of samples "
                f"({n_samples}): no point can have min_pts other points near it, so "
                "every point is an outlier at every radius.",
                UserWarning,
                stacklevel=4,
            )
            return
        scores = self.outlierness_score_
        if auto or scores.min() != scores.max():
            return
        score = scores[0]
        if score == 1.0:
            cause = (
                f"the radii (largest {self.eps_space_[-1]:g}) are likely far below the "
                "distances between neighbouring points. Use larger radii"
            )
        elif score == 0.0:
            cause = (
                f"the radii (smallest {self.eps_space_[0]:g}) are likely far above the "
                "distances between neighbouring points. Use smaller radii"
            )
        else:
            cause = (
                "each radius is likely either far below or far above the distances "
                "between neighbouring points. Spread the radii over those distances"
            )
        warnings.warn(
            f"Every training point has the same outlierness ({score:g}), so the scores "
            f"cannot rank them: {cause}, or use eps_space='auto'.",
            UserWarning,
            stacklevel=4,
        )

    def fit_predict(self, X: ArrayLike, y: object = None) -> NDArray[np.int64]:
        """Fit the detector and return the labels of the training points.

        The labels come from the fit's own scores, without a second search.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training data.

        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        is_inlier : ndarray of shape (n_samples,)
            -1 for outliers and 1 for inliers.
        """
        fitted = self.fit(X)._fitted()
        return self._labels(-fitted.outlierness_score_ - fitted.offset_)

    def score_samples(self, X: ArrayLike) -> NDArray[np.float64]:
        """Opposite of the outlierness of new points.

        The higher, the more normal: 0 for a point that a dense region of the
        training data reaches at every radius, -1 for one it reaches at none.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points to score against the training data.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
            Minus the share of radii at which each point is an outlier.
        """
        return self._fitted()._score_samples(X)

    def _score_samples(self, X):
        X = validate_data(self, X, dtype=[np.float64, np.float32], order="C", reset=False)
        with ProgressBars(self.verbose) as progress:
            candidates = self._candidates(X, progress)
            outlierness = self._engine_.predict(
                X,
                n_jobs=self.n_jobs,
                progress=progress,
                algorithm=_exact_algorithm(self.algorithm),
                candidates=candidates,
            )
        # 0.0 - x rather than -x, so that a point reached at every radius scores 0, not -0.
        return 0.0 - outlierness

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Shifted opposite of the outlierness: negative for outliers.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points to score against the training data.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
            ``score_samples(X) - offset_``.
        """
        fitted = self._fitted()
        return fitted._score_samples(X) - fitted.offset_

    def predict(self, X: ArrayLike) -> NDArray[np.int64]:
        """Label new points as inliers (1) or outliers (-1).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points to label against the training data.

        Returns
        -------
        is_inlier : ndarray of shape (n_samples,)
            -1 where :meth:`decision_function` is negative, 1 elsewhere.
        """
        return self._labels(self.decision_function(X))

    def explain(self, X: ArrayLike | None = None) -> pd.DataFrame:
        """Why points score as they do: the radius at which each is first reached, and by whom.

        As the radius grows, a point stays an outlier until the first radius at which
        it is core or within reach of a core point; from there on it is reached. So
        its outlierness is the share of the radii below that *reach radius*.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), default=None
            Points to explain against the training data; None explains the training
            points themselves.

        Returns
        -------
        explanation : pandas.DataFrame
            One row per point, indexed like `X` when it is a DataFrame (0 to
            n_samples - 1 otherwise, in training order for the training points):

            - ``outlierness``: as in `outlierness_score_`, or minus
              :meth:`score_samples` for new points;
            - ``reach_radius``: the smallest radius at which the point is reached,
              in the data's units; ``inf`` when no training point that is core
              within the largest radius of `eps_space_` has it within that radius;
            - ``reached_by``: the training row (0-based position in the training
              data) that reaches it there: the point itself when it is core at
              that radius, otherwise the nearest training point that is core at
              that radius and lies within it (the lowest row among equally near
              ones); -1 when ``reach_radius`` is infinite;
            - ``core_radius`` (training points only): the smallest radius at which
              the point is core, its distance to its `min_pts`-th nearest other
              point; ``inf`` when that exceeds the largest radius.

        Notes
        -----
        The score is exact; the radii are compared as squares. Precisely, a point's
        squared reach is the minimum, over the training points ``j`` core within the
        largest radius, of ``max(core_radius[j]**2, distance(x, j)**2)``, and its
        outlierness counts the radii whose square lies below it (all computed in
        the detector's internal units, which differ from the data's by a power of
        two). ``reach_radius`` is that square's square root, rounded: so
        ``outlierness == mean(eps_space_ < reach_radius)`` except where a radius
        equals ``reach_radius`` to the last bit, where rounding can tip it either
        way. Computed on demand, with one search per point, as a prediction is.
        With ``algorithm="approximate"`` the minimum runs over the training rows
        the index proposes for the point, as in the fit: ``reached_by`` is then
        the best source among them, and for the training points the explanation
        still gives `outlierness_score_`.

        Examples
        --------
        >>> from qeldo import QELDODetector
        >>> X = [[-1.1], [0.2], [101.1], [0.3]]
        >>> detector = QELDODetector(eps_space=[0.5, 1.0, 2.0], min_pts=1).fit(X)
        >>> detector.explain().round(2)
           outlierness  reach_radius  reached_by  core_radius
        0         0.67           1.3           0          1.3
        1         0.00           0.1           1          0.1
        2         1.00           inf          -1          inf
        3         0.00           0.1           3          0.1
        """
        fitted = self._fitted()
        if X is None:
            index = None
            query = None
        else:
            index = X.index if _is_dataframe(X) else None
            query = validate_data(fitted, X, dtype=[np.float64, np.float32], order="C", reset=False)
        with ProgressBars(fitted.verbose) as progress:
            columns = fitted._engine_.explain(
                query,
                n_jobs=fitted.n_jobs,
                progress=progress,
                algorithm=_exact_algorithm(fitted.algorithm),
                candidates=fitted._candidates(query, progress),
            )
        return pd.DataFrame(columns, index=index)

    def _candidates(self, X, progress):
        """Rows of the training data the approximate index proposes for X (None: the
        training points, found again as the fit found them); None when exact."""
        if self._candidate_index_ is None:
            return None
        if X is None:
            return self._candidate_index_.fitted_candidates(self._engine_, self.n_jobs, progress)
        return self._candidate_index_.candidates(X, self._engine_, self.n_jobs, progress)

    @staticmethod
    def _labels(decision):
        return np.where(decision < 0, -1, 1)

    def __getstate__(self):
        return dict(super().__getstate__(), **{_STATE_KEY: _STATE_FORMAT})

    def __setstate__(self, state):
        state = dict(state)
        found = state.pop(_STATE_KEY, None)
        if found != _STATE_FORMAT:
            if found is None:
                what = "was not saved by qeldo"
            else:
                what = f"was saved in state format {found!r}, and this qeldo reads format {_STATE_FORMAT}"
            raise ValueError(
                f"Cannot load this {type(self).__name__}: it {what}. Load it with the "
                "qeldo version that saved it, or fit a new one."
            )
        _check_engine_agrees(state)
        if "_engine_" in state:
            # Saved before approximate searches existed: fitted exactly.
            state.setdefault("_candidate_index_", None)
        super().__setstate__(state)
