"""scikit-learn's helpers under one name across the supported versions.

Every private name of scikit-learn that qeldo uses is imported here, and only here,
so that a release that moves one breaks a single file.
"""

from __future__ import annotations

import inspect
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from sklearn.utils._param_validation import Interval, StrOptions, validate_parameter_constraints

if TYPE_CHECKING:
    # scikit-learn ships no types: to a type checker its decorators would turn the
    # public methods they wrap into Any. Both return the function they wrap, typed so.
    _Function = TypeVar("_Function", bound=Callable[..., Any])

    def _fit_context(*, prefer_skip_nested_validation: bool) -> Callable[[_Function], _Function]: ...

    def validate_params(
        parameter_constraints: dict[str, Any], *, prefer_skip_nested_validation: bool
    ) -> Callable[[_Function], _Function]: ...

else:
    from sklearn.base import _fit_context
    from sklearn.utils._param_validation import validate_params
from sklearn.utils.validation import _get_feature_names
from sklearn.utils.validation import check_array as _check_array

try:
    from sklearn.utils.validation import _check_feature_names
except ImportError:  # scikit-learn < 1.6 has it as an estimator method only
    from sklearn.base import BaseEstimator

    def _check_feature_names(estimator, X, *, reset):
        BaseEstimator._check_feature_names(estimator, X, reset=reset)


__all__ = [
    "Interval",
    "StrOptions",
    "_check_feature_names",
    "_fit_context",
    "_get_feature_names",
    "check_array",
    "validate_data",
    "validate_parameter_constraints",
    "validate_params",
]

try:
    from sklearn.utils.validation import validate_data
except ImportError:  # scikit-learn < 1.6 has it as a method only

    def validate_data(estimator, /, X, *, reset=True, **check_params):
        return estimator._validate_data(X, reset=reset, **check_params)


# scikit-learn 1.6 renamed force_all_finite to ensure_all_finite; 1.8 dropped the old name.
_ALL_FINITE = (
    "ensure_all_finite" if "ensure_all_finite" in inspect.signature(_check_array).parameters else "force_all_finite"
)


def check_array(array, *, ensure_all_finite=True, **check_params):
    return _check_array(array, **{_ALL_FINITE: ensure_all_finite}, **check_params)
