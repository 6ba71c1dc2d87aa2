"""The ``qeldo`` command: ``qeldo score FILE`` scores the rows of a table."""

import argparse
import importlib
import os
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

from . import __version__
from ._detector import QELDODetector, _check_eps_space
from ._sklearn_compat import validate_parameter_constraints

_PARQUET_SUFFIXES = (".parquet", ".pq")
_ADDED_COLUMNS = ("outlierness", "label", "reach_radius", "reached_by", "core_radius")
# How much of a long list an error message or the summary names.
_ROWS_NAMED = 5
_COLUMNS_NAMED = 8
_TOP_ROWS = 10

# The detector's parameters, by the option that sets each.
_PARAMETER_OPTIONS = {
    "min_pts": "--min-pts",
    "n_radii": "--n-radii",
    "eps_space": "--eps-space",
    "contamination": "--contamination",
    "n_jobs": "--n-jobs",
    "algorithm": "--algorithm",
}


class CommandError(Exception):
    """A problem with the data or the files: one line on standard error, exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line rather than argparse's usage block, which for `score` fills the screen.
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def main(argv=None) -> int:
    """Run the ``qeldo`` command with `argv` (``sys.argv[1:]`` when None); return its exit status."""
    parser = _build_parser()
    try:
        args = parser.parse_args(argv)
        _check_parameters(args)
    except SystemExit as stop:  # --help, --version and usage errors, after argparse printed them
        return stop.code if isinstance(stop.code, int) else 2
    try:
        return args.run(args)
    except CommandError as error:
        print(f"qeldo: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("qeldo: interrupted; nothing written", file=sys.stderr)
        return 130


def _build_parser():
    parser = _Parser(prog="qeldo", description="Density outlier scores over a range of neighbourhood radii.")
    parser.add_argument("--version", action="version", version=f"qeldo {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    score = commands.add_parser(
        "score",
        help="score the rows of a CSV or Parquet file",
        description=(
            "Score each row of a table with QELDODetector and write the table back with the columns "
            "outlierness (0 to 1, higher is more abnormal), label (-1 outlier, 1 inlier), reach_radius "
            "(smallest radius at which a dense region reaches the row, inf if none), reached_by (the input "
            "row, counted from 0, of the core point that reaches it there, -1 if none) and core_radius "
            "(smallest radius at which the row is core itself, inf if never). A summary goes to standard error."
        ),
    )
    score.add_argument("input", metavar="FILE", help="CSV file, Parquet file (.parquet, .pq), or - for CSV on stdin")
    score.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        default="-",
        help="output: Parquet for .parquet/.pq, else CSV (default: stdout)",
    )
    score.add_argument("--columns", type=_names, metavar="A,B,...", help="columns to use (default: the numeric ones)")
    score.add_argument("--standardize", action="store_true", help="z-score each column used before scoring")
    score.add_argument("--dropna", action="store_true", help="drop the rows with missing values in the columns used")
    score.add_argument("--min-pts", type=int, default=10, help="other points needed within a radius (default: 10)")
    score.add_argument("--n-radii", type=int, default=30, help="radii to choose with --eps-space auto (default: 30)")
    score.add_argument(
        "--eps-space", type=_radii, default="auto", metavar="auto|R,R,...", help="radii to score over (default: auto)"
    )
    score.add_argument(
        "--contamination",
        type=_contamination,
        default="auto",
        metavar="auto|FLOAT",
        help="share of rows to label -1 (default: auto, those with outlierness above 0.5)",
    )
    score.add_argument("--n-jobs", type=int, metavar="N", help="threads, -1 for every core (default: 1)")
    score.add_argument(
        "--algorithm", choices=["auto", "kd_tree", "brute"], default="auto", help="neighbour search (default: auto)"
    )
    score.add_argument("--plot", metavar="PICTURE", help="also draw the scores to this picture (needs matplotlib)")
    score.add_argument("-q", "--quiet", action="store_true", help="no progress bars")
    score.set_defaults(run=_score, usage_error=score.error)
    return parser


def _names(text):
    names = text.split(",")
    if "" in names:
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    if len(set(names)) < len(names):
        raise argparse.ArgumentTypeError(f"a column is named twice in {text!r}")
    return names


def _radii(text):
    if text == "auto":
        return text
    try:
        return [float(radius) for radius in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or comma-separated numbers, got {text!r}") from None


def _contamination(text):
    if text == "auto":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number, got {text!r}") from None


def _detector_parameters(args):
    return {name: getattr(args, name) for name in _PARAMETER_OPTIONS}


def _check_parameters(args):
    """Refuse bad parameter values with the detector's own message, before any data is read."""
    if args.command != "score":
        return
    parameters = _detector_parameters(args)
    for name, value in parameters.items():
        try:
            constraints = {name: QELDODetector._parameter_constraints[name]}
            validate_parameter_constraints(constraints, {name: value}, caller_name=QELDODetector.__name__)
            if name == "eps_space" and value != "auto":
                _check_eps_space(value)
        except ValueError as error:
            args.usage_error(f"argument {_PARAMETER_OPTIONS[name]}: {error}")
    # The engine checks n_jobs only once it runs: a fit on two points asks it now.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            QELDODetector(**parameters).fit(np.zeros((2, 1)))
    except ValueError as error:
        args.usage_error(_one_line(error))


def _score(args):
    pd = _require("pandas", "qeldo score reads tables with pandas")
    _require_writers(args)
    with _StagedFiles() as staged:
        # The destinations are claimed first, so that an unwritable one fails before the fit.
        output = None if args.output == "-" else staged.add(args.output)
        picture = None if args.plot is None else staged.add(args.plot)
        table, source = _read_table(pd, args.input)
        # Only a default index is left out of the output: any other is data the input carried.
        write_index = not _is_default_index(pd, table.index)
        columns = _feature_columns(table, args.columns, source)
        kept = _rows_to_keep(table, columns, args.dropna)
        table = table[kept]
        features = _features(pd, table, columns, args.standardize)
        detector = QELDODetector(**_detector_parameters(args), verbose=not args.quiet)
        scored = _scored_table(table, detector, features, input_rows=np.flatnonzero(kept))
        if picture is not None:
            _draw(detector, features, picture)
        if output is not None:
            _write_table(scored, output, args.output, index=write_index)
        staged.commit()
    if output is None:
        _write_stdout(scored, index=write_index)
    n_dropped = kept.size - scored.shape[0]
    summary = _summary(scored, detector, columns, source=source, args=args, n_dropped=n_dropped)
    print(summary, file=sys.stderr)
    return 0


def _require(module, why):
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CommandError(f"{why}, and {module} is not installed: pip install {module}") from None


def _is_parquet(path):
    return Path(path).suffix.lower() in _PARQUET_SUFFIXES


def _require_writers(args):
    """Refuse up front what the end would fail on: a missing library or an unknown picture format."""
    if args.output != "-" and _is_parquet(args.output):
        _require("pyarrow", "writing Parquet needs pyarrow")
    if args.plot is None:
        return
    _require("matplotlib", "--plot needs matplotlib")
    try:
        from . import OutliernessDisplay  # noqa: F401
    except ImportError:
        raise CommandError("--plot needs qeldo.OutliernessDisplay, which this qeldo does not have") from None
    from matplotlib.backend_bases import FigureCanvasBase

    suffix = Path(args.plot).suffix.lower().lstrip(".")
    formats = FigureCanvasBase.get_supported_filetypes()
    if suffix and suffix not in formats:
        raise CommandError(f"--plot cannot write .{suffix} pictures; use one of: {', '.join(sorted(formats))}")


def _read_table(pd, path):
    """The table at `path` (CSV, or Parquet by its extension; CSV from stdin for -), and its name for messages."""
    source = "standard input" if path == "-" else path
    parquet = path != "-" and _is_parquet(path)
    if parquet:
        _require("pyarrow", "reading Parquet needs pyarrow")
    try:
        if parquet:
            return pd.read_parquet(path, engine="pyarrow"), source
        return pd.read_csv(sys.stdin if path == "-" else path), source
    except pd.errors.EmptyDataError:
        raise CommandError(f"{source} is empty") from None
    except OSError as error:
        raise CommandError(f"cannot read {source}: {error.strerror or error}") from None
    except ValueError as error:  # pandas' and pyarrow's parse errors
        raise CommandError(f"cannot read {source}: {_one_line(error)}") from None


def _one_line(error):
    return " ".join(str(error).split())


def _counted(count, noun):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def _listed(values, limit):
    values = [str(value) for value in values]
    shown = ", ".join(values[:limit])
    return shown if len(values) <= limit else f"{shown} and {len(values) - limit} more"


def _feature_columns(table, names, source):
    numeric = list(table.select_dtypes("number").columns)
    if names is None:
        if not numeric:
            raise CommandError(
                f"{source} has no numeric columns (it has {_listed(table.columns, _COLUMNS_NAMED) or 'none'})"
            )
        return numeric
    for name in names:
        if name not in table.columns:
            raise CommandError(
                f"no column {name!r} in {source}; it has {_listed(table.columns, _COLUMNS_NAMED) or 'none'}"
            )
        if name not in numeric:
            raise CommandError(f"column {name!r} is not numeric (it holds {table[name].dtype} values)")
    return names


def _rows_to_keep(table, columns, dropna):
    """Mask of the rows to score: all of them, or with --dropna those with a value in every column used."""
    missing = table[columns].isna()
    rows = missing.any(axis=1).to_numpy()
    if dropna or not rows.any():
        return ~rows
    raise CommandError(
        f"missing values {_where(table.index[rows], missing.columns[missing.any(axis=0)])}; --dropna drops those rows"
    )


def _where(rows, columns):
    """Where bad cells are, for an error message: "in 2 rows (index 4, 9) of column x"."""
    return (
        f"in {_counted(len(rows), 'row')} (index {_listed(rows, _ROWS_NAMED)}) "
        f"of {'column' if len(columns) == 1 else 'columns'} {_listed(columns, _COLUMNS_NAMED)}"
    )


def _features(pd, table, columns, standardize):
    """The float64 matrix to fit, as a DataFrame so that the detector keeps the column names."""
    if table.shape[0] == 0:
        raise CommandError("no rows to score")
    X = table[columns].to_numpy(dtype=np.float64, na_value=np.nan)
    infinite = np.isinf(X)
    if infinite.any():
        rows = infinite.any(axis=1)
        raise CommandError(f"infinite values {_where(table.index[rows], np.asarray(columns)[infinite.any(axis=0)])}")
    if standardize:
        std = X.std(axis=0)
        # A constant column becomes zeros rather than NaN, as in StandardScaler.
        X = (X - X.mean(axis=0)) / np.where(std > 0, std, 1.0)
    return pd.DataFrame(X, columns=[str(name) for name in columns])


def _scored_table(table, detector, features, *, input_rows):
    """`table` with the detector's scores, labels and explanations as added columns."""
    clashes = [name for name in _ADDED_COLUMNS if name in table.columns]
    if clashes:
        raise CommandError(f"the input already has columns named {', '.join(clashes)}; rename them")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        try:
            labels = detector.fit_predict(features)
            explanation = detector.explain()
        except ValueError as error:
            raise CommandError(_one_line(error)) from None
    for warning in caught:
        print(f"qeldo: warning: {warning.message}", file=sys.stderr)
    # reached_by counts training rows; in the output it names the input row, which --dropna may have shifted.
    reached_by = np.asarray(explanation["reached_by"], dtype=np.int64)
    scored = table.copy()
    scored["outlierness"] = detector.outlierness_score_
    scored["label"] = labels
    scored["reach_radius"] = np.asarray(explanation["reach_radius"], dtype=np.float64)
    scored["reached_by"] = np.where(reached_by >= 0, input_rows[np.maximum(reached_by, 0)], -1)
    scored["core_radius"] = np.asarray(explanation["core_radius"], dtype=np.float64)
    return scored


def _draw(detector, features, picture):
    import matplotlib

    matplotlib.use("Agg")  # a file is drawn, never a window
    import matplotlib.pyplot as plt

    from . import OutliernessDisplay

    try:
        figure = OutliernessDisplay.from_estimator(detector, features).figure_
        figure.savefig(picture)
    except ValueError as error:
        raise CommandError(f"cannot draw the picture: {_one_line(error)}") from None
    plt.close(figure)


def _write_table(scored, temporary, destination, *, index):
    try:
        if _is_parquet(destination):
            scored.to_parquet(temporary, engine="pyarrow", index=index)
        else:
            scored.to_csv(temporary, index=index)
    except OSError as error:
        raise CommandError(f"cannot write {destination}: {error.strerror or error}") from None


def _write_stdout(scored, *, index):
    try:
        scored.to_csv(sys.stdout, index=index)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped early (`| head`): not an error, but Python would report one at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _is_default_index(pd, index):
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None


class _StagedFiles:
    """Temporary files beside their destinations, put in place only once all of them are written.

    Leaving the block without :meth:`commit` (an error, Ctrl-C) removes them, so that a
    failed run writes nothing.
    """

    def __init__(self):
        self._pending = []

    def add(self, destination):
        path = Path(destination)
        try:
            handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
        except OSError as error:
            raise CommandError(f"cannot write {destination}: {error.strerror or error}") from None
        os.close(handle)
        self._pending.append((temporary, path))
        return temporary

    def commit(self):
        # mkstemp makes files only their owner can read; a written file gets the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        for temporary, destination in self._pending:
            os.chmod(temporary, 0o666 & ~umask)
            os.replace(temporary, destination)
        self._pending.clear()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        for temporary, _ in self._pending:
            Path(temporary).unlink(missing_ok=True)
        return False


def _summary(scored, detector, columns, *, source, args, n_dropped):
    n_points = len(scored)
    eps_space = detector.eps_space_
    n_flagged = int((scored["label"] == -1).sum())
    rule = "outlierness above 0.5" if args.contamination == "auto" else f"contamination {args.contamination:g}"
    lines = [f"qeldo score: {n_points} points from {source}"]
    if n_dropped:
        lines.append(f"dropped: {_counted(n_dropped, 'row')} with missing values (--dropna)")
    used = f"columns: {len(columns)} ({_listed(columns, _COLUMNS_NAMED)})"
    if args.standardize:
        used += ", standardized to mean 0 and standard deviation 1"
    lines += [
        used,
        f"radii: {eps_space.size}, from {eps_space[0]:.4g} to {eps_space[-1]:.4g}",
        f"flagged: {n_flagged} of {n_points} ({n_flagged / n_points:.1%}) labelled -1, {rule}",
        "most abnormal rows (index, outlierness):",
    ]
    scores = scored["outlierness"].to_numpy()
    top = np.argsort(-scores, kind="stable")[:_TOP_ROWS]
    width = max(len(str(label)) for label in scored.index[top])
    lines += [f"  {str(scored.index[i]):>{width}}  {scores[i]:.3f}" for i in top]
    lines.append(f"output: {'standard output' if args.output == '-' else args.output}")
    if args.plot is not None:
        lines.append(f"picture: {args.plot}")
    return "\n".join(lines)
