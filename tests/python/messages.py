"""The module's documented error messages, word for word."""

NOT_2D = "`X` must be a 2D array"
DATA_EMPTY = "`data` is empty."
EPS_EMPTY = "`eps_space` is empty."
BAD_RADIUS = "`eps_space` must not contain negative or NaN values."
NOT_FINITE = "`data` contains NaN or infinity."
MISMATCH = "Query dimensionality mismatch"
NOT_FITTED = "This QELDO instance is not fitted yet: call `fit` first."
NO_DETECTOR = "QELDO.__init__() was not called: this instance holds no detector."

# The engine's own.
OTHER_DATA = "`core_distances` belong to other data or another `min_pts`."
NO_JOBS = "`n_jobs` == 0 has no meaning"
NEW_VERSION = "This saved detector was written by another version of qeldo and cannot be loaded."
BAD_STATE = "The saved state is not one this version can load"
