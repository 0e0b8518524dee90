"""Output folders of the host's commands, checked before any work."""

import os
import tempfile
from pathlib import Path

from ombrin_lintra.messages import cause


def ensure_writable_folder(path, setting):
    """Create the folder ``path`` if it is missing and prove that files can be created in it.

    ``setting`` names where the path came from (a config key, an option), for the
    message. Raises OSError with a one-line message naming the folder; returns the path.
    """
    path = Path(path)
    if path.exists() and not path.is_dir():
        raise NotADirectoryError(f"{setting} must be a folder: {str(path)!r} is not one")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise OSError(f"cannot create output directory {str(path)!r}: {cause(exc)}") from None
    # Permissions alone do not tell (root, read-only mounts, ACLs): try it. A unique name
    # keeps two runs probing one folder apart.
    try:
        fd, probe = tempfile.mkstemp(prefix=".write-probe-", dir=path)
        os.close(fd)
        os.unlink(probe)
    except OSError as exc:
        raise OSError(f"output directory {str(path)!r} is not writable: {cause(exc)}") from None
    return path
