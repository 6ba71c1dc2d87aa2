"""Density outlier scores over a range of neighbourhood radii, for scikit-learn."""

from importlib.metadata import PackageNotFoundError, version

from ._detector import QELDODetector, auto_eps_space
from ._display import OutliernessDisplay

try:
    __version__ = version("qeldo_cpp")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["OutliernessDisplay", "QELDODetector", "auto_eps_space", "__version__"]
