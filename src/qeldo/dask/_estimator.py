"""The scikit-learn estimator over the tiled fit."""

from __future__ import annotations

import copy
from numbers import Integral, Real
from types import SimpleNamespace
from typing import TYPE_CHECKING, Literal, Union

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, OutlierMixin, clone
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from .. import _approximate
from .._detector import (
    _ALGORITHM,
    _APPROXIMATE_PARAMS,
    _MIN_PTS,
    _N_JOBS,
    _N_RADII,
    _auto_radii,
    _candidate_index,
    _check_eps_space,
    _gaps_underflow,
    _is_dataframe,
    _is_fitted,
    _near_zero_bound,
    _offset_for_share,
    _warn_of_underflow,
)
from .._detector import QELDODetector as _InMemoryDetector
from .._progress import ProgressBars
from .._sklearn_compat import Interval, StrOptions, _check_feature_names, _fit_context, validate_data
from ._fit import _fit_tiles, _fit_whole, _plan
from ._input import _as_points, _check_collection, _summarise

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray
    from typing_extensions import Self

    # Dask collections for Dask input, NumPy arrays for data in memory.
    DaskOrArray = Union[da.Array, dd.DataFrame, ArrayLike]
    Scores = Union[da.Array, NDArray[np.float64]]
    Labels = Union[da.Array, NDArray[np.int64]]
    Explanation = Union[dd.DataFrame, pd.DataFrame]

# Rows drawn for the radii of eps_space="auto" and for placing the tile borders;
# the client holds them, 8 bytes per value.
SAMPLE_SIZE = 1_000_000


def _sample_min_pts(min_pts: int, sample_rows: int, n_rows: int) -> int:
    """min_pts for radii from a sample of `sample_rows` of `n_rows` rows: a
    point's k-th nearest neighbour in a sample of share s lies about as far as
    its (k / s)-th in the whole data, so k = min_pts * s, rounded, at least 1."""
    if sample_rows >= n_rows:
        return min_pts
    return max(1, round(min_pts * sample_rows / n_rows))


def _sample_seed(random_state) -> int:
    # An int seeds the draw itself; None and a RandomState draw the seed.
    if isinstance(random_state, Integral):
        return int(random_state)
    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def _gaps_may_underflow(largest: float, smallest: np.ndarray, sample: np.ndarray, n_rows: int) -> bool:
    """Whether values of X may lie too close together for the engine's squares,
    from its largest magnitude and each column's smallest nonzero one: only
    nonzero values within the near-zero bound can. When the sample holds every
    row, the in-memory estimator's test on it settles the question."""
    if not (smallest < _near_zero_bound(largest)).any():
        return False
    return len(sample) < n_rows or _gaps_underflow(sample, largest)


def _with_index(part: pd.DataFrame, index: pd.Index) -> pd.DataFrame:
    return part.set_axis(index)


def _indexed_like(explanation: dd.DataFrame, X: dd.DataFrame, chunks: tuple) -> dd.DataFrame:
    """`explanation` (one partition per non-empty chunk of `chunks`, X's
    partitions) indexed by X's index, partition for partition."""
    filled = iter(explanation.to_delayed())
    empty = explanation._meta
    with_index = dask.delayed(_with_index)
    parts = [with_index(next(filled) if n else empty, i) for n, i in zip(chunks, X.index.to_delayed())]
    meta = _with_index(empty, X._meta.index)
    return dd.from_delayed(parts, meta=meta, divisions=X.divisions if X.known_divisions else None)


class QELDODetector(OutlierMixin, BaseEstimator):
    """Density outlier detection over a range of radii, fitted tile by tile with Dask.

    The detector of :class:`qeldo.QELDODetector` on a Dask array or Dask
    DataFrame: the same parameters, scores, threshold and labels (bit for bit,
    with the same radii and an exact algorithm), computed as Dask tasks on
    whatever scheduler is active (threads, processes or a ``distributed``
    cluster). Space is split into tiles of about equal counts; each tile also
    holds every row within the largest radius of it, so that it finds its own
    rows' neighbours by itself. With ``algorithm="approximate"`` the tiles are
    k-means cells instead (see `algorithm`).

    Parameters
    ----------
    eps_space : "auto" or array-like of shape (n_radii,), default="auto"
        Radius values to score over, as in :class:`qeldo.QELDODetector`. With
        ``"auto"`` they are :func:`qeldo.auto_eps_space` of a sample of about
        `sample_size` rows, with `min_pts` scaled by the sample's share ``s`` of
        the rows: ``max(1, round(min_pts * s))``, since a point's ``k``-th
        nearest neighbour in such a sample lies about as far as its
        ``k / s``-th in the whole data. When the sample is every row, the radii
        are those of :class:`qeldo.QELDODetector` exactly; when ``min_pts * s``
        is below 1 they follow the core distances of ``1 / s`` neighbours, not
        ``min_pts`` (larger radii, fewer outliers): then a larger sample brings
        them closer. ``inf`` makes a single tile, as every halo would hold all
        the data.

    min_pts : int, default=10
        Number of other points a point needs within a radius to be core there.

    n_radii : int, default=30
        Number of radius values when ``eps_space="auto"``, at most 1,000,000;
        ignored otherwise.

    contamination : "auto" or float, default="auto"
        Which training points count as outliers, which sets `offset_`, by the
        rule of :class:`qeldo.QELDODetector`: ``"auto"``, outliers at more than
        half of the radii; a float in (0, 0.5], the expected proportion of
        outliers, met as nearly as the ties in the training scores allow
        (found from how many rows have each score value).

    n_jobs : int, default=None
        Number of threads for the sample's neighbour search when
        ``eps_space="auto"``, on the client. ``None`` means 1, ``-1`` means all
        processors. Tile tasks take one thread each, or, with fewer tiles than
        the scheduler's threads, a share of those; Dask runs as many at once as
        its workers have threads.

    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the neighbour searches run, as in :class:`qeldo.QELDODetector`;
        the first three give the same scores, bit for bit.

        ``"approximate"``, for millions of rows in many dimensions, splits the
        rows into k-means cells (trained on the sample) instead of boxes: each
        tile owns some cells, and its halo is the rows of the cells its cells
        probe (their ``n_probe`` nearest by centre), whatever the radii. Each
        own row is proposed its nearest among the rows of the cells its cell
        probes, and its neighbours are taken among those, as
        ``qeldo.QELDODetector(algorithm="approximate")`` takes them: a core
        distance, a reach and so a score can only come out larger than the
        exact ones. Where the sample holds every row, the cells are the
        in-memory index's, and so are the training scores, but for a row that
        float32 rounding places in another of two equally near cells. A new
        point is searched in each tile that owns a cell its cell probes, each
        proposing ``n_candidates`` of its own rows: it may be offered more rows
        than in memory, never fewer. With ``eps_space="auto"`` the radii come
        from the sample's approximate core distances. Where one tile would hold
        every row (fewer than 40,000 rows, or ``n_tiles=1``) the fit is exact.
        Needs the ``approximate`` extra: ``pip install "qeldo_cpp[approximate]"``.

    approximate_params : dict, default=None
        Settings of the approximate search with ``algorithm="approximate"``,
        as in :class:`qeldo.QELDODetector`: ``"n_lists"`` cells (by default
        about 4 per square root of the rows, at most the sample's rows),
        ``"n_probe"`` cells each cell searches (64) and ``"n_candidates"`` rows
        proposed to each point (``min_pts + 1``). Ignored otherwise.

    verbose : bool, default=False
        Whether to show a progress bar for the sample's neighbour search.

    n_tiles : int, default=None
        Number of tiles to split space into. By default about one per
        2,000,000 rows, at least one per thread of the active scheduler (the
        cluster's threads for a ``distributed`` client) and a multiple of their
        count. Given or not, there is at most one tile per 20,000 rows: a larger
        count is lowered to that, with a warning, as smaller tiles cost more in
        Dask tasks and halo rows than they save. Tiles pay off when the largest
        radius is small next to the data's extent; where each tile's halo (the
        rows within the largest radius of it) would hold over half of the other
        tiles' rows, as when that radius spans most of the data, the count is
        halved until it does not, with a warning if it was given. The scores do
        not depend on the tiles. With ``algorithm="approximate"`` the count is
        chosen by size and threads alike, the cells are grouped into tiles by
        k-means over their centres, and no count is lowered for its halos; the
        training scores do not depend on the tiles, but new points' can, as
        each tile they are searched in proposes rows of its own.

    sample_size : int, default=1_000_000
        About how many rows are drawn (each row with the same chance) for the
        radii of ``eps_space="auto"`` and to place the tile borders. The client
        holds them: ``8 * sample_size * n_features`` bytes.

    random_state : int, RandomState instance or None, default=0
        Seed of that draw, fixed by default so that fits on the same data give
        the same radii; ``None`` draws another sample each fit. With explicit
        radii the scores do not depend on it.

    shuffle_method : {"tasks", "p2p", "disk"}, default=None
        How Dask moves rows between partitions: by default its task-based
        shuffle (or the method set in Dask's ``dataframe.shuffle.method``),
        which holds the moving rows in the workers' memory; ``"p2p"`` buffers
        them on disk, for data whose rows do not fit in the cluster's memory,
        at more than twice the time.

    Attributes
    ----------
    outlierness_score_ : dask.array.Array of shape (n_samples,)
        Outlierness of each training row, in [0, 1], in the input's row order
        and row chunks; computed by `fit` and kept (in the cluster's memory on a
        ``distributed`` scheduler), so reading it does not fit again.

    eps_space_ : ndarray of shape (n_radii,)
        The radii used, in ascending order.

    offset_ : float
        Threshold on :meth:`score_samples`: points that score below it are
        outliers. It is -0.5 with ``contamination="auto"``.

    n_tiles_ : int
        Number of tiles the data was split into.

    n_features_in_ : int
        Number of features seen during :term:`fit`.

    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Names of features seen during :term:`fit`. Defined only when `X` is a
        Dask DataFrame whose column names are all strings.

    See Also
    --------
    qeldo.QELDODetector : The same detector on data in memory.
    qeldo.auto_eps_space : The radii that ``eps_space="auto"`` uses.

    Notes
    -----
    `fit` computes the fit and keeps, besides the scores, each tile's own rows,
    their core thresholds and row numbers (``8 * (n_features + 2)`` bytes a
    row, 8 more for their cells with ``algorithm="approximate"``) where Dask
    keeps results: in the workers' memory on a ``distributed`` cluster, in this
    process otherwise. New points are scored and explained
    against those kept tiles: their tasks name each tile's state once, so the
    graph of a prediction does not grow with the training data, and on a
    cluster a tile's rows do not move.
    `fit` warns, as :class:`qeldo.QELDODetector` does, when distances may be
    below about ``1e-154`` times the data's largest magnitude. Told from each
    column's smallest nonzero magnitude, it can warn where the in-memory
    estimator does not (a value that small with no other value near it),
    unless the sample holds every row, which settles it as in memory.
    `X` is read two or three times: once for its scale and the sample, once for
    the fit (and, for a DataFrame, once more for its partitions' lengths).
    Persist it first if it is expensive to produce.

    Examples
    --------
    >>> import dask.array as da
    >>> from qeldo.dask import QELDODetector
    >>> X = da.from_array([[-1.1], [0.2], [101.1], [0.3]], chunks=2)
    >>> detector = QELDODetector(eps_space=[0.5, 1.0, 2.0], min_pts=1).fit(X)
    >>> detector.outlierness_score_.compute()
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
        "n_tiles": [Interval(Integral, 1, None, closed="left"), None],
        "sample_size": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "shuffle_method": [str, None],  # Dask names the methods it has
    }

    # Set by fit; declared here for type checkers.
    outlierness_score_: da.Array
    eps_space_: NDArray[np.float64]
    offset_: float
    n_tiles_: int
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
        algorithm: Literal["auto", "kd_tree", "brute", "approximate"] = "auto",
        approximate_params: dict[str, int] | None = None,
        verbose: bool = False,
        n_tiles: int | None = None,
        sample_size: int = SAMPLE_SIZE,
        random_state: int | np.random.RandomState | None = 0,
        shuffle_method: str | None = None,
    ) -> None:
        self.eps_space = eps_space
        self.min_pts = min_pts
        self.n_radii = n_radii
        self.contamination = contamination
        self.n_jobs = n_jobs
        self.algorithm = algorithm
        self.approximate_params = approximate_params
        self.verbose = verbose
        self.n_tiles = n_tiles
        self.sample_size = sample_size
        self.random_state = random_state
        self.shuffle_method = shuffle_method

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: da.Array | dd.DataFrame, y: object = None) -> Self:
        """Fit the detector on a Dask array or Dask DataFrame, tile by tile.

        Computes the scores and the fitted tiles, and keeps them (see Notes).

        Parameters
        ----------
        X : dask.array.Array of shape (n_samples, n_features), or dask.dataframe.DataFrame
            Training data, chunked along rows in any way, empty chunks included.
            Taken and refused as :class:`qeldo.QELDODetector` takes and refuses
            data in memory: real numbers of any type, pandas' nullable ones and
            mixed columns included, converted to float64.

        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        self : object
            Fitted estimator.
        """
        # As the in-memory estimator: fitted on a copy and put in place at the
        # end, so that a fit that raises leaves this detector as it was.
        staged = clone(self)
        auto = isinstance(self.eps_space, str)
        eps_space = None if auto else np.sort(_check_eps_space(self.eps_space))  # before reading X
        params = _approximate.check_params(self.approximate_params, self.min_pts)
        if self.algorithm == "approximate":
            _approximate.import_faiss()
        _check_collection(X, "X")
        _check_feature_names(staged, X._meta, reset=True)
        points = _as_points(X, "X")
        n_rows, staged.n_features_in_ = points.shape
        if n_rows == 0 or staged.n_features_in_ == 0:
            raise ValueError(f"X must have at least one row and one column; its shape is {points.shape}.")

        largest, smallest, sample = _summarise(points, self.sample_size, _sample_seed(self.random_state))
        if _gaps_may_underflow(largest, smallest, sample, n_rows):
            _warn_of_underflow(largest)
        with ProgressBars(self.verbose) as progress:
            distances = None
            if auto:
                eps_space, distances = self._auto_eps_space(sample, n_rows, progress)
            plan = _plan(
                n_rows,
                largest,
                sample,
                eps_space,
                self.min_pts,
                self.n_tiles,
                self.shuffle_method,
                self.algorithm,
                params,
            )
            if self.algorithm == "approximate":
                distances = None  # the tile searches exactly: approximate ones would be other scores
            if plan.tiles.count == 1 and len(sample) == n_rows:
                # Every row is in memory here already, in order: one tile is best fitted here.
                fitted = _fit_whole(sample, points.chunks[0], plan, distances, self.n_jobs, progress)
            else:
                fitted = _fit_tiles(points, plan)
        staged._tiled_, staged.outlierness_score_ = fitted
        staged._tiled_, staged.outlierness_score_ = staged._tiled_.persist(staged.outlierness_score_)
        # Every score is a share of the radii: a few distinct values, whose counts
        # give the threshold (and, on a cluster, wait for the fit to end).
        values, counts = dask.compute(*da.unique(staged.outlierness_score_, return_counts=True))
        staged.eps_space_ = eps_space.copy()
        staged.n_tiles_ = plan.tiles.count
        # The in-memory estimator's threshold and warnings, told by the distinct scores alone.
        _InMemoryDetector._warn_if_uninformative(
            SimpleNamespace(min_pts=self.min_pts, outlierness_score_=values, eps_space_=eps_space), n_rows, auto
        )
        if self.contamination == "auto":
            staged.offset_ = -0.5
        else:
            staged.offset_ = _offset_for_share(self.contamination, values, counts)
        self._take_fit(staged)
        return self

    def _auto_eps_space(self, sample: np.ndarray, n_rows: int, progress) -> tuple:
        if len(sample) == 0:
            raise ValueError(
                f"The sample for eps_space='auto' drew no rows of {n_rows:,}: raise sample_size "
                f"(now {self.sample_size:,})."
            )
        # The sample's core distances too: where it holds every row, they are the
        # whole data's, and a fit in memory takes them instead of searching again.
        sample = np.ascontiguousarray(sample, dtype=np.float64)
        min_pts = _sample_min_pts(self.min_pts, len(sample), n_rows)
        # The sample's own cells, as in memory: the data's may be more than it holds.
        params = {**(self.approximate_params or {}), "n_lists": None}
        index = _candidate_index(sample, min_pts, self.algorithm, params, self.n_jobs, progress)
        return _auto_radii(sample, min_pts, self.n_radii, self.n_jobs, self.algorithm, progress, index)

    def _take_fit(self, staged):
        # One assignment replaces every fitted attribute, stale ones included.
        fitted = {key: value for key, value in staged.__dict__.items() if _is_fitted(key)}
        kept = {key: value for key, value in self.__dict__.items() if not _is_fitted(key)}
        self.__dict__ = {**kept, **fitted}

    def _fitted(self):
        """A shallow copy that one call reads throughout, whatever refits meanwhile."""
        check_is_fitted(self)
        return copy.copy(self)

    def fit_predict(self, X: da.Array | dd.DataFrame, y: object = None) -> da.Array:
        """Fit the detector and return the labels of the training rows.

        Parameters
        ----------
        X : dask.array.Array of shape (n_samples, n_features), or dask.dataframe.DataFrame
            Training data.

        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        is_inlier : dask.array.Array of shape (n_samples,)
            -1 for outliers and 1 for inliers, lazy, in X's row chunks, from the
            kept scores.
        """
        fitted = self.fit(X)._fitted()
        return self._labels(-fitted.outlierness_score_ - fitted.offset_)

    def score_samples(self, X: DaskOrArray) -> Scores:
        """Opposite of the outlierness of new points.

        Parameters
        ----------
        X : Dask array or Dask DataFrame, or array-like, of shape (n_samples, n_features)
            Points to score against the training data, with as many columns as
            it (the same names, for a DataFrame fitted on one). Taken and refused
            as :class:`qeldo.QELDODetector` takes and refuses them.

        Returns
        -------
        scores : dask.array.Array or ndarray of shape (n_samples,)
            Minus the share of radii at which each point is an outlier: lazy,
            in X's row chunks, for Dask input; computed at once otherwise.
        """
        return self._fitted()._score_samples(X)

    def _score_samples(self, X):
        # 0.0 - x rather than -x, so that a point reached at every radius scores 0, not -0.
        if isinstance(X, (da.Array, dd.DataFrame)):
            return 0.0 - self._tiled_.query(self._new_points(X))
        return 0.0 - self._tiled_.query(self._points_in_memory(X)).compute()

    def _new_points(self, X: da.Array | dd.DataFrame) -> da.Array:
        _check_feature_names(self, X._meta, reset=False)
        points = _as_points(X, "X")
        if points.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {points.shape[1]} features, but {type(self).__name__} "
                f"is expecting {self.n_features_in_} features as input."
            )
        return points

    def _points_in_memory(self, X) -> da.Array:
        # The estimator's own checks, in its order.
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return da.from_array(X, chunks=(len(X), -1))

    def decision_function(self, X: DaskOrArray) -> Scores:
        """Shifted opposite of the outlierness: negative for outliers.

        Parameters
        ----------
        X : Dask array or Dask DataFrame, or array-like, of shape (n_samples, n_features)
            Points to score against the training data.

        Returns
        -------
        scores : dask.array.Array or ndarray of shape (n_samples,)
            ``score_samples(X) - offset_``.
        """
        fitted = self._fitted()
        return fitted._score_samples(X) - fitted.offset_

    def predict(self, X: DaskOrArray) -> Labels:
        """Label new points as inliers (1) or outliers (-1).

        Parameters
        ----------
        X : Dask array or Dask DataFrame, or array-like, of shape (n_samples, n_features)
            Points to label against the training data.

        Returns
        -------
        is_inlier : dask.array.Array or ndarray of shape (n_samples,)
            -1 where :meth:`decision_function` is negative, 1 elsewhere.
        """
        return self._labels(self.decision_function(X))

    def explain(self, X: DaskOrArray | None = None) -> Explanation:
        """Why points score as they do: the radius at which each is first reached, and by whom.

        The explanation of :meth:`qeldo.QELDODetector.explain`, with the same
        columns and values, bit for bit (with ``algorithm="approximate"``, those
        of the proposed rows: the training rows' explanations give their
        `outlierness_score_`, proposed their rows again as in the fit).

        Parameters
        ----------
        X : Dask array or Dask DataFrame, or array-like, of shape (n_samples, n_features), default=None
            Points to explain against the training data; None explains the
            training rows themselves.

        Returns
        -------
        explanation : dask.dataframe.DataFrame or pandas.DataFrame
            One row per point, with the columns of
            :meth:`qeldo.QELDODetector.explain`: ``outlierness``,
            ``reach_radius``, ``reached_by`` (a training row, -1 for none) and,
            for the training rows, ``core_radius``. Lazy for Dask input and for
            the training rows, one partition per non-empty row chunk, indexed by
            row from 0 (by `X`'s own index for a Dask DataFrame, which keeps its
            partitions); computed at once for data in memory, indexed like
            :meth:`qeldo.QELDODetector.explain` indexes it.

        Notes
        -----
        One graph, as a prediction's: each tile near a point names, besides the
        point's reach from its rows, the row attaining it (the nearest, then the
        lowest row). Of the tiles whose reach is the smallest, the row with the
        smallest (distance, row) is the whole data's source. The training rows
        are queried from the kept tiles, so the training data is not read
        again; a training row core at its reach is its own source, as in the
        whole fit. A Dask DataFrame `X` is read once more, for its index.

        Points extremely far from the training data differ: with a largest
        radius whose square overflows in the detector's units (an infinite
        one, or one above about ``1e154`` times the training data's largest
        magnitude), a point more than about ``1e154`` times that magnitude away
        has distances whose squares overflow in the tiles too, so its
        ``reach_radius`` is ``inf`` and its other columns follow from that (as
        its :meth:`score_samples` does), where :class:`qeldo.QELDODetector`
        measures it in other units and gives the distance. With an infinite
        radius and the finite radii far below that distance, only
        ``reach_radius`` differs.

        Examples
        --------
        >>> import dask.array as da
        >>> from qeldo.dask import QELDODetector
        >>> X = da.from_array([[-1.1], [0.2], [101.1], [0.3]], chunks=2)
        >>> detector = QELDODetector(eps_space=[0.5, 1.0, 2.0], min_pts=1).fit(X)
        >>> detector.explain().compute().round(2)
           outlierness  reach_radius  reached_by  core_radius
        0         0.67           1.3           0          1.3
        1         0.00           0.1           1          0.1
        2         1.00           inf          -1          inf
        3         0.00           0.1           3          0.1
        >>> detector.explain([[0.1], [90.0]])
           outlierness  reach_radius  reached_by
        0          0.0           0.1           1
        1          1.0           inf          -1
        """
        fitted = self._fitted()
        if X is None:
            return fitted._tiled_.explain(None, fitted.outlierness_score_.chunks[0])
        if isinstance(X, (da.Array, dd.DataFrame)):
            points = fitted._new_points(X)
            explanation = fitted._tiled_.explain(points, points.chunks[0])
            return _indexed_like(explanation, X, points.chunks[0]) if isinstance(X, dd.DataFrame) else explanation
        index = X.index if _is_dataframe(X) else None
        explanation = fitted._tiled_.explain(fitted._points_in_memory(X), None).compute()
        return explanation.set_axis(pd.RangeIndex(len(explanation)) if index is None else index)

    @staticmethod
    def _labels(decision):
        if isinstance(decision, da.Array):
            return da.where(decision < 0, -1, 1)
        return np.where(decision < 0, -1, 1)
