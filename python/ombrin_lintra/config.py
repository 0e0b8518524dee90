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
    "data": {
        "image_size": 128,
        "num_train": 512,
        "num_val": 64,
        "max_instances": 6,
        "min_instances": 1,
        "line_width": 2,
        "noise": 0.05,
        "num_workers": 0,
        "seed": 0,
    },
    "train": {
        "batch_size": 8,
        "steps": 300,
        "lr": 1e-3,
        "weight_decay": 1e-4,
        "lr_backbone_mult": 0.1,
        "grad_clip": 1.0,
        "log_every": 20,
        "val_every": 100,
        "out_dir": "runs/demo",
        "device": "auto",
        "seed": 0,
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
