"""Brute-force NumPy scores, written straight from the definition.

At a radius eps a point is core when at least `min_pts` other points lie within
eps of it, reached when it is core or within eps of a core point, and an outlier
otherwise; its score is the share of radius values at which it is an outlier.

Squared distances are accumulated column by column in float64, in the same order
as the native code, so that boundary ties fall the same way and scores can be
compared bit for bit.
"""

import numpy as np


def squared_distances(a, b):
    """(len(a), len(b)) matrix of squared Euclidean distances, summed axis by axis."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    d2 = np.zeros((a.shape[0], b.shape[0]))
    for k in range(a.shape[1]):
        diff = a[:, k, None] - b[None, :, k]
        d2 += diff * diff
    return d2


def _radii(eps_space):
    return np.asarray(eps_space, dtype=np.float64).ravel()


def _core(d2, eps2, min_pts):
    within = d2 <= eps2
    others = within.sum(axis=1) - within.diagonal()  # a point does not count itself
    return others >= min_pts


def reference_scores(X, eps_space, min_pts):
    """Score of every row of X at the radii eps_space."""
    d2 = squared_distances(X, X)
    radii = _radii(eps_space)
    counts = np.zeros(d2.shape[0])
    for eps in radii:
        eps2 = eps * eps
        core = _core(d2, eps2, min_pts)
        reached = core | ((d2 <= eps2) & core[None, :]).any(axis=1)
        counts += ~reached
    return counts / radii.size


def reference_predict(X, eps_space, min_pts, queries):
    """Scores of new points against X: only points of X that are core can reach them."""
    d2 = squared_distances(X, X)
    q2 = squared_distances(queries, X)
    radii = _radii(eps_space)
    counts = np.zeros(q2.shape[0])
    for eps in radii:
        eps2 = eps * eps
        core = _core(d2, eps2, min_pts)
        reached = ((q2 <= eps2) & core[None, :]).any(axis=1)
        counts += ~reached
    return counts / radii.size


def reference_predict_by_reach(X, eps_space, min_pts, queries):
    """Scores of new points as prediction decides them, in one step instead of per radius.

    A new point that no fitted point, core within the largest radius, lies within the
    largest radius of is an outlier at every radius value. Otherwise v is the smallest
    squared distance at which such a point reaches it, capped at the largest finite
    double, and the score counts the radius values strictly below sqrt(v). This agrees
    with `reference_predict` except where a radius and sqrt(v) coincide within rounding,
    and for radii from sqrt of the largest finite double (about 1.34e154) on.
    """
    d2 = squared_distances(X, X)
    q2 = squared_distances(queries, X)
    radii = np.sort(_radii(eps_space))
    top2 = radii[-1] * radii[-1]
    n = d2.shape[0]
    if min_pts == 0:
        core_from = np.zeros(n)
    elif min_pts > n - 1:
        core_from = np.full(n, np.nan)  # core at no radius, not even one that squares to inf
    else:  # the squared distance of the min_pts-th nearest other point
        others = d2[~np.eye(n, dtype=bool)].reshape(n, n - 1)
        core_from = np.sort(others, axis=1)[:, min_pts - 1]
    can_reach = (q2 <= top2) & (core_from <= top2)[None, :]
    v = np.where(can_reach, np.maximum(q2, core_from[None, :]), np.inf).min(axis=1, initial=np.inf)
    below = np.searchsorted(radii, np.sqrt(np.minimum(v, np.finfo(np.float64).max)), side="left")
    return np.where(can_reach.any(axis=1), below, radii.size) / radii.size
