"""How the host words a failure for its user: one line of text."""


def one_line(exc):
    """The text of ``exc`` on one line; a missing mapping key is named as such."""
    if isinstance(exc, KeyError) and len(exc.args) == 1:
        return f"missing {exc.args[0]!r}"
    # A message may span lines (PyTorch's often do); a user gets one.
    return " ".join(str(exc).split()) or type(exc).__name__


def cause(exc):
    """Why ``exc`` happened, for a message that names the file itself: an OSError's
    reason without its number and file name, anything else as ``one_line`` gives it."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return one_line(exc)
