"""The trainer and the predictor end to end, through the command line."""

import json
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch
import yaml

from ombrin_lintra import predict, train
from ombrin_lintra.config import DEFAULTS, load_config, merge_config
from ombrin_lintra.data.lintra_json import LintraDoc
from ombrin_lintra.labelspace import LabelSpace

from procenv import child_env, torchrun_rendezvous

TRAIN_TIMEOUT_S = 300
TORCHRUN_TIMEOUT_S = 240

# Small enough to train in well under a minute on a few CPU cores, big enough to
# learn the lines: 64-pixel images, two categories, a truncated resnet18.
TINY = {
    "labelspace": [{"name": "road", "n_points": 4}, {"name": "fence", "n_points": 3}],
    "model": {"d_model": 32, "num_instances": 10, "out_indices": [1, 2, 3]},
    "loss": {"offsets": 5.0, "subpixel": 1.0},
    "data": {"image_size": 64, "num_train": 2048, "num_val": 32, "max_instances": 3,
             "line_length": [0.2, 0.45]},
    "train": {"steps": 300, "batch_size": 8, "lr": 0.002, "lr_backbone_mult": 1.0, "log_every": 50},
    "predict": {"match_distance": 4.0, "score_threshold": 0.3},
}

STEP_LINE = re.compile(r"^step (\d+)/(\d+)  (.*)  lr \S+  ([\d.]+) samples/s$")
METRIC_LINE = re.compile(r"^precision ([\d.]+)  recall ([\d.]+)  f1 ([\d.]+)  \((\d+) matched of (\d+) predicted")


def write_cfg(path, overrides, **sections):
    cfg = json.loads(json.dumps(overrides))
    for name, values in sections.items():
        cfg.setdefault(name, {}).update(values)
    path.write_text(yaml.safe_dump(cfg))
    return path


def cli(*args, timeout=TRAIN_TIMEOUT_S, **env):
    return subprocess.run([sys.executable, "-m", "ombrin_lintra.cli", *args], env=child_env(**env),
                          capture_output=True, text=True, timeout=timeout)


def progress(stdout):
    rows = []
    for line in stdout.splitlines():
        m = STEP_LINE.match(line)
        if m:
            fields = m.group(3).split("  ")
            losses = {k: float(v) for k, v in (f.split(" ") for f in fields)}
            rows.append((int(m.group(1)), int(m.group(2)), losses, float(m.group(4))))
    return rows


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """One tiny training run through the command line, shared by the tests below."""
    root = tmp_path_factory.mktemp("trained")
    cfg_path = write_cfg(root / "tiny.yaml", TINY, train={"out_dir": str(root / "run")})
    done = cli("train", "--cfg", str(cfg_path))
    assert done.returncode == 0, done.stderr
    return {"cfg": cfg_path, "ckpt": root / "run" / train.CHECKPOINT_NAME, "stdout": done.stdout,
            "root": root}


def test_training_logs_progress_and_the_loss_decreases(trained):
    rows = progress(trained["stdout"])
    assert [r[0] for r in rows] == [50, 100, 150, 200, 250, 300]
    assert all(r[1] == 300 for r in rows)
    for _, _, losses, rate in rows:
        assert list(losses) == ["loss_center", "loss_offsets", "loss_subpixel", "loss_total"]
        assert rate > 0
    first, last = rows[0][2], rows[-1][2]
    assert last["loss_total"] < 0.7 * first["loss_total"]
    assert last["loss_center"] < first["loss_center"]
    assert f"checkpoint written: {trained['ckpt']} (step 300)" in trained["stdout"]


def test_checkpoint_holds_model_optimiser_step_config_and_env(trained):
    ckpt = train.read_checkpoint(trained["ckpt"])
    assert not trained["ckpt"].with_name(trained["ckpt"].name + ".tmp").exists()
    assert ckpt["step"] == 300 and ckpt["world_size"] == 1
    assert ckpt["config"] == load_config(trained["cfg"])
    assert ckpt["env"]["ombrin_lintra"] and "torch" in ckpt["env"] and "git" in ckpt["env"]

    # Both states load back into a model and an optimiser built the same way.
    cfg = load_config(trained["cfg"])
    _, model, _ = train.build_model_and_loss(cfg)
    model.load_state_dict(ckpt["model"])
    opt = torch.optim.AdamW(model.param_groups(0.002, 1.0, weight_decay=1e-4))
    opt.load_state_dict(ckpt["optimizer"])
    assert [g["name"] for g in opt.param_groups] == [g["name"] for g in ckpt["optimizer"]["param_groups"]]
    assert opt.state_dict()["state"][0]["exp_avg"].abs().sum() > 0


def test_predict_detects_the_lines_and_writes_both_files(trained):
    out = trained["root"] / "pred"
    done = cli("predict", "--cfg", str(trained["cfg"]), "--ckpt", str(trained["ckpt"]), "--out", str(out))
    assert done.returncode == 0, done.stderr
    metric = [METRIC_LINE.match(line) for line in done.stdout.splitlines()]
    metric = [m for m in metric if m]
    assert len(metric) == 1, done.stdout
    precision, recall = float(metric[0].group(1)), float(metric[0].group(2))
    n_pred = int(metric[0].group(5))
    # Chance is near zero: a line matches only with the right category and
    # every vertex within a few pixels.
    assert precision >= 0.5 and recall >= 0.5, done.stdout

    doc = LintraDoc.load(out / predict.LINTRA_NAME)
    labels = LabelSpace(TINY["labelspace"])
    assert len(doc.images) == 32 and len(doc.annotations) == n_pred
    assert [c["name"] for c in doc.categories] == ["road", "fence"]
    for a in doc.annotations:
        assert a.points.shape == (labels.n_points_table[a.category_id - 1], 2)
        assert 0.3 <= a.score <= 1.0
        assert (a.points >= 0).all() and (a.points <= 64).all()
    assert all(im.geo["crs"] == "EPSG:32633" for im in doc.images)

    with open(out / predict.GEOJSON_NAME) as fh:
        gj = json.load(fh)
    assert gj["type"] == "FeatureCollection" and "crs" not in gj
    assert len(gj["features"]) == n_pred
    for f in gj["features"]:
        assert f["geometry"]["type"] == "LineString"
        assert f["properties"]["class"] in ("road", "fence")
        lon, lat = np.asarray(f["geometry"]["coordinates"]).T
        # UTM zone 33N near its central meridian, 15 degrees east.
        assert (14.9 < lon).all() and (lon < 15.2).all() and (46.0 < lat).all() and (lat < 50.0).all()
    if shutil.which("ogrinfo"):
        info = subprocess.run(["ogrinfo", "-ro", "-so", "-al", str(out / predict.GEOJSON_NAME)],
                              capture_output=True, text=True, timeout=60)
        assert info.returncode == 0, info.stderr
        assert f"Feature Count: {n_pred}" in info.stdout


def test_predict_in_the_native_crs(trained, tmp_path):
    cfg = load_config(trained["cfg"])
    cfg["predict"]["to_wgs84"] = False
    cfg["data"]["num_val"] = 4
    result = predict.predict(cfg, trained["ckpt"], tmp_path, log=lambda text: None)
    with open(result["geojson"]) as fh:
        gj = json.load(fh)
    assert gj["crs"] == {"type": "name", "properties": {"name": "EPSG:32633"}}
    assert len(gj["features"]) == result["num_features"] > 0
    x, y = np.asarray(gj["features"][0]["geometry"]["coordinates"]).T
    assert (x >= 500000).all() and (y < 5500000).all()


def test_two_processes_under_torchrun(tmp_path):
    torchrun = shutil.which("torchrun")
    launcher = [torchrun] if torchrun else [sys.executable, "-m", "torch.distributed.run"]
    run_dir = tmp_path / "run"
    cfg_path = write_cfg(tmp_path / "ddp.yaml", TINY, train={"steps": 6, "log_every": 2, "batch_size": 4,
                                                               "out_dir": str(run_dir)},
                         data={"num_train": 40})
    # --redirects/--tee: torch 1.13's launcher cannot parse their default under Python 3.11;
    # with them every line a rank prints comes back prefixed with the rank ("[default0]:").
    rendezvous, launcher_env = torchrun_rendezvous()
    cmd = launcher + [*rendezvous, "--nproc_per_node=2", "--redirects", "1", "--tee", "1",
                      "--log_dir", str(tmp_path / "logs"),
                      "-m", "ombrin_lintra.cli", "train", "--cfg", str(cfg_path)]
    done = subprocess.run(cmd, env=child_env(**launcher_env), capture_output=True, text=True,
                          timeout=TORCHRUN_TIMEOUT_S)
    assert done.returncode == 0, done.stdout + done.stderr
    by_rank = {}
    for line in done.stdout.splitlines():
        m = re.match(r"^\[default(\d)\]:(.*)$", line)
        if m:
            by_rank.setdefault(int(m.group(1)), []).append(m.group(2))
    rank0 = "\n".join(by_rank.get(0, []))
    # Progress and the checkpoint come from rank 0 only.
    assert [r[0] for r in progress(rank0)] == [2, 4, 6]
    assert rank0.count("checkpoint written:") == 1
    assert "batch 4 x 2 process(es)" in rank0
    assert by_rank.get(1, []) == []
    assert sorted(p.name for p in run_dir.iterdir()) == [train.CHECKPOINT_NAME]
    ckpt = train.read_checkpoint(run_dir / train.CHECKPOINT_NAME)
    assert ckpt["step"] == 6 and ckpt["world_size"] == 2
    # The saved state is the plain model's, without DDP's "module." prefix.
    assert all(not k.startswith("module.") for k in ckpt["model"])


def test_periodic_checkpoints_and_a_failed_write_leaves_no_temporary(tmp_path):
    cfg = load_config(write_cfg(tmp_path / "c.yaml", TINY, train={
        "steps": 4, "ckpt_every": 2, "log_every": 2, "out_dir": str(tmp_path / "run")}))
    lines = []
    run = train.train(cfg, log=lines.append)
    assert [line for line in lines if line.startswith("checkpoint written")] == [
        f"checkpoint written: {run.checkpoint_path} (step 2)",
        f"checkpoint written: {run.checkpoint_path} (step 4)"]
    assert [s for s, _ in run.history] == [2, 4]

    before = run.checkpoint_path.read_bytes()
    with pytest.raises(Exception):
        train.save_checkpoint(run.checkpoint_path, {"bad": lambda: None})
    assert run.checkpoint_path.read_bytes() == before
    assert sorted(p.name for p in run.checkpoint_path.parent.iterdir()) == [train.CHECKPOINT_NAME]


@pytest.mark.parametrize("num_instances", [3, 20])
def test_decode_keeps_no_empty_slot_at_threshold_zero(num_instances):
    # An 8-pixel image has 2 x 2 cells of one category: slots from 4 on have no cell behind them.
    cfg = merge_config(DEFAULTS, {"labelspace": [{"name": "road", "n_points": 3}],
                                  "model": {"d_model": 16, "num_instances": num_instances, "out_indices": [1, 2]}})
    labelspace, model, _ = train.build_model_and_loss(cfg)
    model.eval()
    with torch.no_grad():
        out = model(torch.zeros(2, 3, 8, 8, dtype=torch.uint8))
    assert out["center_logits"].shape[1:] == (1, 2, 2)
    per_image = predict.decode_batch(out, labelspace, 8, threshold=0.0)
    assert [len(p) for p in per_image] == [min(num_instances, 4)] * 2
    for preds in per_image:
        for cid, score, pts in preds:
            assert cid == 1 and 0.0 < score < 1.0 and pts.shape == (3, 2)
