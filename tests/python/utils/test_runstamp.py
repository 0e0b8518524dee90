import os
import platform
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

import ombrin_lintra
from ombrin_lintra.utils import runstamp

from procenv import PYTHON_DIR  # noqa: E402
BASE_KEYS = ["ombrin_lintra", "python", "platform", "git", "torch"]
LIBRARIES = ["timm", "numpy", "cv2", "shapely", "rasterio"]


def run_python(code):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_loading_does_not_import_torch():
    out = run_python("import sys, ombrin_lintra.utils.runstamp as r; "
                     "print('torch' in sys.modules, sorted(n for n in vars(r) if n[0] != '_'))")
    assert out == "False ['Path', 'collect_env', 'git_sha', 'platform', 'sys']"


# ------------------------------------------------------------------ git_sha


@pytest.fixture
def fake_git(tmp_path, monkeypatch):
    """Puts a `git` shell script first on PATH; returns a writer for its body."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([str(bin_dir), "/usr/bin", "/bin"]))

    def write(body):
        script = bin_dir / "git"
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(0o755)
        return script

    return write


def test_git_sha_arguments_and_default_directory(fake_git, tmp_path):
    log = tmp_path / "args"
    fake_git(f'for a in "$@"; do printf "%s\\n" "$a"; done > {log}; echo "  abc1234  "')
    package_parent = Path(runstamp.__file__).resolve().parents[2]
    for root in (None, ""):
        assert runstamp.git_sha(root) == "abc1234"
        assert log.read_text().splitlines() == ["-C", str(package_parent), "rev-parse",
                                                "--short", "HEAD"]
    # Shell metacharacters and a leading dash stay one plain directory argument.
    odd = "-x; touch pwned $(id) `id`"
    for root in (odd, Path(odd)):
        assert runstamp.git_sha(root=root) == "abc1234"
        assert log.read_text().splitlines()[:2] == ["-C", odd]
    assert not (Path.cwd() / "pwned").exists()


@pytest.mark.parametrize(
    "body, expected",
    [
        ('echo deadbee; echo "fatal: noise" >&2; exit 128', "deadbee"),
        ('echo "fatal: not a git repository" >&2; exit 128', None),
        ("printf ' \\n\\t\\n'", None),
        ("printf 'ab\\r\\n'", "ab"),
        ("printf '\\377\\376'", None),  # not decodable as text
        ("echo deadbee; printf '\\377\\376' >&2", None),  # nor is its error text
        ("echo deadbee; printf 'd\\303\\251j\\303\\240\\n' >&2", "deadbee"),
        # Much error text: read to its end; a character cut by the capture bound is no error.
        ("echo deadbee; head -c 1048575 /dev/zero | tr '\\0' x >&2; printf '\\303\\251%.0s' 1 2 3 >&2",
         "deadbee"),
        ("kill -KILL $$", None),
    ],
)
def test_git_sha_output_rules(fake_git, body, expected):
    fake_git(body)
    assert runstamp.git_sha("/") == expected


def _reap_all(signum, frame):
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


@pytest.mark.parametrize("handler", [signal.SIG_IGN, _reap_all], ids=["ignored", "reaping"])
def test_git_sha_when_the_host_reaps_children_itself(fake_git, handler):
    fake_git("echo cafe123; exit 1")
    previous = signal.signal(signal.SIGCHLD, handler)
    try:
        assert runstamp.git_sha("/") == "cafe123"
    finally:
        signal.signal(signal.SIGCHLD, previous)


def test_git_sha_times_out_after_five_seconds(fake_git):
    fake_git("echo partial; sleep 30")
    start = time.monotonic()
    assert runstamp.git_sha("/") is None
    assert 4.5 <= time.monotonic() - start < 7


@pytest.mark.parametrize("root", [123, b"/tmp", "a\0b", object()])
def test_git_sha_root_that_is_no_path_gives_none(fake_git, tmp_path, root):
    ran = tmp_path / "ran"
    fake_git(f"touch {ran}; echo abc")
    assert runstamp.git_sha(root) is None
    assert not ran.exists()


def test_git_sha_without_git_gives_none(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert runstamp.git_sha() is None
    monkeypatch.delenv("PATH")
    monkeypatch.setenv("PATH", "")
    assert runstamp.git_sha() is None
    not_executable = tmp_path / "git"
    not_executable.write_text("#!/bin/sh\necho abc\n")
    assert runstamp.git_sha() is None


def test_git_sha_lets_interrupt_through(fake_git):
    fake_git("kill -INT $PPID; sleep 30")
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        runstamp.git_sha("/")
    assert time.monotonic() - start < 3


def real_head(cwd):
    try:
        done = subprocess.run(["git", "-C", str(cwd), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.strip() or None


def test_git_sha_of_this_checkout_and_outside_any_repository(tmp_path):
    repo_dir = Path(runstamp.__file__).resolve().parents[2]
    expected = real_head(repo_dir)
    if expected is None:
        pytest.skip("not a git checkout with a commit")
    assert runstamp.git_sha() == expected
    assert runstamp.git_sha(str(repo_dir)) == expected
    assert runstamp.git_sha(tmp_path) is None


# -------------------------------------------------------------- collect_env


@pytest.fixture
def quick_git(monkeypatch):
    monkeypatch.setattr(runstamp, "git_sha", lambda: "f00ba47")


def test_collect_env_with_torch_and_no_cuda(quick_git, monkeypatch):
    import numpy
    import torch

    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    env = runstamp.collect_env()
    assert list(env) == BASE_KEYS + ["cuda", "cudnn"] + LIBRARIES
    assert env["ombrin_lintra"] == ombrin_lintra.__version__
    assert env["python"] == sys.version.split()[0]
    assert env["platform"] == platform.platform()
    assert env["git"] == "f00ba47"
    assert env["torch"] == torch.__version__
    assert env["cuda"] == torch.version.cuda
    assert env["cudnn"] == torch.backends.cudnn.version()
    assert env["numpy"] == numpy.__version__
    assert runstamp.collect_env() is not runstamp.collect_env()


def test_collect_env_git_entry_comes_from_git_sha(fake_git):
    fake_git("echo 1234abc")
    assert runstamp.collect_env()["git"] == "1234abc"


@pytest.mark.parametrize(
    "total, vram",
    [(8589934592, 8.0), (8724152320, 8.12), (8992587776, 8.38), (25769803776 - 1, 24.0)],
)
def test_collect_env_cuda_device(quick_git, monkeypatch, total, vram):
    import torch

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda i: f"Fake GPU {i}")
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda i: (8, 6 + i))
    monkeypatch.setattr(torch.cuda, "get_device_properties",
                        lambda i: types.SimpleNamespace(total_memory=total))
    env = runstamp.collect_env()
    assert list(env) == BASE_KEYS + ["cuda", "cudnn", "gpu", "capability", "vram_gb"] + LIBRARIES
    assert env["gpu"] == "Fake GPU 0" and env["capability"] == "8.6"
    assert type(env["vram_gb"]) is float and env["vram_gb"] == vram


@pytest.mark.parametrize("failing", ["cudnn", "device"])
def test_collect_env_torch_failure_keeps_earlier_entries(quick_git, monkeypatch, failing):
    import torch

    def boom(*args):
        raise RuntimeError("driver exploded")

    if failing == "cudnn":
        monkeypatch.setattr(torch.backends.cudnn, "version", boom)
    else:
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "get_device_name", lambda i: "Fake GPU")
        monkeypatch.setattr(torch.cuda, "get_device_capability", boom)
    env = runstamp.collect_env()
    kept = {"cudnn": ["cuda"], "device": ["cuda", "cudnn", "gpu"]}[failing]
    assert list(env) == BASE_KEYS + kept + LIBRARIES
    assert env["torch"] == "unavailable: driver exploded"


def test_collect_env_without_torch(quick_git, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    env = runstamp.collect_env()
    assert list(env) == BASE_KEYS + LIBRARIES
    assert env["torch"].startswith("unavailable: ")
    assert "torch" in env["torch"][len("unavailable: "):]


def test_collect_env_optional_library_fallbacks(quick_git, monkeypatch):
    class Broken(types.ModuleType):
        @property
        def __version__(self):
            raise RuntimeError("bad metadata")

    no_version = types.ModuleType("timm")
    with_version = types.ModuleType("shapely")
    with_version.__version__ = "9.9"
    monkeypatch.setitem(sys.modules, "timm", no_version)
    monkeypatch.setitem(sys.modules, "cv2", None)  # import fails
    monkeypatch.setitem(sys.modules, "shapely", with_version)
    monkeypatch.setitem(sys.modules, "rasterio", Broken("rasterio"))
    env = runstamp.collect_env()
    assert list(env)[-5:] == LIBRARIES
    assert (env["timm"], env["cv2"], env["shapely"], env["rasterio"]) == ("?", None, "9.9", None)


def test_collect_env_lets_interrupt_through(quick_git, monkeypatch):
    class Interrupting(types.ModuleType):
        @property
        def __version__(self):
            raise KeyboardInterrupt

    monkeypatch.setitem(sys.modules, "cv2", Interrupting("cv2"))
    with pytest.raises(KeyboardInterrupt):
        runstamp.collect_env()
