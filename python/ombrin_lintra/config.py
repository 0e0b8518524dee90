"""Default settings and config-file loading.

A config is a plain nested dict. Files (YAML or JSON) only need to hold the
keys that differ from DEFAULTS; ``load_config`` merges them over a copy.
"""

import copy
import json
import math
import os

import yaml

from ombrin_lintra.messages import cause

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
        raise FileNotFoundError(f"cannot read config file {path!r}: {cause(exc)}") from exc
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


# Sections whose every key the host itself reads. The model and the loss read "model"
# and "loss" with conversions that let texts and fractions through; the host refuses
# those first, so that every section takes numbers alike.
_HOST_SECTIONS = ("data", "train", "predict")

# Keys whose value may also be none.
_MAY_BE_NONE = {("model", "p_max")}

# (section, key) -> (lowest allowed value, whether the lowest value itself is allowed)
_MINIMUM = {
    ("model", "d_model"): (1, True),  # zero-width layers build, then fail in the first step
    ("loss", "center"): (0, True),
    ("loss", "offsets"): (0, True),
    ("loss", "subpixel"): (0, True),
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
    loss read and of the label space's categories, finite numbers everywhere,
    the types and ranges of every setting (the model's too: the model converts
    texts and fractions that the host refuses), and bounds from this machine
    (cores, memory for one batch). Unknown and DETR-only model keys are left to
    the model, which refuses them itself.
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
    for path, value in _numbers(cfg, ""):
        if not math.isfinite(value):
            raise ConfigError(f"{path} must be a finite number, got {value!r}")
    for section in _HOST_SECTIONS + ("loss",):
        for key, value in cfg[section].items():
            _check_value(section, key, value)
    _check_model_values(cfg["model"])
    _check_categories(cfg["labelspace"])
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
    _check_machine_bounds(cfg)
    return cfg


def _numbers(value, path):
    """(path, value) of every floating-point number in a config tree."""
    if isinstance(value, float):
        yield path, value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from _numbers(item, f"{path}.{key}" if path else str(key))
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            yield from _numbers(item, f"{path}[{i}]")


def _check_model_values(model):
    # Only the keys the baseline honours: the model refuses unknown keys and DETR-only
    # keys that differ from DEFAULTS itself, with its own messages.
    from ombrin_lintra.models.gridspot import BASELINE_KEYS

    for key in BASELINE_KEYS:
        if key != "name" and key in model:
            _check_value("model", key, model[key])


def _categories(section):
    """The category list of a labelspace section (a list, or a mapping with 'categories')."""
    if isinstance(section, dict):
        section = section.get("categories")
    return section if isinstance(section, (list, tuple)) else []


_CATEGORY_KEYS = ("name", "n_points")


def _check_categories(section):
    # The label space itself checks names and vertex counts; it ignores other keys.
    for i, cat in enumerate(_categories(section)):
        if isinstance(cat, dict):
            unknown = sorted(set(cat) - set(_CATEGORY_KEYS), key=str)
            if unknown:
                raise ConfigError(f"unknown keys in labelspace category #{i} ({cat.get('name')!r}): {unknown!r}; "
                                  f"a category has {list(_CATEGORY_KEYS)!r}")


def usable_cores():
    """The CPU cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def machine_memory():
    """The machine's physical memory in bytes, or None where it cannot be told."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return None


# torch.manual_seed takes a 64-bit seed, signed or unsigned.
_SEED_RANGE = (-(1 << 63), (1 << 64) - 1)


def _check_machine_bounds(cfg):
    """Refuse settings that would hang the run or exhaust this machine's memory."""
    cores = usable_cores()
    for section, key, what in (("train", "num_threads", "torch threads"), ("data", "num_workers", "worker processes")):
        value = cfg[section][key]
        if value > cores:
            raise ConfigError(f"{section}.{key}={value} asks for more {what} than the {cores} cores this machine "
                              f"gives the run; at most {cores}")
    seed = cfg["train"]["seed"]
    if not _SEED_RANGE[0] <= seed <= _SEED_RANGE[1]:
        raise ConfigError(f"train.seed={seed} is outside PyTorch's seed range {_SEED_RANGE[0]}..{_SEED_RANGE[1]}")
    memory = machine_memory()
    if memory:
        # Under torchrun the processes on this machine share its memory.
        local = os.environ.get("LOCAL_WORLD_SIZE", "")
        _check_batch_memory(cfg, memory, max(1, int(local)) if local.isdigit() else 1)


_HUGE = 10 ** 30


def batch_memory(sizes):
    """About how many bytes one process needs for one batch, training or predicting.

    ``sizes`` maps the settings that scale it: ``image_size``, ``d_model``,
    ``num_classes``, ``p_max``, ``num_instances``, ``max_instances``, ``train_batch``
    and ``predict_batch``. A rough estimate from measured runs (resnet18), meant to
    refuse what cannot fit, not to predict the peak.
    """
    # Far beyond any machine already; keeps the arithmetic inside the float range.
    f = {k: float(min(v, _HUGE)) for k, v in sizes.items()}
    pixels = f["image_size"] ** 2
    cells = pixels / 16  # the stride-4 level: neck, trunk, heads and dense targets
    maps = f["num_classes"] + 2 * f["p_max"] + 2  # channels of the three heads' outputs
    params = 12e6 + 72 * f["d_model"] ** 2 + 9 * f["d_model"] * maps
    slots = f["num_instances"] * (f["num_classes"] + 2 * f["p_max"]) + f["max_instances"] * f["p_max"] * 3
    # Training keeps activations for the backward pass, and weights, gradients and two optimiser moments.
    train = f["train_batch"] * (76 * pixels + cells * (20 * f["d_model"] + 3 * maps) + 3 * slots) + 4 * params
    predict = f["predict_batch"] * (20 * pixels + cells * (4 * f["d_model"] + 2 * maps) + 2 * slots) + params
    return 4 * max(train, predict) + (512 << 20)  # float32; the runtime itself


def _check_batch_memory(cfg, memory, processes=1):
    model, data = cfg["model"], cfg["data"]
    cats = [c for c in _categories(cfg["labelspace"]) if isinstance(c, dict)]
    points = [(c["n_points"], c.get("name")) for c in cats
              if isinstance(c.get("n_points"), int) and not isinstance(c.get("n_points"), bool)]
    p_max, p_name = max(points, key=lambda item: item[0], default=(2, None))
    p_key = f"labelspace category {p_name!r}: n_points"
    if isinstance(model.get("p_max"), int) and model["p_max"] > p_max:
        p_max, p_key = model["p_max"], "model.p_max"
    sizes = {"image_size": data["image_size"], "d_model": model.get("d_model", DEFAULTS["model"]["d_model"]),
             "num_classes": max(1, len(cats)), "p_max": p_max,
             "num_instances": model.get("num_instances", DEFAULTS["model"]["num_instances"]),
             "max_instances": data["max_instances"], "train_batch": cfg["train"]["batch_size"],
             "predict_batch": cfg["predict"]["batch_size"]}
    if any(_kind(v) is not int for v in sizes.values()):
        return  # the model refuses these itself
    need = batch_memory(sizes)
    share = memory / processes
    if need <= share:
        return
    # Name the setting that grew furthest beyond its default (in memory: the image side
    # counts twice), among those that would fit when made smaller.
    default_p_max = max(c["n_points"] for c in DEFAULTS["labelspace"])
    candidates = [  # (size, key, step, default, power)
        ("image_size", "data.image_size", 32, DEFAULTS["data"]["image_size"], 2),
        ("p_max", p_key, 1, default_p_max, 1),
        ("d_model", "model.d_model", 1, DEFAULTS["model"]["d_model"], 2),
        ("num_instances", "model.num_instances", 1, DEFAULTS["model"]["num_instances"], 1),
        ("max_instances", "data.max_instances", 1, DEFAULTS["data"]["max_instances"], 1),
        ("train_batch", "train.batch_size", 1, DEFAULTS["train"]["batch_size"], 1),
        ("predict_batch", "predict.batch_size", 1, DEFAULTS["predict"]["batch_size"], 1)]
    best = None
    for name, key, step, default, power in candidates:
        growth = (min(sizes[name], _HUGE) / default) ** power
        if best is None or growth > best[0]:
            fits = _largest_fitting(sizes, name, step, share)
            if fits is not None:
                best = (growth, key, sizes[name], fits)
    gib = 1 << 30
    text = f"needs about {need / gib:.3g} GiB of memory for one batch, more than this machine's {memory / gib:.3g} GiB"
    if processes > 1:
        text += f" shared by {processes} processes"
    if best is None:
        raise ConfigError(f"this configuration {text}")
    _, key, value, fits = best
    raise ConfigError(f"{key}={value} {text}; with the other settings as they are, at most {fits} fits")


def _largest_fitting(sizes, name, step, memory):
    """The largest multiple of ``step`` below sizes[name] that fits ``memory``, or None."""
    def fits(k):
        return batch_memory(dict(sizes, **{name: k * step})) <= memory

    low, high = 1, sizes[name] // step  # fits(high) is false
    if high <= low or not fits(low):
        return None
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if fits(mid) else (low, mid)
    return low * step


def _check_crs(crs):
    # Only the predictor's GeoJSON output uses it: refuse it now, not after a whole run.
    import pyproj

    try:
        pyproj.CRS.from_user_input(crs)
    except pyproj.exceptions.CRSError:
        raise ConfigError(f"data.crs={crs!r} is not a CRS that pyproj knows") from None


def _check_value(section, key, value):
    if value is None and (section, key) in _MAY_BE_NONE:
        return
    want = int if (section, key) in _MAY_BE_NONE else _kind(DEFAULTS[section][key])
    got = _kind(value)
    # An integer stands for a number; nothing else is converted.
    if got is not want and not (want is float and got is int):
        raise ConfigError(f"{section}.{key} must be {_KIND_TEXT.get(want, want.__name__)}, got {value!r}")
    if (section, key) in _MINIMUM:
        low, inclusive = _MINIMUM[(section, key)]
        if value < low or (value == low and not inclusive):
            relation = ">=" if inclusive else ">"
            raise ConfigError(f"{section}.{key} must be {relation} {low}, got {value!r}")
