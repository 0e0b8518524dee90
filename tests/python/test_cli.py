"""Command-line behaviour: bad input ends with status 2 and one line on stderr."""

import json
import subprocess
import sys

import pytest
import torch
import yaml

from ombrin_lintra import cli, train
from ombrin_lintra.config import load_config

from procenv import child_env

SMALL = {
    "labelspace": [{"name": "road", "n_points": 4}, {"name": "fence", "n_points": 3}],
    "model": {"d_model": 16, "num_instances": 5, "out_indices": [1, 2]},
    "data": {"image_size": 64, "num_train": 8, "num_val": 2, "max_instances": 2},
    "train": {"steps": 1, "batch_size": 2, "log_every": 1, "num_threads": 2},
}


def write(path, cfg):
    path.write_text(json.dumps(cfg) if path.suffix == ".json" else yaml.safe_dump(cfg))
    return path


def merged(*overrides):
    cfg = json.loads(json.dumps(SMALL))
    for over in overrides:
        for section, values in over.items():
            if isinstance(values, dict) and isinstance(cfg.get(section), dict):
                cfg[section].update(values)
            else:
                cfg[section] = values
    return cfg


def run_cli(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def assert_one_line_error(code, err, command, text):
    assert code == 2
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"python3 -m ombrin_lintra.cli {command}: error: "), err
    assert text in lines[0], err


@pytest.fixture(scope="module")
def small_ckpt(tmp_path_factory):
    """A real checkpoint of the SMALL config after one training step."""
    root = tmp_path_factory.mktemp("small")
    cfg = merged({"train": {"out_dir": str(root / "run")}})
    cfg_path = write(root / "small.yaml", cfg)
    run = train.train(load_config(cfg_path), log=lambda text: None)
    return cfg_path, run.checkpoint_path, cfg


@pytest.mark.parametrize("override,text", [
    # The model's and the loss's own checks.
    ({"model": {"colour": "red"}}, "unknown model config keys: ['colour']"),
    ({"model": {"nhead": 4}}, "model.name='lintra_centernet' has no use for ['nhead']"),
    ({"model": {"num_instances": 0}}, "model.num_instances must be >= 1"),
    ({"model": {"p_max": 2}}, "model.p_max=2 is smaller than the labelspace p_max=4"),
    ({"model": {"backbone": "resnet9"}}, "unknown backbone 'resnet9'"),
    ({"model": {"pretrained": True}}, "pretrained weights for backbone 'resnet18' are not available offline"),
    ({"labelspace": [{"name": "road", "n_points": 1}]}, "category 'road': n_points must be >= 2, got 1"),
    # Accepted by the model, but its zero-width layers would fail only in the first step.
    ({"model": {"d_model": 0}}, "model.d_model must be >= 1, got 0"),
    # The host refuses texts for numbers in every section; the model and the loss would convert them.
    ({"model": {"d_model": "wide"}}, "model.d_model must be an integer, got 'wide'"),
    ({"loss": {"center": "heavy"}}, "loss.center must be a number, got 'heavy'"),
    # The host's own sections.
    ({"model": {"name": "lintra_detr"}}, "model.name='lintra_detr' is not available here"),
    ({"loss": {"centre": 2.0}}, "unknown loss config keys: ['centre']"),
    ({"data": {"colour": 1}}, "unknown data config keys: ['colour']"),
    ({"train": {"steps": "many"}}, "train.steps must be an integer, got 'many'"),
    ({"train": {"lr": 0}}, "train.lr must be > 0, got 0"),
    ({"data": {"image_size": 100}}, "data.image_size must be a multiple of 32, got 100"),
    ({"data": {"min_instances": 3}}, "data.min_instances=3 is larger than data.max_instances=2"),
    ({"train": {"device": "gpu"}}, "train.device must be 'auto', 'cpu', 'cuda' or 'cuda:N', got 'gpu'"),
    # Both used only once samples are drawn or written: refused before, not midway.
    ({"data": {"seed": -1}}, "data.seed must be >= 0, got -1"),
    ({"data": {"crs": "EPSG:bogus"}}, "data.crs='EPSG:bogus' is not a CRS that pyproj knows"),
    ({"extra": {}}, "unknown config sections: ['extra']"),
    ({"model": None}, "config section 'model' must be a mapping, got NoneType"),
])
def test_bad_config_fails_before_training(tmp_path, capsys, override, text):
    out_dir = tmp_path / "run"
    cfg_path = write(tmp_path / "bad.yaml", merged({"train": {"out_dir": str(out_dir)}}, override))
    code, out, err = run_cli(capsys, "train", "--cfg", str(cfg_path))
    assert_one_line_error(code, err, "train", text)
    assert not out_dir.exists()
    assert "step " not in out


@pytest.mark.parametrize("content,text", [
    (None, "cannot read config file"),
    ("model: [unclosed\n", "cannot parse config file"),
    ("- 1\n- 2\n", "must hold a mapping at top level"),
])
def test_unreadable_config_file_is_named(tmp_path, capsys, content, text):
    path = tmp_path / "cfg.yaml"
    if content is not None:
        path.write_text(content)
    for argv in (["train", "--cfg", str(path)],
                 ["predict", "--cfg", str(path), "--ckpt", str(tmp_path / "x.pt"), "--out", str(tmp_path)]):
        code, _, err = run_cli(capsys, *argv)
        assert_one_line_error(code, err, argv[0], text)
        assert str(path) in err


def test_predict_refuses_checkpoints_of_another_configuration(tmp_path, capsys, small_ckpt):
    _, ckpt, cfg = small_ckpt
    cases = [
        (merged(cfg, {"model": {"d_model": 32}}),
         "was trained with another configuration: model.d_model is 32 here but 16 in the checkpoint"),
        (merged(cfg, {"labelspace": [{"name": "road", "n_points": 4}, {"name": "river", "n_points": 3}]}),
         "was trained with another configuration: labelspace is"),
    ]
    for i, (other, text) in enumerate(cases):
        out = tmp_path / f"out{i}"
        code, _, err = run_cli(capsys, "predict", "--cfg", str(write(tmp_path / f"o{i}.yaml", other)),
                               "--ckpt", str(ckpt), "--out", str(out))
        assert_one_line_error(code, err, "predict", text)
        assert str(ckpt) in err and not out.exists()


def test_predict_accepts_settings_that_do_not_shape_the_weights(tmp_path, capsys, small_ckpt):
    _, ckpt, cfg = small_ckpt
    other = merged(cfg, {"model": {"num_instances": 3}, "predict": {"score_threshold": 0.0}})
    code, out, _ = run_cli(capsys, "predict", "--cfg", str(write(tmp_path / "o.yaml", other)),
                           "--ckpt", str(ckpt), "--out", str(tmp_path / "out"))
    assert code == 0
    # Two images, three slots each, every slot kept at threshold 0.
    assert "predicted 2 images (checkpoint step 1): 6 lines" in out
    assert (tmp_path / "out" / "predictions.geojson").exists()


class _Planted:
    """Pickles into a call that would create a file when unpickled."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_predict_refuses_files_that_are_no_checkpoint(tmp_path, capsys, small_ckpt):
    cfg_path, _, _ = small_ckpt
    planted = tmp_path / "planted"
    garbage = tmp_path / "garbage.pt"
    garbage.write_bytes(b"not a checkpoint")
    foreign = tmp_path / "foreign.pt"
    torch.save({"weights": torch.zeros(2)}, foreign)
    bare = tmp_path / "bare.pt"
    torch.save(torch.zeros(2), bare)
    damaged = tmp_path / "damaged.pt"
    torch.save({"format": train.CHECKPOINT_FORMAT, "step": 1}, damaged)
    # Well-formed files whose parts are of the wrong kind.
    real = torch.load(small_ckpt[1], weights_only=True)
    wrong_config = tmp_path / "wrong_config.pt"
    torch.save(dict(real, config="5"), wrong_config)
    wrong_model_section = tmp_path / "wrong_model_section.pt"
    torch.save(dict(real, config=json.dumps(dict(small_ckpt[2], model=[1]))), wrong_model_section)
    hostile = tmp_path / "hostile.pt"
    torch.save({"format": _Planted(str(planted))}, hostile)
    a_dir = tmp_path / "a_dir"
    a_dir.mkdir()
    cases = [
        (tmp_path / "missing.pt", "cannot read checkpoint"),
        (a_dir, "cannot read checkpoint"),
        (garbage, "cannot be loaded"),
        (foreign, "is not a training checkpoint of ombrin_lintra"),
        (bare, "is not a training checkpoint of ombrin_lintra"),
        (damaged, "is incomplete or damaged: missing 'optimizer'"),
        (wrong_config, "is incomplete or damaged: 'config' holds int, not a mapping"),
        (wrong_model_section, "was trained with another configuration: model.backbone is 'resnet18' here but None"),
        (hostile, "cannot be loaded"),
    ]
    for path, text in cases:
        code, _, err = run_cli(capsys, "predict", "--cfg", str(cfg_path), "--ckpt", str(path),
                               "--out", str(tmp_path / "out"))
        assert_one_line_error(code, err, "predict", text)
        assert str(path) in err
    # Reading a checkpoint runs no code from it.
    assert not planted.exists()
    assert not (tmp_path / "out").exists()


def test_predict_output_that_cannot_be_created(tmp_path, capsys, small_ckpt):
    cfg_path, ckpt, _ = small_ckpt
    blocker = tmp_path / "file"
    blocker.write_text("")
    code, _, err = run_cli(capsys, "predict", "--cfg", str(cfg_path), "--ckpt", str(ckpt),
                           "--out", str(blocker / "out"))
    assert_one_line_error(code, err, "predict", str(blocker))


def test_train_output_directory_that_cannot_be_created(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("")
    cfg_path = write(tmp_path / "c.yaml", merged({"train": {"out_dir": str(blocker / "run")}}))
    code, _, err = run_cli(capsys, "train", "--cfg", str(cfg_path))
    assert_one_line_error(code, err, "train", f"cannot create output directory '{blocker / 'run'}'")


def test_check_env(capsys):
    code, out, _ = run_cli(capsys, "check-env", "--json")
    assert code == 0
    env = json.loads(out)
    assert list(env)[:5] == ["ombrin_lintra", "python", "platform", "git", "torch"]
    assert env["torch"] == torch.__version__
    code, out, _ = run_cli(capsys, "check-env")
    assert code == 0
    lines = out.splitlines()
    assert len(lines) == len(env) and lines[0].split() == ["ombrin_lintra", env["ombrin_lintra"]]


def test_module_entry_point_exit_status_and_usage_errors(tmp_path):
    env = child_env()

    def run(*argv):
        return subprocess.run([sys.executable, "-m", "ombrin_lintra.cli", *argv], env=env,
                              capture_output=True, text=True, timeout=120)

    bad = write(tmp_path / "bad.json", merged({"model": {"colour": 1}}))
    done = run("train", "--cfg", str(bad))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.strip() == ("python3 -m ombrin_lintra.cli train: error: "
                                   "unknown model config keys: ['colour']")
    for argv in ([], ["train"], ["predict", "--cfg", str(bad)], ["fly"]):
        done = run(*argv)
        assert done.returncode == 2 and "usage:" in done.stderr and "Traceback" not in done.stderr
    done = run("check-env", "--json")
    assert done.returncode == 0 and json.loads(done.stdout)["ombrin_lintra"]


def test_a_large_data_seed_trains(tmp_path):
    # The epoch order's generator takes 64-bit seeds only; the samples take any size.
    cfg = load_config(write(tmp_path / "c.yaml", merged({"data": {"seed": 2 ** 70},
                                                          "train": {"out_dir": str(tmp_path / "run")}})))
    run = train.train(cfg, log=lambda text: None)
    assert run.step == 1 and run.checkpoint_path.exists()


def test_importing_the_host_leaves_the_warning_filters_alone():
    # Filters are the calling program's; only the command-line entry sets its own. The
    # libraries the host uses come first: torch adds filters of its own on import.
    code = ("import warnings, numpy, pyproj, torch, torchvision, yaml; before = list(warnings.filters); "
            "import ombrin_lintra.cli, ombrin_lintra.train, ombrin_lintra.predict; "
            "assert warnings.filters == before, warnings.filters[:3]")
    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
