"""Default settings and config-file loading.

A config is a plain nested dict. Files (YAML or JSON) only need to hold the
keys that differ from DEFAULTS; ``load_config`` merges them over a copy.
"""

import copy
import json
import os

import yaml

DEFAULTS = {
    "model": {
        # Shared by every model.
        "name": "lintra_centernet",
        "backbone": "resnet18",
        "pretrained": False,
        "out_indices": [1, 2, 3, 4],
        "grad_checkpointing": False,
        "freeze_bn": False,
        "frozen_stages": -1,
        "d_model": 128,
        "num_instances": 100,
        "p_max": None,  # None: take it from the label space
        "heatmap_sigma": 2.0,
        # Only read by the DETR-style model.
        "nhead": 8,
        "dim_feedforward": 1024,
        "dropout": 0.0,
        "num_levels": 4,
        "coarse_self_attn_layers": 1,
        "decoder_layers": 6,
        "cross_attn": "deformable",
        "deformable_points": 4,
        "iterative_refine": True,
        "aux_heatmap": True,
        "denoising": False,
    },
    "loss": {
        "center": 1.0,
        "offsets": 1.0,
        "subpixel": 0.1,
    },
    # Synthetic training data (ombrin_lintra.data.synthetic).
    "data": {
        "image_size": 128,  # pixels, square; a multiple of 32
        "num_train": 2048,  # distinct training samples (drawn on the fly)
        "num_val": 64,  # evaluation samples of `predict`
        "max_instances": 6,  # ground-truth slots per image
        "min_instances": 1,
        "line_width": 2.0,  # stroke width of category 1 in pixels
        "line_length": [0.15, 0.35],  # shortest and longest line, fractions of the image side
        "noise": 0.05,  # std of the pixel noise, in 0..1 intensity units
        "num_workers": 0,  # data-loader worker processes
        "seed": 0,
        "crs": "EPSG:32633",  # projected CRS of the synthetic georeference
        "gsd": 0.5,  # metres per pixel
    },
    "train": {
        "batch_size": 8,  # per process
        "steps": 300,
        "lr": 1e-3,
        "weight_decay": 1e-4,
        "lr_backbone_mult": 0.1,
        "warmup_steps": 20,
        "grad_clip": 1.0,  # max gradient norm; 0 turns clipping off
        "log_every": 20,
        "ckpt_every": 0,  # 0: a checkpoint at the end only
        "out_dir": "runs/demo",
        "device": "auto",  # "auto", "cpu", "cuda" or "cuda:N"
        "num_threads": 0,  # torch threads per process; 0: the cores shared out over the processes
        "seed": 0,
    },
    "predict": {
        "batch_size": 16,
        "score_threshold": 0.3,
        "match_distance": 4.0,  # pixels, mean vertex distance for a true positive
        "to_wgs84": True,  # GeoJSON in EPSG:4326; false keeps the images' CRS
        "device": "auto",
    },
    "labelspace": [
        {"name": "road", "n_points": 8},
        {"name": "river", "n_points": 8},
        {"name": "fence", "n_points": 4},
    ],
}


def merge_config(base, override):
    """Return a new dict: ``override`` merged into ``base``, recursing into
    nested dicts. Non-dict values (lists included) in ``override`` replace."""
    out = copy.deepcopy(base)
    for key, value in (override or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge_config(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out


def load_config(path):
    """Read a YAML (.yaml/.yml) or JSON (.json) file and merge it over DEFAULTS."""
    path = os.fspath(path)
    try:
        with open(path, "r", encoding="utf-8") as fh:
            text = fh.read()
    except OSError as exc:
        raise FileNotFoundError(f"cannot read config file {path!r}: {exc.strerror or exc}") from exc
    ext = os.path.splitext(path)[1].lower()
    try:
        if ext == ".json":
            data = json.loads(text)
        else:
            data = yaml.safe_load(text)
    except (ValueError, yaml.YAMLError) as exc:
        raise ValueError(f"cannot parse config file {path!r}: {exc}") from exc
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise ValueError(f"config file {path!r} must hold a mapping at top level, got {type(data).__name__}")
    return merge_config(DEFAULTS, data)


class ConfigError(ValueError):
    """A configuration the host cannot run; the message names the key."""


# Sections whose every key the host itself reads; "model" and "loss" belong to the
# model and the loss, which check their own sections.
_HOST_SECTIONS = ("data", "train", "predict")

# (section, key) -> (lowest allowed value, whether the lowest value itself is allowed)
_MINIMUM = {
    ("data", "image_size"): (32, True),
    ("data", "num_train"): (1, True),
    ("data", "num_val"): (1, True),
    ("data", "max_instances"): (1, True),
    ("data", "min_instances"): (0, True),
    ("data", "line_width"): (0, False),
    ("data", "noise"): (0, True),
    ("data", "num_workers"): (0, True),
    ("data", "gsd"): (0, False),
    ("data", "seed"): (0, True),  # seeds each sample's generator, which takes no negative seed
    ("train", "batch_size"): (1, True),
    ("train", "steps"): (1, True),
    ("train", "lr"): (0, False),
    ("train", "weight_decay"): (0, True),
    ("train", "lr_backbone_mult"): (0, True),
    ("train", "warmup_steps"): (0, True),
    ("train", "grad_clip"): (0, True),
    ("train", "log_every"): (1, True),
    ("train", "ckpt_every"): (0, True),
    ("train", "num_threads"): (0, True),
    ("predict", "batch_size"): (1, True),
    ("predict", "score_threshold"): (0, True),
    ("predict", "match_distance"): (0, False),
}


def _kind(value):
    if isinstance(value, bool):
        return bool
    if isinstance(value, int):
        return int
    if isinstance(value, float):
        return float
    return type(value)


_KIND_TEXT = {bool: "true or false", int: "an integer", float: "a number", str: "a text", list: "a list"}


def check_config(cfg):
    """Refuse what the host cannot run, before anything is built.

    Checks the section layout, unknown keys of the sections the host and the
    loss read, and the types and ranges of the host's own settings. The model
    section is left to the model, which refuses its own bad keys.
    """
    if not isinstance(cfg, dict):
        raise ConfigError(f"a config must be a mapping, got {type(cfg).__name__}")
    unknown = sorted(set(cfg) - set(DEFAULTS), key=str)
    if unknown:
        raise ConfigError(f"unknown config sections: {unknown!r}")
    for section in ("model", "loss") + _HOST_SECTIONS:
        if not isinstance(cfg.get(section), dict):
            raise ConfigError(f"config section {section!r} must be a mapping, got "
                              f"{type(cfg.get(section)).__name__}")
    name = cfg["model"].get("name", DEFAULTS["model"]["name"])
    if name != "lintra_centernet":
        raise ConfigError(f"model.name={name!r} is not available here; the trainer builds 'lintra_centernet'")
    for section in ("loss",) + _HOST_SECTIONS:
        unknown = sorted(set(cfg[section]) - set(DEFAULTS[section]), key=str)
        if unknown:
            raise ConfigError(f"unknown {section} config keys: {unknown!r}")
    for section in _HOST_SECTIONS:
        for key, value in cfg[section].items():
            _check_value(section, key, value)
    data = cfg["data"]
    length = data["line_length"]
    if (len(length) != 2 or any(_kind(v) not in (int, float) for v in length)
            or not 0 < length[0] <= length[1] <= 1):
        raise ConfigError(f"data.line_length must be [shortest, longest] with 0 < shortest <= longest <= 1, "
                          f"got {length!r}")
    if data["image_size"] % 32:
        raise ConfigError(f"data.image_size must be a multiple of 32, got {data['image_size']}")
    if data["min_instances"] > data["max_instances"]:
        raise ConfigError(f"data.min_instances={data['min_instances']} is larger than "
                          f"data.max_instances={data['max_instances']}")
    _check_crs(data["crs"])
    if cfg["predict"]["score_threshold"] > 1:
        raise ConfigError(f"predict.score_threshold must be in 0..1, got {cfg['predict']['score_threshold']}")
    for section in ("train", "predict"):
        device = cfg[section]["device"]
        if device not in ("auto", "cpu", "cuda") and not (device.startswith("cuda:") and device[5:].isdigit()):
            raise ConfigError(f"{section}.device must be 'auto', 'cpu', 'cuda' or 'cuda:N', got {device!r}")
    return cfg


def _check_crs(crs):
    # Only the predictor's GeoJSON output uses it: refuse it now, not after a whole run.
    import pyproj

    try:
        pyproj.CRS.from_user_input(crs)
    except pyproj.exceptions.CRSError:
        raise ConfigError(f"data.crs={crs!r} is not a CRS that pyproj knows") from None


def _check_value(section, key, value):
    want = _kind(DEFAULTS[section][key])
    got = _kind(value)
    # An integer stands for a number; nothing else is converted.
    if got is not want and not (want is float and got is int):
        raise ConfigError(f"{section}.{key} must be {_KIND_TEXT.get(want, want.__name__)}, got {value!r}")
    if (section, key) in _MINIMUM:
        low, inclusive = _MINIMUM[(section, key)]
        if value < low or (value == low and not inclusive):
            relation = ">=" if inclusive else ">"
            raise ConfigError(f"{section}.{key} must be {relation} {low}, got {value!r}")
