"""The module's documented error messages, word for word."""

NOT_2D = "`X` must be a 2D array"
DATA_EMPTY = "`data` is empty."
EPS_EMPTY = "`eps_space` is empty."
BAD_RADIUS = "`eps_space` must not contain negative or NaN values."
NOT_FINITE = "`data` contains NaN or infinity."
MISMATCH = "Query dimensionality mismatch"
NOT_FITTED = "This QELDO instance is not fitted yet: call `fit` first."
