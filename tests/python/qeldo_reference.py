"""Brute-force NumPy scores, written straight from the definition.

At a radius eps a point is core when at least `min_pts` other points lie within
eps of it, reached when it is core or within eps of a core point, and an outlier
otherwise; its score is the share of radius values at which it is an outlier.

Squared distances are accumulated column by column in float64, in the same order
as the native code, so that boundary ties fall the same way and scores can be
compared bit for bit. Every value is first multiplied by the power of two that
brings the data's largest magnitude into [1, 2), so that the definition is
evaluated where squares neither overflow nor underflow; a power of two changes no
other comparison.
"""

import math

import numpy as np


def magnitude_scale(X):
    """The power of two that brings the largest magnitude in X into [1, 2)."""
    largest = float(np.abs(np.asarray(X, dtype=np.float64)).max(initial=0.0))
    if largest == 0.0:
        return 1.0
    exponent = math.frexp(largest)[1]  # largest = f * 2**exponent, f in [0.5, 1)
    return math.ldexp(1.0, min(max(1 - exponent, -1022), 1023))


def _scaled(X, eps_space, *queries):
    s = magnitude_scale(X)
    with np.errstate(over="ignore"):
        return [np.asarray(a, dtype=np.float64) * s for a in (X, _radii(eps_space), *queries)]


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
    X, radii = _scaled(X, eps_space)
    d2 = squared_distances(X, X)
    counts = np.zeros(d2.shape[0])
    for eps in radii:
        eps2 = eps * eps
        core = _core(d2, eps2, min_pts)
        reached = core | ((d2 <= eps2) & core[None, :]).any(axis=1)
        counts += ~reached
    return counts / radii.size


def reference_predict(X, eps_space, min_pts, queries):
    """Scores of new points against X: only points of X that are core can reach them."""
    X, radii, queries = _scaled(X, eps_space, queries)
    d2 = squared_distances(X, X)
    q2 = squared_distances(queries, X)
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
    squared distance at which such a point reaches it, and the score counts the radius
    values whose squares are below v: the same comparison as per radius, so this
    agrees with `reference_predict` exactly.
    """
    originals = [np.asarray(a, dtype=np.float64) for a in (X, queries)]
    X, radii, queries = _scaled(X, eps_space, queries)
    d2 = squared_distances(X, X)
    with np.errstate(over="ignore"):
        q2 = squared_distances(queries, X)
        radii2 = np.sort(radii) ** 2
    top2 = radii2[-1]
    n = d2.shape[0]
    if min_pts == 0:
        core_from = np.zeros(n)
    elif min_pts > n - 1:
        core_from = np.full(n, np.nan)  # core at no radius, not even one that squares to inf
    else:  # the squared distance of the min_pts-th nearest other point
        others = d2[~np.eye(n, dtype=bool)].reshape(n, n - 1)
        core_from = np.sort(others, axis=1)[:, min_pts - 1]
    core_within = core_from <= top2
    scores = _scores_by_reach(q2, core_from, core_within, radii2)
    # A new point so far away that its squared distances overflow here (inf, which
    # an infinite squared radius would wrongly take in): the same comparisons in
    # units scaled by its own magnitude, where the thresholds are negligible.
    for i in np.flatnonzero(np.isinf(q2).any(axis=1)):
        own = magnitude_scale(originals[1][i])
        to_far = squared_distances(originals[1][i : i + 1] * own, originals[0] * own)
        far_radii2 = (np.sort(_radii(eps_space)) * own) ** 2
        relative = own / magnitude_scale(originals[0])
        with np.errstate(under="ignore"):
            scores[i] = _scores_by_reach(to_far, core_from * relative * relative, core_within, far_radii2)[0]
    return scores


def _scores_by_reach(q2, core_from, core_within, radii2):
    can_reach = (q2 <= radii2[-1]) & core_within[None, :]
    v = np.where(can_reach, np.maximum(q2, core_from[None, :]), np.inf).min(axis=1, initial=np.inf)
    below = np.searchsorted(radii2, v, side="left")
    return np.where(can_reach.any(axis=1), below, radii2.size) / radii2.size


def reference_explain(X, eps_space, min_pts, queries=None):
    """Squared reach, its source row and the squared core threshold, in the scaled units.

    For the training points (no queries) or new points: the squared reach is the
    smallest squared radius at which the point is core or within reach of a core
    point, taken over every training point core within the largest radius; the
    source is the point itself when it is core there, else the nearest such point
    that attains it, then the lowest row; -1 and inf when nothing reaches it.
    Returns (reach2, source, threshold2, scale).
    """
    scale = magnitude_scale(X)
    scaled = _scaled(X, eps_space, *([] if queries is None else [queries]))
    Xs, radii = scaled[0], scaled[1]
    largest2 = radii.max() ** 2
    d2 = squared_distances(Xs, Xs)
    n = d2.shape[0]
    threshold2 = np.sort(d2, axis=1)[:, min_pts] if n > min_pts else np.full(n, np.inf)
    threshold2 = np.where(threshold2 <= largest2, threshold2, np.inf)
    with np.errstate(over="ignore"):  # far queries: their squares overflow to inf, out of reach
        q2 = d2 if queries is None else squared_distances(scaled[2], Xs)
    reach_each = np.maximum(threshold2[None, :], q2)
    reach_each[~(reach_each <= largest2)] = np.inf
    reach2 = reach_each.min(axis=1, initial=np.inf)
    source = np.full(q2.shape[0], -1)
    for i in range(q2.shape[0]):
        if queries is None and threshold2[i] == reach2[i]:
            source[i] = i
        elif np.isfinite(reach2[i]):
            ties = np.flatnonzero(reach_each[i] == reach2[i])
            source[i] = ties[np.lexsort((ties, q2[i, ties]))[0]]
    return reach2, source, threshold2, scale
