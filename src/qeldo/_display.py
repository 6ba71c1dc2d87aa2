"""A scikit-learn style display of a fitted detector's outlierness."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from ._detector import QELDODetector
from ._sklearn_compat import validate_data

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray
    from sklearn.pipeline import Pipeline
    from typing_extensions import Self

_SCORE_MEANING = "outlierness: share of the radii at which the point is an outlier"


def _require_matplotlib(caller):
    # matplotlib is an optional extra: importing qeldo must not need it, a plot must say how to get it.
    try:
        import matplotlib  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f'{caller} needs matplotlib, which is not installed: pip install "qeldo_cpp[examples]"'
        ) from error


def _detector_and_steps(estimator):
    """The QELDODetector that scores, and the Pipeline of the steps before it (None without)."""
    from sklearn.pipeline import Pipeline  # here, so that importing qeldo does not load it

    if isinstance(estimator, Pipeline) and isinstance(estimator[-1], QELDODetector):
        # Slicing off every step would leave an empty Pipeline, which cannot transform.
        return estimator[-1], (estimator[:-1] if len(estimator) > 1 else None)
    if isinstance(estimator, QELDODetector):
        return estimator, None
    got = type(estimator).__name__
    if isinstance(estimator, Pipeline):
        got += f" ending in {type(estimator[-1]).__name__}"
    raise TypeError(f"detector must be a fitted QELDODetector, or a Pipeline whose last step is one; got {got}.")


def _step_names(steps):
    """The names of the columns the steps give the detector, or None when a step cannot tell."""
    try:
        return steps.get_feature_names_out()
    except AttributeError:
        return None


def _as_the_detector_sees(estimator, X, X_new):
    """The fitted detector, and X, X_new and the feature names as they reach it."""
    detector, steps = _detector_and_steps(estimator)
    fitted = detector._fitted()  # refused when unfitted, before any step transforms
    names = getattr(fitted, "feature_names_in_", None)
    if steps is not None:
        X = steps.transform(X)
        X_new = None if X_new is None else steps.transform(X_new)
        names = _step_names(steps) if names is None else names
    return fitted, X, X_new, names


def _outlier_share(outlierness, n_radii):
    """Share of the points that are outliers at each radius, smallest radius first.

    A point of outlierness k / n_radii is an outlier at exactly the k smallest radii.
    """
    counts = np.bincount(np.rint(outlierness * n_radii).astype(np.intp), minlength=n_radii + 1)
    at_least = counts[::-1].cumsum()[::-1]  # at_least[k]: points that are outliers at k or more radii
    return at_least[1:] / max(len(outlierness), 1)


def _threshold_index(offset, n_radii):
    """Index of the radius at which the outliers are exactly the points labelled -1, or None.

    Scores are multiples of 1 / n_radii and a point is labelled -1 when -score - offset < 0,
    so the labelled points are those scoring at least j / n_radii, j being the number of
    possible scores that are not labelled: the outliers at the j-th smallest radius.
    """
    possible_scores = np.arange(n_radii + 1) / n_radii
    index = np.count_nonzero(-possible_scores - offset >= 0) - 1
    return int(index) if 0 <= index < n_radii else None


def _principal_plane(X, X_new):
    """The first two principal components of X, X_new projected alike, and the axis labels."""
    # Scaled to a largest coordinate of 1 first: the scatter matrix of data near 1e300
    # (or 1e-300) would overflow (or vanish); directions and shares do not change.
    scale = np.abs(X).max()
    scale = scale if np.isfinite(scale) and scale > 0 else 1.0
    mean = (X / scale).mean(axis=0)
    centred = X / scale - mean
    variances, vectors = np.linalg.eigh(centred.T @ centred)
    largest = np.argsort(variances)[::-1][:2]
    components = vectors[:, largest].T
    # Each component points where its largest loading is positive, so that the picture
    # does not flip between runs.
    components *= np.sign(components[np.arange(2), np.abs(components).argmax(axis=1)])[:, None]
    variances = np.clip(variances, 0.0, None)
    shares = variances[largest] / variances.sum() if variances.sum() > 0 else np.zeros(2)

    def project(points):
        return None if points is None else (points / scale - mean) @ components.T * scale

    labels = [f"principal component {i + 1} ({share:.0%} of variance)" for i, share in enumerate(shares)]
    return project(X), project(X_new), labels[0], labels[1]


def _plane(X, X_new, feature_names):
    """Two coordinates per point for the scatter panel, and the axis labels."""
    names = [str(name) for name in feature_names] if feature_names is not None else None
    if X.shape[1] == 2:
        names = names or ["feature 0", "feature 1"]
        return X, X_new, names[0], names[1]
    if X.shape[1] == 1:
        # One feature: drawn against the row number, the new points after the training rows.
        rows = np.arange(len(X), dtype=np.float64)
        new = None if X_new is None else np.column_stack([len(X) + np.arange(len(X_new)), X_new[:, 0]])
        xlabel = "row of X" if X_new is None else "row of X, then of X_new"
        return np.column_stack([rows, X[:, 0]]), new, xlabel, (names or ["feature 0"])[0]
    return _principal_plane(X, X_new)


class OutliernessDisplay:
    """Outlierness visualisation: the scored points, and the outliers at each radius.

    It is recommended to use :meth:`OutliernessDisplay.from_estimator` to create an
    :class:`OutliernessDisplay`. All parameters are stored as attributes.

    The left panel draws the training points coloured by their outlierness, the points
    labelled -1 ringed in red, and new points as stars coloured by theirs. Two features
    are drawn as they are; more than two by their first two principal components; a
    single feature against the row number. A Pipeline's points are drawn as its
    detector sees them, after the steps before it. The right panel draws, for each
    radius, the share of the training points that are outliers at it, with the radii
    marked along the bottom and the label threshold as a dashed line: the outliers at
    that radius are exactly the points labelled -1.

    Parameters
    ----------
    points : ndarray of shape (n_samples, 2)
        Coordinates of the training points in the left panel.

    outlierness : ndarray of shape (n_samples,)
        Outlierness of the training points, in [0, 1].

    is_outlier : ndarray of shape (n_samples,), dtype=bool
        Whether each training point is labelled -1.

    eps_space : ndarray of shape (n_radii,)
        The detector's radii, ascending.

    outlier_share : ndarray of shape (n_radii,)
        Share of the training points that are outliers at each radius.

    offset : float
        The detector's `offset_`: a point is labelled -1 when its outlierness is
        above ``-offset``.

    new_points : ndarray of shape (n_new, 2), default=None
        Coordinates of new points in the left panel.

    new_outlierness : ndarray of shape (n_new,), default=None
        Outlierness of the new points.

    xlabel, ylabel : str, default=None
        Axis labels of the left panel.

    Attributes
    ----------
    ax_ : ndarray of shape (2,) of matplotlib Axes
        The points' panel and the radius panel.

    figure_ : matplotlib Figure
        Figure of the points' panel.

    points_ : matplotlib PathCollection
        The training points, the most outlying drawn last.

    outliers_ : matplotlib PathCollection
        The rings around the training points labelled -1.

    new_points_ : matplotlib PathCollection or None
        The new points' stars; None without new points.

    colorbar_ : matplotlib Colorbar
        Colour scale of the outlierness, 0 to 1.

    profile_ : matplotlib Line2D
        Share of the training points that are outliers, against the radius.

    radii_ : matplotlib LineCollection
        Ticks at the radii along the bottom of the radius panel.

    threshold_ : matplotlib Line2D or None
        Dashed line at the radius whose outliers are the points labelled -1; None
        when no single radius has that property (no point or every point labelled).

    See Also
    --------
    QELDODetector : The detector whose scores are drawn.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import numpy as np
    >>> from qeldo import OutliernessDisplay, QELDODetector
    >>> X = np.random.default_rng(0).normal(size=(200, 2))
    >>> detector = QELDODetector(min_pts=5).fit(X)
    >>> display = OutliernessDisplay.from_estimator(detector, X, X_new=[[0.0, 0.0], [4.0, 4.0]])
    >>> len(display.points_.get_offsets())
    200
    >>> plt.close(display.figure_)
    """

    def __init__(
        self,
        *,
        points: NDArray[np.float64],
        outlierness: NDArray[np.float64],
        is_outlier: NDArray[np.bool_],
        eps_space: NDArray[np.float64],
        outlier_share: NDArray[np.float64],
        offset: float,
        new_points: NDArray[np.float64] | None = None,
        new_outlierness: NDArray[np.float64] | None = None,
        xlabel: str | None = None,
        ylabel: str | None = None,
    ) -> None:
        self.points = points
        self.outlierness = outlierness
        self.is_outlier = is_outlier
        self.eps_space = eps_space
        self.outlier_share = outlier_share
        self.offset = offset
        self.new_points = new_points
        self.new_outlierness = new_outlierness
        self.xlabel = xlabel
        self.ylabel = ylabel

    @classmethod
    def from_estimator(
        cls,
        detector: QELDODetector | Pipeline,
        X: ArrayLike,
        *,
        X_new: ArrayLike | None = None,
        ax: Any = None,
        cmap: Any = "viridis",
        xlabel: str | None = None,
        ylabel: str | None = None,
        **kwargs: Any,
    ) -> Self:
        """Draw the outlierness of a fitted detector's training points and of new points.

        Parameters
        ----------
        detector : QELDODetector or Pipeline
            A fitted detector, or a fitted :class:`~sklearn.pipeline.Pipeline`
            whose last step is one. Through a Pipeline, `X` and `X_new` pass
            through the steps before the detector, and the points' panel draws
            them as the detector sees them (standardised values after a
            :class:`~sklearn.preprocessing.StandardScaler`, say): the radii and
            the rings are distances between those coordinates, and in the raw ones
            a point could look isolated where the detector found it dense. The
            axes are then named by the steps' ``get_feature_names_out``, when
            every step has it.

        X : array-like of shape (n_samples, n_features)
            The data the detector (or the Pipeline) was fitted on, in the same row
            order.

        X_new : array-like of shape (n_new, n_features), default=None
            New points to score with the detector (or the Pipeline) and draw as
            stars.

        ax : pair of matplotlib Axes, default=None
            Axes for the points and for the radius profile. If None, a new figure
            with two axes is created.

        cmap : str or matplotlib Colormap, default="viridis"
            Colour map of the outlierness, from 0 to 1.

        xlabel, ylabel : str, default=None
            Axis labels of the points' panel; by default the feature names (else
            "feature 0" and "feature 1"), or the principal components with their
            share of the variance when there are more than two features (counted
            after a Pipeline's steps).

        **kwargs : dict
            Passed to :meth:`matplotlib.axes.Axes.scatter` for the training points.

        Returns
        -------
        display : OutliernessDisplay
            Object that stores the computed values and the artists.

        Examples
        --------
        A detector fitted on standardised columns draws the standardised points:

        >>> import matplotlib.pyplot as plt
        >>> import numpy as np
        >>> from sklearn.pipeline import make_pipeline
        >>> from sklearn.preprocessing import StandardScaler
        >>> from qeldo import OutliernessDisplay, QELDODetector
        >>> X = np.random.default_rng(0).normal(size=(200, 2)) * [1.0, 1000.0]
        >>> pipeline = make_pipeline(StandardScaler(), QELDODetector(min_pts=5)).fit(X)
        >>> display = OutliernessDisplay.from_estimator(pipeline, X)
        >>> bool(np.abs(display.points_.get_offsets()).max() < 10)
        True
        >>> plt.close(display.figure_)
        """
        _require_matplotlib(f"{cls.__name__}.from_estimator")
        fitted, X, X_new, names = _as_the_detector_sees(detector, X, X_new)
        X = validate_data(fitted, X, reset=False, dtype=np.float64)
        outlierness = fitted.outlierness_score_
        if len(X) != len(outlierness):
            raise ValueError(
                f"X must be the data the detector was fitted on: it has {len(X)} rows, "
                f"the detector was fitted on {len(outlierness)}."
            )
        new_outlierness = None
        if X_new is not None:
            new_outlierness = -fitted.score_samples(X_new)
            X_new = validate_data(fitted, X_new, reset=False, dtype=np.float64)
        points, new_points, default_xlabel, default_ylabel = _plane(X, X_new, names)
        display = cls(
            points=points,
            outlierness=outlierness,
            is_outlier=fitted._labels(-outlierness - fitted.offset_) == -1,
            eps_space=fitted.eps_space_,
            outlier_share=_outlier_share(outlierness, len(fitted.eps_space_)),
            offset=fitted.offset_,
            new_points=new_points,
            new_outlierness=new_outlierness,
            xlabel=default_xlabel,
            ylabel=default_ylabel,
        )
        return display.plot(ax=ax, cmap=cmap, xlabel=xlabel, ylabel=ylabel, **kwargs)

    def plot(
        self,
        ax: Any = None,
        *,
        cmap: Any = "viridis",
        xlabel: str | None = None,
        ylabel: str | None = None,
        **kwargs: Any,
    ) -> Self:
        """Draw the two panels.

        Parameters
        ----------
        ax : pair of matplotlib Axes, default=None
            Axes for the points and for the radius profile. If None, a new figure
            with two axes is created.

        cmap : str or matplotlib Colormap, default="viridis"
            Colour map of the outlierness, from 0 to 1.

        xlabel, ylabel : str, default=None
            Overwrite the axis labels of the points' panel.

        **kwargs : dict
            Passed to :meth:`matplotlib.axes.Axes.scatter` for the training points.

        Returns
        -------
        display : OutliernessDisplay
            Object that stores the computed values and the artists.
        """
        _require_matplotlib(f"{type(self).__name__}.plot")
        points_ax, profile_ax = self._axes(ax)
        self._plot_points(points_ax, cmap, xlabel or self.xlabel, ylabel or self.ylabel, kwargs)
        self._plot_profile(profile_ax)
        self.ax_ = np.array([points_ax, profile_ax], dtype=object)
        self.figure_ = points_ax.figure
        return self

    @staticmethod
    def _axes(ax):
        if ax is None:
            import matplotlib.pyplot as plt

            return plt.subplots(1, 2, figsize=(12.0, 5.0), constrained_layout=True)[1]
        axes = np.ravel(np.asarray(ax, dtype=object))
        if len(axes) != 2:
            raise ValueError(
                f"ax must be a pair of matplotlib Axes (the points, then the radius profile); got {len(axes)}."
            )
        return axes

    def _plot_points(self, ax, cmap, xlabel, ylabel, scatter_kwargs):
        colours = {"cmap": cmap, "vmin": 0.0, "vmax": 1.0}
        points, outlierness = np.asarray(self.points), np.asarray(self.outlierness)
        order = np.argsort(outlierness, kind="stable")  # the most outlying on top
        self.points_ = ax.scatter(
            points[order, 0], points[order, 1], c=outlierness[order], **{"s": 14, **scatter_kwargs, **colours}
        )
        ringed = points[np.asarray(self.is_outlier, dtype=bool)]
        self.outliers_ = ax.scatter(
            ringed[:, 0],
            ringed[:, 1],
            s=70,
            facecolors="none",
            edgecolors="red",
            linewidths=1.0,
            label=f"labelled -1: outlierness > {-self.offset:.3g} ({len(ringed)} of {len(self.points)} points)",
        )
        self.new_points_ = None
        if self.new_points is not None:
            new = np.asarray(self.new_points)
            self.new_points_ = ax.scatter(
                new[:, 0],
                new[:, 1],
                c=self.new_outlierness,
                marker="*",
                s=260,
                edgecolors="black",
                linewidths=1.0,
                label="X_new, scored by the detector",
                **colours,
            )
        self.colorbar_ = ax.figure.colorbar(self.points_, ax=ax, label=_SCORE_MEANING)
        ax.set(xlabel=xlabel, ylabel=ylabel, title="Outlierness of the training points")
        ax.legend(loc="best", fontsize="small")

    def _plot_profile(self, ax):
        radii = np.asarray(self.eps_space)
        (self.profile_,) = ax.plot(
            radii, self.outlier_share, marker="o", markersize=3, label="share of the training points that are outliers"
        )
        # Ticks along the bottom: where the radii lie, dense where the core distances are.
        self.radii_ = ax.vlines(
            radii,
            0.0,
            0.03,
            transform=ax.get_xaxis_transform(),
            colors="0.6",
            label=f"the {len(radii)} radii",
            zorder=1,
        )
        index = _threshold_index(self.offset, len(radii))
        self.threshold_ = None
        title = "Outliers at each radius"
        if index is not None:
            self.threshold_ = ax.axvline(
                radii[index],
                color="red",
                linestyle="--",
                label=(
                    f"label threshold: the outliers at this radius (no. {index + 1} of {len(radii)})\n"
                    f"are the {self.outlier_share[index]:.1%} of the points labelled -1 "
                    f"(outlierness > {-self.offset:.3g})"
                ),
            )
        else:
            labelled = int(np.count_nonzero(self.is_outlier))
            title += f"\nno radius separates the labels: {labelled} of {len(self.is_outlier)} labelled -1"
        ax.set(
            xlabel="radius (eps_space_)",
            ylabel="share of the training points that are outliers",
            ylim=(0.0, 1.02),
            title=title,
        )
        ax.legend(loc="upper right", fontsize="small")
