"""Resident memory stays flat over many rounds of every call, failing ones included."""

import ctypes
import gc
import os

import numpy as np
import pytest

import qeldo_cpp
from messages import BAD_RADIUS, DATA_EMPTY, EPS_EMPTY, MISMATCH, NOT_2D, NOT_FINITE, NOT_FITTED

ROWS, COLS = 2000, 3
ROUNDS, WARM_UP = 400, 40
# Growth allowed over ROUNDS rounds after the warm-up (about 0.2 MiB is seen): room for
# the allocators to settle. A leak of a single score array a round (ROWS doubles, 16 kB)
# would add 6.4 MB; one of the data copy (48 kB) or of the tree (2000 nodes) far more.
BOUND = 2 * 2**20

try:
    TRIM = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    TRIM = None

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")


def resident_bytes():
    gc.collect()
    # Free heap pages the allocator still holds would otherwise show up as growth.
    if TRIM is not None:
        TRIM(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect_error(error, message, call, *args):
    with pytest.raises(error) as info:
        call(*args)
    assert message is None or str(info.value) == message


def one_round(X, queries, eps_space, min_pts):
    detector = qeldo_cpp.QELDO(eps_space, min_pts)
    expect_error(RuntimeError, NOT_FITTED, detector.predict, queries)
    assert detector.fit(X) is detector
    scores = detector.outlierness_score
    predicted = detector.predict(queries)
    np.testing.assert_array_equal(detector.fit_predict(X), scores)
    np.testing.assert_array_equal(qeldo_cpp.qeldo(X, eps_space, min_pts), scores)

    # Every documented failure, on a fitted detector where one is involved.
    bad_X = X.copy()
    bad_X[ROWS // 2, 1] = np.nan
    expect_error(RuntimeError, NOT_2D, detector.fit, X[0])
    expect_error(ValueError, DATA_EMPTY, detector.fit_predict, X[:0])
    expect_error(ValueError, NOT_FINITE, detector.fit, bad_X)
    expect_error(ValueError, NOT_FINITE, qeldo_cpp.qeldo, bad_X, eps_space, min_pts)
    expect_error(ValueError, NOT_FINITE, detector.predict, bad_X[ROWS // 2 :])
    # fails at the first query, after the result is sized
    expect_error(ValueError, MISMATCH, detector.predict, queries[:, :2])
    expect_error(ValueError, EPS_EMPTY, qeldo_cpp.qeldo, X, [], min_pts)
    expect_error(ValueError, EPS_EMPTY, qeldo_cpp.QELDO([], min_pts).fit, X)
    expect_error(ValueError, BAD_RADIUS, qeldo_cpp.QELDO, [1.0, -1.0], 1)
    expect_error(ValueError, BAD_RADIUS, qeldo_cpp.qeldo, X, [np.nan], 1)
    expect_error(TypeError, None, qeldo_cpp.QELDO, eps_space, -1)
    np.testing.assert_array_equal(detector.outlierness_score, scores)
    np.testing.assert_array_equal(detector.predict(queries), predicted)


def test_resident_memory_stays_flat():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(ROWS, COLS))
    queries = rng.normal(size=(200, COLS))
    eps_space, min_pts = np.linspace(0.05, 0.3, 8), 5  # about 10 neighbours a point at the largest radius
    for _ in range(WARM_UP):
        one_round(X, queries, eps_space, min_pts)
    before = resident_bytes()
    for _ in range(ROUNDS):
        one_round(X, queries, eps_space, min_pts)
    growth = resident_bytes() - before
    assert growth < BOUND, f"resident memory grew by {growth / 2**20:.1f} MiB over {ROUNDS} rounds"
