"""The ``qeldo`` command: ``qeldo score FILE`` scores the rows of a table."""

import argparse
import contextlib
import importlib
import os
import signal
import sys
import threading
import warnings
from typing import NamedTuple

import numpy as np

from . import __version__
from ._approximate import import_faiss
from ._cli_files import Destination, StagedFiles, check_distinct
from ._cli_messages import COLUMNS_NAMED, CommandError, UsageError, counted, listed, one_line
from ._cli_table import (
    ROW_COLUMN,
    choose_columns,
    features,
    is_default_index,
    is_parquet,
    read_table,
    row_labels,
    rows_to_keep,
)
from ._detector import QELDODetector, _check_eps_space
from ._sklearn_compat import validate_parameter_constraints

__all__ = ["CommandError", "main"]

_ADDED_COLUMNS = ("outlierness", "label", "reach_radius", "reached_by", "core_radius")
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


class _Terminated(BaseException):
    """SIGTERM, raised where the command is, so that the staged files' clean-up runs.

    Not an Exception, so that no ``except Exception`` on the way swallows it.
    """


def _usage_line(prog, message):
    return f"{prog}: error: {message} (see '{prog} --help')\n"


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line rather than argparse's usage block, which for `score` fills the screen.
        self.exit(2, _usage_line(self.prog, message))


def main(argv=None) -> int:
    """Run the ``qeldo`` command with `argv` (``sys.argv[1:]`` when None); return its exit status."""
    parser = _build_parser()
    try:
        args = parser.parse_args(argv)
        _check_parameters(args)
        with _sigterm_raises():
            return args.run(args)
    except SystemExit as stop:  # --help, --version and usage errors, after argparse printed them
        return stop.code if isinstance(stop.code, int) else 2
    except UsageError as error:
        print(_usage_line(f"qeldo {args.command}", error), end="", file=sys.stderr)
        return 2
    except CommandError as error:
        print(f"qeldo: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("qeldo: interrupted; nothing written", file=sys.stderr)
        return 130
    except _Terminated:
        print("qeldo: terminated; nothing written", file=sys.stderr)
        return 128 + signal.SIGTERM


@contextlib.contextmanager
def _sigterm_raises():
    """SIGTERM raises _Terminated while the command runs, as SIGINT raises KeyboardInterrupt.

    Left alone where the signal is already handled or ignored by whoever runs the command,
    and where no handler can be set (a thread other than the main one).
    """
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        yield
        return

    def terminate(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one must not cut the clean-up short
        raise _Terminated

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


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
            "(smallest radius at which a dense region reaches the row, inf if none), reached_by (the row "
            "of the core point that reaches it there, -1 if none, empty if rows are not named by "
            "integers) and core_radius (smallest radius at which the row is core itself, inf if never). "
            "Rows are named by the table's index if it names each row once (an indexed Parquet file), "
            "else by their number from 0, which the output carries in a first column, row; reached_by, "
            "the summary and the messages use the same names. A row that --dropna leaves out stays in the"
            " output with those columns empty. A summary goes to standard error. A symbolic link given to"
            " -o or --plot is followed: its target is written. A regular file is replaced only once "
            "everything is written, keeping its permissions; a device or a FIFO is written straight."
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
    score.add_argument(
        "--columns",
        type=_names,
        metavar="A,B,...",
        help="columns to use (default: the numeric ones, less a first column 'Unnamed: 0' that counts 0, 1, ...)",
    )
    score.add_argument("--exclude", type=_names, metavar="A,B,...", help="columns to leave out")
    score.add_argument("--standardize", action="store_true", help="z-score each column used before scoring")
    score.add_argument("--dropna", action="store_true", help="score only the rows with a value in every column used")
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
        "--algorithm",
        choices=["auto", "kd_tree", "brute", "approximate"],
        default="auto",
        help="neighbour search (default: auto); approximate needs the approximate extra",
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
    if parameters.get("algorithm") == "approximate":
        try:
            import_faiss()
        except ImportError as error:
            raise CommandError(str(error)) from None
    # The engine checks n_jobs only once it runs: a fit on two points asks it now.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            QELDODetector(**parameters).fit(np.zeros((2, 1)))
    except ValueError as error:
        args.usage_error(one_line(error))


def _score(args):
    pd = _require("pandas", "qeldo score reads tables with pandas")
    output, picture = _destinations(args)
    with StagedFiles() as staged:
        staged.stage(output)
        staged.stage(picture)
        run = _read_and_fit(pd, args)
        _write_files(run, args, output, picture)
        staged.commit()
    if output is None:
        _write_stdout(run.scored, index=run.write_index)
    print(_summary(run, args), file=sys.stderr)
    return 0


def _destinations(args):
    """The output and picture files, None for standard output and no picture, refused now if they must be."""
    output = None if args.output == "-" else Destination("-o/--output", args.output)
    picture = None if args.plot is None else Destination("--plot", args.plot)
    check_distinct(output, picture)
    _require_writers(args, picture)
    return output, picture


class _Run(NamedTuple):
    """What a fit of the table made, for the files and the summary."""

    source: str
    columns: list
    index_column: object  # the first column left out as an index, or None
    n_read: int
    labels: object  # the names of the fitted rows
    numbered: bool  # whether those names are row numbers, in the output's row column
    X: object
    detector: QELDODetector
    predicted: np.ndarray
    scored: object
    write_index: bool


def _read_and_fit(pd, args):
    table, source = read_table(pd, args.input, _require)
    labels, numbered = row_labels(pd, table)
    _check_added_names(table, numbered)
    from_text = args.input == "-" or not is_parquet(args.input)
    columns, index_column = choose_columns(
        pd, table, names=args.columns, exclude=args.exclude, source=source, from_text=from_text, labels=labels
    )
    kept = rows_to_keep(table, columns, args.dropna, labels)
    X = features(pd, table[kept], columns, args.standardize, labels[kept])
    _check_enough_rows(args.min_pts, n_read=len(table), n_fitted=X.shape[0])
    detector = QELDODetector(**_detector_parameters(args), verbose=not args.quiet)
    fitted = np.flatnonzero(kept)
    predicted = _fit(detector, X)
    scored = _scored_table(pd, table, detector, predicted, labels=labels, fitted=fitted, numbered=numbered)
    # Only a default index is left out of the output: any other is data the input carried.
    write_index = not is_default_index(pd, table.index)
    return _Run(
        source, columns, index_column, len(table), labels[fitted], numbered, X, detector, predicted, scored, write_index
    )


def _write_files(run, args, output, picture):
    parquet = is_parquet(args.output)
    writes = [
        (picture, lambda handle: _draw(run.detector, run.X, handle, picture.suffix.lstrip("."))),
        (output, lambda handle: _write_table(run.scored, handle, parquet=parquet, index=run.write_index)),
    ]
    writes = [(destination, write) for destination, write in writes if destination is not None]
    # Written straight, a stream cannot be taken back: it goes last, once the staged files are written.
    writes.sort(key=lambda pair: not pair[0].staged)
    for destination, write in writes:
        with destination.writing() as handle:
            write(handle)


def _require(module, why):
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CommandError(f"{why}, and {module} is not installed: pip install {module}") from None


def _require_writers(args, picture):
    """Refuse up front what the end would fail on: a missing library or an unknown picture format."""
    if args.output != "-" and is_parquet(args.output):
        _require("pyarrow", "writing Parquet needs pyarrow")
    if picture is None:
        return
    _require("matplotlib", "--plot needs matplotlib")
    try:
        from . import OutliernessDisplay  # noqa: F401
    except ImportError:
        raise CommandError("--plot needs qeldo.OutliernessDisplay, which this qeldo does not have") from None
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = picture.suffix.lstrip(".")
    if suffix not in formats:
        said = f"cannot write .{suffix} pictures" if suffix else f"{picture.name} has no picture suffix"
        raise UsageError(f"argument --plot: {said}; use one of: {', '.join(sorted(formats))}")


def _check_enough_rows(min_pts, *, n_read, n_fitted):
    """In the command, a --min-pts no row can reach is a mistake: every row would be an outlier."""
    if min_pts < n_fitted:
        return
    has = f"the data has {n_read}"
    if n_fitted < n_read:
        has += f", {n_fitted} of them complete (--dropna)"
    raise UsageError(f"--min-pts {min_pts} needs more than {min_pts} rows; {has}")


def _check_added_names(table, numbered):
    taken = list(_ADDED_COLUMNS) + ([ROW_COLUMN] if numbered else [])
    clashes = [name for name in taken if name in table.columns]
    if clashes:
        raise CommandError(f"the input already has columns named {', '.join(clashes)}; rename them")


def _fit(detector, X):
    """The detector's labels of the rows of `X`, its warnings passed on to standard error."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        try:
            predicted = detector.fit_predict(X)
        except ValueError as error:
            raise CommandError(one_line(error)) from None
    for warning in caught:
        print(f"qeldo: warning: {warning.message}", file=sys.stderr)
    return predicted


def _scored_table(pd, table, detector, predicted, *, labels, fitted, numbered):
    """`table` with the detector's scores, labels and explanations as added columns.

    `fitted` are the positions of the rows the detector saw; the others (--dropna) get empty cells.
    """
    explanation = detector.explain()
    added = {
        "outlierness": detector.outlierness_score_,
        "label": predicted,
        "reach_radius": np.asarray(explanation["reach_radius"], dtype=np.float64),
        "reached_by": _reached_by(pd, labels, fitted, np.asarray(explanation["reached_by"], dtype=np.int64)),
        "core_radius": np.asarray(explanation["core_radius"], dtype=np.float64),
    }
    scored = table.copy()
    if numbered:
        scored.insert(0, ROW_COLUMN, np.arange(len(table)))
    for name, values in added.items():
        scored[name] = _spread(pd, values, fitted, len(table))
    return scored


def _reached_by(pd, labels, fitted, reached_by):
    """The labels of the rows that `reached_by` (positions among the fitted rows) names.

    None is -1, as in QELDODetector.explain, where no label can be -1; else an empty cell.
    """
    found = reached_by >= 0
    targets = labels[fitted[np.where(found, reached_by, 0)]]
    if pd.api.types.is_integer_dtype(targets) and -1 not in labels:
        return np.where(found, targets, -1).astype(np.int64)
    return pd.Series(targets).where(found, None).to_numpy(dtype=object)


def _spread(pd, values, rows, n_rows):
    """`values` of the rows at positions `rows`, as a column of all `n_rows` rows, empty in the others."""
    column = pd.Series(values)
    if len(rows) == n_rows:
        return column.to_numpy()
    if pd.api.types.is_integer_dtype(column):
        column = column.astype("Int64")  # a missing value, yet integers still
    column.index = rows
    return column.reindex(range(n_rows)).array


def _draw(detector, X, handle, image_format):
    import matplotlib

    matplotlib.use("Agg")  # a file is drawn, never a window
    import matplotlib.pyplot as plt

    from . import OutliernessDisplay

    try:
        figure = OutliernessDisplay.from_estimator(detector, X).figure_
        figure.savefig(handle, format=image_format)
    except ValueError as error:
        raise CommandError(f"cannot draw the picture: {one_line(error)}") from None
    plt.close(figure)


def _write_table(scored, handle, *, parquet, index):
    if parquet:
        scored.to_parquet(handle, engine="pyarrow", index=index)
    else:
        scored.to_csv(handle, index=index)


def _write_stdout(scored, *, index):
    try:
        scored.to_csv(sys.stdout, index=index)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped early (`| head`): not an error, but Python would report one at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _summary(run, args):
    predicted = run.predicted
    n_points = len(predicted)
    eps_space = run.detector.eps_space_
    n_flagged = int((predicted == -1).sum())
    rule = "outlierness above 0.5" if args.contamination == "auto" else f"contamination {args.contamination:g}"
    lines = [f"qeldo score: {n_points} points from {run.source}"]
    if run.n_read > n_points:
        lines.append(f"dropped: {counted(run.n_read - n_points, 'row')} with missing values (--dropna), left unscored")
    if run.index_column is not None:
        lines.append(f"skipped: column {run.index_column!r}, a row index")
    used = f"columns: {len(run.columns)} ({listed(run.columns, COLUMNS_NAMED)})"
    if args.standardize:
        used += ", standardized to mean 0 and standard deviation 1"
    lines += [
        used,
        f"radii: {eps_space.size}, from {eps_space[0]:.4g} to {eps_space[-1]:.4g}",
        f"flagged: {n_flagged} of {n_points} ({n_flagged / n_points:.1%}) labelled -1, {rule}",
        f"most abnormal rows ({ROW_COLUMN if run.numbered else 'index'}, outlierness):",
    ]
    scores = run.detector.outlierness_score_
    top = np.argsort(-scores, kind="stable")[:_TOP_ROWS]
    width = max(len(str(run.labels[i])) for i in top)
    lines += [f"  {str(run.labels[i]):>{width}}  {scores[i]:.3f}" for i in top]
    lines.append(f"output: {'standard output' if args.output == '-' else args.output}")
    if args.plot is not None:
        lines.append(f"picture: {args.plot}")
    return "\n".join(lines)
