"""The command line under faults: full disk, damaged checkpoints, two runs in one folder,
a crash between writes, and Ctrl-C. Every case runs the real command in a child process."""

import contextlib
import fcntl
import io
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import pytest

from ombrin_lintra.checkpoint import read_checkpoint

from clirun import CLI, PREFIX, RUN_TIMEOUT_S, config, one_line, run_cli
from procenv import child_env, torchrun_rendezvous

TORCHRUN_TIMEOUT_S = 240


def listing(folder):
    return sorted(p.name for p in Path(folder).iterdir())


def contents(folder):
    return {name: (Path(folder) / name).read_bytes() for name in listing(folder)}


class Child:
    """A command in its own session, its output read line by line with bounded waits."""

    def __init__(self, argv, **env):
        self.proc = subprocess.Popen(argv, env=child_env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines = queue.Queue()
        self.stdout = []
        self.stderr = []
        self.pumps = [threading.Thread(target=self._pump, args=args, daemon=True)
                      for args in ((self.proc.stdout, self.stdout, True), (self.proc.stderr, self.stderr, False))]
        for pump in self.pumps:
            pump.start()

    def _pump(self, stream, into, queued):
        for line in stream:
            into.append(line)
            if queued:
                self.lines.put(line)

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and self.lines.empty():
                pytest.fail(f"no line matching {pattern!r}:\n{''.join(self.stdout)}{''.join(self.stderr)}")
            try:
                line = self.lines.get(timeout=min(left, 1.0))
            except queue.Empty:
                continue
            if re.search(pattern, line):
                return line

    def interrupt(self, timeout):
        """Ctrl-C as a terminal sends it: SIGINT to the whole process group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail("the command did not end after Ctrl-C")
        for pump in self.pumps:
            pump.join(timeout=30)
        return self.proc.returncode, "".join(self.stderr)

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)


@contextlib.contextmanager
def small_tmpfs(target, size):
    """A tmpfs of ``size`` bytes mounted at ``target``, unmounted after."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs (a disk that fills up) needs root")
    target.mkdir(exist_ok=True)
    cmd = ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(target)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if done.returncode:
        pytest.skip(f"cannot mount a tmpfs ({' '.join(cmd)}): {done.stderr.strip()}")
    try:
        yield target
    finally:
        if subprocess.run(["umount", str(target)], capture_output=True, timeout=30).returncode:
            subprocess.run(["umount", "-l", str(target)], capture_output=True, timeout=30)


def fill(folder, leave):
    """Take the free space of ``folder``'s file system but ``leave`` bytes."""
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    with open(folder / "filler", "wb") as fh:
        os.posix_fallocate(fh.fileno(), 0, max(0, free - leave))


# --- a full disk -------------------------------------------------------------------------


def test_full_disk_while_saving_a_checkpoint_keeps_the_earlier_one(tmp_path, tiny_checkpoint):
    _, ckpt = tiny_checkpoint
    size = ckpt.stat().st_size
    with small_tmpfs(tmp_path / "disk", 3 * size) as disk:
        run = disk / "run"
        run.mkdir()
        shutil.copy(ckpt, run / "checkpoint.pt")
        before = (run / "checkpoint.pt").read_bytes()
        # Room for half a checkpoint: the new one cannot be written beside the old.
        fill(disk, leave=size // 2)
        cfg = config(tmp_path / "c.yaml", train={"steps": 2, "out_dir": str(run)})
        done = run_cli("train", "--cfg", str(cfg))
        assert done.returncode == 1, done.stderr
        assert one_line(done.stderr) == (f"{PREFIX} train: error: cannot write checkpoint "
                                         f"{str(run / 'checkpoint.pt')!r}: No space left on device")
        assert listing(run) == ["checkpoint.pt"]
        assert (run / "checkpoint.pt").read_bytes() == before


def test_full_disk_between_the_two_prediction_files_keeps_the_earlier_pair(tmp_path, tiny_checkpoint):
    cfg, ckpt = tiny_checkpoint
    # The new pair, written on a roomy disk first to learn its sizes.
    new_cfg = config(tmp_path / "new.yaml", data={"num_val": 32})
    done = run_cli("predict", "--cfg", str(new_cfg), "--ckpt", str(ckpt), "--out", str(tmp_path / "probe"))
    assert done.returncode == 0, done.stderr
    sizes = {name: len(data) for name, data in contents(tmp_path / "probe").items()}
    assert sizes["predictions.geojson"] > 32 * 1024, sizes
    with small_tmpfs(tmp_path / "disk", 4 * 1024 * 1024) as disk:
        out = disk / "out"
        done = run_cli("predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(out))
        assert done.returncode == 0, done.stderr
        before = contents(out)
        # The new LintraJSON fits, the new GeoJSON then does not.
        fill(disk, leave=sizes["predictions.lintra.json"] + 16 * 1024)
        done = run_cli("predict", "--cfg", str(new_cfg), "--ckpt", str(ckpt), "--out", str(out))
        assert done.returncode == 2, done.stderr
        assert "No space left on device" in one_line(done.stderr)
        assert contents(out) == before


# --- a damaged checkpoint ----------------------------------------------------------------


def test_a_damaged_checkpoint_is_refused(tmp_path, tiny_checkpoint):
    cfg, ckpt = tiny_checkpoint
    data = bytearray(ckpt.read_bytes())
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        weight = max(archive.infolist(), key=lambda info: info.file_size)
    # The member's data follows its 30-byte local header, file name and extra field.
    name_len, extra_len = struct.unpack_from("<HH", data, weight.header_offset + 26)
    start = weight.header_offset + 30 + name_len + extra_len
    length = min(400 * 1024, weight.file_size // 2)
    data[start:start + length] = b"\xff" * length
    damaged = tmp_path / "damaged.pt"
    damaged.write_bytes(bytes(data))
    out = tmp_path / "out"
    done = run_cli("predict", "--cfg", str(cfg), "--ckpt", str(damaged), "--out", str(out))
    assert done.returncode == 2, done.stdout + done.stderr
    assert one_line(done.stderr) == (f"{PREFIX} predict: error: checkpoint {str(damaged)!r} is damaged: "
                                     f"{weight.filename!r} fails its CRC check")
    assert not out.exists()


# --- two runs in one folder --------------------------------------------------------------


@contextlib.contextmanager
def folder_locked(folder):
    """Hold the lock a run takes on its output folder, as a second run would see it."""
    folder.mkdir(parents=True, exist_ok=True)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield folder
    finally:
        os.close(fd)


@pytest.mark.parametrize("command", ["train", "predict"])
def test_a_second_run_into_a_busy_folder_is_refused_at_once(tmp_path, tiny_checkpoint, command):
    cfg, ckpt = tiny_checkpoint
    folder = tmp_path / "busy"
    folder.mkdir()
    (folder / "checkpoint.pt").write_bytes(b"the other run's")
    (folder / "predictions.geojson").write_bytes(b"the other run's")
    before = contents(folder)
    if command == "train":
        argv = ["train", "--cfg", str(config(tmp_path / "c.yaml", train={"out_dir": str(folder)}))]
    else:
        argv = ["predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(folder)]
    with folder_locked(folder):
        done = run_cli(*argv)
        assert done.returncode == 2, done.stdout + done.stderr
        assert one_line(done.stderr) == (f"{PREFIX} {command}: error: output folder {str(folder)!r} "
                                         "is in use by another run")
        assert "step " not in done.stdout and "predicted" not in done.stdout
        assert contents(folder) == before
    # Released with the process that held it.
    done = run_cli(*argv)
    assert done.returncode == 0, done.stderr


def test_two_trainings_into_one_folder(tmp_path):
    run = tmp_path / "run"
    cfg = config(tmp_path / "c.yaml", train={"steps": 100000, "out_dir": str(run)})
    first = Child(CLI + ["train", "--cfg", str(cfg)])
    try:
        first.wait_for(r"^step 1/", RUN_TIMEOUT_S)
        second = run_cli("train", "--cfg", str(cfg))
        assert first.proc.poll() is None
    finally:
        first.kill()
    assert second.returncode == 2, second.stdout + second.stderr
    assert one_line(second.stderr) == f"{PREFIX} train: error: output folder {str(run)!r} is in use by another run"
    assert "step " not in second.stdout


# The real command, killed (SIGKILL) at its n-th file write or rename; it prints the kinds of the
# events so far. The instant between two renames onto the final names is the one moment a
# kill may part the pair, and is not a kill point.
KILLER = """
import builtins, json, os, signal, sys, runpy
n = int(sys.argv.pop(1))
finals = ("predictions.lintra.json", "predictions.geojson")
events = []
def event(kind):
    events.append(kind)
    if len(events) == n and events[-2:] != ["final", "final"]:
        print(json.dumps(events), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
real_open, real_replace = builtins.open, os.replace
def open_(file, mode="r", *a, **k):
    if any(c in mode for c in "wax+"):
        event("open")
    return real_open(file, mode, *a, **k)
def replace(src, dst, **k):
    event("final" if os.path.basename(dst) in finals else "replace")
    return real_replace(src, dst, **k)
builtins.open, os.replace = open_, replace
sys.argv[0] = "ombrin_lintra.cli"
runpy.run_module("ombrin_lintra.cli", run_name="__main__")
"""


def test_killed_while_writing_predictions_leaves_one_run_s_pair(tmp_path, tiny_checkpoint):
    cfg, ckpt = tiny_checkpoint
    out = tmp_path / "out"
    done = run_cli("predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(out))
    assert done.returncode == 0, done.stderr
    old = contents(out)
    new_cfg = config(tmp_path / "new.yaml", data={"num_val": 6})
    kills = 0
    for n in range(1, 20):
        done = subprocess.run([sys.executable, "-c", KILLER, str(n), "predict", "--cfg", str(new_cfg),
                               "--ckpt", str(ckpt), "--out", str(out)],
                              env=child_env(), capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        # A kill may leave a hidden temporary behind, never a visible file.
        now = {name: data for name, data in contents(out).items() if not name.startswith(".")}
        assert set(now) == set(old), (n, done.stdout)
        if done.returncode == 0:
            assert len(json.loads(now["predictions.lintra.json"])["images"]) == 6
            assert len(json.loads(now["predictions.geojson"])["features"]) == 6 * 5
            break
        assert done.returncode == -signal.SIGKILL, done.stderr
        kills += 1
        if now != old:
            # Killed after both renames: the new pair, whole.
            assert len(json.loads(now["predictions.lintra.json"])["images"]) == 6
            assert len(json.loads(now["predictions.geojson"])["features"]) == 6 * 5
        for name, data in old.items():
            (out / name).write_bytes(data)
    else:
        pytest.fail("the command never finished")
    assert kills >= 3


# --- durability --------------------------------------------------------------------------

# The real command with os.fsync and os.replace traced into a file, one JSON event a line.
TRACER = """
import json, os, runpy, sys
log = open(sys.argv.pop(1), "a")
real_fsync, real_replace = os.fsync, os.replace
def fsync(fd):
    log.write(json.dumps(["fsync", os.fstat(fd).st_ino, os.readlink(f"/proc/self/fd/{fd}")]) + "\\n")
    log.flush()
    return real_fsync(fd)
def replace(src, dst, **kw):
    log.write(json.dumps(["replace", os.stat(src).st_ino, os.path.abspath(dst)]) + "\\n"); log.flush()
    return real_replace(src, dst, **kw)
os.fsync, os.replace = fsync, replace
sys.argv[0] = "ombrin_lintra.cli"
runpy.run_module("ombrin_lintra.cli", run_name="__main__")
"""


def traced(tmp_path, *argv):
    log = tmp_path / f"trace{len(list(tmp_path.glob('trace*')))}.jsonl"
    done = subprocess.run([sys.executable, "-c", TRACER, str(log), *argv], env=child_env(),
                          capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in log.read_text().splitlines()]


def test_every_replacement_reaches_the_disk(tmp_path, tiny_checkpoint):
    cfg, ckpt = tiny_checkpoint
    run, out = tmp_path / "run", tmp_path / "out"
    events = traced(tmp_path, "train", "--cfg", str(config(tmp_path / "c.yaml", train={"out_dir": str(run)})))
    events += traced(tmp_path, "predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(out))
    replaced = {dst for kind, _, dst in events if kind == "replace"}
    for target in (run / "checkpoint.pt", out / "predictions.lintra.json", out / "predictions.geojson"):
        assert str(target) in replaced, events
    for i, (kind, inode, dst) in enumerate(events):
        if kind != "replace":
            continue
        # The file's data before its rename, the folder's entry after it.
        assert any(e[:2] == ["fsync", inode] for e in events[:i]), (dst, events)
        assert ["fsync", os.stat(os.path.dirname(dst)).st_ino, os.path.dirname(dst)] in events[i + 1:], (dst, events)


# --- Ctrl-C ------------------------------------------------------------------------------


INTERRUPTED = re.compile(r"^interrupted at step (\d+); (?:last checkpoint: (.+) \(step (\d+)\)|no checkpoint written)$")


def check_interrupted_training(stderr, run, expect_checkpoint):
    found = [m for m in map(INTERRUPTED.match, stderr.splitlines()) if m]
    assert len(found) == 1, stderr
    m = found[0]
    if expect_checkpoint:
        assert m.group(2) == str(run / "checkpoint.pt"), stderr
        saved = int(m.group(3))
        assert saved <= int(m.group(1))
        assert read_checkpoint(run / "checkpoint.pt")["step"] == saved
        assert listing(run) == ["checkpoint.pt"]
    else:
        assert m.group(2) is None and listing(run) == []


@pytest.mark.parametrize("ckpt_every,wait_for", [(2, r"^checkpoint written: .* \(step 4\)"), (0, r"^step 2/")])
def test_ctrl_c_during_training(tmp_path, ckpt_every, wait_for):
    run = tmp_path / "run"
    cfg = config(tmp_path / "c.yaml", train={"steps": 100000, "ckpt_every": ckpt_every, "out_dir": str(run)})
    child = Child(CLI + ["train", "--cfg", str(cfg)])
    try:
        child.wait_for(wait_for, RUN_TIMEOUT_S)
        status, stderr = child.interrupt(RUN_TIMEOUT_S)
    finally:
        child.kill()
    assert status == 130, stderr
    one_line(stderr)
    check_interrupted_training(stderr, run, expect_checkpoint=bool(ckpt_every))


def test_ctrl_c_under_torchrun(tmp_path):
    torchrun = shutil.which("torchrun")
    launcher = [torchrun] if torchrun else [sys.executable, "-m", "torch.distributed.run"]
    run = tmp_path / "run"
    cfg = config(tmp_path / "c.yaml", train={"steps": 100000, "ckpt_every": 2, "out_dir": str(run)})
    rendezvous, launcher_env = torchrun_rendezvous()
    child = Child(launcher + [*rendezvous, "--nproc_per_node=2", "--redirects", "1", "--tee", "1",
                              "--log_dir", str(tmp_path / "logs"), "-m", "ombrin_lintra.cli", "train",
                              "--cfg", str(cfg)], **launcher_env)
    try:
        child.wait_for(r"^\[default0\]:checkpoint written: .* \(step 4\)", TORCHRUN_TIMEOUT_S)
        _, stderr = child.interrupt(TORCHRUN_TIMEOUT_S)
    finally:
        child.kill()
    # The launcher reports the signal in its own way; the trainers say one line between them.
    assert "ombrin_lintra/" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    check_interrupted_training(stderr, run, expect_checkpoint=True)


def test_ctrl_c_during_prediction(tmp_path, tiny_checkpoint):
    _, ckpt = tiny_checkpoint
    cfg = config(tmp_path / "big.yaml", data={"num_val": 20000}, predict={"batch_size": 4})
    out = tmp_path / "out"
    child = Child(CLI + ["predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(out)])
    try:
        # Once torch is loaded the command is at work.
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while "libtorch" not in Path(f"/proc/{child.proc.pid}/maps").read_text():
            assert time.monotonic() < deadline and child.proc.poll() is None, "".join(child.stderr)
            time.sleep(0.1)
        time.sleep(1.0)
        status, stderr = child.interrupt(RUN_TIMEOUT_S)
    finally:
        child.kill()
    assert status == 130, stderr
    assert one_line(stderr) == f"interrupted; nothing written to {out}"
    assert not out.exists() or listing(out) == []


# While torch and torchvision load, a Ctrl-C could abort the process inside torch's C++
# set-up (SIGABRT), or leave Python to end by the signal after the one line; PyTorch 2.6 on
# Python 3.13 showed both at a few moments of start-up. Every moment must end the same way.
@pytest.mark.parametrize("delay", [0.25 * i for i in range(2, 14)])
def test_ctrl_c_at_any_moment_of_start_up(tmp_path, tiny_checkpoint, delay):
    _, ckpt = tiny_checkpoint
    cfg = config(tmp_path / "big.yaml", data={"num_val": 20000}, predict={"batch_size": 4})
    out = tmp_path / "out"
    child = Child(CLI + ["predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(out)])
    try:
        time.sleep(delay)
        status, stderr = child.interrupt(RUN_TIMEOUT_S)
    finally:
        child.kill()
    assert status == 130, stderr
    assert one_line(stderr) == f"interrupted; nothing written to {out}"


# --- a re-run into a folder that holds a checkpoint --------------------------------------


def test_rerun_says_which_checkpoint_it_replaces(tmp_path, tiny_checkpoint):
    _, ckpt = tiny_checkpoint
    run = tmp_path / "run"
    run.mkdir()
    shutil.copy(ckpt, run / "checkpoint.pt")
    done = run_cli("train", "--cfg", str(config(tmp_path / "c.yaml", train={"out_dir": str(run), "steps": 2})))
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("training lintra_centernet ")
    assert first.endswith(f"; replacing {run / 'checkpoint.pt'} (step 1)")
    # Said before any training step.
    assert done.stdout.splitlines()[1].startswith("step 1/2")
    assert read_checkpoint(run / "checkpoint.pt")["step"] == 2
