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


def test_defaults_pass_the_host_checks():
    from ombrin_lintra.config import check_config

    assert check_config(merge_config(DEFAULTS, {})) is not None
    for section in ("data", "train", "predict"):
        assert section in DEFAULTS


@pytest.mark.parametrize("override,message", [
    ({"train": {"batch_size": 2.5}}, "train.batch_size must be an integer, got 2.5"),
    ({"train": {"batch_size": True}}, "train.batch_size must be an integer, got True"),
    ({"train": {"batch_size": 0}}, "train.batch_size must be >= 1, got 0"),
    ({"data": {"noise": -0.1}}, "data.noise must be >= 0, got -0.1"),
    ({"data": {"gsd": 0}}, "data.gsd must be > 0, got 0"),
    ({"data": {"crs": 32633}}, "data.crs must be a text, got 32633"),
    ({"predict": {"to_wgs84": "yes"}}, "predict.to_wgs84 must be true or false, got 'yes'"),
    ({"predict": {"score_threshold": 1.5}}, "predict.score_threshold must be in 0..1, got 1.5"),
    ({"predict": {"device": "cuda:x"}}, "predict.device must be 'auto', 'cpu', 'cuda' or 'cuda:N', got 'cuda:x'"),
    ({"data": {"line_length": [0.5, 0.2]}}, "data.line_length must be [shortest, longest]"),
    ({"data": {"line_length": [0.2]}}, "data.line_length must be [shortest, longest]"),
    ({"data": {"line_length": 0.3}}, "data.line_length must be a list, got 0.3"),
    ({"train": {"log_everey": 5}}, "unknown train config keys: ['log_everey']"),
    ({"predict": {"threshold": 0.5}}, "unknown predict config keys: ['threshold']"),
    ({"loss": {"centre": 1.0}}, "unknown loss config keys: ['centre']"),
    ({"labels": []}, "unknown config sections: ['labels']"),
    ({"train": None}, "config section 'train' must be a mapping, got NoneType"),
    ({"model": {"name": "lintra_detr"}}, "model.name='lintra_detr' is not available here"),
])
def test_check_config_refuses(override, message):
    from ombrin_lintra.config import ConfigError, check_config

    with pytest.raises(ConfigError) as info:
        check_config(merge_config(DEFAULTS, override))
    assert str(info.value).startswith(message)


def test_check_config_accepts_integers_for_numbers_and_leaves_the_model_alone():
    from ombrin_lintra.config import check_config

    cfg = merge_config(DEFAULTS, {"train": {"lr": 1}, "data": {"line_width": 3, "line_length": [0.1, 1]},
                                  "model": {"anything": 1}})
    assert check_config(cfg) is cfg


@pytest.mark.parametrize("override,key,step", [
    ({"data": {"image_size": 4096}}, ("data", "image_size"), 32),
    ({"train": {"batch_size": 4096}}, ("train", "batch_size"), 1),
])
def test_memory_bound_named_is_the_largest_that_fits(monkeypatch, override, key, step):
    import re

    from ombrin_lintra import config

    memory = 4 << 30
    monkeypatch.setattr(config, "machine_memory", lambda: memory)
    monkeypatch.delenv("LOCAL_WORLD_SIZE", raising=False)
    cfg = merge_config(DEFAULTS, override)
    with pytest.raises(config.ConfigError) as info:
        config.check_config(cfg)
    text = str(info.value)
    assert text.startswith(f"{key[0]}.{key[1]}={cfg[key[0]][key[1]]} needs about "), text
    assert "more than this machine's 4 GiB" in text
    fits = int(re.search(r"at most (\d+) fits$", text).group(1))
    # The named bound passes the check and one step more does not.
    config.check_config(merge_config(cfg, {key[0]: {key[1]: fits}}))
    with pytest.raises(config.ConfigError):
        config.check_config(merge_config(cfg, {key[0]: {key[1]: fits + step}}))
