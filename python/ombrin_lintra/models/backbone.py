"""Image normalisation and a ResNet feature extractor.

Feature indices follow timm's ResNet convention: 0 is the stride-2 stem
(conv1 + bn1 + relu, before the max-pool), 1..4 are layer1..layer4 at
strides 4, 8, 16, 32.
"""

import torch
from torch import nn
from torch.utils.checkpoint import checkpoint

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


class ImageNormalizer(nn.Module):
    """uint8 (0..255) or float (0..1) images (B, 3, H, W) -> float32 ImageNet-normalised."""

    def __init__(self):
        super().__init__()
        # Not persistent: constants, so state dicts hold only learned weights.
        self.register_buffer("mean", torch.tensor(IMAGENET_MEAN).view(1, 3, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(IMAGENET_STD).view(1, 3, 1, 1), persistent=False)

    def forward(self, x):
        if x.dtype == torch.uint8:
            x = x.to(torch.float32) / 255.0
        else:
            x = x.to(torch.float32)
        return (x - self.mean) / self.std


_RESNETS = {
    # name -> (torchvision builder name, channels of layer1..layer4)
    "resnet18": ("resnet18", [64, 128, 256, 512]),
    "resnet34": ("resnet34", [64, 128, 256, 512]),
    "resnet50": ("resnet50", [256, 512, 1024, 2048]),
}
_STEM_CHANNELS = 64
_STRIDES = [2, 4, 8, 16, 32]


def _build_torchvision(name):
    import torchvision.models as tvm

    builder = getattr(tvm, _RESNETS[name][0])
    return builder(weights=None)


class TimmBackbone(nn.Module):
    """ResNet returning one feature map per entry of ``out_indices``.

    Built offline from torchvision architectures with random init; only the
    parts up to the highest requested index are kept.
    """

    def __init__(self, name, pretrained=False, out_indices=(1, 2, 3, 4),
                 grad_checkpointing=False, freeze_bn=False, frozen_stages=-1):
        super().__init__()
        if name not in _RESNETS:
            raise ValueError(f"unknown backbone {name!r}; available: {sorted(_RESNETS)}")
        if pretrained:
            raise RuntimeError(
                f"pretrained weights for backbone {name!r} are not available offline; "
                "use pretrained=False or load a checkpoint")
        out_indices = [int(i) for i in out_indices]
        if not out_indices:
            raise ValueError("out_indices must not be empty")
        for i in out_indices:
            if not 0 <= i <= 4:
                raise ValueError(f"out_indices entries must be in 0..4, got {i}")
        self.name = name
        self.out_indices = out_indices
        self.grad_checkpointing = bool(grad_checkpointing)
        self.freeze_bn = bool(freeze_bn)
        self.frozen_stages = int(frozen_stages)

        net = _build_torchvision(name)
        self.stem = nn.Sequential(net.conv1, net.bn1, net.relu)
        top = max(out_indices)
        self.maxpool = net.maxpool if top >= 1 else None
        # Stages beyond the highest requested index are dropped (fc/avgpool always).
        self.stages = nn.ModuleList([getattr(net, f"layer{i}") for i in range(1, top + 1)])

        all_channels = [_STEM_CHANNELS] + _RESNETS[name][1]
        self.channels = [all_channels[i] for i in out_indices]
        self.strides = [_STRIDES[i] for i in out_indices]

        self._freeze_stages()
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.modules.batchnorm._BatchNorm):
                    for p in m.parameters():
                        p.requires_grad_(False)
        self.train(self.training)

    def _freeze_stages(self):
        if self.frozen_stages < 0:
            return
        frozen = [self.stem] + list(self.stages[: self.frozen_stages])
        for mod in frozen:
            for p in mod.parameters():
                p.requires_grad_(False)

    def train(self, mode=True):
        super().train(mode)
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.modules.batchnorm._BatchNorm):
                    m.eval()
        return self

    def forward(self, x):
        feats = {}
        x = self.stem(x)
        feats[0] = x
        if self.stages:
            x = self.maxpool(x)
        use_ckpt = self.grad_checkpointing and self.training and torch.is_grad_enabled()
        for i, stage in enumerate(self.stages, start=1):
            if use_ckpt:
                # Non-reentrant: keeps parameter grads even when the input to a
                # stage does not require grad (e.g. after frozen stages).
                x = checkpoint(stage, x, use_reentrant=False)
            else:
                x = stage(x)
            feats[i] = x
        return [feats[i] for i in self.out_indices]
