"""The ``qeldo score`` command, run as a real process: what it writes, what it says,
which columns and rows it scores, and that a failure writes nothing.

How it writes to each kind of destination, and SIGTERM: test_cli_files.py."""

import importlib.util
import os
import shutil
import subprocess
import sys
from io import StringIO
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import qeldo
from qeldo import QELDODetector

PARAMETERS = {"min_pts": 8, "n_radii": 12}
OPTIONS = ["--min-pts", "8", "--n-radii", "12"]
ADDED = ["outlierness", "label", "reach_radius", "reached_by", "core_radius"]
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def make_frame():
    """Two clusters and scattered points in x, y, z (z on a scale 100 times larger), and a text column."""
    rng = np.random.default_rng(11)
    points = np.vstack(
        [rng.normal(0.0, 0.5, (140, 3)), rng.normal(4.0, 1.0, (140, 3)), rng.uniform(-6.0, 10.0, (20, 3))]
    )
    frame = pd.DataFrame(points * [1.0, 1.0, 100.0], columns=["x", "y", "z"])
    frame.insert(1, "name", [f"p{i}" for i in range(len(frame))])
    return frame


FRAME = make_frame()
# Missing cells in rows 3, 17 and 42 of the columns scored; the one in `name` (row 50) is in no column used.
MISSING = {(3, "x"), (17, "y"), (42, "x"), (42, "z"), (50, "name")}


def with_missing_cells(frame):
    frame = frame.copy()
    for row, column in MISSING:
        frame.loc[row, column] = np.nan if column != "name" else None
    return frame


# Cells of x that are not numbers, by row: typos in an otherwise numeric column.
TYPOS = {12: "0.647x", 40: "1.2.3"}


def with_typos(frame):
    frame = frame.copy()
    frame["x"] = frame["x"].astype(object)
    for row, text in TYPOS.items():
        frame.loc[row, "x"] = text
    return frame


def with_wide_numbers(frame):
    """A column of counts with one beyond int64 (read back as text), and names with one that is a number."""
    frame = frame.copy()
    frame["count"] = pd.Series(np.arange(len(frame)), dtype=object)
    frame.loc[5, "count"] = 2**70
    frame.loc[8, "name"] = "42"
    return frame


@pytest.fixture
def folder(tmp_path):
    """Input files of every kind the tests read, in an otherwise empty folder."""
    FRAME.to_csv(tmp_path / "data.csv", index=False)
    with_missing_cells(FRAME).to_csv(tmp_path / "nan.csv", index=False)
    infinite = FRAME.copy()
    infinite.loc[[7, 9], "y"] = np.inf
    infinite.to_csv(tmp_path / "inf.csv", index=False)
    FRAME[["name"]].to_csv(tmp_path / "text.csv", index=False)
    FRAME.rename(columns={"y": "label"}).to_csv(tmp_path / "clash.csv", index=False)
    FRAME.to_csv(tmp_path / "index.csv")  # pandas' own index, as a first column without a name
    with_typos(FRAME).to_csv(tmp_path / "typo.csv", index=False)
    with_wide_numbers(FRAME).to_csv(tmp_path / "wide.csv", index=False)
    (tmp_path / "folder.png").mkdir()
    (tmp_path / "alias.png").symlink_to("scores.png")  # a name for a picture not drawn yet
    if importlib.util.find_spec("pyarrow") is not None:
        FRAME.to_parquet(tmp_path / "data.parquet")
    return tmp_path


def command_environment(cwd, blocked=()):
    """The environment for ``python -m qeldo`` in `cwd`, with the modules in `blocked` failing to import."""
    # The qeldo imported here goes first, by absolute path, so that the child runs the same code
    # whatever the working folder; the rest of PYTHONPATH passes through.
    path = [str(Path(qeldo.__file__).resolve().parents[1])]
    path += [os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    if blocked:
        stand_ins = Path(cwd) / "blocked"
        for module in blocked:
            (stand_ins / module).mkdir(parents=True)
            (stand_ins / module / "__init__.py").write_text(f"raise ImportError('{module} is blocked by the test')\n")
        path.insert(0, str(stand_ins))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path))


def qeldo_score(*args, cwd, stdin=None, blocked=()):
    """``python -m qeldo score ARGS`` in `cwd`, with the modules in `blocked` failing to import."""
    return subprocess.run(
        [sys.executable, "-m", "qeldo", "score", *args],
        cwd=cwd,
        input=stdin,
        env=command_environment(cwd, blocked),
        capture_output=True,
        text=True,
        timeout=180,
    )


def succeeded(result):
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    return result


def expected_columns(features, **parameters):
    """What the command should add for these features, computed in this process."""
    detector = QELDODetector(**{**PARAMETERS, **parameters})
    labels = detector.fit_predict(features)
    explanation = detector.explain()
    return pd.DataFrame(
        {
            "outlierness": detector.outlierness_score_,
            "label": labels,
            "reach_radius": explanation["reach_radius"].to_numpy(),
            "reached_by": explanation["reached_by"].to_numpy(),
            "core_radius": explanation["core_radius"].to_numpy(),
        }
    )


def assert_scored(output, table, expected):
    """`output` is the row numbers, `table` as read, then the columns of `expected`, exactly."""
    assert list(output.columns) == ["row", *table.columns, *ADDED]
    assert output["row"].tolist() == list(range(len(table)))
    pd.testing.assert_frame_equal(output[list(table.columns)], table)
    added = output[ADDED].reset_index(drop=True)
    pd.testing.assert_frame_equal(added, expected, check_dtype=False, check_exact=True)


def summary_rows(stderr, label=int):
    """The (row label, outlierness) pairs that the summary lists as the most abnormal rows."""
    lines = stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("most abnormal rows")) + 1
    listed = [line.split() for line in lines[start:] if line.startswith("  ")]
    return [(label(name), float(score)) for name, score in listed]


def test_writes_the_detectors_scores_labels_and_explanations(folder):
    inputs = set(os.listdir(folder))
    result = succeeded(qeldo_score("data.csv", "-o", "out.csv", *OPTIONS, "--quiet", cwd=folder))
    expected = expected_columns(FRAME[["x", "y", "z"]])
    assert_scored(pd.read_csv(folder / "out.csv"), FRAME, expected)
    assert (expected["label"] == -1).any() and np.isinf(expected["core_radius"]).any()
    assert set(os.listdir(folder)) == inputs | {"out.csv"}  # no temporary file left behind

    stderr = result.stderr
    radii = QELDODetector(**PARAMETERS).fit(FRAME[["x", "y", "z"]]).eps_space_
    n_flagged = int((expected["label"] == -1).sum())
    for said in [
        "300 points from data.csv",
        "columns: 3 (x, y, z)",
        f"radii: 12, from {radii[0]:.4g} to {radii[-1]:.4g}",
        f"flagged: {n_flagged} of 300 ({n_flagged / 300:.1%})",
        "output: out.csv",
    ]:
        assert said in stderr
    assert "it/s" not in stderr  # --quiet: no progress bars
    listed = summary_rows(stderr)
    top_scores = np.sort(expected["outlierness"].to_numpy())[::-1][:10]
    assert [score for _, score in listed] == pytest.approx(top_scores, abs=5e-4)
    assert all(abs(expected["outlierness"][index] - score) < 5e-4 for index, score in listed)


def test_reads_standard_input_and_writes_standard_output(folder):
    csv = (folder / "data.csv").read_text()
    result = succeeded(qeldo_score("-", *OPTIONS, cwd=folder, stdin=csv))
    assert_scored(pd.read_csv(StringIO(result.stdout)), FRAME, expected_columns(FRAME[["x", "y", "z"]]))
    assert "points from standard input" in result.stderr and "output: standard output" in result.stderr
    assert "core distances" in result.stderr  # the progress bars, without --quiet


@pytest.mark.parametrize("standardize", [False, True], ids=["as-is", "standardized"])
def test_scores_the_named_columns_only(folder, standardize):
    flags = ["--standardize"] if standardize else []
    result = succeeded(qeldo_score("data.csv", "-o", "out.csv", "--columns", "z,x", *flags, *OPTIONS, "-q", cwd=folder))
    features = FRAME[["z", "x"]]
    if standardize:
        features = (features - features.mean()) / features.std(ddof=0)
    expected = expected_columns(features)
    assert_scored(pd.read_csv(folder / "out.csv"), FRAME, expected)
    # z is 100 times wider than x: scaling the columns alike changes the scores.
    raw = expected_columns(FRAME[["z", "x"]])["outlierness"]
    assert (raw != expected["outlierness"]).any() == standardize
    assert "columns: 2 (z, x)" in result.stderr
    assert ("standardized" in result.stderr) == standardize


@pytest.mark.parametrize(
    ("name", "options", "columns"),
    [
        ("index.csv", [], ["x", "y", "z"]),
        ("index.csv", ["--columns", "Unnamed: 0,x"], ["Unnamed: 0", "x"]),
        ("typo.csv", ["--exclude", "x"], ["y", "z"]),
        ("typo.csv", ["--columns", "y,z"], ["y", "z"]),
        ("data.csv", ["--columns", "z,x,y", "--exclude", "x"], ["z", "y"]),
        ("wide.csv", [], ["x", "y", "z", "count"]),
    ],
    ids=[
        "index-column-skipped",
        "index-column-named",
        "typos-excluded",
        "typos-not-named",
        "named-less-excluded",
        "integer-beyond-int64",
    ],
)
def test_scores_the_columns_chosen(folder, name, options, columns):
    result = succeeded(qeldo_score(name, "-o", "out.csv", *options, *OPTIONS, "-q", cwd=folder))
    table = pd.read_csv(folder / name)
    expected = expected_columns(table[columns].apply(pd.to_numeric).set_axis(columns, axis=1))
    output = pd.read_csv(folder / "out.csv")
    pd.testing.assert_frame_equal(output[ADDED], expected, check_dtype=False, check_exact=True)
    assert f"columns: {len(columns)} ({', '.join(columns)})" in result.stderr
    skipped = "skipped: column 'Unnamed: 0', a row index" in result.stderr
    assert skipped == (name == "index.csv" and not options)
    assert list(output.columns) == ["row", *table.columns, *ADDED]  # a column left out is still written back


def test_dropna_scores_the_complete_rows_and_keeps_the_others_unscored(folder):
    result = succeeded(qeldo_score("nan.csv", "-o", "out.csv", "--dropna", *OPTIONS, "-q", cwd=folder))
    table = with_missing_cells(FRAME)
    kept = table[["x", "y", "z"]].notna().all(axis=1).to_numpy()
    assert kept.sum() == len(FRAME) - 3  # row 50 misses only a name, and stays
    expected = expected_columns(table.loc[kept, ["x", "y", "z"]].reset_index(drop=True))
    # reached_by names rows by the output's row column, not by their place among the rows kept.
    positions = np.flatnonzero(kept)
    found = expected["reached_by"] >= 0
    expected.loc[found, "reached_by"] = positions[expected.loc[found, "reached_by"]]
    assert (expected.loc[found, "reached_by"] > 42).any()
    output = pd.read_csv(folder / "out.csv")
    assert list(output.columns) == ["row", *table.columns, *ADDED]
    assert output["row"].tolist() == list(range(len(FRAME)))
    pd.testing.assert_frame_equal(output[list(table.columns)], table)  # every row, the dropped ones too
    assert output.loc[~kept, ADDED].isna().all(axis=None)  # ... unscored
    scored = output.loc[kept, ADDED].reset_index(drop=True)
    pd.testing.assert_frame_equal(scored, expected, check_dtype=False, check_exact=True)
    assert "dropped: 3 rows" in result.stderr
    assert "297 points" in result.stderr
    # The summary lists rows by the same numbers.
    for row, score in summary_rows(result.stderr):
        assert output["outlierness"][row] == pytest.approx(score, abs=5e-4)


@pytest.mark.parametrize(
    ("index", "none"),
    [(pd.RangeIndex(1000, 1000 + len(FRAME)), -1), (pd.Index([f"id{i}" for i in range(len(FRAME))]), None)],
    ids=["numbers-from-1000", "words"],
)
def test_rows_are_named_by_the_tables_own_index(folder, index, none):
    """An indexed Parquet file: reached_by and the summary give index labels, which the output carries."""
    pytest.importorskip("pyarrow")
    FRAME.set_axis(index).to_parquet(folder / "indexed.parquet")
    # Radii small enough for some rows to be reached by none.
    options = ["--columns", "x,y", "--eps-space", "0.3,0.6,1.0", "-q"]
    result = succeeded(qeldo_score("indexed.parquet", "-o", "out.csv", *OPTIONS, *options, cwd=folder))
    output = pd.read_csv(folder / "out.csv", index_col=0)
    assert list(output.columns) == [*FRAME.columns, *ADDED]  # no row column: the index names the rows
    assert output.index.tolist() == index.tolist()
    expected = expected_columns(FRAME[["x", "y"]], eps_space=[0.3, 0.6, 1.0])
    found = (expected["reached_by"] >= 0).to_numpy()
    assert found.any() and not found.all()
    reached_by = output["reached_by"]
    assert reached_by[found].tolist() == index[expected["reached_by"][found]].tolist()
    unreached = reached_by[~found]
    assert (unreached.isna() if none is None else unreached == none).all()
    assert "most abnormal rows (index, outlierness)" in result.stderr
    for label, score in summary_rows(result.stderr, label=type(index[0])):
        assert output["outlierness"][label] == pytest.approx(score, abs=5e-4)


def test_parquet_round_trip(folder):
    pytest.importorskip("pyarrow")
    succeeded(qeldo_score("data.parquet", "-o", "out.parquet", *OPTIONS, "-q", cwd=folder))
    output = pd.read_parquet(folder / "out.parquet")
    assert_scored(output, FRAME, expected_columns(FRAME[["x", "y", "z"]]))
    assert output["label"].dtype.kind == "i" and output["reached_by"].dtype == np.int64


def test_plot_writes_a_picture(folder):
    pytest.importorskip("matplotlib")
    if not hasattr(qeldo, "OutliernessDisplay"):
        pytest.skip("this qeldo has no OutliernessDisplay")
    result = succeeded(qeldo_score("data.csv", "-o", "out.csv", "--plot", "scores.png", *OPTIONS, "-q", cwd=folder))
    assert (folder / "scores.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "picture: scores.png" in result.stderr


def test_installed_console_script(folder):
    script = shutil.which("qeldo", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("the qeldo console script is not installed next to this Python")
    result = subprocess.run(
        [script, "score", "data.csv", *OPTIONS, "-q"], cwd=folder, capture_output=True, text=True, timeout=180
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == ",".join(["row", *FRAME.columns, *ADDED])


PLOT = ["--plot", "scores.png"] if HAVE_MATPLOTLIB else []


@pytest.mark.parametrize(
    ("args", "blocked", "status", "said"),
    [
        (["absent.csv"], (), 1, ["absent.csv", "No such file"]),
        (["text.csv"], (), 1, ["text.csv", "no numeric columns"]),
        (["nan.csv"], (), 1, ["missing values in 3 rows", "3, 17, 42", "x, y, z", "--dropna"]),
        (["inf.csv"], (), 1, ["infinite values in 2 rows", "7, 9", "column y"]),
        (["data.csv", "--columns", "x,nope"], (), 1, ["'nope'", "data.csv"]),
        (["data.csv", "--columns", "x,name"], (), 1, ["'name'", "not numeric"]),
        (["clash.csv"], (), 1, ["columns named label"]),
        (["data.csv", "--bogus"], (), 2, ["unrecognized arguments: --bogus"]),
        (["data.csv", "--min-pts", "0"], (), 2, ["--min-pts", "'min_pts' parameter", "Got 0"]),
        (["data.csv", "--contamination", "0.9"], (), 2, ["--contamination", "(0.0, 0.5]", "Got 0.9"]),
        (["data.csv", "--eps-space=0.5,-1"], (), 2, ["--eps-space", "negative radii"]),
        (["data.csv", "--n-jobs", "0"], (), 2, ["n_jobs", "no meaning"]),
        (["data.csv", "-o", "nowhere/out.csv"], (), 1, ["cannot write nowhere/out.csv"]),
        (["data.parquet"], ("pyarrow",), 1, ["Parquet", "pyarrow is not installed"]),
        (["data.csv", "--plot", "scores.png"], ("matplotlib",), 1, ["--plot", "matplotlib is not installed"]),
        (["data.csv", "--algorithm", "approximate"], ("faiss",), 1, ["approximate", "qeldo_cpp[approximate]"]),
        # Refused before the data is read: the input does not exist.
        (["absent.csv", "--plot", "scores.xyz"], (), 2, ["--plot", "cannot write .xyz pictures", "png"]),
        (["absent.csv", "--plot", "scores"], (), 2, ["--plot", "scores has no picture suffix", "png"]),
        (["absent.csv", "-o", "scores.png", "--plot", "scores.png"], (), 2, ["--plot name the same file"]),
        (["absent.csv", "-o", "alias.png", "--plot", "scores.png"], (), 2, ["--plot name the same file"]),
        (["absent.csv", "-o", "folder.png"], (), 2, ["-o/--output", "folder.png is a directory"]),
        (["absent.csv", "--plot", "folder.png"], (), 2, ["--plot", "folder.png is a directory"]),
        (["absent.csv", "-o", ""], (), 2, ["-o/--output", "empty file name"]),
        (["absent.csv", "--plot", ""], (), 2, ["--plot", "empty file name"]),
        # Refused once the data is read, before the fit.
        (["data.csv", "--min-pts", "300"], (), 2, ["--min-pts 300 needs more than 300 rows; the data has 300"]),
        (["nan.csv", "--dropna", "--min-pts", "297"], (), 2, ["the data has 300, 297 of them complete"]),
        (["typo.csv"], (), 1, ["column 'x'", "2 cells", "12 '0.647x'", "40 '1.2.3'", "--exclude x"]),
        (["typo.csv", "--columns", "y,x"], (), 1, ["column 'x'", "2 cells", "12 '0.647x'", "40 '1.2.3'"]),
        (["data.csv", "--exclude", "x,nope"], (), 1, ["--exclude", "'nope'", "data.csv"]),
        (["data.csv", "--columns", "x", "--exclude", "x"], (), 1, ["--exclude leaves no column"]),
    ],
    ids=[
        "missing-file",
        "no-numeric-column",
        "missing-values",
        "infinite-values",
        "unknown-column",
        "text-column",
        "output-column-taken",
        "unknown-option",
        "bad-min-pts",
        "bad-contamination",
        "negative-radius",
        "zero-jobs",
        "output-folder-missing",
        "parquet-without-pyarrow",
        "plot-without-matplotlib",
        "approximate-without-faiss",
        "unknown-picture-format",
        "picture-without-suffix",
        "output-is-the-picture",
        "output-is-the-picture-through-a-link",
        "output-is-a-folder",
        "picture-is-a-folder",
        "output-without-a-name",
        "picture-without-a-name",
        "min-pts-beyond-the-rows",
        "min-pts-beyond-the-complete-rows",
        "numbers-with-typos",
        "named-numbers-with-typos",
        "unknown-excluded-column",
        "every-column-excluded",
    ],
)
def test_failure_says_why_in_one_line_and_writes_nothing(folder, args, blocked, status, said):
    if "data.parquet" in args and not (folder / "data.parquet").exists():
        pytest.skip("writing the Parquet input needs pyarrow")
    before = set(os.listdir(folder))
    # The case's own options come last, to override the common ones.
    result = qeldo_score("-o", "out.csv", *PLOT, *OPTIONS, *args, cwd=folder, blocked=blocked)
    assert result.returncode == status
    assert result.stdout == ""
    message = result.stderr.strip()
    assert "\n" not in message and "Traceback" not in message
    assert message.startswith("qeldo")
    for words in said:
        assert words in message
    assert set(os.listdir(folder)) - {"blocked"} == before
