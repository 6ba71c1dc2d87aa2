"""The documentation runs: the Python examples of README.md and docs/, and the docstrings' examples.

Each Markdown file's ```python blocks run in the order they appear, in one namespace
(a later block may use what an earlier one defined), in a fresh temporary working
folder, so that an example that no longer works fails here instead of for a reader.
A failing block's traceback names the Markdown file and its line.

Blocks that are not run: other languages (```bash, ```text output, ...), and Python
blocks marked ``no-run`` with the reason after it, for an example that needs what a
test cannot have (a cluster, a file of a gigabyte)::

    ```python no-run: needs a distributed cluster

Use it sparingly: a block that can run on small data should define that data.
"""

import doctest
import importlib
import pkgutil
import re
from pathlib import Path

import matplotlib
import pytest

import qeldo
import qeldo_cpp

# Examples that draw do so off screen.
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the headless backend is chosen)

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]

# A fence opening with ```python and the rest of its info string, up to the closing ```.
PYTHON_FENCE = re.compile(r"^```python(?P<info>[^\n]*)\n(?P<code>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
NO_RUN = re.compile(r"no-run: *\S")


def python_blocks(text):
    """(line of the block's first code line, info string, code) for each ```python block."""
    return [
        (text.count("\n", 0, match.start("code")) + 1, match["info"].strip(), match["code"])
        for match in PYTHON_FENCE.finditer(text)
    ]


def runnable(document):
    """The code of the blocks of `document` to run, each padded so that its line numbers are the file's."""
    text = document.read_text(encoding="utf-8")
    blocks = python_blocks(text)
    # An unclosed or oddly written fence would drop its example silently.
    assert len(blocks) == len(re.findall(r"^```python", text, re.MULTILINE)), f"{document}: an unparsed ```python fence"
    code = []
    for line, info, source in blocks:
        assert info == "" or NO_RUN.match(info), (
            f"{document.name}:{line - 1}: unknown fence info {info!r}; only 'no-run: <reason>' is understood"
        )
        if not info:
            code.append("\n" * (line - 1) + source)
    return code


def run_blocks(document, namespace):
    for code in runnable(document):
        exec(compile(code, str(document), "exec"), namespace)


def documents_with_python():
    return [d for d in DOCUMENTS if "```python" in d.read_text(encoding="utf-8")]


@pytest.fixture
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("document", documents_with_python(), ids=lambda d: str(d.relative_to(ROOT)))
def test_python_blocks_run_in_order(document, tmp_path, monkeypatch, close_figures):
    monkeypatch.chdir(tmp_path)
    run_blocks(document, {"__name__": "__main__"})


def test_the_readme_has_examples_to_run():
    # Guards the parsing itself: if it found nothing, every document would pass.
    assert len(runnable(ROOT / "README.md")) >= 4


@pytest.mark.parametrize(
    ("info", "blocks_run"),
    [("", 1), ("no-run: needs a cluster", 0), ("no-run", None), ("norun: needs a cluster", None)],
)
def test_only_a_block_marked_no_run_with_a_reason_is_left_out(tmp_path, info, blocks_run):
    document = tmp_path / "page.md"
    document.write_text(f"Text.\n\n```python {info}\nx = 1\n```\n\n```text\nnot python\n```\n")
    if blocks_run is None:
        with pytest.raises(AssertionError, match="unknown fence info"):
            runnable(document)
    else:
        assert len(runnable(document)) == blocks_run


def test_a_failing_block_names_its_file_and_line(tmp_path):
    document = tmp_path / "page.md"
    document.write_text("# Page\n\n```python\nx = 1\n```\n\nText.\n\n```python\ny = x\nundefined_name\n```\n")
    with pytest.raises(NameError) as failure:
        run_blocks(document, {})
    assert (failure.traceback[-1].path, failure.traceback[-1].lineno + 1) == (document, 11)


def package_modules():
    names = [qeldo.__name__, qeldo_cpp.__name__]
    names += [info.name for info in pkgutil.walk_packages(qeldo.__path__, prefix="qeldo.")]
    # `python -m qeldo` runs the command when imported as __main__ only; importing it is harmless.
    return sorted(names)


@pytest.mark.parametrize("name", package_modules())
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE, verbose=False)
    assert result.failed == 0
