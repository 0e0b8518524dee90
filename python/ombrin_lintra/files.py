"""How the host writes its files, checks its output folders and locks them for a run.

A file is replaced by writing a uniquely named temporary in the target's own folder,
flushing it to disk, renaming it over the target and flushing the folder: a reader sees
the old file or the new one, never a part, also after a crash or a power cut. A Ctrl-C
that arrives while a file is being replaced takes effect once the file is in place.
"""

import contextlib
import errno
import fcntl
import os
import secrets
import signal
import tempfile
import threading
from pathlib import Path

from ombrin_lintra.messages import cause


def temporary_sibling(path):
    """Create an empty, uniquely named file beside ``path`` and return its path.

    The name is hidden and ends in ".tmp"; created exclusively, so no other writer
    holds the same name.
    """
    path = Path(path)
    while True:
        tmp = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
        try:
            # 0o666 as open() uses, so the file ends up with the permissions the umask gives.
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
        except FileExistsError:
            continue
        return tmp


def flush_to_disk(fh):
    """Flush an open file's buffers and its data to the disk."""
    fh.flush()
    os.fsync(fh.fileno())


def sync_folder(folder):
    """Flush a folder's entries to the disk, so that a rename in it survives a crash."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as exc:
        # Some file systems cannot sync a folder at all; their renames are as durable as they get.
        if exc.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


def replace_file(path, data):
    """Replace ``path`` by a file holding the bytes ``data``; returns ``path``.

    On failure the target keeps its earlier content, no temporary stays behind and
    the error is an ``OSError`` whose ``filename`` is the target.
    """
    path = Path(path)
    tmp = None
    try:
        with interrupts_held():
            tmp = temporary_sibling(path)
            with open(tmp, "wb") as fh:
                fh.write(data)
                flush_to_disk(fh)
            os.replace(tmp, path)
            tmp = None
            sync_folder(path.parent)
    except OSError as exc:
        raise OSError(exc.errno, exc.strerror or str(exc), os.fspath(path)) from exc
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
    return path


@contextlib.contextmanager
def interrupts_held():
    """Hold SIGINT back while the block runs and deliver it when the block ends.

    Nests; outside the main thread, or when SIGINT has no handler set from Python,
    it holds nothing.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous is None:
        yield
        return
    pending = []
    signal.signal(signal.SIGINT, lambda signum, frame: pending.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if pending:
            signal.raise_signal(signal.SIGINT)


class FolderLock:
    """An exclusive lock on a folder, held until ``release`` or the end of the process.

    The lock is an ``fcntl.flock`` on the folder itself, so it leaves no file behind
    and dies with the process that holds it, also on kill -9.
    """

    def __init__(self, folder):
        self.folder = Path(folder)
        fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise OSError(f"output folder {str(self.folder)!r} is in use by another run") from None
        except OSError as exc:
            os.close(fd)
            raise OSError(f"cannot lock output folder {str(self.folder)!r}: {exc.strerror}") from None
        self._fd = fd

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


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
