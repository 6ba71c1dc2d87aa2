"""What ``qeldo score`` reads: the table, the columns it scores, the rows it fits, and the
labels that name those rows in every message and in the output."""

import sys
from pathlib import Path

import numpy as np

from ._cli_messages import COLUMNS_NAMED, ROWS_NAMED, CommandError, counted, listed, one_line

PARQUET_SUFFIXES = (".parquet", ".pq")
# pandas' name for a CSV column with an empty header: the first one is where to_csv writes an index.
_INDEX_COLUMN = "Unnamed: 0"
# The column of row numbers the output gets when the table's own index cannot name its rows.
ROW_COLUMN = "row"


def is_parquet(path):
    return Path(path).suffix.lower() in PARQUET_SUFFIXES


def read_table(pd, path, require):
    """The table at `path` (CSV, or Parquet by its extension; CSV from stdin for -), and its name for messages."""
    source = "standard input" if path == "-" else path
    parquet = path != "-" and is_parquet(path)
    if parquet:
        require("pyarrow", "reading Parquet needs pyarrow")
    try:
        if parquet:
            return pd.read_parquet(path, engine="pyarrow"), source
        return pd.read_csv(sys.stdin if path == "-" else path), source
    except pd.errors.EmptyDataError:
        raise CommandError(f"{source} is empty") from None
    except OSError as error:
        raise CommandError(f"cannot read {source}: {error.strerror or error}") from None
    except ValueError as error:  # pandas' and pyarrow's parse errors
        raise CommandError(f"cannot read {source}: {one_line(error)}") from None


def row_labels(pd, table):
    """The labels naming the table's rows: its index if that names each row once, else row numbers from 0.

    The second value says whether the output needs a `row` column to carry them.
    """
    index = table.index
    if index.is_unique and not isinstance(index, pd.MultiIndex) and not is_default_index(pd, index):
        return index, False
    return pd.RangeIndex(len(table)), True


def is_default_index(pd, index):
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None


def choose_columns(pd, table, *, names, exclude, source, from_text, labels):
    """The columns to score, and the automatically skipped index column (None if there is none).

    `from_text` (CSV input): a column that pandas read as text but whose cells are mostly
    numbers is a typo in the data, not a text column, and is an error unless left out.
    """
    for option, given in (("--columns", names), ("--exclude", exclude)):
        for name in given or ():
            if name not in table.columns:
                raise CommandError(
                    f"{option}: no column {name!r} in {source}; it has {listed(table.columns, COLUMNS_NAMED) or 'none'}"
                )
    excluded = set(exclude or ())
    index_column = _index_column(pd, table) if names is None else None
    candidates = [
        name for name in (table.columns if names is None else names) if name not in excluded and name != index_column
    ]
    numeric = [name for name in candidates if _is_numeric(pd, table[name], from_text, labels, named=names is not None)]
    if numeric:
        return numeric, index_column
    if candidates or not excluded:
        raise CommandError(f"{source} has no numeric columns (it has {listed(table.columns, COLUMNS_NAMED) or 'none'})")
    raise CommandError("--exclude leaves no column to score")


def _index_column(pd, table):
    """The first column, if it is an index that pandas wrote without a name: 0, 1, ..., n - 1."""
    if table.shape[1] == 0 or table.columns[0] != _INDEX_COLUMN:
        return None
    column = table[_INDEX_COLUMN]
    if not pd.api.types.is_integer_dtype(column) or not np.array_equal(column.to_numpy(), np.arange(len(column))):
        return None
    return _INDEX_COLUMN


def _is_numeric(pd, column, from_text, labels, *, named):
    """Whether to score `column`; raises for a named text column and for numbers with a few bad cells."""
    types = pd.api.types
    if types.is_numeric_dtype(column) and not types.is_bool_dtype(column):
        return True
    if from_text and (types.is_object_dtype(column) or types.is_string_dtype(column)):
        filled = column.dropna()
        bad = pd.to_numeric(filled, errors="coerce").isna()
        # Mostly words is a text column (names, categories); mostly numbers is a numeric one.
        if 2 * int(bad.sum()) < len(filled):
            if not bad.any():  # integers beyond int64: numbers still
                return True
            bad = bad.to_numpy()
            raise CommandError(_bad_cells(column.name, filled[bad], labels[np.flatnonzero(column.notna())[bad]]))
    if named:
        raise CommandError(f"column {column.name!r} is not numeric (it holds {column.dtype} values)")
    return False


def _bad_cells(name, values, rows):
    cells = [f"{row} {value!r}" for row, value in zip(rows, values)]
    return (
        f"column {name!r} holds numbers but for {counted(len(cells), 'cell')} "
        f"({'row' if len(cells) == 1 else 'rows'} {listed(cells, ROWS_NAMED)}); "
        f"correct the data, or leave the column out with --exclude {name}"
    )


def rows_to_keep(table, columns, dropna, labels):
    """Mask of the rows to score: all of them, or with --dropna those with a value in every column used."""
    missing = table[columns].isna()
    rows = missing.any(axis=1).to_numpy()
    if dropna or not rows.any():
        return ~rows
    raise CommandError(
        f"missing values {_where(labels[rows], missing.columns[missing.any(axis=0)])}; --dropna drops those rows"
    )


def _where(rows, columns):
    """Where bad cells are, for an error message: "in 2 rows (4, 9) of column x"."""
    return (
        f"in {counted(len(rows), 'row')} ({listed(rows, ROWS_NAMED)}) "
        f"of {'column' if len(columns) == 1 else 'columns'} {listed(columns, COLUMNS_NAMED)}"
    )


def features(pd, table, columns, standardize, labels):
    """The float64 matrix to fit, as a DataFrame so that the detector keeps the column names."""
    if table.shape[0] == 0:
        raise CommandError("no rows to score")
    X = table[columns].apply(pd.to_numeric).to_numpy(dtype=np.float64, na_value=np.nan)
    infinite = np.isinf(X)
    if infinite.any():
        rows = infinite.any(axis=1)
        raise CommandError(f"infinite values {_where(labels[rows], np.asarray(columns)[infinite.any(axis=0)])}")
    if standardize:
        std = X.std(axis=0)
        # A constant column becomes zeros rather than NaN, as in StandardScaler.
        X = (X - X.mean(axis=0)) / np.where(std > 0, std, 1.0)
    return pd.DataFrame(X, columns=[str(name) for name in columns])
