import numpy as np
import pytest

import qeldo_cpp


@pytest.fixture
def line():
    """Points 0, 1, 2 and 10 on a line: small enough to score by hand."""
    return np.array([[0.0], [1.0], [2.0], [10.0]]), [10.0, 0.5, 1.5], 1


@pytest.fixture
def blobs():
    """Two clusters plus scattered points, so that scores take several values."""
    rng = np.random.default_rng(7)
    X = np.vstack(
        [
            rng.normal(0.0, 0.3, size=(30, 3)),
            rng.normal(3.0, 0.5, size=(30, 3)),
            rng.uniform(-4.0, 7.0, size=(10, 3)),
        ]
    )
    return X, [0.2, 0.4, 0.7, 1.0, 1.5], 3


@pytest.fixture
def fitted(blobs):
    X, eps_space, min_pts = blobs
    return qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
