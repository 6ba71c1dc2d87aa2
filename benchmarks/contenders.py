"""What each contender of run.py runs, in the child process, and which table
of RESULTS.md it belongs to.

The contenders compute the same scores in four ways:
  * qeldo_cpp.qeldo (and QELDO.fit / .predict for new points), or the engine;
  * scikit-learn DBSCAN once per radius, counting the noise labels;
  * scikit-learn NearestNeighbors: the neighbour graph at the largest radius and
    the core distances, then a vectorised closed form (below);
  * SciPy cKDTree: the same closed form on its pairs and distances.

Closed form: ct[j] is the squared distance of j's (min_pts+1)-th nearest point,
counting j itself, or +inf when fewer than min_pts+1 points lie within max_eps.
Point i stops being an outlier once eps*eps reaches
v[i] = min over j within max_eps of i (i itself included) of max(ct[j], d2(i, j)),
so its score is #{eps : eps*eps < v[i]} / len(eps).  A new point x uses the
fitted points only, and its count is the same #{eps : eps*eps < v}.

The floor is no detector: a k-d tree build plus one k-nearest query per point
(k = min_pts + 1), which any tree-based fit needs at least.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import partial
from typing import Any, Callable

import numpy as np

# --------------------------------------------------------------------------
# Scoring, each library its own way


def squared_radii_sorted(eps: np.ndarray) -> np.ndarray:
    return np.sort(eps) ** 2


def fit_scores(v: np.ndarray, eps: np.ndarray) -> np.ndarray:
    """Share of radii with eps*eps < v."""
    return np.searchsorted(squared_radii_sorted(eps), v, side="left") / len(eps)


def new_point_scores(v: np.ndarray, eps: np.ndarray) -> np.ndarray:
    """Share of radii with eps*eps < v: new points are counted as fitted ones are."""
    return fit_scores(v, eps)


def row_minimum(values: np.ndarray, indptr: np.ndarray) -> np.ndarray:
    """Minimum of each CSR row, +inf for an empty row."""
    out = np.full(len(indptr) - 1, np.inf)
    filled = np.diff(indptr) > 0
    if filled.any():
        # Empty rows left out of the starts: each remaining slice then ends
        # where the next filled row starts, which is its own end.
        out[filled] = np.minimum.reduceat(values, indptr[:-1][filled])
    return out


def closed_form_v(ct2: np.ndarray, indptr: np.ndarray, indices: np.ndarray, d2: np.ndarray) -> np.ndarray:
    """min over each row's neighbours j of max(ct2[j], d2); d2 is overwritten."""
    np.maximum(d2, ct2[indices], out=d2)
    return row_minimum(d2, indptr)


def score_qeldo(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    import qeldo_cpp

    return np.asarray(qeldo_cpp.qeldo(X, eps, min_pts))


def score_engine(X: np.ndarray, eps: np.ndarray, min_pts: int, *, n_jobs: int) -> np.ndarray:
    from qeldo import _engine

    return _engine.Detector(eps, min_pts).fit(X, n_jobs=n_jobs).outlierness_score


def score_dbscan(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    from sklearn.cluster import DBSCAN

    noise = np.zeros(len(X), dtype=np.int64)
    for e in eps:
        # DBSCAN's min_samples counts the point itself.
        labels = DBSCAN(eps=float(e), min_samples=min_pts + 1).fit(X).labels_
        noise += labels == -1
    return noise / len(eps)


def sklearn_core_dist2(nn: Any, X: np.ndarray, min_pts: int, max_eps: float) -> np.ndarray:
    # With X passed in, each point is its own first neighbour at distance 0.
    dist, _ = nn.kneighbors(X, n_neighbors=min_pts + 1)
    ct2 = dist[:, -1] ** 2
    # Only neighbours within max_eps count: a point short of them is never core.
    ct2[ct2 > max_eps * max_eps] = np.inf
    return ct2


def score_sklearn(X: np.ndarray, eps: np.ndarray, min_pts: int, *, n_jobs: int | None = None) -> np.ndarray:
    from sklearn.neighbors import NearestNeighbors

    max_eps = float(eps.max())
    nn = NearestNeighbors(radius=max_eps, n_jobs=n_jobs).fit(X)
    ct2 = sklearn_core_dist2(nn, X, min_pts, max_eps)
    # X=None leaves each point out of its own row; its self term is ct2 itself.
    graph = nn.radius_neighbors_graph(mode="distance")
    d2 = np.square(graph.data, out=graph.data)
    v = np.minimum(closed_form_v(ct2, graph.indptr, graph.indices, d2), ct2)
    return fit_scores(v, eps)


def ckdtree_core_dist2(tree: Any, X: np.ndarray, min_pts: int, max_eps: float, workers: int) -> np.ndarray:
    # Missing neighbours (beyond max_eps) come back as +inf.
    dist, _ = tree.query(X, k=min_pts + 1, distance_upper_bound=max_eps, workers=workers)
    return dist[:, -1] ** 2


def score_ckdtree(X: np.ndarray, eps: np.ndarray, min_pts: int, *, workers: int = 1) -> np.ndarray:
    from scipy.spatial import cKDTree

    max_eps = float(eps.max())
    tree = cKDTree(X)
    ct2 = ckdtree_core_dist2(tree, X, min_pts, max_eps, workers)
    # All ordered pairs within max_eps, (i, i) included at distance 0. This call
    # has no `workers`: it runs on one thread whatever the others do.
    pairs = tree.sparse_distance_matrix(tree, max_eps, output_type="ndarray")
    # In place where possible: the pairs alone take 24 bytes each.
    reach = ct2[pairs["j"]]
    d2 = pairs["v"]
    np.maximum(reach, np.square(d2, out=d2), out=reach)
    v = np.full(len(X), np.inf)
    np.minimum.at(v, pairs["i"], reach)
    return fit_scores(v, eps)


def fit_qeldo(X: np.ndarray, eps: np.ndarray, min_pts: int) -> Any:
    import qeldo_cpp

    return qeldo_cpp.QELDO(eps, min_pts).fit(X)


def predict_qeldo(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    return np.asarray(model.predict(X_new))


def fit_engine(X: np.ndarray, eps: np.ndarray, min_pts: int, *, n_jobs: int) -> Any:
    from qeldo import _engine

    return _engine.Detector(eps, min_pts).fit(X, n_jobs=n_jobs), n_jobs


def predict_engine(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    detector, n_jobs = model
    return detector.predict(X_new, n_jobs=n_jobs)


def fit_sklearn(X: np.ndarray, eps: np.ndarray, min_pts: int, *, n_jobs: int | None = None) -> Any:
    from sklearn.neighbors import NearestNeighbors

    max_eps = float(eps.max())
    nn = NearestNeighbors(radius=max_eps, n_jobs=n_jobs).fit(X)
    return nn, sklearn_core_dist2(nn, X, min_pts, max_eps)


def predict_sklearn(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    nn, ct2 = model
    graph = nn.radius_neighbors_graph(X_new, mode="distance")
    d2 = np.square(graph.data, out=graph.data)
    return new_point_scores(closed_form_v(ct2, graph.indptr, graph.indices, d2), eps)


def fit_ckdtree(X: np.ndarray, eps: np.ndarray, min_pts: int, *, workers: int = 1) -> Any:
    from scipy.spatial import cKDTree

    max_eps = float(eps.max())
    tree = cKDTree(X)
    return tree, X, ckdtree_core_dist2(tree, X, min_pts, max_eps, workers), workers


def predict_ckdtree(model: Any, X_new: np.ndarray, eps: np.ndarray) -> np.ndarray:
    tree, X, ct2, workers = model
    neighbours = tree.query_ball_point(X_new, float(eps.max()), return_sorted=False, workers=workers)
    counts = np.fromiter(map(len, neighbours), dtype=np.intp, count=len(neighbours))
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = (
        np.concatenate([np.asarray(row, dtype=np.intp) for row in neighbours]) if indptr[-1] else np.empty(0, np.intp)
    )
    del neighbours
    rows = np.repeat(np.arange(len(X_new)), counts)
    # query_ball_point gives no distances: recompute them one axis at a time.
    d2 = np.zeros(len(indices))
    for axis in range(X.shape[1]):
        diff = X_new[rows, axis] - X[indices, axis]
        d2 += diff * diff
    return new_point_scores(closed_form_v(ct2, indptr, indices, d2), eps)


# The floor: what any tree-based fit does at least, a tree over the points and each
# point's min_pts+1 nearest (itself included). The "scores" are the k-th distances.


def knn_pykdtree(X: np.ndarray, eps: np.ndarray, min_pts: int) -> np.ndarray:
    from pykdtree.kdtree import KDTree

    dist, _ = KDTree(X).query(X, k=min_pts + 1)
    return dist[:, -1]


def knn_ckdtree(X: np.ndarray, eps: np.ndarray, min_pts: int, *, workers: int) -> np.ndarray:
    from scipy.spatial import cKDTree

    dist, _ = cKDTree(X).query(X, k=min_pts + 1, workers=workers)
    return dist[:, -1]


# --------------------------------------------------------------------------
# The contenders and their tables

# Tables, each contender in exactly one. ONE_THREAD is the "one thread" group of
# RESULTS.md; the others make up the "all cores" group.
ONE_THREAD = "one thread"
ALL_CORES = "all cores"
THREADS = "threads"  # the engine's fit on 1 and 2 threads
FLOOR = "floor"
GROUPS = {"one-thread": (ONE_THREAD,), "all-cores": (ALL_CORES, THREADS, FLOOR)}
KNN = "k-NN"  # the floor's task

# The engine's contenders, by name: the all-cores tables compare with them.
ENGINE_ALL = "qeldo._engine n_jobs=-1"
ENGINE_ONE = "qeldo._engine n_jobs=1"
ENGINE_TWO = "qeldo._engine n_jobs=2"


@dataclass(frozen=True)
class Contender:
    name: str
    task: str  # "score": scores of the fitted points; "predict": of new points; KNN
    modules: tuple[str, ...]  # imported before the baseline memory is taken
    score: Callable[..., np.ndarray] | None = None  # score(X, eps, min_pts)
    fit: Callable[..., Any] | None = None  # fit(X, eps, min_pts) -> model
    predict: Callable[..., np.ndarray] | None = None  # predict(model, X_new, eps)
    # Memory guard: bytes per ordered pair within max_eps among the fitted
    # points, and among (new point, fitted point), measured on this machine
    # and rounded up.
    bytes_per_pair: float = 0.0
    bytes_per_new_pair: float = 0.0
    peer: bool = True  # False: qeldo itself, whose scores the peers' are compared with
    table: str = ONE_THREAD
    # False: the child's OpenMP and BLAS pools are held to one thread. True: the
    # libraries' own defaults, every core.
    all_cores: bool = False


CONTENDERS = [
    # qeldo_cpp's memory is linear in n, independent of the pairs.
    Contender("qeldo_cpp", "score", ("qeldo_cpp",), score=score_qeldo, peer=False),
    Contender("sklearn DBSCAN x30", "score", ("sklearn.cluster",), score=score_dbscan, bytes_per_pair=14),
    Contender("sklearn NearestNeighbors", "score", ("sklearn.neighbors",), score=score_sklearn, bytes_per_pair=56),
    Contender("scipy cKDTree", "score", ("scipy.spatial",), score=score_ckdtree, bytes_per_pair=48),
    Contender(
        "qeldo_cpp",
        "predict",
        ("qeldo_cpp",),
        fit=fit_qeldo,
        predict=predict_qeldo,
        peer=False,
    ),
    Contender(
        "sklearn NearestNeighbors",
        "predict",
        ("sklearn.neighbors",),
        fit=fit_sklearn,
        predict=predict_sklearn,
        bytes_per_new_pair=48,
    ),
    Contender(
        "scipy cKDTree",
        "predict",
        ("scipy.spatial",),
        fit=fit_ckdtree,
        predict=predict_ckdtree,
        bytes_per_new_pair=72,
    ),
    # Every core: the engine with n_jobs=-1 first, the reference of its table.
    Contender(
        ENGINE_ALL,
        "score",
        ("qeldo._engine",),
        score=partial(score_engine, n_jobs=-1),
        peer=False,
        table=ALL_CORES,
        all_cores=True,
    ),
    # Its threads' allocations peak higher than one thread's: 3.6 GB at 4.9e7 pairs, 19.5 GB
    # at 3e8, where a third run in the same process ran out of a 22 GB address space.
    Contender(
        "sklearn NearestNeighbors n_jobs=-1",
        "score",
        ("sklearn.neighbors",),
        score=partial(score_sklearn, n_jobs=-1),
        bytes_per_pair=70,
        table=ALL_CORES,
        all_cores=True,
    ),
    Contender(
        "scipy cKDTree workers=-1",
        "score",
        ("scipy.spatial",),
        score=partial(score_ckdtree, workers=-1),
        bytes_per_pair=48,
        table=ALL_CORES,
        all_cores=True,
    ),
    Contender(
        ENGINE_ALL,
        "predict",
        ("qeldo._engine",),
        fit=partial(fit_engine, n_jobs=-1),
        predict=predict_engine,
        peer=False,
        table=ALL_CORES,
        all_cores=True,
    ),
    Contender(
        "sklearn NearestNeighbors n_jobs=-1",
        "predict",
        ("sklearn.neighbors",),
        fit=partial(fit_sklearn, n_jobs=-1),
        predict=predict_sklearn,
        bytes_per_new_pair=48,
        table=ALL_CORES,
        all_cores=True,
    ),
    Contender(
        "scipy cKDTree workers=-1",
        "predict",
        ("scipy.spatial",),
        fit=partial(fit_ckdtree, workers=-1),
        predict=predict_ckdtree,
        bytes_per_new_pair=72,
        table=ALL_CORES,
        all_cores=True,
    ),
    Contender(
        ENGINE_ONE, "score", ("qeldo._engine",), score=partial(score_engine, n_jobs=1), peer=False, table=THREADS
    ),
    Contender(
        ENGINE_TWO, "score", ("qeldo._engine",), score=partial(score_engine, n_jobs=2), peer=False, table=THREADS
    ),
    # pykdtree's query runs on OpenMP's threads; the child's OMP_NUM_THREADS sets how many.
    Contender("pykdtree, one thread", KNN, ("pykdtree.kdtree",), score=knn_pykdtree, table=FLOOR),
    Contender("scipy cKDTree workers=1", KNN, ("scipy.spatial",), score=partial(knn_ckdtree, workers=1), table=FLOOR),
    Contender("pykdtree, all cores", KNN, ("pykdtree.kdtree",), score=knn_pykdtree, table=FLOOR, all_cores=True),
    Contender(
        "scipy cKDTree workers=-1",
        KNN,
        ("scipy.spatial",),
        score=partial(knn_ckdtree, workers=-1),
        table=FLOOR,
        all_cores=True,
    ),
]


def contender_key(c: Contender) -> str:
    return f"{c.task}:{c.name}"
