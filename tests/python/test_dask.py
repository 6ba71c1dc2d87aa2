"""qeldo.dask: scores and predictions of a fit tile by tile, on a two-worker
cluster and on threads, against the engine's fit on the whole data."""

import asyncio
import importlib
import logging
import os
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from numpy.testing import assert_array_equal

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")

import qeldo.dask as qeldo_dask  # noqa: E402 - only once Dask is known to be there
from qeldo import QELDODetector, _engine  # noqa: E402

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
    """Let fit make tiles of any size: small data then crosses many tile borders,
    which is where a tile's view of the data can differ from the whole."""
    monkeypatch.setattr(qeldo_dask._geometry, "MIN_ROWS_PER_TILE", 1)


@pytest.fixture(params=["cluster", "threads"])
def scheduler(request):
    """Run the test body with the cluster or the threaded scheduler active."""
    if request.param == "cluster":
        with request.getfixturevalue("client").as_current():
            yield request.param
    else:
        with dask.config.set(scheduler="threads"):
            yield request.param


def whole_fit(X, eps_space, min_pts):
    return _engine.Detector(np.asarray(eps_space, dtype=float), min_pts).fit(X)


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


def mixture_3d(rng):
    centres = rng.uniform(0.0, 4.0, (5, 3))
    points = centres[rng.integers(0, 5, 2500)] + rng.normal(0.0, 0.3, (2500, 3))
    return np.vstack([points, rng.uniform(-1.0, 5.0, (100, 3))])


def chunks_of(n, sizes):
    """Row chunks: `sizes` as given, the rest in one last chunk."""
    return (*sizes, n - sum(sizes))


# (data, eps_space, min_pts, n_tiles, leading row chunks, empty ones included)
CASES = {
    "clusters across tile borders": (clusters_on_borders, [0.02, 0.05, 0.1, 0.2], 8, 6, (700, 0, 900)),
    "points on the borders, neighbours exactly at the radius": (on_a_grid, [0.1, 0.2, 0.25], 5, 5, (0, 400, 200)),
    "radius wider than a tile": (uniform_square, [0.05, 0.3, 0.6], 5, 9, (500,)),
    "min_pts above a tile's size": (uniform_square, [0.1, 0.3, 0.8], 200, 12, (300, 0, 0, 600)),
    "one tile": (clusters_on_borders, [0.02, 0.1, 0.2], 8, 1, (1000,)),
    "infinite radius, one tile": (clusters_on_borders, [0.05, np.inf, 0.1], 8, 4, (800,)),
    "three dimensions, empty first and last chunks": (mixture_3d, [0.1, 0.2, 0.4], 10, 8, (0, 1000, 1600, 0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_scores_and_predictions_match_the_whole_fit(case, scheduler, small_tiles):
    make, eps_space, min_pts, n_tiles, leading = CASES[case]
    rng = np.random.default_rng(sorted(CASES).index(case))
    X = make(rng)
    X_new = np.vstack([make(rng)[:300], [[1e6] * X.shape[1]]])
    chunks = chunks_of(len(X), leading)
    expected = whole_fit(X, eps_space, min_pts)

    detector = qeldo_dask.fit(da.from_array(X, chunks=(chunks, -1)), eps_space, min_pts, n_tiles=n_tiles)
    scores = detector.outlierness_score
    assert scores.chunks == (chunks,)
    assert_array_equal(scores.compute(), expected.outlierness_score)
    assert_array_equal(detector.predict(X_new), expected.predict(X_new))
    new_chunks = (0, 100, 201)
    lazy = detector.predict(da.from_array(X_new, chunks=(new_chunks, -1)))
    assert lazy.chunks == (new_chunks,)
    assert_array_equal(lazy.compute(), expected.predict(X_new))


@pytest.mark.parametrize("algorithm", ["brute", "kd_tree"])
def test_tiles_search_by_either_algorithm(algorithm, scheduler, small_tiles):
    rng = np.random.default_rng(41)
    centres = rng.uniform(0.0, 3.0, (4, 20))
    X = centres[rng.integers(0, 4, 1200)] + rng.normal(0.0, 0.3, (1200, 20))
    X_new = X[:50] + 0.5
    eps_space = [1.0, 1.5, 2.0]
    expected = whole_fit(X, eps_space, 6)
    detector = qeldo_dask.fit(da.from_array(X, chunks=(400, -1)), eps_space, 6, n_tiles=3, algorithm=algorithm)
    assert_array_equal(detector.outlierness_score.compute(), expected.outlierness_score)
    assert_array_equal(detector.predict(X_new), expected.predict(X_new))


def test_dataframe_input_keeps_its_partitions(scheduler, small_tiles):
    rng = np.random.default_rng(5)
    X = clusters_on_borders(rng)
    frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": rng.integers(0, 3, len(X))})
    ddf = dd.from_pandas(frame, npartitions=4)
    lengths = tuple(len(p) for p in ddf.partitions)
    expected = whole_fit(frame.to_numpy(dtype=float), [0.05, 0.1, 0.3], 6)

    detector = qeldo_dask.fit(ddf, [0.05, 0.1, 0.3], 6, n_tiles=4)
    assert detector.outlierness_score.chunks == (lengths,)
    assert_array_equal(detector.outlierness_score.compute(), expected.outlierness_score)
    assert_array_equal(detector.predict(ddf.head(50, npartitions=-1)), expected.predict(frame.head(50).to_numpy(float)))


def test_persisted_detector_scores_and_predicts_without_fitting_again(client, small_tiles):
    distributed = pytest.importorskip("distributed")
    X = clusters_on_borders(np.random.default_rng(6))
    expected = whole_fit(X, [0.05, 0.2], 8)
    with client.as_current():
        detector = qeldo_dask.fit(da.from_array(X, chunks=800), [0.05, 0.2], 8, n_tiles=4).persist()
        distributed.wait(detector.outlierness_score)  # the tiles come before the scores
        with distributed.get_task_stream(client) as ran:
            scores = detector.outlierness_score.compute()
            predicted = detector.predict(da.from_array(X[:40], chunks=20)).compute()
    assert_array_equal(scores, expected.outlierness_score)
    assert_array_equal(predicted, expected.predict(X[:40]))
    assert not [task["key"] for task in ran.data if "_fit_tile" in str(task["key"])]


def test_in_memory_detector_scores_dask_blocks(scheduler):
    rng = np.random.default_rng(7)
    X, X_new = clusters_on_borders(rng), rng.uniform(-1.0, 1.5, (700, 2))
    detector = QELDODetector([0.05, 0.1, 0.2], min_pts=8).fit(X)
    blocks = da.from_array(X_new, chunks=(250, 2)).map_blocks(detector.score_samples, drop_axis=1, dtype=float)
    assert_array_equal(blocks.compute(), detector.score_samples(X_new))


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
    expected = whole_fit(X, [0.1, 0.2, 0.4], 10).outlierness_score
    flag = tmp_path / "killed"
    client.register_plugin(killing_plugin(stage, str(flag)), name="kill-once")
    try:
        with client.as_current():
            detector = qeldo_dask.fit(
                da.from_array(X, chunks=2_500), [0.1, 0.2, 0.4], 10, n_tiles=4, shuffle_method=shuffle_method
            )
            try:
                scores = detector.outlierness_score.compute()
            except Exception as error:  # noqa: BLE001 - Dask gave up: it must say so, not return scores
                assert type(error).__module__.split(".")[0] in ("distributed", "dask"), repr(error)
            else:
                assert_array_equal(scores, expected)
    finally:
        client.unregister_worker_plugin("kill-once")
    assert flag.exists(), f"no worker was killed in {stage}"


# ---------------------------------------------------------------------------
# Refused input


@pytest.mark.parametrize(
    "X, eps_space, kwargs, error, message",
    [
        (np.ones((10, 2)), [0.1], {}, TypeError, "Dask array or a Dask DataFrame"),
        (da.ones((10, 2), chunks=5), [], {}, ValueError, "at least one radius"),
        (da.ones((10, 2), chunks=5), [0.1, np.nan], {}, ValueError, "NaN"),
        (da.ones((10, 2), chunks=5), [-0.1], {}, ValueError, "negative"),
        (da.ones((10, 2), chunks=5), [0.1], {"min_pts": 0}, ValueError, "min_pts"),
        (da.ones((10, 2), chunks=5), [0.1], {"n_tiles": 0}, ValueError, "n_tiles"),
        (da.ones(10, chunks=5), [0.1], {}, ValueError, "two-dimensional"),
        (da.ones((0, 2), chunks=5), [0.1], {}, ValueError, "at least one row"),
        (da.from_array(np.array([[0.0, 1.0], [np.inf, 0.0]])), [0.1], {}, ValueError, "NaN or infinity"),
        (da.from_array(np.array([[1j, 0.0]])), [0.1], {}, ValueError, "Complex data not supported"),
    ],
)
def test_refused_input(X, eps_space, kwargs, error, message):
    with dask.config.set(scheduler="sync"), pytest.raises(error, match=message):
        qeldo_dask.fit(X, eps_space, **kwargs)


def test_predict_refuses_other_widths_and_non_finite_points():
    with dask.config.set(scheduler="sync"):
        detector = qeldo_dask.fit(da.from_array(uniform_square(np.random.default_rng(9)), chunks=500), [0.1], 3)
        with pytest.raises(ValueError, match="3 columns"):
            detector.predict(np.zeros((4, 3)))
        with pytest.raises(ValueError, match="NaN or infinity"):
            detector.predict(da.from_array(np.array([[0.0, np.nan]]))).compute()


def unread(shape):
    """A Dask array whose chunks fail the test when a task reads them."""

    def read(block):
        raise AssertionError("a task read X")

    return da.zeros(shape, chunks=5).map_blocks(read, dtype=float, meta=np.empty((0, 0)))


@pytest.mark.parametrize(
    "name, value",
    [
        ("min_pts", 2**64),
        ("min_pts", 2**63),  # one past what the engine takes
        ("min_pts", -(2**70)),
        ("min_pts", 2.0),
        ("n_tiles", -(2**64)),
        ("sample_rows", 0),
        ("seed", -1),
        ("seed", None),
    ],
)
def test_out_of_range_arguments_are_refused_at_the_call(name, value):
    with pytest.raises(ValueError, match=rf"^The '{name}' parameter of qeldo\.dask\.fit must be") as refused:
        qeldo_dask.fit(unread((10, 2)), [0.1], **{name: value})
    if name == "min_pts":  # the estimator's own check, word for word
        with pytest.raises(ValueError) as by_estimator:
            QELDODetector([0.1], min_pts=value).fit(np.zeros((10, 2)))
        assert str(refused.value) == str(by_estimator.value).replace("QELDODetector", "qeldo.dask.fit")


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
        detector = qeldo_dask.fit(da.from_array(X, chunks=10_000), [0.002, 0.005, 0.01], 5, n_tiles=asked)
        scores = detector.outlierness_score.compute()
    assert detector.n_tiles == made
    lowered = [str(w.message) for w in caught if f"n_tiles={asked} " in str(w.message)]
    assert len(lowered) == (made < asked), [str(w.message) for w in caught]
    assert_array_equal(scores, whole_fit(X, [0.002, 0.005, 0.01], 5).outlierness_score)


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
    """(("taken", result) or (error type, message), warnings) of `run()`, with
    qeldo.dask's names in messages written as the estimator's."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("taken", np.asarray(run()))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            result = (type(error), str(error).replace("TiledDetector", "QELDODetector"))
    return result, [str(w.message).replace("TiledDetector", "QELDODetector") for w in caught]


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


def fitted_pair(fitted_on, X):
    train = frame(X) if fitted_on == "frame" else X
    return QELDODetector(EPS_SPACE, min_pts=MIN_PTS).fit(train), qeldo_dask.fit(as_dask(train), EPS_SPACE, MIN_PTS)


@pytest.mark.parametrize("case", list(INPUTS))
def test_predict_takes_and_refuses_what_the_estimator_does(case):
    make, fitted_on = INPUTS[case]
    rng = np.random.default_rng(sorted(INPUTS).index(case))
    X, X_new = rng.uniform(0.0, 1.0, (90, 2)), make(rng.uniform(0.0, 1.0, (40, 2)))
    with dask.config.set(scheduler="sync"):
        estimator, detector = fitted_pair(fitted_on, X)
        expected = outcome(lambda: 0.0 - estimator.score_samples(X_new))
        assert_same(outcome(lambda: detector.predict(X_new)), expected)
        if case not in OWN_MESSAGES:
            lazy = outcome(lambda: detector.predict(as_dask(X_new)).compute())
            assert_same(lazy, expected, first_line_only=True)


@pytest.mark.parametrize("case", sorted(set(INPUTS) - OWN_MESSAGES))
def test_fit_takes_and_refuses_what_the_estimator_does(case):
    make = INPUTS[case][0]
    X = make(np.random.default_rng(sorted(INPUTS).index(case)).uniform(0.0, 1.0, (90, 2)))
    with dask.config.set(scheduler="sync"):
        expected = outcome(lambda: QELDODetector(EPS_SPACE, min_pts=MIN_PTS).fit(X).outlierness_score_)
        got = outcome(lambda: qeldo_dask.fit(as_dask(X), EPS_SPACE, MIN_PTS).outlierness_score.compute())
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
