import pytest
import torch

from ombrin_lintra.models.backbone import ImageNormalizer, TimmBackbone


@pytest.mark.parametrize("name,out_indices,channels,strides", [
    ("resnet18", [1, 2, 3, 4], [64, 128, 256, 512], [4, 8, 16, 32]),
    ("resnet18", [0, 1], [64, 64], [2, 4]),
    ("resnet50", [1, 2, 3, 4], [256, 512, 1024, 2048], [4, 8, 16, 32]),
    ("resnet50", [0, 1], [64, 256], [2, 4]),
])
def test_channels_strides_shapes(name, out_indices, channels, strides):
    bb = TimmBackbone(name, out_indices=out_indices).eval()
    assert bb.channels == channels and bb.strides == strides
    with torch.no_grad():
        feats = bb(torch.randn(1, 3, 64, 96))
    assert len(feats) == len(out_indices)
    for f, c, s in zip(feats, channels, strides):
        assert tuple(f.shape) == (1, c, 64 // s, 96 // s)


def test_only_needed_stages_built():
    bb = TimmBackbone("resnet18", out_indices=[0, 1])
    assert len(bb.stages) == 1
    assert not any(k.startswith("fc") for k, _ in bb.named_parameters())


@pytest.mark.parametrize("k", [-1, 0, 2, 4])
def test_frozen_stages(k):
    bb = TimmBackbone("resnet18", frozen_stages=k)
    stem_frozen = not any(p.requires_grad for p in bb.stem.parameters())
    assert stem_frozen == (k >= 0)
    for i, stage in enumerate(bb.stages, start=1):
        assert any(p.requires_grad for p in stage.parameters()) == (i > k)


def test_freeze_bn_stays_eval_after_train():
    bb = TimmBackbone("resnet18", freeze_bn=True)
    bb.train()
    bns = [m for m in bb.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    assert bns and all(not m.training for m in bns)
    assert all(not p.requires_grad for m in bns for p in m.parameters())
    assert bb.training
    # Running stats must not move in a training forward pass.
    before = bns[0].running_mean.clone()
    bb(torch.randn(2, 3, 32, 32))
    assert torch.equal(before, bns[0].running_mean)


@pytest.mark.parametrize("frozen_stages", [-1, 1])
def test_grad_checkpointing_matches_plain(frozen_stages):
    torch.manual_seed(0)
    kw = dict(out_indices=[2, 4], frozen_stages=frozen_stages)
    plain = TimmBackbone("resnet18", **kw)
    ckpt = TimmBackbone("resnet18", grad_checkpointing=True, **kw)
    ckpt.load_state_dict(plain.state_dict())
    x = torch.randn(2, 3, 32, 32)
    out_p, out_c = plain(x), ckpt(x)
    for a, b in zip(out_p, out_c):
        assert torch.allclose(a, b, atol=1e-5)
    sum(o.sum() for o in out_p).backward()
    sum(o.sum() for o in out_c).backward()
    for (name, pp), (_, pc) in zip(plain.named_parameters(), ckpt.named_parameters()):
        if pp.requires_grad:
            assert pc.grad is not None, name
            assert torch.allclose(pp.grad, pc.grad, rtol=1e-3, atol=1e-4), name
        else:
            assert pc.grad is None, name


@pytest.mark.parametrize("kwargs,exc,msg", [
    ({"name": "resnet18", "pretrained": True}, RuntimeError, "resnet18"),
    ({"name": "vit_huge"}, ValueError, "vit_huge"),
    ({"name": "resnet18", "out_indices": [5]}, ValueError, "out_indices"),
])
def test_construction_errors(kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        TimmBackbone(**kwargs)


def test_normalizer_uint8_matches_float_and_has_no_state():
    norm = ImageNormalizer()
    img = torch.randint(0, 256, (2, 3, 8, 8), dtype=torch.uint8)
    a = norm(img)
    b = norm(img.float() / 255.0)
    assert a.dtype == torch.float32
    assert torch.allclose(a, b, atol=1e-6)
    assert list(norm.parameters()) == []
    assert norm.state_dict() == {}
    # Channel 0 value 0.485 normalises to 0.
    assert torch.allclose(norm(torch.full((1, 3, 1, 1), 0.485))[0, 0], torch.zeros(1, 1), atol=1e-6)
