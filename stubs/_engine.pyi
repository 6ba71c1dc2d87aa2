"""The native engine of qeldo: the detector, run on several threads, stoppable with Ctrl-C."""

import typing

import numpy
import numpy.typing

_Progress = typing.Callable[[str, int, int], object] | None

class CoreDistances:
    """Each point's distance to its `min_pts`-th nearest other point."""

    @property
    def distances(self) -> numpy.typing.NDArray[numpy.float64]:
        """The distances, one per row, infinite where a row has fewer than `min_pts` other rows."""
    @property
    def min_pts(self) -> int: ...

class Detector:
    """The QELDO detector; safe to use from several threads at once."""

    def __init__(
        self,
        eps_space: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        min_pts: typing.SupportsInt | typing.SupportsIndex,
    ) -> None: ...
    def fit(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
        *,
        n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
        progress: object = None,
        algorithm: str = "auto",
        core_distances: CoreDistances | None = None,
        layout: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64] | None = None,
        tree: bool = True,
    ) -> Detector:
        """Fits on `X`; with `layout` (every row once), its points are stored in that order, for
        stored_rows. Without a `tree` the detector keeps no bounding boxes (unless its fit must search:
        `core_distances` without lists) and is to be searched through candidates only."""
    def fit_predict(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
        *,
        n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
        progress: object = None,
        algorithm: str = "auto",
        core_distances: CoreDistances | None = None,
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    def predict(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
        *,
        n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
        progress: object = None,
        algorithm: str = "auto",
        candidates: typing.Annotated[numpy.typing.ArrayLike, numpy.int64] | None = None,
    ) -> numpy.typing.NDArray[numpy.float64]:
        """Scores of new points; with `candidates` (fitted rows, one row of them per point),
        each point's reach is taken over its candidates only."""
    def explain(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64] | None = None,
        *,
        n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
        progress: object = None,
        algorithm: str = "auto",
        candidates: typing.Annotated[numpy.typing.ArrayLike, numpy.int64] | None = None,
    ) -> dict[str, numpy.typing.NDArray[typing.Any]]:
        """Why points score as they do: for `X`, or for the fitted points when `X` is None;
        with `candidates` (fitted rows, one row of them per point), from those only."""
    def stored_rows(
        self,
        begin: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
        end: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    ) -> numpy.typing.NDArray[numpy.float32]:
        """The fitted points stored at positions begin[i] to end[i] (the rows of the fit's `layout` there),
        one run after the other, as float32 rows in the fit's units: the data times scale_for(its largest
        magnitude)."""
    @property
    def outlierness_score(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def core_thresholds(self) -> numpy.typing.NDArray[numpy.float64]:
        """Each fitted point's squared core distance in the fit's scaled units, NaN beyond the largest radius."""
    @property
    def eps_space(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def min_pts(self) -> int: ...
    @property
    def n_features(self) -> int:
        """Coordinates per fitted point; 0 before the first fit."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, arg0: tuple, /) -> None: ...

def core_distances(
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
    min_pts: typing.SupportsInt | typing.SupportsIndex,
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    progress: object = None,
    algorithm: str = "auto",
) -> CoreDistances:
    """Each row's distance to its `min_pts`-th nearest other row, for choosing radii; a fit
    on the same `X` and `min_pts` can take the result instead of searching for it again."""

def scale_for(largest_magnitude: typing.SupportsFloat | typing.SupportsIndex) -> float:
    """The power of two by which data whose largest absolute value is `largest_magnitude` is scaled."""

def tile_fit(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    own: typing.SupportsInt | typing.SupportsIndex,
    scale: typing.SupportsFloat | typing.SupportsIndex,
    min_pts: typing.SupportsInt | typing.SupportsIndex,
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    algorithm: str = "auto",
) -> tuple:
    """Core thresholds of a tile's first `own` rows; their reach where their nearest
    neighbours are all own rows (NaN elsewhere); where that is so; and for the other own
    rows, in order, those neighbours' rows (-1 after the last; no columns when the lists
    were too large to keep, and then no row is settled)."""

def tile_reach(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    own: typing.SupportsInt | typing.SupportsIndex,
    scale: typing.SupportsFloat | typing.SupportsIndex,
    thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    algorithm: str = "auto",
) -> numpy.typing.NDArray[numpy.float64]:
    """Reach of a tile's first `own` rows."""

def tile_query_reach(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
    thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    algorithm: str = "auto",
) -> numpy.typing.NDArray[numpy.float64]:
    """Reach of new points from a tile's points."""

def tile_scores(
    reach: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps_space: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float64]:
    """Scores of the given reaches."""

def tile_query_sources(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
    thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    reach: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None,
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    algorithm: str = "auto",
) -> tuple:
    """What reaches new points from a tile's points: each one's reach (`reach` when given, else
    its reach from these points), the row attaining it (-1 for none) and that row's squared
    distance (NaN for none)."""

def tile_listed_fit(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
    min_pts: typing.SupportsInt | typing.SupportsIndex,
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    candidates: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
) -> tuple:
    """Each row's threshold among itself and its `candidates` (rows of `points`, one row of them
    per row), and its min_pts + 1 nearest there as rows (-1 after the last) with their squared
    distances (NaN after it)."""

def tile_listed_reach(
    own_thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    entry_thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    entry_dist2: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
) -> tuple:
    """Each row's reach from its own threshold and its list entries' thresholds and squared
    distances, and the entry attaining it (-1: none, or only its own threshold)."""

def tile_listed_query_sources(
    points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scale: typing.SupportsFloat | typing.SupportsIndex,
    thresholds: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    max_eps: typing.SupportsFloat | typing.SupportsIndex,
    queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    candidates: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
) -> tuple:
    """tile_query_sources with each query's reach over its `candidates` (rows of `points`) alone."""

def listed_core_distances(
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
    min_pts: typing.SupportsInt | typing.SupportsIndex,
    candidates: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    progress: object = None,
) -> CoreDistances:
    """core_distances taken over each row's `candidates` (rows of `X`, one row of them per
    row) and the row itself: never below the exact ones. A fit takes them as it takes those."""

def cell_nearest(
    rows: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    starts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    probes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    asking: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    k: typing.SupportsInt | typing.SupportsIndex,
    *,
    n_jobs: typing.SupportsInt | typing.SupportsIndex | None = None,
    progress: object = None,
) -> numpy.typing.NDArray[numpy.int64]:
    """For each row of an asking cell, its `k` nearest rows (-1 after the last) among the rows of
    the cells its cell probes, by float32 squared distance, then by row; -1 throughout for the rows
    of other cells. A cell's rows are rows[starts[c]:starts[c + 1]]."""
