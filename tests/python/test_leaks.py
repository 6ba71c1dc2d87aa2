"""Resident memory stays flat over many rounds of every call, failing ones included.

Each case is measured in a Python process of its own (this file, run as a script):
the pytest process carries whatever earlier tests left in it, such as Dask's threads
and caches, and their growth would pass for a leak here."""

import ctypes
import gc
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import qeldo_cpp
from messages import (
    BAD_RADIUS,
    BAD_STATE,
    DATA_EMPTY,
    EPS_EMPTY,
    MISMATCH,
    NEW_VERSION,
    NO_JOBS,
    NOT_2D,
    NOT_FINITE,
    NOT_FITTED,
    OTHER_DATA,
)
from qeldo import _engine

ROWS, COLS = 2000, 3
EPS_SPACE, MIN_PTS = np.linspace(0.05, 0.3, 8), 5  # about 10 neighbours a point at the largest radius
ROUNDS, WARM_UP = 400, 40
# Growth allowed over ROUNDS rounds after the warm-up (up to about 0.2 MiB is seen):
# room for the allocators to settle. A leak of a single score array a round (ROWS
# doubles, 16 kB) adds about 7 MiB in every case; one of an input (48 kB, new each
# round) about 19 MiB, and one of the tree (2000 nodes) more still.
BOUND = 2 * 2**20
# A case takes a few seconds on an idle machine; the rest is room for a loaded one.
TIMEOUT = 600


try:
    TRIM = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    TRIM = None

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm"),
    pytest.mark.slow,  # hundreds of rounds of every call, each case in a process of its own
]


def resident_bytes():
    gc.collect()
    # Free heap pages the allocator still holds would otherwise show up as growth.
    if TRIM is not None:
        TRIM(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect_error(error, message, call, *args, **kwargs):
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert message is None or str(info.value).startswith(message), str(info.value)


def inputs():
    """The same data every time, in new arrays: a reference kept to an input shows as growth."""
    rng = np.random.default_rng(21)
    X = rng.normal(size=(ROWS, COLS))
    queries = rng.normal(size=(200, COLS))
    bad_X = X.copy()
    bad_X[ROWS // 2, 1] = np.nan
    return X, bad_X, queries


# ---------------------------------------------------------------------------
# Cases: each builds what its rounds share and returns a round, which takes inputs().


def qeldo_cpp_calls():
    def one_round(X, bad_X, queries):
        detector = qeldo_cpp.QELDO(EPS_SPACE, MIN_PTS)
        expect_error(RuntimeError, NOT_FITTED, detector.predict, queries)
        assert detector.fit(X) is detector
        scores = detector.outlierness_score
        predicted = detector.predict(queries)
        np.testing.assert_array_equal(detector.fit_predict(X), scores)
        np.testing.assert_array_equal(qeldo_cpp.qeldo(X, EPS_SPACE, MIN_PTS), scores)

        # Every documented failure, on a fitted detector where one is involved.
        expect_error(RuntimeError, NOT_2D, detector.fit, X[0])
        expect_error(ValueError, DATA_EMPTY, detector.fit_predict, X[:0])
        expect_error(ValueError, NOT_FINITE, detector.fit, bad_X)
        expect_error(ValueError, NOT_FINITE, qeldo_cpp.qeldo, bad_X, EPS_SPACE, MIN_PTS)
        expect_error(ValueError, NOT_FINITE, detector.predict, bad_X[ROWS // 2 :])
        # fails at the first query, after the result is sized
        expect_error(ValueError, MISMATCH, detector.predict, queries[:, :2])
        expect_error(ValueError, EPS_EMPTY, qeldo_cpp.qeldo, X, [], MIN_PTS)
        expect_error(ValueError, EPS_EMPTY, qeldo_cpp.QELDO([], MIN_PTS).fit, X)
        expect_error(ValueError, BAD_RADIUS, qeldo_cpp.QELDO, [1.0, -1.0], 1)
        expect_error(ValueError, BAD_RADIUS, qeldo_cpp.qeldo, X, [np.nan], 1)
        expect_error(TypeError, None, qeldo_cpp.QELDO, EPS_SPACE, -1)
        np.testing.assert_array_equal(detector.outlierness_score, scores)
        np.testing.assert_array_equal(detector.predict(queries), predicted)

    return one_round


def engine_calls():
    X, _, queries = inputs()
    native = qeldo_cpp.QELDO(EPS_SPACE, MIN_PTS).fit(X)
    scores, predicted = native.outlierness_score, native.predict(queries)
    distances = _engine.core_distances(X, MIN_PTS).distances

    def one_round(X, _, queries):
        detector = _engine.Detector(EPS_SPACE, MIN_PTS)
        expect_error(RuntimeError, NOT_FITTED, detector.predict, queries)
        # One thread and several; a callable makes the call take the interpreter lock from inside.
        assert detector.fit(X, n_jobs=1) is detector
        np.testing.assert_array_equal(detector.outlierness_score, scores)
        np.testing.assert_array_equal(detector.predict(queries, n_jobs=1), predicted)
        np.testing.assert_array_equal(detector.fit_predict(X, n_jobs=2, progress=lambda *_: None), scores)
        np.testing.assert_array_equal(detector.predict(queries, n_jobs=2, progress=lambda *_: None), predicted)
        found = _engine.core_distances(X, MIN_PTS, n_jobs=2)
        assert found.min_pts == MIN_PTS
        np.testing.assert_array_equal(found.distances, distances)
        reused = detector.fit_predict(X, n_jobs=1, progress=lambda *_: None, core_distances=found)
        np.testing.assert_array_equal(reused, scores)

        # Pickle round trips: of a fitted detector, and of an unfitted one that is fitted after loading.
        copied = pickle.loads(pickle.dumps(detector))
        np.testing.assert_array_equal(copied.outlierness_score, scores)
        np.testing.assert_array_equal(copied.predict(queries, n_jobs=2), predicted)
        blank = pickle.loads(pickle.dumps(_engine.Detector(EPS_SPACE, MIN_PTS)))
        assert blank.outlierness_score.size == 0
        assert blank.fit(X, core_distances=found) is blank
        np.testing.assert_array_equal(blank.outlierness_score, scores)

    return one_round


def engine_failures():
    X, _, queries = inputs()
    detector = _engine.Detector(EPS_SPACE, MIN_PTS).fit(X)
    scores, predicted = detector.outlierness_score, detector.predict(queries)
    state = detector.__getstate__()
    # Refused after the arrays in them are read, and before anything is read.
    bad_states = [
        (BAD_STATE, state[:6] + (np.append(state[6], 0.0),) + state[7:]),
        (BAD_STATE, state[:4] + (np.where(state[4] == state[4][0, 0], np.nan, state[4]),) + state[5:]),
        (NEW_VERSION, (3,) + state[1:]),
    ]

    def one_round(X, bad_X, queries):
        expect_error(RuntimeError, NOT_FITTED, _engine.Detector(EPS_SPACE, MIN_PTS).predict, queries)
        expect_error(RuntimeError, NOT_2D, detector.fit, X[0])
        expect_error(ValueError, DATA_EMPTY, detector.fit_predict, X[:0])
        for n_jobs in [1, 2]:
            expect_error(ValueError, NOT_FINITE, detector.fit, bad_X, n_jobs=n_jobs)
            expect_error(ValueError, NOT_FINITE, detector.predict, bad_X[ROWS // 2 :], n_jobs=n_jobs)
            expect_error(ValueError, MISMATCH, detector.predict, queries[:, :2], n_jobs=n_jobs)
            expect_error(ValueError, NOT_FINITE, _engine.core_distances, bad_X, MIN_PTS, n_jobs=n_jobs)
        others = _engine.core_distances(X[:-1], MIN_PTS)  # new each round, like the other inputs
        expect_error(ValueError, OTHER_DATA, detector.fit, X, core_distances=others)
        expect_error(ValueError, NO_JOBS, detector.fit, X, n_jobs=0)
        expect_error(ValueError, EPS_EMPTY, _engine.Detector([], MIN_PTS).fit, X)
        expect_error(ValueError, BAD_RADIUS, _engine.Detector, [1.0, -1.0], 1)
        expect_error(TypeError, None, _engine.Detector, EPS_SPACE, -1)
        expect_error(RuntimeError, NOT_2D, _engine.core_distances, X[0], MIN_PTS)
        expect_error(ValueError, DATA_EMPTY, _engine.core_distances, X[:0], MIN_PTS)
        expect_error(TypeError, None, _engine.core_distances, X, -1)
        for message, bad in bad_states:
            blank = _engine.Detector.__new__(_engine.Detector)
            expect_error(ValueError, message, blank.__setstate__, bad)
        np.testing.assert_array_equal(detector.outlierness_score, scores)
        np.testing.assert_array_equal(detector.predict(queries), predicted)

    return one_round


class Stop(Exception):
    pass


class StopAt:
    """A progress callable that raises Stop at its `report`-th report."""

    def __init__(self, report):
        self.report = report
        self.reports = 0

    def __call__(self, stage, done, total):
        self.reports += 1
        if self.reports == self.report:
            raise Stop(stage)


PROGRESS_CALLS = [
    # the call, given a fitted detector, data, queries, their core distances and keyword
    # arguments; the reports it makes however fast it runs (a stage's start and end)
    (lambda d, X, Q, found, **kw: d.fit(X, **kw), 4),
    (lambda d, X, Q, found, **kw: d.fit_predict(X, core_distances=found, **kw), 4),
    (lambda d, X, Q, found, **kw: d.predict(Q, **kw), 2),
    (lambda d, X, Q, found, **kw: _engine.core_distances(X, d.min_pts, **kw), 2),
]


def raising_progress():
    X, _, queries = inputs()
    detector = _engine.Detector(EPS_SPACE, MIN_PTS).fit(X)
    scores, predicted = detector.outlierness_score, detector.predict(queries)
    # Stopped fits are on other data, which a fit that kept anything would show.
    found = _engine.core_distances(X[::-1] * 1.5, MIN_PTS)

    def one_round(X, _, queries):
        other = X[::-1] * 1.5
        # Each call stopped at every report: before, between and after its stages; one
        # thread and several take turns, so that each stop is made with both in a round.
        for i, (call, reports) in enumerate(PROGRESS_CALLS):
            for report in range(1, reports + 1):
                progress = StopAt(report)
                n_jobs = 1 + (i + report) % 2
                expect_error(Stop, None, call, detector, other, queries, found, n_jobs=n_jobs, progress=progress)
                assert progress.reports == report
        np.testing.assert_array_equal(detector.outlierness_score, scores)
        np.testing.assert_array_equal(detector.predict(queries), predicted)

    return one_round


CASES = {
    "qeldo_cpp": qeldo_cpp_calls,
    "engine": engine_calls,
    "engine failures": engine_failures,
    "engine progress raising": raising_progress,
}


def growth_over_rounds(case):
    one_round = CASES[case]()
    for _ in range(WARM_UP):
        one_round(*inputs())
    before = resident_bytes()
    for _ in range(ROUNDS):
        one_round(*inputs())
    return resident_bytes() - before


@pytest.mark.parametrize("case", CASES)
def test_resident_memory_stays_flat(case, tmp_path):
    result = tmp_path / "growth"
    # Run as a script, the child has this folder and not the working one first on its
    # path: the source tree cannot shadow the installed modules wherever pytest runs.
    child = subprocess.run(
        [sys.executable, __file__, case, str(result)],
        stdout=subprocess.DEVNULL,  # qeldo_cpp draws its progress bars there
        stderr=subprocess.PIPE,
        text=True,
        timeout=TIMEOUT,
    )
    assert child.returncode == 0, child.stderr
    growth = int(result.read_text())
    assert growth < BOUND, f"resident memory grew by {growth / 2**20:.1f} MiB over {ROUNDS} rounds"


if __name__ == "__main__":
    name, path = sys.argv[1:]
    with open(path, "w") as f:
        f.write(str(growth_over_rounds(name)))
