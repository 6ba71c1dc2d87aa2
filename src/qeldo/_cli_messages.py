"""The ``qeldo score`` command's two kinds of failure, and the wording its messages share."""

# How much of a long list an error message or the summary names.
ROWS_NAMED = 5
COLUMNS_NAMED = 8


class CommandError(Exception):
    """A problem with the data or the files: one line on standard error, exit status 1."""


class UsageError(Exception):
    """A wrong option, or options that cannot go together: one line on standard error, exit status 2."""


def one_line(error):
    return " ".join(str(error).split())


def counted(count, noun):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def listed(values, limit):
    values = [str(value) for value in values]
    shown = ", ".join(values[:limit])
    return shown if len(values) <= limit else f"{shown} and {len(values) - limit} more"
