"""Sphinx configuration: pages in MyST Markdown (README.md's sections included where they
already say it), the API reference from the docstrings, which follow numpydoc.

    sphinx-build -W --keep-going -b html docs build/docs

The package is imported as installed (or from PYTHONPATH): building the pages does not
build the C++.
"""

import contextlib
import io
import os

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

import qeldo

# Imported here so that autodoc documents the compiled module itself, with the
# signatures and docstrings it carries: left to autodoc, Sphinx loads the type stub
# that sits beside an extension module instead, and lists none of its members.
import qeldo_cpp  # noqa: F401

project = "qeldo_cpp"
author = "the qeldo_cpp developers"
copyright = "2026, the qeldo_cpp developers"
release = qeldo.__version__
version = release

extensions = ["sphinx.ext.autodoc", "numpydoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]

# Anchors for the headings, so that pages can link to a section: [](guide.md#saving).
myst_heading_anchors = 3

# Methods are listed by autodoc's :members:, so numpydoc adds no second table of them.
numpydoc_show_class_members = False
autodoc_member_order = "bysource"
# The compiled classes carry their constructor's signature on __init__ alone.
autoclass_content = "both"

html_theme = "alabaster"
html_title = f"qeldo_cpp {release}"
html_static_path = []


class CommandHelp(SphinxDirective):
    """``qeldo-help``: what ``qeldo ARGUMENTS --help`` prints, taken from the installed command
    when the pages are built, so that the page cannot drift from the options."""

    optional_arguments = 5

    def run(self):
        from qeldo._cli import main

        printed = io.StringIO()
        # argparse wraps to the terminal's width, which a build does not have.
        with _environment(COLUMNS="88"), contextlib.redirect_stdout(printed):
            main([*self.arguments, "--help"])
        text = printed.getvalue()
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        return [block]


@contextlib.contextmanager
def _environment(**values):
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def setup(app):
    app.add_directive("qeldo-help", CommandHelp)
