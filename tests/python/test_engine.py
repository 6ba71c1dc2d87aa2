"""qeldo._engine: the same scores on any number of threads, progress reports, other
Python threads running during a call, use from several threads at once, pickling,
and Ctrl-C in both modules."""

import copy
import os
import pickle
import selectors
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from threadpoolctl import threadpool_info, threadpool_limits

import qeldo_cpp
from messages import BAD_STATE, NEW_VERSION, NOT_FITTED
from qeldo import _engine
from qeldo_reference import reference_predict, reference_scores, squared_distances

N_JOBS = [None, 1, 2, 3, 8, -1]
CHANGED_STATE = BAD_STATE + ": contents that do not match their checksum."


def clustered(seed, n, dims=3):
    """Three clusters and some background noise; the radii below split it into several kinds of points."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-5.0, 5.0, size=(3, dims))
    X = centers[rng.integers(0, 3, size=n)] + rng.normal(0.0, 0.4, size=(n, dims))
    noise = rng.random(n) < 0.1
    X[noise] = rng.uniform(-8.0, 8.0, size=(noise.sum(), dims))
    return X


def grid(seed, n):
    """Integer points in the plane: many distances equal the integer radii exactly."""
    return np.random.default_rng(seed).integers(0, 7, size=(n, 2)).astype(np.float64)


def wide(seed, n, dims, offset=0.0, copies=0):
    """Clustered points in many dimensions, moved by `offset`, their first `copies` rows repeated."""
    X = clustered(seed, n, dims) + offset
    X[n - copies :] = X[:copies]
    return X


def root_radii(X, count):
    """Square roots of squared distances that occur in X, so that some pairs lie exactly on a radius."""
    d2 = squared_distances(X[:30], X)
    return np.sqrt(np.unique(d2[d2 > 0])[: 4 * count : 4])


WIDE_CASES = {
    # X, eps_space, min_pts, in many dimensions, where the matrix products are worth it
    "clustered 40-D": (wide(21, 400, 40), [0.5, 1.0, 2.0, 4.0, 8.0], 5),
    "far from the origin 24-D": (wide(22, 300, 24, offset=1e6), [0.5, 1.0, 2.0, 4.0], 4),
    "half copies 20-D": (wide(23, 300, 20, copies=150), [0.0, 0.5, 2.0, 4.0], 3),
    "on the radii 18-D": (
        (lambda G: (G, root_radii(G, 5), 2))(np.random.default_rng(24).integers(0, 3, size=(200, 18)).astype(float))
    ),
    "more neighbours than listed 16-D": (wide(25, 500, 16), [1.0, 2.0, 4.0, 8.0], 70),
}

CASES = {
    # X, eps_space, min_pts: several blocks of rows each, so that every thread gets some
    "clustered": (clustered(11, 900), [0.2, 0.4, 0.4, 0.8, 1.5, 3.0], 5),
    "grid": (grid(12, 700), [0.0, 1.0, 2.0, 3.0], 3),
}


@pytest.fixture(params=["blobs", *CASES])
def case(request):
    return request.getfixturevalue("blobs") if request.param == "blobs" else CASES[request.param]


@pytest.fixture
def queries():
    return np.random.default_rng(5).uniform(-6.0, 8.0, size=(300, 3))


def fitted_engine(X, eps_space, min_pts):
    return _engine.Detector(eps_space, min_pts).fit(X)


# ---------------------------------------------------------------------------
# Scores


class TestThreads:
    @pytest.mark.parametrize("n_jobs", N_JOBS)
    def test_scores_equal_qeldo_cpp_and_the_reference(self, case, n_jobs, capfd):
        X, eps_space, min_pts = case
        Q = np.random.default_rng(6).uniform(X.min() - 1.0, X.max() + 1.0, size=(200, X.shape[1]))
        expected = reference_scores(X, eps_space, min_pts)
        expected_predicted = reference_predict(X, eps_space, min_pts, Q)
        native = qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
        capfd.readouterr()

        detector = _engine.Detector(eps_space, min_pts)
        scores = detector.fit_predict(X, n_jobs=n_jobs)
        np.testing.assert_array_equal(scores, expected)
        np.testing.assert_array_equal(scores, native.outlierness_score)
        np.testing.assert_array_equal(detector.outlierness_score, expected)
        predicted = detector.predict(Q, n_jobs=n_jobs)
        np.testing.assert_array_equal(predicted, expected_predicted)
        np.testing.assert_array_equal(predicted, native.predict(Q))

    @pytest.mark.parametrize("algorithm", ["kd_tree", "brute", "auto"])
    @pytest.mark.parametrize("n_jobs", [None, 2])
    @pytest.mark.parametrize("data", WIDE_CASES.values(), ids=WIDE_CASES.keys())
    def test_every_algorithm_gives_the_reference_scores(self, data, n_jobs, algorithm):
        X, eps_space, min_pts = data
        Q = np.vstack([X[:20] + 0.25, np.random.default_rng(9).normal(size=(40, X.shape[1])) + X.mean(axis=0)])
        detector = _engine.Detector(eps_space, min_pts)
        np.testing.assert_array_equal(
            detector.fit_predict(X, n_jobs=n_jobs, algorithm=algorithm), reference_scores(X, eps_space, min_pts)
        )
        np.testing.assert_array_equal(
            detector.predict(Q, n_jobs=n_jobs, algorithm=algorithm), reference_predict(X, eps_space, min_pts, Q)
        )
        found = _engine.core_distances(X, min_pts, n_jobs=n_jobs, algorithm=algorithm).distances
        np.testing.assert_array_equal(found, _engine.core_distances(X, min_pts, algorithm="kd_tree").distances)

    def test_unknown_algorithm_is_refused(self, blobs):
        X, eps_space, min_pts = blobs
        with pytest.raises(ValueError, match='`algorithm` must be "auto", "kd_tree" or "brute"; got "ball_tree".'):
            _engine.Detector(eps_space, min_pts).fit(X, algorithm="ball_tree")

    @pytest.mark.parametrize("n_jobs", N_JOBS)
    def test_core_distances_are_the_distances_to_the_kth_nearest_other_point(self, case, n_jobs):
        X, eps_space, min_pts = case
        d2 = np.sort(squared_distances(X, X), axis=1)  # column 0: the point itself
        expected = np.sqrt(d2[:, min_pts]) if min_pts < len(X) else np.full(len(X), np.inf)

        found = _engine.core_distances(X, min_pts, n_jobs=n_jobs)
        assert found.min_pts == min_pts
        np.testing.assert_array_equal(found.distances, expected)
        # A fit that takes them gives the same scores as one that searches.
        reusing = _engine.Detector(eps_space, min_pts).fit(X, n_jobs=n_jobs, core_distances=found)
        np.testing.assert_array_equal(reusing.outlierness_score, fitted_engine(X, eps_space, min_pts).outlierness_score)

    @pytest.mark.parametrize(
        "other",
        [
            lambda X, m: (X[:-1], m),
            lambda X, m: (X * 16.0, m),
            lambda X, m: (X, m + 1),
            lambda X, m: (X[::-1], m),
            lambda X, m: (np.where(X == X.max(), X.max() * 0.75, X), m),
        ],
        ids=["one row fewer", "another magnitude", "another min_pts", "rows reversed", "one value changed"],
    )
    def test_core_distances_of_other_data_are_refused(self, blobs, other):
        X, eps_space, min_pts = blobs
        detector = fitted_engine(X, eps_space, min_pts)
        before = detector.outlierness_score
        found = _engine.core_distances(*other(X, min_pts))
        with pytest.raises(ValueError, match="`core_distances` belong to other data or another `min_pts`."):
            detector.fit(X, core_distances=found)
        np.testing.assert_array_equal(detector.outlierness_score, before)

    @settings(
        max_examples=40,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    @given(
        X=hnp.arrays(
            np.float64,
            st.tuples(st.integers(1, 300), st.integers(1, 3)),
            elements=st.integers(-4, 4).map(float),
        ),
        eps_space=st.lists(st.sampled_from([0.0, 0.5, 1.0, 1.5, 2.0, 3.0]), min_size=1, max_size=6),
        min_pts=st.integers(0, 8),
        n_jobs=st.sampled_from([2, 3, 8]),
    )
    def test_generated_data_scores_like_qeldo_cpp(self, X, eps_space, min_pts, n_jobs):
        expected = qeldo_cpp.qeldo(X, eps_space, min_pts)
        np.testing.assert_array_equal(_engine.Detector(eps_space, min_pts).fit_predict(X, n_jobs=n_jobs), expected)

    @pytest.mark.parametrize(
        "call",
        [
            lambda d, X: d.fit(X, n_jobs=0),
            lambda d, X: d.fit_predict(X, n_jobs=0),
            lambda d, X: d.predict(X, n_jobs=0),
            lambda d, X: _engine.core_distances(X, 3, n_jobs=0),
        ],
        ids=["fit", "fit_predict", "predict", "core_distances"],
    )
    def test_zero_jobs_is_refused(self, blobs, call):
        X, eps_space, min_pts = blobs
        detector = fitted_engine(X, eps_space, min_pts)
        before = detector.outlierness_score
        with pytest.raises(ValueError, match="`n_jobs` == 0"):
            call(detector, X[:10])
        np.testing.assert_array_equal(detector.outlierness_score, before)


# ---------------------------------------------------------------------------
# float32 input: read as it is when it is C-contiguous, converted otherwise; either
# way it scores as its float64 conversion, bit for bit.

FLOAT32_FORMS = {
    "C-contiguous": lambda X: X,
    "Fortran": np.asfortranarray,
    "strided": lambda X: np.repeat(X, 2, axis=0)[::2],
    "big-endian": lambda X: X.astype(">f4"),
    "list": lambda X: X.tolist(),
}


@pytest.mark.parametrize("algorithm", ["kd_tree", "brute"])
@pytest.mark.parametrize("form", FLOAT32_FORMS.values(), ids=FLOAT32_FORMS.keys())
def test_float32_scores_as_its_float64_conversion(form, algorithm):
    X32 = (clustered(13, 400, 6) + 100.0).astype(np.float32)  # off the origin: float32 keeps fewer digits
    Q32 = (clustered(14, 100, 6) + 100.0).astype(np.float32)
    X64, Q64 = X32.astype(np.float64), Q32.astype(np.float64)
    eps_space, min_pts = [0.3, 0.6, 1.2, 2.4], 4
    expected = _engine.Detector(eps_space, min_pts).fit(X64, algorithm=algorithm)
    assert np.unique(expected.outlierness_score).size > 2

    # The core distances of either serve a fit on the other.
    distances = _engine.core_distances(form(X32), min_pts, algorithm=algorithm)
    detector = _engine.Detector(eps_space, min_pts).fit(X64, core_distances=distances)
    np.testing.assert_array_equal(detector.outlierness_score, expected.outlierness_score)
    distances = _engine.core_distances(X64, min_pts, algorithm=algorithm)
    scores = detector.fit_predict(form(X32), algorithm=algorithm, core_distances=distances)
    np.testing.assert_array_equal(scores, expected.outlierness_score)

    np.testing.assert_array_equal(detector.predict(form(Q32), algorithm=algorithm), expected.predict(Q64))
    explanations = [(detector.explain(), expected.explain()), (detector.explain(form(Q32)), expected.explain(Q64))]
    for found, wanted in explanations:
        assert found.keys() == wanted.keys()
        for key in wanted:
            np.testing.assert_array_equal(found[key], wanted[key], err_msg=key)


@pytest.fixture(scope="module")
def float32_matrix():
    return np.random.default_rng(31).normal(size=(20_000, 64)).astype(np.float32)


FLOAT32_READS = {
    "fit": lambda X, small: _engine.Detector([4.0, 8.0], 10).fit(X),
    "fit_predict": lambda X, small: _engine.Detector([4.0, 8.0], 10).fit_predict(X),
    "core_distances": lambda X, small: _engine.core_distances(X, 10),
    "predict": lambda X, small: small.predict(X),
    "explain": lambda X, small: small.explain(X),
}


@pytest.mark.parametrize("call", FLOAT32_READS.values(), ids=FLOAT32_READS.keys())
def test_C_contiguous_float32_is_read_without_a_copy(float32_matrix, call):
    # NumPy reports its arrays to tracemalloc; the core's own float64 copy, in native
    # memory, it does not see. A float64 conversion would take twice the float32
    # array's size; the results themselves are a few small arrays.
    small = _engine.Detector([4.0, 8.0], 10).fit(float32_matrix[:500])
    tracemalloc.start()
    try:
        call(float32_matrix, small)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < float32_matrix.nbytes / 2


# ---------------------------------------------------------------------------
# Progress


class Recorder:
    """A progress callable that keeps every report and the thread it came on."""

    def __init__(self):
        self.reports = []
        self.threads = set()

    def __call__(self, stage, done, total):
        self.reports.append((stage, done, total))
        self.threads.add(threading.get_ident())


def assert_well_formed(reports, stages):
    """One run of reports per stage, in order, each from 0 up to its total, reached once, at its end."""
    runs = []
    for stage, done, total in reports:
        if not runs or runs[-1][0] != stage:
            runs.append((stage, []))
        runs[-1][1].append((done, total))
    assert [stage for stage, _ in runs] == stages
    for stage, run in runs:
        done = [d for d, _ in run]
        total = run[0][1]
        assert all(t == total for _, t in run), stage
        assert done[0] == 0 and done[-1] == total, (stage, done)
        assert done == sorted(done), (stage, done)
        assert total not in done[:-1], (stage, done)


CALLS = {
    # the call, given a detector fitted on X, X, new points and keyword arguments; its stages
    "fit": (lambda d, X, Q, **kw: d.fit(X, **kw), ["search", "sweep"]),
    "fit_predict": (lambda d, X, Q, **kw: d.fit_predict(X, **kw), ["search", "sweep"]),
    "fit with core distances": (
        lambda d, X, Q, **kw: d.fit(X, core_distances=_engine.core_distances(X, d.min_pts), **kw),
        ["search", "sweep"],
    ),
    "predict": (lambda d, X, Q, **kw: d.predict(Q, **kw), ["predict"]),
    "core_distances": (lambda d, X, Q, **kw: _engine.core_distances(X, d.min_pts, **kw), ["distances"]),
}


class TestProgress:
    @pytest.mark.parametrize("n_jobs", [1, 4])
    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_each_stage_counts_up_to_its_total_on_the_calling_thread(self, blobs, queries, call, n_jobs):
        X, eps_space, min_pts = blobs
        run, stages = call
        recorder = Recorder()
        run(fitted_engine(X, eps_space, min_pts), X, queries, n_jobs=n_jobs, progress=recorder)
        assert_well_formed(recorder.reports, stages)
        assert recorder.threads == {threading.get_ident()}

    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_nothing_is_shown_without_a_progress_callable(self, blobs, queries, call, capfd):
        X, eps_space, min_pts = blobs
        detector = fitted_engine(X, eps_space, min_pts)
        capfd.readouterr()
        call[0](detector, X, queries, n_jobs=2)
        assert capfd.readouterr() == ("", "")

    class Failure(Exception):
        pass

    @pytest.mark.parametrize("n_jobs", [1, 4])
    @pytest.mark.parametrize("failing_call", [1, 2], ids=["first call", "second call"])
    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_an_exception_raised_in_it_ends_the_call_and_changes_nothing(
        self, blobs, queries, call, failing_call, n_jobs
    ):
        X, eps_space, min_pts = blobs
        detector = fitted_engine(X, eps_space, min_pts)
        scores, predicted = detector.outlierness_score, detector.predict(queries)
        calls = []

        def progress(stage, done, total):
            calls.append(stage)
            if len(calls) == failing_call:
                raise self.Failure(stage)

        other = clustered(21, 2000)
        with pytest.raises(self.Failure):
            call[0](detector, other, queries, n_jobs=n_jobs, progress=progress)
        assert len(calls) == failing_call
        np.testing.assert_array_equal(detector.outlierness_score, scores)
        np.testing.assert_array_equal(detector.predict(queries), predicted)


# ---------------------------------------------------------------------------
# Other Python threads during a call, and calls from several threads


CHILD_OTHER_THREAD = """
import signal, threading, time
import numpy as np
from qeldo import _engine

big = {data}
entered = threading.Event()
ticks = 0

class Announcing:
    # Read by the fit itself, before it searches: once this runs, the fit has begun.
    def __array__(self, dtype=None, copy=None):
        entered.set()
        return big

def tick():
    # Each tick hands the interpreter lock back and takes it again: a fit that kept
    # the lock while it searches would let through one tick at most before its end.
    global ticks
    entered.wait()
    while ticks < 10:
        ticks += 1
        time.sleep(0)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=tick).start()
detector = _engine.Detector({settings})
try:
    try:
        detector.fit(Announcing())
    finally:
        # Stopped part way, a first fit leaves the detector unfitted. Reported here, so
        # that a Ctrl-C coming after a fit that finished cannot keep the report back.
        finished = detector.outlierness_score.size > 0
        print("report: the other thread ticked", ticks, "times; the fit finished:", finished, flush=True)
except KeyboardInterrupt:
    pass
"""


def test_other_threads_run_during_a_fit(child):
    # With no progress callable, the fit takes the interpreter lock only to look for
    # signals: another thread runs meanwhile, and here ends the fit (about ten seconds
    # long) with Ctrl-C once it has ticked. Were the lock held, the fit would end first.
    c = child(CHILD_OTHER_THREAD.format(settings=SLOW_SETTINGS, data=SLOW_DATA))
    begin = c.read_until(b"report: ", 0, timeout=120)
    end = c.read_until(b"\n", begin, timeout=120)
    assert c.output[begin : end - 1].decode() == "the other thread ticked 10 times; the fit finished: False"
    assert c.process.wait(timeout=60) == 0


def test_progress_is_reported_at_most_about_ten_times_a_second():
    X = np.random.default_rng(32).normal(size=(15_000, 3))
    reports = []

    def progress(stage, done, total):
        reports.append((stage, done, total))
        if len(reports) == 1:
            time.sleep(0.11)  # so that a report is due when the first block of points is done

    start = time.monotonic()
    _engine.Detector([0.5, 1.0, 50.0], 150).fit(X, progress=progress)
    elapsed = time.monotonic() - start
    assert_well_formed(reports, ["search", "sweep"])
    between = len(reports) - 4  # besides each stage's start and end
    assert between >= 1
    # Each report in between comes at least 100 ms after the one before.
    assert between <= elapsed / 0.1


def test_predictions_from_several_threads_while_another_refits():
    eps_space, min_pts = [0.3, 0.6, 1.0, 2.0], 8
    A, B = clustered(41, 3000), clustered(42, 2500)
    Q = np.random.default_rng(43).uniform(-8.0, 8.0, size=(2000, 3))
    expected = [fitted_engine(Z, eps_space, min_pts).predict(Q) for Z in (A, B)]
    assert not np.array_equal(*expected)
    detector = fitted_engine(A, eps_space, min_pts)

    def refit():
        for k in range(16):
            detector.fit(B if k % 2 == 0 else A, n_jobs=2, progress=lambda *_: None)

    def predict(i):
        # Some with a progress callable, which takes the interpreter lock from inside the call.
        return detector.predict(Q, n_jobs=1 + i % 3, progress=(lambda *_: None) if i % 2 else None)

    with ThreadPoolExecutor(max_workers=6) as pool:
        refitting = pool.submit(refit)
        predictions = list(pool.map(predict, range(60)))
        refitting.result()
    for p in predictions:
        assert any(np.array_equal(p, e) for e in expected)
    np.testing.assert_array_equal(detector.predict(Q), expected[0])  # the last refit was on A


def run_child(script, timeout=120):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


@pytest.mark.skipif(
    not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2, reason="needs two usable processors"
)
def test_every_core_means_every_core_the_process_may_use():
    # Threads of the process counted while the fit reports progress, under an
    # affinity mask of one processor; two threads asked for by number show that the
    # count sees helper threads at all.
    script = textwrap.dedent(
        """
        import os, numpy as np
        from qeldo import _engine
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        X = np.random.default_rng(8).normal(size=(40_000, 3))
        for n_jobs in (-1, 2):
            seen = []
            progress = lambda *_: seen.append(len(os.listdir("/proc/self/task")))
            _engine.Detector([0.1, 0.5], 30).fit(X, n_jobs=n_jobs, progress=progress)
            print(n_jobs, max(seen) - min(seen))
        """
    )
    child = run_child(script)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["-1 0", "2 1"]


def test_reading_a_detector_while_another_thread_fits_it():
    # In a child process: a deadlock then fails the test instead of hanging the suite.
    script = textwrap.dedent(
        """
        import pickle, threading
        import numpy as np
        from qeldo import _engine

        X = np.random.default_rng(51).normal(size=(10_000, 3))
        d = _engine.Detector([0.5, 1.0, 50.0], 100).fit(X[:500])
        old = d.outlierness_score
        started = threading.Event()
        # The progress callable uses the detector too: the fit holds it only to finish.
        fitting = threading.Thread(target=lambda: d.fit(X, progress=lambda *_: (d.predict(X[:3]), started.set())))
        fitting.start()
        started.wait()
        seen = [d.outlierness_score, pickle.loads(pickle.dumps(d)).outlierness_score]
        print(d.min_pts, d.eps_space.tolist())
        fitting.join()
        new = d.outlierness_score
        print(all(np.array_equal(s, old) or np.array_equal(s, new) for s in seen))
        """
    )
    try:
        child = run_child(script, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("reading the detector during a fit did not return")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["100 [0.5, 1.0, 50.0]", "True"]


# ---------------------------------------------------------------------------
# The BLAS's threads


# A count that is neither one nor a usual default, for the BLAS libraries to have
# before each call: a call must leave it as it found it.
BLAS_THREADS_BEFORE = 3


def blas_threads():
    # OpenMP builds (faiss's OpenBLAS) keep a count per thread, which the engine leaves alone.
    return [
        lib["num_threads"]
        for lib in threadpool_info()
        if lib["user_api"] == "blas" and lib.get("threading_layer") != "openmp"
    ]


def on_a_second_thread(call):
    result = []
    thread = threading.Thread(target=lambda: result.append(call()))
    thread.start()
    thread.join()
    return result[0]


@pytest.fixture
def blas_before():
    if not blas_threads():
        pytest.skip("no BLAS library whose threads threadpoolctl counts")
    with threadpool_limits(limits=BLAS_THREADS_BEFORE, user_api="blas"):
        assert set(blas_threads()) == {BLAS_THREADS_BEFORE}
        yield


def searching_by_products(rng):
    """Calls that multiply matrices, each given a progress callable."""
    fitted = _engine.Detector([1.0, 2.0, 4.0], 4).fit(rng.normal(size=(400, 8)))
    return {
        "brute predict": lambda progress: fitted.predict(
            rng.normal(size=(300, 8)), algorithm="brute", progress=progress
        ),
        # A fit's first pass multiplies from fewer coordinates on than other searches do.
        "automatic fit, 32 columns": lambda progress: _engine.Detector([1.0, 8.0], 4).fit(
            rng.normal(size=(400, 32)), progress=progress
        ),
        "automatic fit, 39 columns": lambda progress: _engine.Detector([1.0, 8.0], 4).fit(
            rng.normal(size=(400, 39)), progress=progress
        ),
        "automatic core distances, 32 columns": lambda progress: _engine.core_distances(
            rng.normal(size=(400, 32)), 4, progress=progress
        ),
    }


SEARCHES_BY_PRODUCTS = list(searching_by_products(np.random.default_rng(0)))


@pytest.mark.usefixtures("blas_before")
class TestBlasThreads:
    # The core runs its products on its own threads; a BLAS that started threads of
    # its own for each of them would crowd the processors several times over.
    @pytest.mark.parametrize("second_thread", [False, True], ids=["main thread", "second thread"])
    @pytest.mark.parametrize("search", SEARCHES_BY_PRODUCTS)
    def test_one_thread_while_the_products_run_and_the_count_back_after(self, search, second_thread):
        call = searching_by_products(np.random.default_rng(71))[search]
        seen = []

        def run():
            call(lambda *_: seen.append(blas_threads()))

        on_a_second_thread(run) if second_thread else run()
        assert seen and all(set(s) == {1} for s in seen)
        assert set(blas_threads()) == {BLAS_THREADS_BEFORE}
        assert set(on_a_second_thread(blas_threads)) == {BLAS_THREADS_BEFORE}

    def test_a_call_that_ends_leaves_one_thread_to_a_call_still_running(self):
        # The first call ends while the second waits in its first progress report; the
        # second then still multiplies on one thread, and only its end restores the count.
        rng = np.random.default_rng(72)
        fitted = _engine.Detector([1.0, 2.0, 4.0], 4).fit(rng.normal(size=(400, 8)))
        Q = rng.normal(size=(300, 8))
        first_in, second_in, first_done = threading.Event(), threading.Event(), threading.Event()
        seen_by_second = []

        def first_progress(*_):
            if not first_in.is_set():
                first_in.set()
                assert second_in.wait(60)

        def second_progress(*_):
            if not second_in.is_set():
                second_in.set()
                assert first_done.wait(60)
            seen_by_second.append(blas_threads())

        def first():
            fitted.predict(Q, algorithm="brute", progress=first_progress)
            first_done.set()

        def second():
            assert first_in.wait(60)
            fitted.predict(Q, algorithm="brute", progress=second_progress)

        with ThreadPoolExecutor(max_workers=2) as pool:
            for call in [pool.submit(first), pool.submit(second)]:
                call.result()
        assert seen_by_second and all(set(s) == {1} for s in seen_by_second)
        assert set(blas_threads()) == {BLAS_THREADS_BEFORE}


# ---------------------------------------------------------------------------
# Pickling


class TestPickle:
    @pytest.mark.parametrize(
        "duplicate",
        [lambda d: pickle.loads(pickle.dumps(d)), copy.deepcopy, copy.copy],
        ids=["pickle", "deepcopy", "copy"],
    )
    def test_fitted_detector_round_trips(self, case, queries, duplicate):
        X, eps_space, min_pts = case
        Q = queries[:, : X.shape[1]]
        original = fitted_engine(X, eps_space, min_pts)
        copied = duplicate(original)
        assert copied is not original
        np.testing.assert_array_equal(copied.outlierness_score, original.outlierness_score)
        np.testing.assert_array_equal(copied.predict(Q), original.predict(Q))
        np.testing.assert_array_equal(copied.predict(X), original.outlierness_score)
        np.testing.assert_array_equal(copied.eps_space, original.eps_space)
        assert copied.min_pts == original.min_pts
        # The copy is a detector of its own: refitting one leaves the other.
        copied.fit(X[: len(X) // 2])
        np.testing.assert_array_equal(original.predict(Q), fitted_engine(X, eps_space, min_pts).predict(Q))

    def test_every_protocol_round_trips_or_refuses_cleanly(self):
        # Protocols 0 and 1 once aborted the interpreter: run them in a child.
        script = textwrap.dedent(
            """
            import pickle, numpy as np, qeldo_cpp
            from qeldo import QELDODetector, _engine
            X = np.random.default_rng(3).normal(size=(60, 2))
            Q = np.random.default_rng(4).normal(size=(9, 2)) * 2
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                again = lambda d: pickle.loads(pickle.dumps(d, protocol=protocol))
                fitted = _engine.Detector([0.2, 0.5, 1.0], 4).fit(X)
                assert (again(fitted).predict(Q) == fitted.predict(Q)).all()
                assert again(_engine.Detector([0.5], 4)).outlierness_score.size == 0
                estimator = QELDODetector(min_pts=4).fit(X)
                assert (again(estimator).score_samples(Q) == estimator.score_samples(Q)).all()
                try:
                    pickle.dumps(qeldo_cpp.QELDO([0.5], 4), protocol=protocol)
                except TypeError as e:
                    print(protocol, e)
            """
        )
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        refusal = "cannot pickle 'qeldo_cpp.QELDO' object"
        assert child.stdout.splitlines() == [f"{p} {refusal}" for p in range(pickle.HIGHEST_PROTOCOL + 1)]

    def test_unfitted_detector_round_trips(self, blobs):
        X, eps_space, min_pts = blobs
        copied = pickle.loads(pickle.dumps(_engine.Detector(eps_space, min_pts)))
        np.testing.assert_array_equal(copied.eps_space, np.sort(eps_space))
        assert copied.min_pts == min_pts
        assert copied.outlierness_score.size == 0
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            copied.predict(X)
        np.testing.assert_array_equal(copied.fit_predict(X), fitted_engine(X, eps_space, min_pts).outlierness_score)

    @staticmethod
    def tampered(state, index, value):
        return state[:index] + (value,) + state[index + 1 :]

    TAMPERINGS = {
        # name: (change to the state, message)
        "version 3": (lambda s: TestPickle.tampered(s, 0, 3), NEW_VERSION),
        "version 0": (lambda s: TestPickle.tampered(s, 0, 0), NEW_VERSION),
        "version as text": (lambda s: TestPickle.tampered(s, 0, "1"), NEW_VERSION),
        "huge version": (lambda s: TestPickle.tampered(s, 0, 2**70), NEW_VERSION),
        "one item short": (lambda s: s[:-1], NEW_VERSION),
        "version 1 with a checksum": (lambda s: TestPickle.tampered(s, 0, 1), NEW_VERSION),
        "one item extra": (lambda s: s + (None,), NEW_VERSION),
        "empty": (lambda s: (), NEW_VERSION),
        "points of one dimension": (lambda s: TestPickle.tampered(s, 4, s[4].ravel()), BAD_STATE),
        "threshold missing": (lambda s: TestPickle.tampered(s, 5, s[5][:-1]), BAD_STATE),
        "score extra": (lambda s: TestPickle.tampered(s, 6, np.append(s[6], 0.0)), BAD_STATE),
        "row of points missing": (lambda s: TestPickle.tampered(s, 4, s[4][:-1]), BAD_STATE),
        "scale of three": (lambda s: TestPickle.tampered(s, 3, 3.0), BAD_STATE),
        "score above one": (lambda s: TestPickle.tampered(s, 6, s[6] + 2.0), BAD_STATE),
        "NaN point": (lambda s: TestPickle.tampered(s, 4, np.where(s[4] == s[4][0, 0], np.nan, s[4])), BAD_STATE),
        "radii out of order": (lambda s: TestPickle.tampered(s, 1, s[1][::-1]), BAD_STATE),
        "threshold beyond the largest radius": (
            lambda s: TestPickle.tampered(s, 5, np.full_like(s[5], (s[1][-1] * s[3]) ** 2 * 2)),
            BAD_STATE,
        ),
        "negative min_pts": (lambda s: TestPickle.tampered(s, 2, -1), BAD_STATE),
        "scale as text": (lambda s: TestPickle.tampered(s, 3, "one"), BAD_STATE),
        "points as text": (lambda s: TestPickle.tampered(s, 4, "points"), BAD_STATE),
        "layout repeating a row": (lambda s: TestPickle.tampered(s, 7, np.zeros_like(s[7])), BAD_STATE),
        "layout one row short": (lambda s: TestPickle.tampered(s, 7, s[7][:-1]), BAD_STATE),
        "points scaled by three": (lambda s: TestPickle.tampered(s, 4, s[4] * 3.0), BAD_STATE),
        "scale halved with its points": (
            lambda s: TestPickle.tampered(TestPickle.tampered(s, 3, s[3] / 2), 4, s[4] / 2),
            BAD_STATE,
        ),
        "checksum as text": (lambda s: TestPickle.tampered(s, 8, "sum"), BAD_STATE),
        # Valid in every other respect: only the checksum tells.
        "scale doubled": (lambda s: TestPickle.tampered(s, 3, s[3] * 2), CHANGED_STATE),
        "a score changed": (lambda s: TestPickle.tampered(s, 6, np.r_[float(s[6][0] == 0), s[6][1:]]), CHANGED_STATE),
        "thresholds halved": (lambda s: TestPickle.tampered(s, 5, s[5] / 2), CHANGED_STATE),
        "radii doubled": (lambda s: TestPickle.tampered(s, 1, s[1] * 2), CHANGED_STATE),
        "min_pts changed": (lambda s: TestPickle.tampered(s, 2, s[2] + 1), CHANGED_STATE),
        "checksum changed": (lambda s: TestPickle.tampered(s, 8, s[8] ^ 1), CHANGED_STATE),
    }

    @pytest.mark.parametrize("tamper", TAMPERINGS.values(), ids=TAMPERINGS.keys())
    def test_tampered_state_is_refused_with_value_error(self, blobs, tamper):
        change, message = tamper
        state = fitted_engine(*blobs).__getstate__()
        blank = _engine.Detector.__new__(_engine.Detector)
        with pytest.raises(ValueError, match=message):
            blank.__setstate__(change(state))

    def test_a_state_written_before_checksums_loads_and_predicts_the_same(self, blobs, queries):
        X, eps_space, min_pts = blobs
        original = fitted_engine(X, eps_space, min_pts)
        state = original.__getstate__()
        loaded = _engine.Detector.__new__(_engine.Detector)
        loaded.__setstate__((1,) + state[1:8])
        Q = queries[:, : X.shape[1]]
        np.testing.assert_array_equal(loaded.predict(Q), original.predict(Q))
        np.testing.assert_array_equal(loaded.outlierness_score, original.outlierness_score)
        assert loaded.__getstate__()[8] == state[8]

    def test_points_that_are_floats_are_saved_as_float32(self, blobs, queries):
        # Half the file; and read as float64 too, as a state of such points may come.
        X, eps_space, min_pts = blobs
        original = fitted_engine(X.astype(np.float32), eps_space, min_pts)
        state = original.__getstate__()
        assert state[4].dtype == np.float32
        Q = queries[:, : X.shape[1]]
        for points in (state[4], state[4].astype(np.float64)):
            loaded = _engine.Detector.__new__(_engine.Detector)
            loaded.__setstate__(self.tampered(state, 4, points))
            np.testing.assert_array_equal(loaded.predict(Q), original.predict(Q))
            assert loaded.__getstate__()[8] == state[8]

    def test_any_layout_of_the_rows_predicts_the_same(self, blobs, queries):
        # The saved layout only spares work on loading; searches are exact in any.
        X, eps_space, min_pts = blobs
        original = fitted_engine(X, eps_space, min_pts)
        state = original.__getstate__()
        shuffled = np.random.default_rng(5).permutation(state[7])
        loaded = _engine.Detector.__new__(_engine.Detector)
        loaded.__setstate__(self.tampered(state, 7, shuffled))
        Q = queries[:, : X.shape[1]]
        np.testing.assert_array_equal(loaded.predict(Q), original.predict(Q))
        np.testing.assert_array_equal(loaded.predict(X), original.outlierness_score)


# ---------------------------------------------------------------------------
# Ctrl-C


SLOW_DATA = "np.random.default_rng(61).normal(size=(100_000, 3))"
SLOW_SETTINGS = "[0.5, 1.0, 50.0], 500"  # a fit of about ten seconds, and 100 progress reports
# Pending signals are looked for along with each progress report, at most ten times
# a second: a call stops at the first look after Ctrl-C, so at most one report comes
# after it. The others counted are those the child made before this process, busy
# elsewhere, sent the signal: about one per 100 ms of such delay.
REPORTS_AFTER_CTRL_C = 10


class Child:
    """A child Python process whose raw standard output is read as it comes."""

    # A suite started in the background (`cmd &` in a script) passes SIGINT on ignored,
    # and Python then leaves it ignored: the child takes it as a terminal delivers it.
    TAKES_CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

    def __init__(self, script):
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.TAKES_CTRL_C + script], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.output = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def read_until(self, marker, start, timeout):
        """Reads until `marker` occurs in the output after offset `start`; returns where it ends."""
        deadline = time.monotonic() + timeout
        while (found := self.output.find(marker, start)) < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                self.fail(f"no {marker!r} within {timeout} s")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                self.fail(f"output ended before {marker!r}")
            self.output += chunk
        return found + len(marker)

    def fail(self, why):
        self.process.kill()
        _, err = self.process.communicate(timeout=60)
        pytest.fail(f"{why}; output: {self.output[-2000:]!r}; errors: {err.decode(errors='replace')}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=60)
        self.selector.close()


@pytest.fixture
def child():
    children = []

    def start(script):
        children.append(Child(script))
        return children[-1]

    yield start
    for c in children:
        c.close()


CHILD_ENGINE = """
import numpy as np
from qeldo import _engine

small = np.random.default_rng(62).normal(size=(300, 3))
detector = _engine.Detector({settings}).fit(small)
before = detector.outlierness_score
big = {data}
started = []

def progress(stage, done, total):
    if not started:
        started.append(stage)
        print("started", flush=True)
    print("progress", flush=True)

try:
    detector.fit(big, n_jobs={n_jobs}, progress=progress)
except KeyboardInterrupt:
    print("report: interrupted, scores kept:", np.array_equal(detector.outlierness_score, before), flush=True)
else:
    print("report: the fit ended", flush=True)
"""

CHILD_QELDO_CPP = """
import numpy as np
import qeldo_cpp

small = np.random.default_rng(62).normal(size=(300, 3))
detector = qeldo_cpp.QELDO({settings}).fit(small)
before = detector.outlierness_score
big = {data}
print("\\nready", flush=True)
try:
    detector.fit(big)
except KeyboardInterrupt:
    print("\\nreport: interrupted, scores kept:", np.array_equal(detector.outlierness_score, before), flush=True)
else:
    print("\\nreport: the fit ended", flush=True)
"""


def interrupt(child, started_at, mark):
    """Sends SIGINT once the slow fit runs; returns the child's report and the number of
    progress reports after `started_at`, each of which writes `mark`."""
    os.kill(child.process.pid, signal.SIGINT)
    begin = child.read_until(b"report: ", started_at, timeout=60)
    end = child.read_until(b"\n", begin, timeout=60)
    return child.output[begin : end - 1].decode(), child.output.count(mark, started_at, begin)


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_ctrl_c_stops_an_engine_fit(child, n_jobs):
    c = child(CHILD_ENGINE.format(settings=SLOW_SETTINGS, data=SLOW_DATA, n_jobs=n_jobs))
    started = c.read_until(b"started\n", 0, timeout=120)
    report, reports_after = interrupt(c, started, b"progress")
    assert report == "interrupted, scores kept: True"
    assert reports_after <= REPORTS_AFTER_CTRL_C
    assert c.process.wait(timeout=60) == 0


def test_ctrl_c_stops_a_qeldo_cpp_fit(child):
    c = child(CHILD_QELDO_CPP.format(settings=SLOW_SETTINGS, data=SLOW_DATA))
    ready = c.read_until(b"\nready\n", 0, timeout=120)
    # The slow fit's first bar: drawn in place, so ended by "\r" and not by a line feed.
    started = c.read_until(b"Building neighborhood graph:", ready, timeout=120)
    # The console bar is drawn again at each report.
    report, reports_after = interrupt(c, started, b"\r")
    assert report == "interrupted, scores kept: True"
    assert reports_after <= REPORTS_AFTER_CTRL_C
    assert c.process.wait(timeout=60) == 0


CHILD_ESTIMATOR = """
import contextlib
import numpy as np, pandas as pd
from sklearn.exceptions import NotFittedError
from qeldo import QELDODetector, _detector

@contextlib.contextmanager
def announcing(verbose):
    started = []
    def progress(stage, done, total):
        if not started:
            started.append(stage)
            print("started", flush=True)
        print("progress", flush=True)
    yield progress

small = pd.DataFrame(np.random.default_rng(62).normal(size=(300, 3)), columns=["a", "b", "c"])
detector = QELDODetector({settings})
if {refit}:
    detector.fit(small)
before = small.iloc[:40]
labels = detector.predict(before) if {refit} else None
_detector.ProgressBars = announcing
try:
    detector.fit({data})
except KeyboardInterrupt:
    try:
        kept = np.array_equal(detector.predict(before), labels)
    except NotFittedError:
        kept = "not fitted"
    print("report: interrupted, detector kept:", kept, flush=True)
else:
    print("report: the fit ended", flush=True)
"""


@pytest.mark.parametrize("algorithm", ["auto", "approximate"])
@pytest.mark.parametrize("refit", [True, False], ids=["refit", "first fit"])
def test_ctrl_c_leaves_an_estimator_as_it_was(child, refit, algorithm):
    if algorithm == "approximate":
        pytest.importorskip("faiss")
    # The new data has another width, so a half-done refit would show in predict.
    c = child(
        CHILD_ESTIMATOR.format(
            settings=f"[0.5, 1.0, 50.0], min_pts=500, algorithm={algorithm!r}",
            data="np.random.default_rng(61).normal(size=(100_000, 4))",
            refit=refit,
        )
    )
    started = c.read_until(b"started\n", 0, timeout=120)
    report, reports_after = interrupt(c, started, b"progress")
    assert report == "interrupted, detector kept: " + ("True" if refit else "not fitted")
    assert reports_after <= REPORTS_AFTER_CTRL_C
    assert c.process.wait(timeout=60) == 0
