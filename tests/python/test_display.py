"""OutliernessDisplay, checked by the artists it draws: points, colours, rings, stars,
the radius profile and its label threshold."""

import doctest
import re
import subprocess
import sys
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError
from sklearn.neighbors import LocalOutlierFactor
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler

from qeldo import OutliernessDisplay, QELDODetector, _display

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the headless backend is chosen)

MIN_PTS = 5


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def blobs(n_features=2, seed=3):
    """Two clusters of different spread and 25 scattered points: 265 rows."""
    rng = np.random.default_rng(seed)
    return np.vstack(
        [
            rng.normal(0.0, 0.3, size=(160, n_features)),
            rng.normal(3.0, 0.7, size=(80, n_features)),
            rng.uniform(-4.0, 7.0, size=(25, n_features)),
        ]
    )


@pytest.fixture
def X():
    return blobs()


@pytest.fixture
def X_new():
    return np.array([[0.0, 0.1], [3.2, 2.8], [1.5, 1.5], [6.5, -3.0]])


def by_row(*columns):
    """The rows of the columns side by side, sorted: compares drawn points whatever their order."""
    table = np.column_stack(columns)
    return table[np.lexsort(table.T[::-1])]


def drawn_colours(collection):
    collection.figure.canvas.draw()  # the face colours are mapped from the values on drawing
    return collection.get_facecolors()


def outliers_at(X, radius):
    """Which points are outliers at one radius: a fit on that radius alone scores them 1."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # every point may score alike at one radius
        return QELDODetector([radius], min_pts=MIN_PTS).fit(X).outlierness_score_ == 1.0


@pytest.mark.parametrize(
    ("as_frame", "xlabel", "ylabel"),
    [(False, "feature 0", "feature 1"), (True, "width", "height")],
)
def test_points_are_coloured_by_their_outlierness(X, as_frame, xlabel, ylabel):
    data = pd.DataFrame(X, columns=["width", "height"]) if as_frame else X
    detector = QELDODetector(min_pts=MIN_PTS).fit(data)
    display = OutliernessDisplay.from_estimator(detector, data)

    expected_colours = plt.get_cmap("viridis")(detector.outlierness_score_)
    drawn = display.points_.get_offsets()
    assert len(drawn) == len(X)
    assert_allclose(by_row(drawn, drawn_colours(display.points_)), by_row(X, expected_colours))
    assert display.colorbar_.mappable.get_clim() == (0.0, 1.0)
    assert "outlierness" in display.colorbar_.ax.get_ylabel()
    assert (display.ax_[0].get_xlabel(), display.ax_[0].get_ylabel()) == (xlabel, ylabel)


# Radii below every point's core distance (the smallest is 0.039): every point scores 1,
# so a float contamination sets offset_ to -1 and no point can be labelled -1. The fit
# warns that the scores cannot rank the points, and that no threshold is near 1%.
NOBODY_LABELLED = {"eps_space": [0.01, 0.02], "contamination": 0.01}
EVERY_SCORE_ALIKE = pytest.mark.filterwarnings(
    "ignore:(Every training point has the same outlierness|Ties in the outlierness scores):UserWarning"
)
# The default labels, two proportions, and none.
CONTAMINATIONS = [
    pytest.param("auto", "auto", id="auto"),
    pytest.param("auto", 0.03, id="0.03"),
    pytest.param("auto", 0.2, id="0.2"),
    pytest.param(*NOBODY_LABELLED.values(), id="nobody-labelled", marks=EVERY_SCORE_ALIKE),
]


@pytest.mark.parametrize(("eps_space", "contamination"), CONTAMINATIONS)
def test_rings_are_exactly_the_labelled_outliers(X, eps_space, contamination):
    detector = QELDODetector(eps_space, min_pts=MIN_PTS, contamination=contamination).fit(X)
    display = OutliernessDisplay.from_estimator(detector, X)
    assert_array_equal(by_row(display.outliers_.get_offsets()), by_row(X[detector.predict(X) == -1]))


@pytest.mark.parametrize(("eps_space", "contamination"), CONTAMINATIONS[:-1])
def test_threshold_radius_has_the_labelled_points_as_outliers(X, eps_space, contamination):
    detector = QELDODetector(eps_space, min_pts=MIN_PTS, contamination=contamination).fit(X)
    display = OutliernessDisplay.from_estimator(detector, X)
    labelled = detector.predict(X) == -1
    radius = display.threshold_.get_xdata()[0]
    assert radius in detector.eps_space_
    assert_array_equal(outliers_at(X, radius), labelled)
    assert display.threshold_.get_label().count(f"{labelled.mean():.1%}") == 1


@EVERY_SCORE_ALIKE
def test_no_threshold_is_drawn_when_no_point_can_be_labelled(X):
    detector = QELDODetector(min_pts=MIN_PTS, **NOBODY_LABELLED).fit(X)
    assert detector.offset_ == -1.0
    display = OutliernessDisplay.from_estimator(detector, X)
    assert display.threshold_ is None
    assert "0 of 265 labelled -1" in display.ax_[1].get_title()


@pytest.mark.parametrize("eps_space", ["auto", [0.3, 0.1, 0.3, 0.6, 1.2]], ids=["auto", "repeated-radii"])
def test_profile_is_the_share_of_outliers_at_each_radius(X, eps_space):
    detector = QELDODetector(eps_space, min_pts=MIN_PTS).fit(X)
    display = OutliernessDisplay.from_estimator(detector, X)
    radii = detector.eps_space_
    n_outlier_radii = np.rint(detector.outlierness_score_ * len(radii))
    recount = [np.mean(index < n_outlier_radii) for index in range(len(radii))]
    refit = [np.mean(outliers_at(X, radius)) for radius in radii]

    assert_array_equal(display.profile_.get_xdata(), radii)
    assert_allclose(display.profile_.get_ydata(), recount)
    assert_allclose(display.profile_.get_ydata(), refit)
    assert len(display.radii_.get_segments()) == len(radii)


def test_new_points_are_drawn_as_stars_coloured_by_their_outlierness(X, X_new):
    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    display = OutliernessDisplay.from_estimator(detector, X, X_new=X_new)
    expected_colours = plt.get_cmap("viridis")(-detector.score_samples(X_new))

    assert_array_equal(display.new_points_.get_offsets(), X_new)
    assert_allclose(drawn_colours(display.new_points_), expected_colours)
    assert OutliernessDisplay.from_estimator(detector, X).new_points_ is None


def test_more_than_two_columns_are_drawn_on_their_principal_components():
    # Variance mostly along the first feature, then the second: two clear components.
    X = blobs(n_features=4) * [5.0, 2.0, 0.5, 0.2]
    X_new = np.random.default_rng(4).normal(size=(3, 4))
    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    display = OutliernessDisplay.from_estimator(detector, X, X_new=X_new)
    pca = PCA(n_components=2).fit(X)

    order = np.argsort(detector.outlierness_score_, kind="stable")
    drawn = display.points_.get_offsets()
    expected = pca.transform(X)[order]
    signs = np.sign(np.sum(drawn * expected, axis=0))  # a component's sign is arbitrary
    assert_allclose(drawn, expected * signs, atol=1e-9)
    assert_allclose(display.new_points_.get_offsets(), pca.transform(X_new) * signs, atol=1e-9)
    for ordinal, label, share in zip(
        [1, 2], [display.ax_[0].get_xlabel(), display.ax_[0].get_ylabel()], pca.explained_variance_ratio_
    ):
        assert label == f"principal component {ordinal} ({share:.0%} of variance)"


def test_one_column_is_drawn_against_the_row_number(X):
    column = X[:, :1]
    detector = QELDODetector(min_pts=MIN_PTS).fit(column)
    display = OutliernessDisplay.from_estimator(detector, column, X_new=[[0.5], [9.0]])
    assert_array_equal(by_row(display.points_.get_offsets()), by_row(np.arange(len(X)), column[:, 0]))
    assert_array_equal(display.new_points_.get_offsets(), [[len(X), 0.5], [len(X) + 1, 9.0]])
    assert display.ax_[0].get_ylabel() == "feature 0"


def picture(display):
    """What a display draws, artist by artist: coordinates, drawn colours, rings, profile, threshold."""
    return {
        "points": by_row(display.points_.get_offsets(), drawn_colours(display.points_)),
        "rings": by_row(display.outliers_.get_offsets()),
        "stars": np.column_stack([display.new_points_.get_offsets(), drawn_colours(display.new_points_)]),
        "profile": np.column_stack([display.profile_.get_xdata(), display.profile_.get_ydata()]),
        "threshold": display.threshold_.get_xdata(),
    }


def frame(X):
    return pd.DataFrame(X, columns=["width", "height"])


# Columns a thousandfold apart: drawn raw, the scaled detector's picture would be
# squashed onto one axis, its rings around points that look dense there.
WIDE = blobs() * [1.0, 1000.0]


@pytest.mark.parametrize(
    ("pipeline", "data", "labels"),
    [
        (make_pipeline(StandardScaler(), QELDODetector(min_pts=MIN_PTS)), WIDE, ("x0", "x1")),
        (make_pipeline(StandardScaler(), QELDODetector(min_pts=MIN_PTS)), frame(WIDE), ("width", "height")),
        (
            make_pipeline(StandardScaler().set_output(transform="pandas"), QELDODetector(min_pts=MIN_PTS)),
            frame(WIDE),
            ("width", "height"),
        ),
        (
            make_pipeline(StandardScaler(), PCA(n_components=2), QELDODetector(min_pts=MIN_PTS)),
            blobs(n_features=4) * [1.0, 10.0, 100.0, 1000.0],
            ("pca0", "pca1"),
        ),
        (Pipeline([("detector", QELDODetector(min_pts=MIN_PTS))]), WIDE, ("feature 0", "feature 1")),
    ],
    ids=["scaler", "scaler-on-frame", "pandas-output", "scaler-pca", "detector-alone"],
)
def test_a_pipeline_draws_the_points_as_its_detector_sees_them(pipeline, data, labels):
    X_new = data[::90] * 1.5  # three rows, moved off the data; a DataFrame stays one
    pipeline.fit(data)

    def seen(rows):
        return np.asarray(pipeline[:-1].transform(rows) if len(pipeline) > 1 else rows)

    detector = QELDODetector(min_pts=MIN_PTS).fit(seen(data))
    through_pipeline = OutliernessDisplay.from_estimator(pipeline, data, X_new=X_new)
    expected = picture(OutliernessDisplay.from_estimator(detector, seen(data), X_new=seen(X_new)))
    for artist, drawn in picture(through_pipeline).items():
        assert_allclose(drawn, expected[artist], err_msg=artist)
    assert (through_pipeline.ax_[0].get_xlabel(), through_pipeline.ax_[0].get_ylabel()) == labels


@pytest.mark.parametrize("as_list", [False, True])
def test_draws_on_the_axes_it_is_given(X, as_list):
    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    figure, axes = plt.subplots(1, 2)
    display = OutliernessDisplay.from_estimator(detector, X, ax=list(axes) if as_list else axes)
    assert display.figure_ is figure
    assert list(display.ax_) == list(axes)
    assert display.points_ in axes[0].collections
    assert display.profile_ in axes[1].lines

    # The computed values draw again elsewhere, as a display's plot does.
    _, others = plt.subplots(2, 1)
    assert display.plot(ax=others).points_ in others[0].collections


@pytest.mark.parametrize("count", [1, 3])
def test_refuses_other_than_two_axes(X, count):
    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    axes = plt.subplots(1, count, squeeze=False)[1]
    with pytest.raises(ValueError, match="pair of matplotlib Axes"):
        OutliernessDisplay.from_estimator(detector, X, ax=axes)


@pytest.mark.parametrize(
    ("detector", "data", "error", "message"),
    [
        (QELDODetector(), blobs(), NotFittedError, "QELDODetector instance is not fitted"),
        (PCA().fit(blobs()), blobs(), TypeError, "a Pipeline whose last step is one; got PCA"),
        ("fitted", blobs()[:100], ValueError, "fitted on 265"),
        ("fitted", blobs(n_features=3), ValueError, "features"),
        (make_pipeline(StandardScaler(), QELDODetector()), blobs(), NotFittedError, "QELDODetector instance"),
        (
            make_pipeline(StandardScaler(), LocalOutlierFactor(novelty=True)).fit(blobs()),
            blobs(),
            TypeError,
            "got Pipeline ending in LocalOutlierFactor",
        ),
        ("fitted-pipeline", blobs()[:100], ValueError, "fitted on 265"),
        ("fitted-pipeline", blobs(n_features=3), ValueError, "features"),
    ],
    ids=[
        "unfitted",
        "not-qeldo",
        "other-rows",
        "other-columns",
        "unfitted-pipeline",
        "pipeline-not-ending-in-qeldo",
        "pipeline-other-rows",
        "pipeline-other-columns",
    ],
)
def test_refuses_what_it_cannot_draw(X, detector, data, error, message):
    if detector == "fitted":
        detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    elif detector == "fitted-pipeline":
        detector = make_pipeline(StandardScaler(), QELDODetector(min_pts=MIN_PTS)).fit(X)
    figures = plt.get_fignums()
    with pytest.raises(error, match=message):
        OutliernessDisplay.from_estimator(detector, data)
    assert plt.get_fignums() == figures  # refused before drawing anything


def test_without_matplotlib_names_the_extra(X, monkeypatch):
    detector = QELDODetector(min_pts=MIN_PTS).fit(X)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now raises ImportError
    with pytest.raises(ImportError, match=re.escape('pip install "qeldo_cpp[examples]"')):
        OutliernessDisplay.from_estimator(detector, X)


def test_importing_qeldo_does_not_import_matplotlib():
    code = "import sys, qeldo; print('matplotlib' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert result.stdout.strip() == "False"


def test_docstring_examples():
    assert doctest.testmod(_display, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0
