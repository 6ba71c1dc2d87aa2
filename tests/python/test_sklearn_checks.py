"""scikit-learn's own conformance checks for the estimator."""

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from qeldo import QELDODetector


# The checks fit on tiny data sets where the scores often cannot rank the points; the
# warnings saying so are expected there.
@pytest.mark.filterwarnings("ignore:Every training point has the same outlierness")
@pytest.mark.filterwarnings("ignore:min_pts .* is not smaller than the number of samples")
@parametrize_with_checks(
    [
        QELDODetector(),
        QELDODetector(eps_space=np.linspace(0.05, 1.0, 20), min_pts=5, contamination=0.1),
        QELDODetector(eps_space=[0.3, 0.1, np.inf, 0.3], min_pts=3, n_jobs=2),
    ]
)
def test_sklearn_conventions(estimator, check):
    check(estimator)
