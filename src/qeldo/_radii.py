"""The radius values used when ``eps_space="auto"``."""

from __future__ import annotations

import operator

import numpy as np

# Level of the core-distance quantile at the middle radius, the one that decides
# the default labels.
MIDDLE_LEVEL = 0.9

# The most radii eps_space="auto" makes. A score is a share of the radii, so more
# only refine scores below a millionth, while every radius costs memory and time
# (about 90 bytes each while the list is made). Larger counts are refused rather
# than shortened: repeated radii each count, so a shorter list would change scores.
MAX_N_RADII = 1_000_000


def eps_space_from_core_distances(kdist: np.ndarray, n_radii: int) -> np.ndarray:
    """Radius values spread over the points' core distances, the middle one at
    their 90th percentile.

    ``kdist[i]`` is the distance from point i to its ``min_pts``-th nearest other
    point (0 when it has that many duplicates, ``inf`` when the data set has too
    few points). The radius at index ``m = n_radii // 2`` is the 90th percentile of
    the finite core distances. The ``m`` radii below it split the lower nine
    tenths of the core distances into equal-count steps and the ``n_radii - 1 - m``
    above it the upper tenth, with half a step beyond each end: the quantile levels
    are ``0.9 * (j + 1/2) / (m + 1/2)`` for ``j = 0 .. m`` and
    ``0.9 + 0.1 * (j - m) / (n_radii - m - 1/2)`` above. One radius is the 90th
    percentile, two are the 30th and the 90th, thirty run from the 2.9th to the
    99.7th.

    Why: a fitted point is an outlier at radius eps exactly when eps is below its
    reach value ``min over j of max(kdist[j], d(i, j))``, which lies between the
    smallest core distance and the point's own. The score is a step function of
    that value and the radii only place the steps. The default labels (outlier at
    more than half of the radii) flag exactly the points whose reach value is above
    the radius at index ``m``: at the 90th percentile, that is at most about a
    tenth of the points, those that no dense region reaches within the distance at
    which nine points in ten are core, whatever the scale and for any ``n_radii``.
    Equal-count steps on either side keep the ranking.

    How the labels of this rule compare with LocalOutlierFactor's and
    IsolationForest's is measured in benchmarks/QUALITY.md (written by
    benchmarks/quality.py); the alternatives tried before it are recorded in
    docs/radii.md.

    Returns ``n_radii`` sorted, finite, non-negative float64 values; all zeros
    when no core distance is finite (then no point can be core at any radius,
    and every score is 1 whatever the radii).
    """
    n = operator.index(n_radii)
    if not 1 <= n <= MAX_N_RADII:
        raise ValueError(f"n_radii must be from 1 to {MAX_N_RADII:,}, got {n:,}.")
    kdist = np.asarray(kdist, dtype=np.float64).ravel()
    if np.isnan(kdist).any() or (kdist < 0).any():
        raise ValueError("Core distances must not be negative or NaN.")
    finite = kdist[np.isfinite(kdist)]
    if finite.size == 0:
        return np.zeros(n)
    m = n // 2
    # Parenthesised so that the middle level is exactly MIDDLE_LEVEL whatever m:
    # the default labels then do not depend on n_radii.
    below = MIDDLE_LEVEL * ((np.arange(m + 1) + 0.5) / (m + 0.5))
    above = MIDDLE_LEVEL + (1.0 - MIDDLE_LEVEL) * np.arange(1, n - m) / (n - m - 0.5)
    # Sorted again in case interpolation rounding breaks the order by an ulp.
    return np.sort(np.quantile(finite, np.r_[below, above]))
