import pytest
import torch

from ombrin_lintra.models.backbone import TimmBackbone
from ombrin_lintra.models.neck import LightFPN


@pytest.mark.parametrize("num_outs,expected_hw", [
    (None, [(16, 16), (8, 8), (4, 4)]),
    (2, [(16, 16), (8, 8)]),
    (5, [(16, 16), (8, 8), (4, 4), (2, 2), (1, 1)]),
])
def test_light_fpn_shapes(num_outs, expected_hw):
    channels = (64, 128, 256)
    fpn = LightFPN(channels, 32, num_outs=num_outs)
    feats = [torch.randn(2, c, 16 // 2 ** i, 16 // 2 ** i) for i, c in enumerate(channels)]
    outs = fpn(feats)
    assert [tuple(o.shape[-2:]) for o in outs] == expected_hw
    assert all(o.shape[:2] == (2, 32) for o in outs)


def test_light_fpn_on_backbone():
    bb = TimmBackbone("resnet18").eval()
    fpn = LightFPN(bb.channels, 16)
    with torch.no_grad():
        outs = fpn(bb(torch.randn(1, 3, 64, 64)))
    assert [tuple(o.shape) for o in outs] == [(1, 16, 16, 16), (1, 16, 8, 8), (1, 16, 4, 4), (1, 16, 2, 2)]
