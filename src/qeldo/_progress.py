"""Progress bars for the engine's long passes."""

import sys

from tqdm.auto import tqdm

# What the user sees for each stage the engine reports.
_CAPTIONS = {
    "index": "building the approximate index",
    "candidates": "approximate neighbour search",
    "distances": "core distances",
    "search": "neighbourhood search",
    "sweep": "scoring radii",
    "predict": "scoring new points",
    "explain": "finding what reaches each point",
}


class ProgressBars:
    """One tqdm bar per stage, drawn from the engine's ``progress(stage, done, total)``.

    Used as a context manager around engine calls: entering gives the callable to pass
    as ``progress``, or None when disabled so that the engine does not report at all;
    leaving closes a bar that an exception (Ctrl-C included) left open, so that a
    half-drawn bar never lingers in a terminal or notebook.
    """

    def __init__(self, enabled):
        self.enabled = bool(enabled)
        self._bar = None
        self._stage = None

    def __enter__(self):
        return self if self.enabled else None

    def __exit__(self, exc_type, exc, tb):
        self._close()
        return False

    def __call__(self, stage, done, total):
        if self._bar is None or stage != self._stage:
            self._close()
            self._stage = stage
            # sys.stderr is looked up now, not at import, so that redirections made
            # after import (pytest's capture, contextlib.redirect_stderr) are honoured.
            self._bar = tqdm(total=total, desc=_CAPTIONS.get(stage, stage), file=sys.stderr)
        self._bar.update(done - self._bar.n)
        if done >= total:
            self._close()

    def _close(self):
        bar, self._bar = self._bar, None
        if bar is not None:
            bar.close()
