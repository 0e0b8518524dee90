"""What the trainer and the predictor both build from a checked configuration."""

import torch

from ombrin_lintra.labelspace import LabelSpace


def build_labelspace(cfg):
    """The label space of the config: a list of categories or a mapping with 'categories'."""
    section = cfg["labelspace"]
    if isinstance(section, dict):
        return LabelSpace.from_mapping(section)
    if isinstance(section, (list, tuple)):
        return LabelSpace(section)
    raise ValueError(f"config section 'labelspace' must be a list of categories, got {type(section).__name__}")


def resolve_device(name, local_rank=0):
    if name == "auto":
        name = "cuda" if torch.cuda.is_available() else "cpu"
    if name == "cuda":
        name = f"cuda:{local_rank}"
    if name.startswith("cuda") and not torch.cuda.is_available():
        raise ValueError(f"device {name!r} asked for, but CUDA is not available")
    return torch.device(name)
