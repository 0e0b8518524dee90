"""How the host words a failure for its user: one line of text."""


def one_line(exc):
    """The text of ``exc`` on one line; a missing mapping key is named as such."""
    if isinstance(exc, KeyError) and len(exc.args) == 1:
        return f"missing {exc.args[0]!r}"
    # A message may span lines (PyTorch's often do); a user gets one.
    return " ".join(str(exc).split()) or type(exc).__name__
