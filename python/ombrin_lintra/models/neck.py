"""A light feature pyramid over backbone features."""

import torch.nn.functional as F
from torch import nn


class LightFPN(nn.Module):
    """1x1 laterals to ``d_model``, top-down nearest upsampling + add, 3x3 outputs.

    Returns ``num_outs`` maps (default: one per input level), finest first.
    Extra levels beyond the inputs come from stride-2 max-pooling the last.
    """

    def __init__(self, channels, d_model, num_outs=None):
        super().__init__()
        channels = [int(c) for c in channels]
        if not channels:
            raise ValueError("LightFPN needs at least one input level")
        self.num_ins = len(channels)
        self.num_outs = self.num_ins if num_outs is None else int(num_outs)
        if self.num_outs < 1:
            raise ValueError(f"num_outs must be >= 1, got {self.num_outs}")
        self.d_model = int(d_model)
        self.lateral = nn.ModuleList([nn.Conv2d(c, d_model, 1) for c in channels])
        self.output = nn.ModuleList(
            [nn.Conv2d(d_model, d_model, 3, padding=1) for _ in range(min(self.num_ins, self.num_outs))])

    def forward(self, feats):
        feats = list(feats)
        if len(feats) != self.num_ins:
            raise ValueError(f"expected {self.num_ins} feature maps, got {len(feats)}")
        lat = [conv(f) for conv, f in zip(self.lateral, feats)]
        for i in range(self.num_ins - 1, 0, -1):
            lat[i - 1] = lat[i - 1] + F.interpolate(lat[i], size=lat[i - 1].shape[-2:], mode="nearest")
        outs = [conv(lat[i]) for i, conv in enumerate(self.output)]
        while len(outs) < self.num_outs:
            outs.append(F.max_pool2d(outs[-1], kernel_size=1, stride=2))
        return outs
