"""scikit-learn's own conformance checks for the estimator."""

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from qeldo import QELDODetector


def _too_few_radii_for_a_tenth(estimator):
    # The checks ask for contamination=0.1 and accept fewer outliers when ties explain
    # it, never more. With four radii the highest tied group holds 118 of their 300
    # points, and a float contamination flags at least the highest group rather than
    # nobody.
    if np.size(estimator.eps_space) != 4:
        return {}
    why = "four radii: the highest tied group is 118 of 300 points, more than the tenth asked for"
    return dict.fromkeys(["check_outliers_train", "check_outliers_fit_predict"], why)


# The checks fit on tiny data sets where the scores often cannot rank the points; the
# warnings saying so are expected there.
@pytest.mark.filterwarnings("ignore:Every training point has the same outlierness")
@pytest.mark.filterwarnings("ignore:min_pts .* is not smaller than the number of samples")
@parametrize_with_checks(
    [
        QELDODetector(),
        QELDODetector(eps_space=np.linspace(0.05, 1.0, 20), min_pts=5, contamination=0.1),
        QELDODetector(eps_space=[0.3, 0.1, np.inf, 0.3], min_pts=3, n_jobs=2),
    ],
    expected_failed_checks=lambda estimator: _too_few_radii_for_a_tenth(estimator),
)
def test_sklearn_conventions(estimator, check):
    check(estimator)
