"""What this PyTorch can do, probed with plain PyTorch, for tests that need it."""

import torch
from torch import nn


def cpu_autocast_runs_groupnorm(dtype):
    """Whether a convolution and GroupNorm run under CPU autocast to ``dtype``: torch 1.13's CPU
    autocast takes bfloat16 only and then feeds GroupNorm a bfloat16 input it fails on; later
    versions run both dtypes."""
    net = nn.Sequential(nn.Conv2d(4, 4, 3, padding=1, bias=False), nn.GroupNorm(2, 4))
    try:
        with torch.autocast("cpu", dtype=dtype):
            net(torch.randn(1, 4, 5, 5))
    except RuntimeError:
        return False
    return True
