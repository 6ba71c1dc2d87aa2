"""qeldo.dask.QELDODetector: scores, thresholds and labels of a fit tile by
tile, on a two-worker cluster and on threads, against qeldo.QELDODetector on the
whole data in memory."""

import asyncio
import importlib
import logging
import os
import pickle
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from numpy.testing import assert_array_equal
from sklearn.base import clone, is_outlier_detector
from sklearn.exceptions import NotFittedError

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
cloudpickle = pytest.importorskip("cloudpickle")  # Dask's own dependency

import qeldo  # noqa: E402
import qeldo.dask as qeldo_dask  # noqa: E402 - only once Dask is known to be there
from qeldo import QELDODetector  # noqa: E402

# Worker processes under the sanitizer's preloaded runtime start slowly and
# report the interpreter's own allocations; the threaded tests still run there.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

# On a loaded two-core machine (a compile running alongside) a worker process can
# take minutes to start or to come back after a kill: wait long, and start the
# cluster again when its start timed out, so that only a cluster that does not
# come up at all fails the tests.
WORKERS_TIMEOUT = 300  # seconds
START_ATTEMPTS = 3


def timed_out(error):
    """Whether `error`, or one it was raised from, is a start that took too long."""
    while error is not None:
        if isinstance(error, (TimeoutError, asyncio.TimeoutError)):
            return True
        if isinstance(error, OSError) and str(error).startswith("Timed out"):  # distributed's connect
            return True
        error = error.__cause__
    return False


def start_cluster(make, attempts=START_ATTEMPTS):
    """`make()`, called again only when it timed out, at most `attempts` times."""
    for attempt in range(1, attempts + 1):
        try:
            return make()
        except Exception as error:
            if attempt == attempts or not timed_out(error):
                raise


def two_worker_client():
    """A cluster of two worker processes of one thread each, and its client."""
    if UNDER_ASAN:
        pytest.skip("worker processes are not started under AddressSanitizer")
    distributed = pytest.importorskip("distributed")
    cluster = start_cluster(
        lambda: distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        )
    )
    with cluster, distributed.Client(cluster, set_as_default=False) as c:
        yield c


@pytest.fixture(scope="module")
def cluster_client():
    """One cluster for the module's tests that leave their workers alone."""
    yield from two_worker_client()


@pytest.fixture
def own_client():
    """A cluster of a test's own, for a test that kills a worker: on a loaded machine
    the nanny may take long to bring it back, and no other test waits for that."""
    yield from two_worker_client()


@pytest.fixture
def client(cluster_client):
    """The module's cluster with both workers up."""
    cluster_client.wait_for_workers(2, timeout=WORKERS_TIMEOUT)
    return cluster_client


@pytest.fixture
def small_tiles(monkeypatch):
    """Let fit make tiles of any size, and halos of any size: small data then
    crosses many tile borders, which is where a tile's view of the data can differ
    from the whole."""
    monkeypatch.setattr(qeldo_dask._geometry, "MIN_ROWS_PER_TILE", 1)
    monkeypatch.setattr(qeldo_dask._geometry, "_MOST_HALO_SHARE", np.inf)


@pytest.fixture(params=["cluster", "threads"])
def scheduler(request):
    """Run the test body with the cluster or the threaded scheduler active."""
    if request.param == "cluster":
        with request.getfixturevalue("client").as_current():
            yield request.param
    else:
        with dask.config.set(scheduler="threads"):
            yield request.param


DaskDetector = qeldo_dask.QELDODetector


def in_memory_pair(X, **params):
    """qeldo.QELDODetector fitted on X, and its training labels."""
    detector = QELDODetector(**params)
    labels = detector.fit_predict(X)
    return detector, labels


# ---------------------------------------------------------------------------
# Data: each shows one way a tile's view of the data could differ from the whole.


def clusters_on_borders(rng):
    """Tight clusters centred where the median splits fall, and scattered points."""
    centres = np.array([[0.0, 0.0], [0.0, 0.6], [0.6, 0.0], [0.3, 0.3]])
    clusters = centres[rng.integers(0, 4, 2400)] + rng.normal(0.0, 0.12, (2400, 2))
    return np.vstack([clusters, rng.uniform(-1.0, 1.5, (120, 2))])


def on_a_grid(rng):
    """Nodes of a grid of step 0.25 holding 0, 1 or 2 points each: every split
    falls on a grid line, with points on it and others exactly one step, the
    largest radius, across it."""
    nodes = np.stack(np.meshgrid(np.arange(30), np.arange(30)), axis=-1).reshape(-1, 2)
    return rng.permutation(np.repeat(nodes, rng.integers(0, 3, len(nodes)), axis=0)) * 0.25


def uniform_square(rng):
    return rng.uniform(0.0, 1.0, (1500, 2))


def tied_normal():
    """200 normal points whose scores over three radii tie: 47 at 1, the rest at 2/3."""
    return np.random.default_rng(0).standard_normal((200, 3))


def scaled_normal(scale, *rows):
    """50 normal points times `scale`, then `rows`."""
    return np.vstack([scale * np.random.default_rng(3).standard_normal((50, 2)), *rows])


def mixture_3d(rng):
    centres = rng.uniform(0.0, 4.0, (5, 3))
    points = centres[rng.integers(0, 5, 2500)] + rng.normal(0.0, 0.3, (2500, 3))
    return np.vstack([points, rng.uniform(-1.0, 5.0, (100, 3))])


def chunks_of(n, sizes):
    """Row chunks: `sizes` as given, the rest in one last chunk."""
    return (*sizes, n - sum(sizes))


# (data, eps_space, min_pts, contamination, n_tiles, leading row chunks, empty ones included)
CASES = {
    "clusters across tile borders": (clusters_on_borders, [0.02, 0.05, 0.1, 0.2], 8, 0.1, 6, (700, 0, 900)),
    "points on the borders, neighbours exactly at the radius": (
        on_a_grid,
        [0.1, 0.2, 0.25],
        5,
        "auto",
        5,
        (0, 400, 200),
    ),
    "radius wider than a tile": (uniform_square, [0.05, 0.3, 0.6], 5, 0.25, 9, (500,)),
    "min_pts above a tile's size": (uniform_square, [0.1, 0.2, 0.22, 0.3, 0.8], 200, "auto", 12, (300, 0, 0, 600)),
    "one tile": (clusters_on_borders, [0.02, 0.1, 0.2], 8, 0.5, 1, (1000,)),
    "infinite radius, one tile": (clusters_on_borders, [0.05, np.inf, 0.1], 8, 0.05, 4, (800,)),
    "three dimensions, empty first and last chunks": (mixture_3d, [0.1, 0.2, 0.4], 10, "auto", 8, (0, 1000, 1600, 0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_fit_and_predictions_match_the_in_memory_estimator(case, scheduler, small_tiles):
    make, eps_space, min_pts, contamination, n_tiles, leading = CASES[case]
    rng = np.random.default_rng(sorted(CASES).index(case))
    X = make(rng)
    X_new = np.vstack([make(rng)[:300], [[1e6] * X.shape[1]]])
    chunks = chunks_of(len(X), leading)
    params = {"eps_space": eps_space, "min_pts": min_pts, "contamination": contamination}
    expected, expected_labels = in_memory_pair(X, **params)

    detector = DaskDetector(**params, n_tiles=n_tiles)
    labels = detector.fit_predict(da.from_array(X, chunks=(chunks, -1)))
    assert_array_equal(detector.eps_space_, expected.eps_space_)
    assert detector.offset_ == expected.offset_
    new_chunks = (0, 100, 201)
    decision = detector.decision_function(da.from_array(X_new, chunks=(new_chunks, -1)))
    assert detector.outlierness_score_.chunks == labels.chunks == (chunks,)
    assert decision.chunks == (new_chunks,)

    scores, labels, decision = dask.compute(detector.outlierness_score_, labels, decision)
    assert_array_equal(scores, expected.outlierness_score_)
    assert_array_equal(labels, expected_labels)
    assert_array_equal(decision, expected.decision_function(X_new))


@pytest.mark.parametrize("algorithm", ["brute", "kd_tree"])
def test_tiles_search_by_either_algorithm(algorithm, scheduler, small_tiles):
    rng = np.random.default_rng(41)
    centres = rng.uniform(0.0, 3.0, (4, 20))
    X = centres[rng.integers(0, 4, 1200)] + rng.normal(0.0, 0.3, (1200, 20))
    X_new = X[:50] + 0.5
    expected = QELDODetector([1.0, 1.5, 2.0], min_pts=6).fit(X)
    detector = DaskDetector([1.0, 1.5, 2.0], min_pts=6, n_tiles=3, algorithm=algorithm)
    detector.fit(da.from_array(X, chunks=(400, -1)))
    assert_array_equal(detector.outlierness_score_.compute(), expected.outlierness_score_)
    assert_array_equal(detector.score_samples(X_new), expected.score_samples(X_new))


def test_dataframe_input_keeps_its_partitions_and_names(scheduler, small_tiles):
    rng = np.random.default_rng(5)
    X = clusters_on_borders(rng)
    frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": rng.integers(0, 3, len(X))})
    ddf = dd.from_pandas(frame, npartitions=4)
    lengths = tuple(len(p) for p in ddf.partitions)
    expected = QELDODetector([0.05, 0.1, 0.3], min_pts=6, contamination=0.2).fit(frame)

    detector = DaskDetector([0.05, 0.1, 0.3], min_pts=6, contamination=0.2, n_tiles=4).fit(ddf)
    assert detector.outlierness_score_.chunks == (lengths,)
    assert_array_equal(detector.outlierness_score_.compute(), expected.outlierness_score_)
    assert_array_equal(detector.feature_names_in_, expected.feature_names_in_)
    new = ddf.head(50, npartitions=-1)
    assert_array_equal(detector.predict(dd.from_pandas(new, npartitions=2)).compute(), expected.predict(new))
    assert_array_equal(detector.predict(new), expected.predict(new))


# ---------------------------------------------------------------------------
# Explanations


def assert_same_explanation(got, expected):
    """Equal column for column, dtypes included, the radii bit for bit."""
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    for column in expected:
        assert_array_equal(got[column].to_numpy().view(np.int64), expected[column].to_numpy().view(np.int64))


# (data, eps_space, min_pts, n_tiles, leading row chunks); every row is in the sample,
# so "auto" gives the in-memory radii.
EXPLAIN_CASES = {
    "clusters across tile borders": (clusters_on_borders, [0.02, 0.05, 0.1, 0.2], 8, 6, (700, 0, 900)),
    "repeated grid points, radii from the data": (on_a_grid, "auto", 5, 5, (0, 400, 200)),
    "infinite radius, one tile": (clusters_on_borders, [0.05, np.inf, 0.1], 8, 4, (800,)),
}


@pytest.mark.parametrize("case", list(EXPLAIN_CASES))
def test_explanations_match_the_in_memory_estimator(case, scheduler, small_tiles):
    """Training and new points (some of them copies of training points, on a grid
    with repeats, and one far out), as Dask or NumPy data."""
    make, eps_space, min_pts, n_tiles, leading = EXPLAIN_CASES[case]
    rng = np.random.default_rng(sorted(EXPLAIN_CASES).index(case))
    X = make(rng)
    X_new = np.vstack([make(rng)[:200], X[:20], [[1e6] * X.shape[1]]])
    expected = QELDODetector(eps_space, min_pts=min_pts).fit(X)
    detector = DaskDetector(eps_space, min_pts=min_pts, n_tiles=n_tiles)
    detector.fit(da.from_array(X, chunks=(chunks_of(len(X), leading), -1)))

    training = detector.explain()
    new = detector.explain(da.from_array(X_new, chunks=((0, 100, len(X_new) - 100), -1)))
    assert isinstance(training, dd.DataFrame) and isinstance(new, dd.DataFrame)
    training, new = dask.compute(training, new)
    assert_same_explanation(training, expected.explain())
    assert_same_explanation(new, expected.explain(X_new))
    assert_same_explanation(detector.explain(X_new), expected.explain(X_new))


def test_explanations_do_not_depend_on_the_order_rows_reach_a_tile(monkeypatch, small_tiles):
    """A shuffle may deliver a tile's rows in any order; between copies of a point,
    the lowest row must still be named."""
    fit_tile = qeldo_dask._fit._fit_tile

    def rows_reversed(part, plan):
        return fit_tile(part.iloc[::-1], plan)

    monkeypatch.setattr(qeldo_dask._fit, "_fit_tile", rows_reversed)
    X = on_a_grid(np.random.default_rng(9))
    expected = QELDODetector([0.1, 0.25], min_pts=3).fit(X)
    with dask.config.set(scheduler="threads"):
        detector = DaskDetector([0.1, 0.25], min_pts=3, n_tiles=3).fit(da.from_array(X, chunks=(300, -1)))
        assert_same_explanation(detector.explain().compute(), expected.explain())
        assert_same_explanation(detector.explain(X[::-1]), expected.explain(X[::-1]))


def test_explanations_keep_a_dataframes_index_and_partitions(small_tiles):
    rng = np.random.default_rng(6)
    X = pd.DataFrame(clusters_on_borders(rng), columns=["a", "b"])
    new = pd.DataFrame(X.to_numpy()[:300] + 0.01, columns=["a", "b"], index=pd.Index(np.arange(300) * 7 + 3, name="id"))
    expected = QELDODetector([0.05, 0.1, 0.2], min_pts=6).fit(X).explain(new)
    with dask.config.set(scheduler="threads"):
        detector = DaskDetector([0.05, 0.1, 0.2], min_pts=6, n_tiles=4).fit(dd.from_pandas(X, npartitions=3))
        # Known divisions, and unknown ones with an empty partition first.
        for lazy in [
            dd.from_pandas(new, npartitions=3),
            dd.concat([dd.from_pandas(new.iloc[:0], npartitions=1), dd.from_pandas(new, npartitions=2)]),
        ]:
            explanation = detector.explain(lazy)
            assert explanation.divisions == lazy.divisions
            assert_same_explanation(explanation.compute(), expected)
        assert_same_explanation(detector.explain(new), expected)


# ---------------------------------------------------------------------------
# Radii from a sample


def blobs_2d(rng):
    centres = rng.uniform(0.0, 4.0, (5, 2))
    points = centres[rng.integers(0, 5, 4000)] + rng.normal(0.0, 0.3, (4000, 2))
    return np.vstack([points, rng.uniform(-1.0, 5.0, (200, 2))])


def as_frame_or_array(X, kind, chunks):
    """X as a Dask array or a Dask DataFrame with row chunks of `chunks` rows."""
    if kind == "array":
        return da.from_array(X, chunks=(chunks, -1))
    return dd.from_pandas(pd.DataFrame(X), chunksize=chunks, sort=False)


@pytest.mark.parametrize(
    "kind, contamination",
    [("array", "auto"), ("array", 0.15), ("frame", 0.3)],
)
def test_radii_from_a_sample_of_every_row_are_the_in_memory_ones(kind, contamination, small_tiles):
    X = clusters_on_borders(np.random.default_rng(11))
    X_new = np.random.default_rng(12).uniform(-1.0, 1.5, (200, 2))
    expected, expected_labels = in_memory_pair(X, min_pts=8, n_radii=12, contamination=contamination)
    detector = DaskDetector(min_pts=8, n_radii=12, contamination=contamination, n_tiles=3, sample_size=len(X))
    with dask.config.set(scheduler="threads"):
        labels = detector.fit_predict(as_frame_or_array(X, kind, 700)).compute()
        assert_array_equal(detector.eps_space_, expected.eps_space_)
        assert_array_equal(detector.outlierness_score_.compute(), expected.outlierness_score_)
        assert detector.offset_ == expected.offset_
        assert_array_equal(labels, expected_labels)
        assert_array_equal(detector.score_samples(X_new), expected.score_samples(X_new))


def sampled_radii(X, kind, **params):
    with dask.config.set(scheduler="sync"):
        return DaskDetector(n_tiles=1, **params).fit(as_frame_or_array(X, kind, 1000)).eps_space_


def test_radii_from_half_the_rows_follow_the_whole_data():
    """min_pts scaled by the share: with half the rows, min_pts 5 in the sample
    stands for min_pts 10 in the whole (unscaled, the radii would come out
    about 1.4 times as large in two dimensions)."""
    X = blobs_2d(np.random.default_rng(3))
    whole = qeldo.auto_eps_space(X, min_pts=10)
    half = {"min_pts": 10, "sample_size": len(X) // 2}
    from_array = sampled_radii(X, "array", **half, random_state=1)
    assert 0.9 < np.median(from_array / whole) < 1.1
    # The same rows drawn from a DataFrame with the same partitions; other rows with another seed.
    assert_array_equal(sampled_radii(X, "frame", **half, random_state=1), from_array)
    assert not np.array_equal(sampled_radii(X, "array", **half, random_state=2), from_array)


def test_a_sample_without_rows_is_refused():
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match="raise sample_size"):
        DaskDetector(sample_size=1, random_state=7).fit(  # a seed that draws none of the 100,000 rows
            da.zeros((100_000, 2), chunks=50_000)
        )


def test_tied_scores_get_the_in_memory_threshold_and_labels(small_tiles):
    params = {"eps_space": [0.3, 0.5, 0.8], "contamination": 0.1}
    with pytest.warns(UserWarning, match="flags 47 of 200"):
        expected, expected_labels = in_memory_pair(tied_normal(), **params)
    with dask.config.set(scheduler="sync"), pytest.warns(UserWarning, match="flags 47 of 200"):
        detector = DaskDetector(**params, n_tiles=3)
        labels = detector.fit_predict(da.from_array(tied_normal(), chunks=64)).compute()
    assert detector.offset_ == expected.offset_
    assert_array_equal(labels, expected_labels)
    assert (labels == -1).sum() == 47


# ---------------------------------------------------------------------------
# The estimator


def test_the_estimator_follows_scikit_learns_conventions():
    detector = DaskDetector([0.1, 0.2], min_pts=3, contamination=0.1, n_tiles=2, sample_size=500, random_state=None)
    assert is_outlier_detector(detector)
    assert clone(detector).get_params() == detector.get_params()
    assert set(QELDODetector().get_params()) < set(detector.get_params())
    with pytest.raises(NotFittedError):
        detector.predict(np.zeros((2, 2)))


@pytest.mark.parametrize(
    "X, params",
    [
        (np.arange(8.0).reshape(4, 2), {"min_pts": 4}),  # no point can be core
        (uniform_square(np.random.default_rng(1)), {"eps_space": [1e-6, 1e-5]}),  # radii far too small
        (uniform_square(np.random.default_rng(1)), {"eps_space": [5.0]}),  # far too large
        (tied_normal(), {"eps_space": [0.3, 0.5, 0.8], "contamination": 0.1}),  # ties far from the share
        (scaled_normal(1.0, [1e170, 0.0]), {"min_pts": 3}),  # distances that underflow
    ],
)
def test_warnings_are_the_in_memory_estimators(X, params):
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        QELDODetector(**params).fit(X)
    with dask.config.set(scheduler="sync"), warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        DaskDetector(**params).fit(da.from_array(X, chunks=500))
    assert expected and [str(w.message) for w in got] == [str(w.message) for w in expected]
    assert {w.filename for w in got} == {__file__}


@pytest.mark.parametrize("sampled", [False, True], ids=["sample-of-every-row", "sample-of-some"])
@pytest.mark.parametrize(
    "X, warns, warns_sampled",
    [
        pytest.param(scaled_normal(1e-300), False, False, id="tiny-scale"),
        pytest.param(scaled_normal(1e300), False, False, id="huge-scale"),
        pytest.param(scaled_normal(1.0, [1e170, 0.0]), True, True, id="one-point-at-1e170"),
        # Told from the smallest magnitudes alone, a tiny value might have a near neighbour.
        pytest.param(scaled_normal(1.0, [0.0, 1e-150]), False, True, id="one-tiny-value-none-near"),
    ],
)
def test_warns_when_distances_may_underflow(X, warns, warns_sampled, sampled):
    detector = DaskDetector([0.5, 1.0], min_pts=1, sample_size=20 if sampled else len(X))
    with dask.config.set(scheduler="sync"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        detector.fit(da.from_array(X, chunks=20))
    messages = [str(w.message) for w in caught if "underflow" in str(w.message)]
    assert len(messages) == (warns_sampled if sampled else warns)


def test_a_refit_replaces_every_fitted_attribute():
    X = uniform_square(np.random.default_rng(2))
    with dask.config.set(scheduler="sync"):
        detector = DaskDetector(min_pts=3).fit(dd.from_pandas(pd.DataFrame(X, columns=["a", "b"]), npartitions=2))
        assert list(detector.feature_names_in_) == ["a", "b"]
        detector.fit(da.from_array(X[:, :1], chunks=500))
    assert not hasattr(detector, "feature_names_in_")
    assert detector.n_features_in_ == 1


# ---------------------------------------------------------------------------
# Fitted state: kept by the fit, named once by the graph of a prediction


def shipped_bytes(collection):
    """Bytes of the tasks of `collection`'s graph, each pickled on its own as
    the scheduler sends it to a worker: an object that every task holds counts
    once per task (pickled as one graph, it would count once)."""
    return sum(len(cloudpickle.dumps(task)) for task in dict(collection.__dask_graph__()).values())


def test_predictions_start_from_the_kept_fit_and_name_it_by_key(client, small_tiles):
    """After fit, scores and predictions run no fit task; a prediction's tasks
    name each fitted tile by its key, so they hold none of the training rows
    (10,000 of them, 160 kB, in the larger fit) and do not grow with them."""
    distributed = pytest.importorskip("distributed")
    rng = np.random.default_rng(13)
    X_new = rng.uniform(0.0, 1.0, (300, 2))
    sizes = []
    with client.as_current():
        for n in (1_000, 10_000):
            X = rng.uniform(0.0, 1.0, (n, 2))
            detector = DaskDetector([0.01, 0.03], min_pts=5, n_tiles=4).fit(da.from_array(X, chunks=1000))
            predicted = detector.score_samples(da.from_array(X_new, chunks=100))
            sizes.append(shipped_bytes(predicted))
            with distributed.get_task_stream(client) as ran:
                scores, predicted = dask.compute(detector.outlierness_score_, predicted)
            assert not [task["key"] for task in ran.data if "_fit_tile" in str(task["key"])]
            expected = QELDODetector([0.01, 0.03], min_pts=5).fit(X)
            assert_array_equal(scores, expected.outlierness_score_)
            assert_array_equal(predicted, expected.score_samples(X_new))
    assert abs(sizes[1] - sizes[0]) < 2_000, sizes


@pytest.mark.parametrize("shipped_by", ["scatter", "delayed"])
def test_an_in_memory_detector_scores_dask_blocks_shipped_once(shipped_by, client):
    """The recipe of docs/scaling.md: the fitted detector reaches the tasks once,
    whatever the number of blocks."""
    rng = np.random.default_rng(7)
    X, X_new = clusters_on_borders(rng), rng.uniform(-1.0, 1.5, (700, 2))
    detector = QELDODetector([0.05, 0.1, 0.2], min_pts=8).fit(X)
    with client.as_current():
        shipped = client.scatter(detector, broadcast=True) if shipped_by == "scatter" else dask.delayed(detector)
        blocks = da.from_array(X_new, chunks=(50, 2)).map_blocks(
            lambda block, d: d.score_samples(block), shipped, drop_axis=1, dtype=float, meta=np.empty(0)
        )
        assert_array_equal(blocks.compute(), detector.score_samples(X_new))
        # Once in the graph (delayed) or not at all (scattered), not once per block.
        assert shipped_bytes(blocks) < 2 * len(pickle.dumps(detector))


# ---------------------------------------------------------------------------
# A worker lost mid-run


def killing_plugin(stage, flag):
    """A worker plugin that ends its worker's process as a task of `stage` starts
    to run, once for the whole cluster (the first to create `flag`)."""
    distributed = pytest.importorskip("distributed")

    class KillOnce(distributed.WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish == "executing" and stage in str(key):
                try:
                    os.close(os.open(flag, os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    return
                os._exit(1)

    return KillOnce()


@pytest.mark.parametrize(
    "shuffle_method, stage",
    [
        ("tasks", "pieces"),
        ("tasks", "fit_tile"),
        ("tasks", "finish_tile"),
        ("p2p", "fit_tile"),
    ],
)
def test_a_worker_killed_mid_fit_ends_in_a_retry_or_an_error(own_client, shuffle_method, stage, tmp_path, small_tiles):
    client = own_client
    client.wait_for_workers(2, timeout=WORKERS_TIMEOUT)
    rng = np.random.default_rng(8)
    X = rng.normal(0.0, 1.0, (20_000, 3))
    expected = QELDODetector([0.1, 0.2, 0.4], min_pts=10).fit(X).outlierness_score_
    flag = tmp_path / "killed"
    client.register_plugin(killing_plugin(stage, str(flag)), name="kill-once")
    try:
        with client.as_current():
            detector = DaskDetector([0.1, 0.2, 0.4], min_pts=10, n_tiles=4, shuffle_method=shuffle_method)
            try:
                scores = detector.fit(da.from_array(X, chunks=2_500)).outlierness_score_.compute()
            except Exception as error:  # noqa: BLE001 - Dask gave up: it must say so, not return scores
                assert type(error).__module__.split(".")[0] in ("distributed", "dask"), repr(error)
            else:
                assert_array_equal(scores, expected)
    finally:
        client.unregister_worker_plugin("kill-once")
    assert flag.exists(), f"no worker was killed in {stage}"


# ---------------------------------------------------------------------------
# The approximate search: tiles of k-means cells, each holding the cells its own
# cells probe


def clusters_16d(rng):
    """Eight clusters in 16 dimensions, of varied spread, and scattered points."""
    centres = rng.uniform(0.0, 10.0, (8, 16))
    which = rng.integers(0, 8, 3000)
    points = centres[which] + rng.normal(0.0, 1.0, (3000, 16)) * rng.uniform(0.3, 0.8, 8)[which, None]
    return np.vstack([points, rng.uniform(-2.0, 12.0, (60, 16))])


# (eps_space, min_pts, approximate_params, n_tiles, leading row chunks, sample_size)
APPROXIMATE_CASES = {
    "each cell probing three": ([0.8, 1.2, 1.6, 2.4], 10, {"n_probe": 3}, None, (1000, 0, 700), None),
    "an infinite largest radius": ([1.0, 2.0, np.inf], 6, {"n_lists": 40, "n_probe": 2}, 5, (2000,), None),
    "min_pts above some cells' rows": ([1.5, 2.0, 3.0], 40, {"n_lists": 60, "n_probe": 4}, 8, (500, 500), None),
    # Cells trained on a third of the rows: not the in-memory index's.
    "cells from a sample": ([0.8, 1.6, 2.4], 10, {"n_probe": 3}, 3, (1000,), 1000),
}


@pytest.mark.parametrize("case", list(APPROXIMATE_CASES))
def test_approximate_scores_lie_between_the_exact_and_the_in_memory_ones(case, scheduler, small_tiles):
    """Never below the exact outlierness; with the in-memory index's cells (a
    sample of every row), never above the in-memory search's either; and the
    explanations and the saved detector agree with the scores."""
    pytest.importorskip("faiss")
    eps_space, min_pts, params, n_tiles, leading, sample_size = APPROXIMATE_CASES[case]
    rng = np.random.default_rng(sorted(APPROXIMATE_CASES).index(case))
    X, X_new = clusters_16d(rng), clusters_16d(rng)[::10]
    exact = QELDODetector(eps_space, min_pts=min_pts).fit(X)
    approximate = {"algorithm": "approximate", "approximate_params": params}
    in_memory = QELDODetector(eps_space, min_pts=min_pts, **approximate).fit(X)
    sampled = {} if sample_size is None else {"sample_size": sample_size}
    detector = DaskDetector(eps_space, min_pts=min_pts, n_tiles=n_tiles, **approximate, **sampled)
    detector.fit(da.from_array(X, chunks=(chunks_of(len(X), leading), -1)))
    assert detector.n_tiles_ > 1

    scores = detector.outlierness_score_.compute()
    assert (exact.outlierness_score_ <= scores).all()
    if sample_size is None:  # the in-memory index's cells
        assert (scores <= in_memory.outlierness_score_).all()
    assert (scores > exact.outlierness_score_).any()  # the data does leave neighbours out
    explained = detector.explain().compute()
    assert_array_equal(explained["outlierness"], scores)
    assert (explained["core_radius"] >= exact.explain()["core_radius"]).all()

    new_scores = detector.score_samples(X_new)
    assert (new_scores <= exact.score_samples(X_new)).all()
    assert_array_equal(detector.explain(X_new)["outlierness"], -new_scores)
    assert_array_equal(pickle.loads(pickle.dumps(detector)).score_samples(X_new), new_scores)


@pytest.mark.parametrize("how", ["every cell probed", "one tile"])
def test_approximate_search_at_its_exact_end_is_exact(how, scheduler, monkeypatch):
    """Probing every cell, each tile holds every row; one tile is the exact fit."""
    pytest.importorskip("faiss")
    X = clusters_16d(np.random.default_rng(7))
    X_new = X[::20] + 0.25
    params = {"eps_space": [0.8, 1.6, 2.4], "min_pts": 8}
    if how == "every cell probed":
        monkeypatch.setattr(qeldo_dask._geometry, "MIN_ROWS_PER_TILE", 1)
        approximate = {"approximate_params": {"n_lists": 30, "n_probe": 30, "n_candidates": len(X)}, "n_tiles": 4}
    else:
        approximate = {"approximate_params": {"n_probe": 1}}
    expected = QELDODetector(**params).fit(X)
    detector = DaskDetector(**params, algorithm="approximate", **approximate).fit(da.from_array(X, chunks=(1000, -1)))
    assert detector.n_tiles_ == (4 if how == "every cell probed" else 1)
    assert_array_equal(detector.outlierness_score_.compute(), expected.outlierness_score_)
    assert_array_equal(detector.score_samples(X_new), expected.score_samples(X_new))
    pd.testing.assert_frame_equal(detector.explain().compute(), expected.explain())
    pd.testing.assert_frame_equal(detector.explain(X_new), expected.explain(X_new))


@pytest.mark.parametrize(
    "params, match",
    [
        ({"nprobe": 8}, "unknown keys \\['nprobe'\\]"),
        ({"n_probe": 0}, "'n_probe'.*positive integer"),
        ({"n_candidates": 5}, "at least min_pts \\+ 1 \\(11\\)"),
        ({"n_lists": 501}, "\\['n_lists'\\] \\(501\\) must be at most the sample's \\d+ rows.*raise sample_size"),
    ],
)
def test_bad_approximate_parameters_are_refused(params, match, small_tiles):
    pytest.importorskip("faiss")
    X = clusters_16d(np.random.default_rng(8))
    detector = DaskDetector([1.0], algorithm="approximate", approximate_params=params, sample_size=500)
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match=match):
        detector.fit(da.from_array(X, chunks=1000))


def test_without_the_extra_the_approximate_search_fails_before_x_is_read(monkeypatch):
    monkeypatch.setitem(sys.modules, "faiss", None)  # what a missing module imports as
    with pytest.raises(ImportError, match=r'pip install "qeldo_cpp\[approximate\]"'):
        DaskDetector(algorithm="approximate").fit(unread((10, 2)))


# ---------------------------------------------------------------------------
# Refused input


@pytest.mark.parametrize(
    "X, eps_space, kwargs, error, message",
    [
        (np.ones((10, 2)), [0.1], {}, TypeError, "Dask array or a Dask DataFrame"),
        (da.ones((10, 2), chunks=5), [], {}, ValueError, "at least one radius"),
        (da.ones((10, 2), chunks=5), [0.1, np.nan], {}, ValueError, "NaN"),
        (da.ones((10, 2), chunks=5), [-0.1], {}, ValueError, "negative"),
        (da.ones(10, chunks=5), [0.1], {}, ValueError, "two-dimensional"),
        (da.ones((0, 2), chunks=5), [0.1], {}, ValueError, "at least one row"),
        (da.ones((0, 2), chunks=5), "auto", {}, ValueError, "at least one row"),
        (da.from_array(np.array([[0.0, 1.0], [np.inf, 0.0]])), [0.1], {}, ValueError, "NaN or infinity"),
        (da.from_array(np.array([[0.0, 1.0], [np.nan, 0.0]])), "auto", {}, ValueError, "NaN or infinity"),
        (da.from_array(np.array([[1j, 0.0]])), [0.1], {}, ValueError, "Complex data not supported"),
    ],
)
def test_refused_input(X, eps_space, kwargs, error, message):
    with dask.config.set(scheduler="sync"), pytest.raises(error, match=message):
        DaskDetector(eps_space, **kwargs).fit(X)


def test_predict_refuses_other_widths_and_non_finite_points():
    with dask.config.set(scheduler="sync"):
        detector = DaskDetector([0.02, 0.1], min_pts=3).fit(
            da.from_array(uniform_square(np.random.default_rng(9)), chunks=500)
        )
        for X_new in (np.zeros((4, 3)), da.zeros((4, 3), chunks=2)):
            with pytest.raises(
                ValueError, match="^X has 3 features, but QELDODetector is expecting 2 features as input"
            ):
                detector.predict(X_new)
        with pytest.raises(ValueError, match="NaN or infinity"):
            detector.predict(da.from_array(np.array([[0.0, np.nan]]))).compute()


def unread(shape):
    """A Dask array whose chunks fail the test when a task reads them."""

    def read(block):
        raise AssertionError("a task read X")

    return da.zeros(shape, chunks=5).map_blocks(read, dtype=float, meta=np.empty((0, 0)))


# The parameters both estimators have, refused in the same words.
# Checked as the in-memory estimator checks them.
SHARED = {"min_pts", "n_radii", "contamination"}


@pytest.mark.parametrize(
    "name, value",
    [
        ("min_pts", 2**64),
        ("min_pts", 2**63),  # one past what the engine takes
        ("min_pts", -(2**70)),
        ("min_pts", 2.0),
        ("n_radii", 0),
        ("n_radii", 100_000_000),
        ("contamination", 0.6),
        ("algorithm", "ball_tree"),
        ("n_tiles", -(2**64)),
        ("sample_size", 0),
        ("random_state", -1),
        ("random_state", "seed"),
    ],
)
def test_out_of_range_parameters_are_refused_before_x_is_read(name, value):
    with pytest.raises(ValueError, match=rf"^The '{name}' parameter of QELDODetector must be") as refused:
        DaskDetector(**{name: value}).fit(unread((10, 2)))
    if name in SHARED:  # the in-memory estimator's check, word for word
        with pytest.raises(ValueError) as by_estimator:
            QELDODetector(**{name: value}).fit(np.zeros((10, 2)))
        assert str(refused.value) == str(by_estimator.value)


@pytest.mark.parametrize(
    "n_rows, asked, made",
    [
        (30_000, 1_000, 1),
        (30_000, 5_000, 1),
        (65_000, 5, 3),
        (65_000, 3, 3),
        (65_000, 2, 2),
    ],
)
def test_tiles_hold_at_least_20000_rows_each(n_rows, asked, made):
    X = np.random.default_rng(n_rows + asked).uniform(0.0, 1.0, (n_rows, 2))
    with dask.config.set(scheduler="sync"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        detector = DaskDetector([0.002, 0.005, 0.01], min_pts=5, n_tiles=asked).fit(da.from_array(X, chunks=10_000))
        scores = detector.outlierness_score_.compute()
    assert detector.n_tiles_ == made
    lowered = [w for w in caught if f"n_tiles={asked} " in str(w.message)]
    assert len(lowered) == (made < asked), [str(w.message) for w in caught]
    assert {w.filename for w in lowered} <= {__file__}  # the warning points at the caller
    assert_array_equal(scores, QELDODetector([0.002, 0.005, 0.01], min_pts=5).fit(X).outlierness_score_)


@pytest.mark.parametrize("sampled", [False, True], ids=["every row sampled", "some rows sampled"])
def test_halos_that_would_hold_most_rows_leave_one_tile_and_the_same_scores(monkeypatch, sampled):
    """A radius that spans the data: four tiles would each hold every row. One is
    made instead, with a warning; fitted in memory where the sample holds every
    row, through the tile's tasks where not. Either way, on both threads."""
    monkeypatch.setattr(qeldo_dask._geometry, "MIN_ROWS_PER_TILE", 1)
    X = np.random.default_rng(3).normal(0.0, 1.0, (3000, 16))
    params = {"eps_space": [2.0, 4.0, 8.0], "min_pts": 6}
    expected = QELDODetector(**params).fit(X)
    detector = DaskDetector(**params, n_tiles=4, n_jobs=2, sample_size=1000 if sampled else len(X))
    with dask.config.set(scheduler="threads", num_workers=2), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        detector.fit(da.from_array(X, chunks=(700, -1)))
        scores, decision = dask.compute(detector.outlierness_score_, detector.decision_function(X[:200] + 0.5))
    assert detector.n_tiles_ == 1
    lowered = [w for w in caught if "n_tiles=4 would give halos" in str(w.message)]
    assert lowered and {w.filename for w in lowered} <= {__file__}  # the warning points at the caller
    assert_array_equal(scores, expected.outlierness_score_)
    assert_array_equal(decision, expected.decision_function(X[:200] + 0.5))
    assert_same_explanation(detector.explain().compute(), expected.explain())


# ---------------------------------------------------------------------------
# Input taken and refused as QELDODetector takes and refuses it


def frame(X, names=("a", "b")):
    return pd.DataFrame(X, columns=list(names))


def with_text(X, text):
    cells = X.astype(str)
    cells[3, 1] = text
    return cells


def with_missing(X):
    points = frame(X).astype("Float64")
    points.iloc[3, 1] = pd.NA
    return points


# Per case: points from X, and what the detector is fitted on ("array": X itself,
# "frame": X with columns "a" and "b").
INPUTS = {
    "nullable Float64 columns": (lambda X: frame(X).astype("Float64"), "frame"),
    "nullable Int64 columns": (lambda X: frame(np.round(X * 8.0)).astype("Int64"), "frame"),
    "bool and float columns": (lambda X: pd.DataFrame({"a": X[:, 0] > 0.5, "b": X[:, 1]}), "frame"),
    "numbers as text": (lambda X: X.astype(str), "array"),
    "text that is not a number": (lambda X: with_text(X, "n/a"), "array"),
    "complex numbers": (lambda X: X + 100j, "array"),
    "sparse matrix": (scipy.sparse.csr_matrix, "array"),
    "other column names": (lambda X: frame(X, ("c", "d")), "frame"),
    "column names, fitted without": (frame, "array"),
    "no column names, fitted with": (lambda X: X, "frame"),
    "column names of mixed types": (lambda X: frame(X, ("a", 1)), "frame"),
    "a missing value": (with_missing, "frame"),
    "one dimension": (lambda X: X[:, 0], "array"),
}
# qeldo.dask keeps its own messages for these: a task refuses non-finite values
# as it meets them, and a Dask collection has a fixed number of dimensions.
OWN_MESSAGES = {"a missing value", "one dimension"}
EPS_SPACE, MIN_PTS = [0.1, 0.2, 0.4], 3


def as_dask(X):
    if isinstance(X, pd.DataFrame):
        return dd.from_pandas(X, npartitions=3)
    return da.from_array(X, chunks=(30,) + X.shape[1:])


def outcome(run):
    """(("taken", result) or (error type, message), warnings) of `run()`."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("taken", np.asarray(run()))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            result = (type(error), str(error))
    return result, [str(w.message) for w in caught]


def assert_same(got, expected, first_line_only=False):
    (kind, value), warned = got
    (expected_kind, expected_value), expected_warned = expected
    assert kind == expected_kind, (value, expected_value)
    if kind == "taken":
        assert_array_equal(value, expected_value)
    elif first_line_only:  # the estimator's message goes on with the data
        assert value.startswith(expected_value.splitlines()[0]), (value, expected_value)
    else:
        assert value == expected_value
    # The warnings about column names, which name the class.
    assert [w for w in warned if "QELDODetector" in w] == [w for w in expected_warned if "QELDODetector" in w]


@pytest.fixture(scope="module")
def fitted_pairs():
    """Per kind of training data ("array" or "frame"): the in-memory estimator
    and qeldo.dask's, fitted on the same points; the tests only read them."""
    X = np.random.default_rng(14).uniform(0.0, 1.0, (90, 2))
    pairs = {}
    with dask.config.set(scheduler="sync"):
        for fitted_on, train in (("array", X), ("frame", frame(X))):
            in_memory = QELDODetector(EPS_SPACE, min_pts=MIN_PTS).fit(train)
            pairs[fitted_on] = in_memory, DaskDetector(EPS_SPACE, min_pts=MIN_PTS).fit(as_dask(train))
    return pairs


@pytest.mark.parametrize("case", list(INPUTS))
def test_predict_takes_and_refuses_what_the_estimator_does(case, fitted_pairs):
    make, fitted_on = INPUTS[case]
    X_new = make(np.random.default_rng(sorted(INPUTS).index(case)).uniform(0.0, 1.0, (40, 2)))
    estimator, detector = fitted_pairs[fitted_on]
    with dask.config.set(scheduler="sync"):
        expected = outcome(lambda: estimator.score_samples(X_new))
        assert_same(outcome(lambda: detector.score_samples(X_new)), expected)
        if case not in OWN_MESSAGES:
            lazy = outcome(lambda: detector.score_samples(as_dask(X_new)).compute())
            assert_same(lazy, expected, first_line_only=True)


@pytest.mark.parametrize("case", sorted(set(INPUTS) - OWN_MESSAGES))
def test_fit_takes_and_refuses_what_the_estimator_does(case):
    make = INPUTS[case][0]
    X = make(np.random.default_rng(sorted(INPUTS).index(case)).uniform(0.0, 1.0, (90, 2)))
    with dask.config.set(scheduler="sync"):
        expected = outcome(lambda: QELDODetector(EPS_SPACE, min_pts=MIN_PTS).fit(X).outlierness_score_)
        got = outcome(lambda: DaskDetector(EPS_SPACE, min_pts=MIN_PTS).fit(as_dask(X)).outlierness_score_.compute())
    assert_same(got, expected, first_line_only=True)


# ---------------------------------------------------------------------------
# The test cluster


def raised_from(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize(
    "errors, started",
    [
        ([TimeoutError("Nanny start timed out after 60s.")], True),
        ([raised_from(RuntimeError("Cluster failed to start"), OSError("Timed out trying to connect"))], True),
        ([TimeoutError("slow")] * START_ATTEMPTS, False),  # then it gives up
        ([raised_from(RuntimeError("Cluster failed to start"), OSError("Address already in use"))], False),
        ([ValueError("bad option")], False),
    ],
)
def test_cluster_start_is_tried_again_only_when_it_timed_out(errors, started):
    """A slow start is not a failure; any other error is, at once."""
    calls = []

    def make():
        calls.append(None)
        if len(calls) <= len(errors):
            raise errors[len(calls) - 1]
        return "cluster"

    if started:
        assert start_cluster(make) == "cluster"
    else:
        with pytest.raises(type(errors[-1])):
            start_cluster(make)
    assert len(calls) == len(errors) + started


def test_import_without_dask_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask.dataframe", None)
    monkeypatch.delitem(sys.modules, "qeldo.dask")
    with pytest.raises(ImportError, match=r"`dask` extra"):
        importlib.import_module("qeldo.dask")
