"""QELDO (Quantified Epsilon-Level Density Outliers) Python binding"""

import typing

import numpy
import numpy.typing

class QELDO:
    def __init__(
        self,
        eps_space: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        min_pts: typing.SupportsInt | typing.SupportsIndex,
    ) -> None: ...
    def fit(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> QELDO: ...
    def fit_predict(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    def predict(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def outlierness_score(self) -> numpy.typing.NDArray[numpy.float64]: ...

def qeldo(
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps_space: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    min_pts: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float64]:
    """Calculates normalized outlierness scores using QELDO algorithm."""
