"""Faults the command line must refuse before any work, through the real command line:
status 2 and one line on stderr that names the cause."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from procenv import child_env

TIMEOUT_S = 120

TINY = {
    "labelspace": [{"name": "road", "n_points": 4}, {"name": "fence", "n_points": 3}],
    "model": {"d_model": 16, "num_instances": 5, "out_indices": [1, 2]},
    "data": {"image_size": 64, "num_train": 8, "num_val": 2, "max_instances": 2},
    "train": {"steps": 1, "batch_size": 2, "log_every": 1, "num_threads": 2},
}


def config(path, **sections):
    cfg = json.loads(json.dumps(TINY))
    for name, values in sections.items():
        if isinstance(values, dict):
            cfg.setdefault(name, {}).update(values)
        else:
            cfg[name] = values
    # JSON, so that NaN and the infinities travel as numbers (Python's json reads its own tokens).
    path.write_text(json.dumps(cfg))
    return path


def run_cli(*argv, python=sys.executable, env=None):
    return subprocess.run([python, "-m", "ombrin_lintra.cli", *argv], env=env or child_env(),
                          capture_output=True, text=True, timeout=TIMEOUT_S)


def assert_refused(done, command, *texts):
    assert done.returncode == 2, (done.stdout, done.stderr)
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"python3 -m ombrin_lintra.cli {command}: error: "), done.stderr
    for text in texts:
        assert text in lines[0], done.stderr


def _path_python_without_torch():
    python = shutil.which("python3")
    if python is None:
        return None
    probe = subprocess.run([python, "-c", "import torch"], capture_output=True, timeout=TIMEOUT_S)
    return python if probe.returncode else None


@pytest.mark.parametrize("how", ["hidden", "path"])
def test_a_python_without_torch_is_named(tmp_path, how):
    if how == "hidden":
        # A package that shadows torch and fails as a missing one does.
        (tmp_path / "hide" / "torch").mkdir(parents=True)
        (tmp_path / "hide" / "torch" / "__init__.py").write_text(
            "raise ModuleNotFoundError(\"No module named 'torch'\", name='torch')\n")
        env = child_env()
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "hide"), env["PYTHONPATH"]])
        python = sys.executable
    else:
        python, env = _path_python_without_torch(), child_env()
        if python is None:
            pytest.skip("the python3 on PATH has torch (or there is none)")
    cfg = config(tmp_path / "c.json", train={"out_dir": str(tmp_path / "run")})
    for argv in (["train", "--cfg", str(cfg)],
                 ["predict", "--cfg", str(cfg), "--ckpt", str(tmp_path / "x.pt"), "--out", str(tmp_path / "o")]):
        done = run_cli(*argv, python=python, env=env)
        assert_refused(done, argv[0], "cannot import PyTorch", "No module named 'torch'", "PYTHON")
        interpreter = subprocess.run([python, "-c", "import sys; print(sys.executable)"], capture_output=True,
                                     text=True, timeout=TIMEOUT_S).stdout.strip()
        assert f"this Python ({interpreter})" in done.stderr
    assert not (tmp_path / "run").exists()
    done = run_cli("check-env", python=python, env=env)
    assert done.returncode == 0, done.stderr
    assert [line.split(None, 1)[1] for line in done.stdout.splitlines() if line.split()[0] == "torch"] == [
        "unavailable: No module named 'torch'"]
