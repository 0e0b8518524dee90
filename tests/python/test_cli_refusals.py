"""Faults the command line must refuse before any work, through the real command line:
status 2 and one line on stderr that names the cause."""

import math
import os
import shutil
import subprocess
import sys

import pytest

from clirun import RUN_TIMEOUT_S, config, run_cli
from procenv import child_env

def assert_refused(done, command, *texts):
    assert done.returncode == 2, (done.stdout, done.stderr)
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"python3 -m ombrin_lintra.cli {command}: error: "), done.stderr
    for text in texts:
        assert text in lines[0], done.stderr


CORES = len(os.sched_getaffinity(0))
HUGE = 10 ** 30


@pytest.mark.parametrize("sections,texts", [
    # Non-finite numbers: NaN passes every range check, and an infinite gsd ends as bare
    # Infinity tokens in the GeoJSON.
    ({"data": {"gsd": math.inf}}, ["data.gsd must be a finite number, got inf"]),
    ({"train": {"lr": math.nan}}, ["train.lr must be a finite number, got nan"]),
    ({"data": {"noise": math.nan}}, ["data.noise must be a finite number, got nan"]),
    ({"predict": {"score_threshold": math.nan}}, ["predict.score_threshold must be a finite number, got nan"]),
    ({"loss": {"center": math.nan}}, ["loss.center must be a finite number, got nan"]),
    # Texts for numbers, refused in the model's and the loss's sections as in the host's.
    ({"model": {"d_model": "64"}}, ["model.d_model must be an integer, got '64'"]),
    ({"loss": {"center": "1"}}, ["loss.center must be a number, got '1'"]),
    ({"model": {"p_max": "6"}}, ["model.p_max must be an integer, got '6'"]),
    ({"loss": {"offsets": -1.0}}, ["loss.offsets must be >= 0, got -1.0"]),
    ({"labelspace": [{"name": "road", "n_points": 4, "colour": "red"}]},
     ["unknown keys in labelspace category #0 ('road'): ['colour']"]),
    # What would hang the run or exhaust the memory, with the bound.
    ({"train": {"num_threads": 100000}},
     [f"train.num_threads=100000 asks for more torch threads than the {CORES} cores", f"at most {CORES}"]),
    ({"data": {"num_workers": 100000}},
     [f"data.num_workers=100000 asks for more worker processes than the {CORES} cores", f"at most {CORES}"]),
    ({"data": {"image_size": 16384}}, ["data.image_size=16384 needs about", "GiB of memory for one batch",
                                       "at most"]),
    ({"labelspace": [{"name": "road", "n_points": 10 ** 7}]},
     ["labelspace category 'road': n_points=10000000 needs about", "at most"]),
    ({"model": {"num_instances": HUGE}}, [f"model.num_instances={HUGE} needs about", "at most"]),
    # Values that failed deep inside PyTorch without naming the key.
    ({"model": {"d_model": -5}}, ["model.d_model must be >= 1, got -5"]),
    ({"train": {"seed": 10 ** 23}}, [f"train.seed={10 ** 23} is outside PyTorch's seed range"]),
    ({"model": {"num_instances": 1e30}}, ["model.num_instances must be an integer, got 1e+30"]),
], ids=["gsd-inf", "lr-nan", "noise-nan", "threshold-nan", "loss-nan", "d_model-text", "loss-text",
       "p_max-text", "loss-negative", "category-key", "threads", "workers", "image_size", "n_points",
       "num_instances-huge", "d_model-negative", "seed-huge", "num_instances-float"])
def test_config_values_refused_before_work(tmp_path, sections, texts):
    out_dir = tmp_path / "run"
    cfg = config(tmp_path / "c.json", **dict(sections, train=dict(sections.get("train", {}), out_dir=str(out_dir))))
    command = "predict" if "predict" in sections else "train"
    # The config is checked before the checkpoint is read: none is needed to see the refusal.
    argv = {"train": ["train", "--cfg", str(cfg)],
            "predict": ["predict", "--cfg", str(cfg), "--ckpt", str(tmp_path / "none.pt"), "--out", str(out_dir)]}
    done = run_cli(*argv[command])
    assert_refused(done, command, *texts)
    assert "step " not in done.stdout and not out_dir.exists()


def _path_python_without_torch():
    python = shutil.which("python3")
    if python is None:
        return None
    probe = subprocess.run([python, "-c", "import torch"], capture_output=True, timeout=RUN_TIMEOUT_S)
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
                                     text=True, timeout=RUN_TIMEOUT_S).stdout.strip()
        assert f"this Python ({interpreter})" in done.stderr
    assert not (tmp_path / "run").exists()
    done = run_cli("check-env", python=python, env=env)
    assert done.returncode == 0, done.stderr
    assert [line.split(None, 1)[1] for line in done.stdout.splitlines() if line.split()[0] == "torch"] == [
        "unavailable: No module named 'torch'"]


@pytest.fixture
def read_only_folder(tmp_path):
    """An existing folder on a read-only bind mount of itself (root only: permissions do not stop root)."""
    if os.geteuid() != 0:
        pytest.skip("a read-only bind mount needs root")
    folder = tmp_path / "ro"
    folder.mkdir()
    done = subprocess.run(["mount", "--bind", str(folder), str(folder)], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT_S)
    if done.returncode:
        pytest.skip(f"cannot bind-mount here: {done.stderr.strip()}")
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True, timeout=RUN_TIMEOUT_S)
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True, timeout=RUN_TIMEOUT_S)


def test_train_refuses_an_unwritable_out_dir_before_step_1(tmp_path, read_only_folder):
    cfg = config(tmp_path / "c.json", train={"out_dir": str(read_only_folder), "ckpt_every": 0})
    done = run_cli("train", "--cfg", str(cfg))
    assert_refused(done, "train", f"output directory '{read_only_folder}' is not writable: Read-only file system")
    assert "step " not in done.stdout


def test_predict_refuses_an_unwritable_out_before_inference(tiny_checkpoint, read_only_folder):
    cfg, ckpt = tiny_checkpoint
    done = run_cli("predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(read_only_folder))
    assert_refused(done, "predict", f"output directory '{read_only_folder}' is not writable")
    assert "predicted" not in done.stdout


def test_out_paths_that_name_a_file_are_refused_before_work(tmp_path, tiny_checkpoint):
    cfg, ckpt = tiny_checkpoint
    a_file = tmp_path / "a_file"
    a_file.write_text("kept\n")
    done = run_cli("predict", "--cfg", str(cfg), "--ckpt", str(ckpt), "--out", str(a_file))
    assert_refused(done, "predict", f"--out must be a folder: '{a_file}' is not one")
    assert "predicted" not in done.stdout
    done = run_cli("train", "--cfg", str(config(tmp_path / "c.json", train={"out_dir": str(a_file)})))
    assert_refused(done, "train", f"train.out_dir must be a folder: '{a_file}' is not one")
    assert "step " not in done.stdout and a_file.read_text() == "kept\n"
