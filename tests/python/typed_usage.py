"""What a user writes: every public entry point, checked by mypy --strict."""

import dask.array as da
import numpy as np
import numpy.typing as npt

import qeldo_cpp
from qeldo import OutliernessDisplay, QELDODetector, auto_eps_space
from qeldo.dask import QELDODetector as DaskDetector

X: npt.NDArray[np.float64] = np.random.default_rng(0).normal(size=(200, 3))
radii: npt.NDArray[np.float64] = auto_eps_space(X, min_pts=5, n_radii=10)
detector: QELDODetector = QELDODetector(radii, min_pts=5, n_jobs=1).fit(X)
scores: npt.NDArray[np.float64] = detector.outlierness_score_
labels: npt.NDArray[np.int64] = detector.predict(X[:5])
decision: npt.NDArray[np.float64] = detector.decision_function(X[:5])
samples: npt.NDArray[np.float64] = detector.score_samples(X[:5])
train_labels: npt.NDArray[np.int64] = detector.fit_predict(X)
offset: float = detector.offset_
explanation = detector.explain()
reach = explanation["reach_radius"]
explained_columns = explanation.columns
display: OutliernessDisplay = OutliernessDisplay.from_estimator(detector, X)

low = qeldo_cpp.QELDO(radii, 5)
raw: npt.NDArray[np.float64] = low.fit(X).predict(X[:5])
raw_all: npt.NDArray[np.float64] = qeldo_cpp.qeldo(X, radii, 5)

chunked = da.from_array(X, chunks=50)  # type: ignore[no-untyped-call]  # Dask ships no types
tiled: DaskDetector = DaskDetector(radii, min_pts=5).fit(chunked)
tiled_scores: da.Array = tiled.outlierness_score_
tiled_offset: float = tiled.offset_
tiled_labels = tiled.predict(X[:5])
