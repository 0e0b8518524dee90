import json

import pytest

from ombrin_lintra.config import DEFAULTS, load_config, merge_config

BASELINE_KEYS = ["name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
                 "frozen_stages", "d_model", "num_instances", "p_max", "heatmap_sigma"]
DETR_KEYS = ["nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
             "decoder_layers", "cross_attn", "deformable_points", "iterative_refine", "aux_heatmap",
             "denoising"]


def test_defaults_sections_and_model_keys():
    for section in ("model", "loss", "data", "train", "labelspace"):
        assert section in DEFAULTS
    assert set(BASELINE_KEYS + DETR_KEYS) <= set(DEFAULTS["model"])
    m = DEFAULTS["model"]
    assert m["backbone"] == "resnet18" and m["pretrained"] is False
    assert m["out_indices"] == [1, 2, 3, 4] and m["p_max"] is None
    assert m["name"] == "lintra_centernet" and m["frozen_stages"] == -1
    assert isinstance(m["dropout"], float) and m["dropout"] == 0.0
    assert isinstance(m["heatmap_sigma"], float)
    assert DEFAULTS["loss"] == {"center": 1.0, "offsets": 1.0, "subpixel": 0.1}
    for key in ("image_size", "num_train", "num_val", "max_instances", "seed"):
        assert isinstance(DEFAULTS["data"][key], int)
    for key in ("batch_size", "steps", "log_every", "seed"):
        assert isinstance(DEFAULTS["train"][key], int)
    assert isinstance(DEFAULTS["train"]["out_dir"], str)


def test_default_labelspace_is_valid():
    from ombrin_lintra.labelspace import LabelSpace
    ls = LabelSpace(DEFAULTS["labelspace"])
    assert ls.num_classes == len(DEFAULTS["labelspace"])


def test_merge_config_deep_and_non_mutating():
    base = {"a": {"x": 1, "y": [1, 2]}, "b": 2}
    over = {"a": {"y": [3]}, "c": {"z": 1}}
    out = merge_config(base, over)
    assert out == {"a": {"x": 1, "y": [3]}, "b": 2, "c": {"z": 1}}
    assert base == {"a": {"x": 1, "y": [1, 2]}, "b": 2}
    out["c"]["z"] = 5
    assert over["c"]["z"] == 1
    # A non-dict override replaces a dict, and vice versa.
    assert merge_config({"a": {"x": 1}}, {"a": None}) == {"a": None}
    assert merge_config({"a": 1}, {"a": {"x": 1}}) == {"a": {"x": 1}}


@pytest.mark.parametrize("ext,dump", [
    (".yaml", lambda d: __import__("yaml").safe_dump(d)),
    (".yml", lambda d: __import__("yaml").safe_dump(d)),
    (".json", json.dumps),
])
def test_load_config_merges_over_defaults(tmp_path, ext, dump):
    path = tmp_path / f"cfg{ext}"
    path.write_text(dump({"model": {"d_model": 64}, "train": {"steps": 5}}))
    cfg = load_config(path)
    assert cfg["model"]["d_model"] == 64
    assert cfg["model"]["backbone"] == DEFAULTS["model"]["backbone"]
    assert cfg["train"]["steps"] == 5
    assert DEFAULTS["model"]["d_model"] == 128
    cfg["model"]["out_indices"].append(9)
    assert DEFAULTS["model"]["out_indices"] == [1, 2, 3, 4]


def test_load_config_empty_yaml_gives_defaults(tmp_path):
    path = tmp_path / "empty.yaml"
    path.write_text("")
    assert load_config(path) == DEFAULTS


def test_load_config_missing_file_names_it(tmp_path):
    path = tmp_path / "nope.yaml"
    with pytest.raises(OSError, match="nope.yaml"):
        load_config(path)


def test_load_config_non_mapping_rejected(tmp_path):
    path = tmp_path / "list.json"
    path.write_text("[1, 2]")
    with pytest.raises(ValueError, match="list.json"):
        load_config(path)
