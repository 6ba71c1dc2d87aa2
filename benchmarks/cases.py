"""What run.py measures on: its cases and their data, a seeded mixture of
Gaussian clusters with scattered points (scale.py draws on it too)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

SEED = 20240611
MIN_PTS = 10
N_RADII = 30
N_NEW = 10_000  # new points scored by predict
SCATTERED_SHARE = 0.02  # of each data set, uniform over the clusters' box


@dataclass(frozen=True)
class Case:
    n: int
    d: int
    neighbour_share: float  # wanted mean number of neighbours within max_eps, / n
    peers: bool = True  # False: qeldo alone, for sizes the peers cannot hold
    all_cores: bool = True  # False: the one-thread group only

    @property
    def name(self) -> str:
        return f"n={self.n} d={self.d} nb={self.neighbour_share:.1%}"


def full_cases() -> list[Case]:
    cases = [Case(n, d, share) for n in (20_000, 100_000, 300_000) for d in (2, 3, 8) for share in (0.005, 0.03)]
    # qeldo_cpp's memory does not grow with the number of pairs; at a graph of
    # some 3e10 pairs only it can run.
    cases.append(Case(1_000_000, 3, 0.03, peers=False))
    return cases


def quick_cases() -> list[Case]:
    # The all-cores group on one case with peers: a smoke run needs each contender once.
    return [
        Case(4_000, 2, 0.005, all_cores=False),
        Case(4_000, 3, 0.03),
        Case(4_000, 8, 0.005, all_cores=False),
        Case(20_000, 3, 0.005, peers=False),
    ]


def make_data(n: int, d: int, n_new: int) -> tuple[np.ndarray, np.ndarray]:
    """A mixture of Gaussian clusters plus scattered points, and new points drawn
    from the same distribution. Cases of equal n and d get the same data."""
    rng = np.random.default_rng([SEED, n, d])
    n_clusters = 8
    centres = rng.uniform(0.0, 100.0, size=(n_clusters, d))
    spreads = rng.uniform(1.0, 6.0, size=n_clusters)
    weights = rng.dirichlet(np.full(n_clusters, 2.0))
    low = centres.min(axis=0) - 3 * spreads.max()
    high = centres.max(axis=0) + 3 * spreads.max()

    def sample(m: int) -> np.ndarray:
        n_scattered = round(SCATTERED_SHARE * m)
        which = rng.choice(n_clusters, size=m - n_scattered, p=weights)
        clustered = centres[which] + rng.normal(size=(m - n_scattered, d)) * spreads[which, None]
        scattered = rng.uniform(low, high, size=(n_scattered, d))
        points = np.vstack([clustered, scattered])
        return points[rng.permutation(m)]

    return sample(n), sample(n_new)


def calibrate_max_eps(X: np.ndarray, tree: Any, share: float) -> float:
    """The radius at which a sample of points has on average `share * n` other
    points within reach, by bisection (the exact mean is measured afterwards)."""
    n = len(X)
    rng = np.random.default_rng([SEED, n, X.shape[1], 1])
    sample = X[rng.choice(n, size=min(n, 1000), replace=False)]
    target = share * n

    def mean_neighbours(r: float) -> float:
        return float(tree.query_ball_point(sample, r, return_length=True).mean()) - 1.0

    low, high = 0.0, 1.0
    while mean_neighbours(high) < target:
        low, high = high, 2 * high
    for _ in range(60):
        mid = 0.5 * (low + high)
        got = mean_neighbours(mid)
        if abs(got - target) <= 0.002 * target:
            return mid
        low, high = (mid, high) if got < target else (low, mid)
    return 0.5 * (low + high)
