import collections
import copy
import io
import subprocess
import sys
import types
import typing

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch import nn

from ombrin_lintra.config import DEFAULTS
from ombrin_lintra.labelspace import LabelSpace
from ombrin_lintra.models import gridspot
from ombrin_lintra.models.backbone import ImageNormalizer, TimmBackbone
from ombrin_lintra.models.gridspot import LintraCenterNet, _gn, _Head
from ombrin_lintra.models.neck import LightFPN

from probes import cpu_autocast_runs_groupnorm

NEG = -10000.0
D = 32  # small width keeps the tests fast


def section(**changes):
    cfg = dict(DEFAULTS["model"], d_model=D, num_instances=20)
    cfg.update(changes)
    return cfg


@pytest.fixture(scope="module")
def labelspace():
    return LabelSpace(DEFAULTS["labelspace"])  # K 3, p_max 8


@pytest.fixture(scope="module")
def model(labelspace):
    torch.manual_seed(0)
    return LintraCenterNet(labelspace, section())


def images(batch=2, size=64):
    return torch.rand(batch, 3, size, size)


def fake_labelspace(p_max=4, mask=((1, 1, 1, 1), (1, 1, 0, 0))):
    mask = np.asarray(mask)
    return types.SimpleNamespace(num_classes=len(mask), p_max=p_max,
                                 n_points_table=[int(r.sum()) for r in mask], valid_slot_mask=mask)


# ---------------------------------------------------------------- loading


def test_module_contents():
    assert gridspot.__all__ == ["BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT",
                                "LintraCenterNet"]
    assert gridspot.BASELINE_KEYS == ("name", "backbone", "pretrained", "out_indices",
                                      "grad_checkpointing", "freeze_bn", "frozen_stages", "d_model",
                                      "num_instances", "p_max", "heatmap_sigma")
    assert gridspot.DETR_ONLY_KEYS == ("nhead", "dim_feedforward", "dropout", "num_levels",
                                       "coarse_self_attn_layers", "decoder_layers", "cross_attn",
                                       "deformable_points", "iterative_refine", "aux_heatmap",
                                       "denoising")
    assert gridspot.CENTER_PRIOR_BIAS == -2.19 and gridspot.NEG_LOGIT == NEG
    bound = {"Any": typing.Any, "np": np, "torch": torch, "nn": nn, "F": F, "DEFAULTS": DEFAULTS,
             "LabelSpace": LabelSpace, "ImageNormalizer": ImageNormalizer,
             "TimmBackbone": TimmBackbone, "LightFPN": LightFPN}
    for name, obj in bound.items():
        assert getattr(gridspot, name) is obj, name


@pytest.mark.parametrize("missing", ["ombrin_lintra.config", "ombrin_lintra.labelspace",
                                     "ombrin_lintra.models.backbone", "ombrin_lintra.models.neck"])
def test_load_fails_without_an_import(missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n    import ombrin_lintra.models.gridspot\nexcept ImportError:\n    sys.exit(3)\n")
    assert subprocess.run([sys.executable, "-c", code]).returncode == 3


# ---------------------------------------------------------------- _gn and _Head


@pytest.mark.parametrize("channels,groups,expected", [
    (512, 32, 32), (192, 32, 32), (32, 32, 32), (48, 32, 16), (16, 32, 16), (40, 32, 8),
    (24, 32, 8), (36, 32, 4), (20, 32, 4), (10, 32, 2), (6, 32, 2), (7, 32, 1), (1, 32, 1),
    (72, 48, 24), (36, 48, 12), (10, 48, 1), (12, 8, 4), (96, 32.0, 32), (5, 1, 1),
])
def test_gn_group_count(channels, groups, expected):
    gn = _gn(channels=channels, groups=groups) if groups != 32 else _gn(channels)
    assert isinstance(gn, nn.GroupNorm)
    assert (gn.num_groups, gn.num_channels, gn.eps, gn.affine) == (expected, channels, 1e-5, True)


def test_gn_refusals():
    for groups in ["32", None, [32]]:
        with pytest.raises(TypeError):
            _gn(64, groups)
    with pytest.raises(Exception) as plain:  # a start of 0 reaches PyTorch unchanged
        nn.GroupNorm(0, 8)
    with pytest.raises(plain.type):
        _gn(8, 0)


def plain_head(in_ch, mid, out_ch, bias_init=0.0, out_std=None):
    groups = 32
    while groups > 1 and mid % groups:
        groups //= 2
    conv = nn.Conv2d(in_ch, mid, 3, padding=1, bias=False)
    net = nn.Sequential(conv, nn.GroupNorm(groups, mid), nn.ReLU(inplace=True))
    out = nn.Conv2d(mid, out_ch, 1)
    nn.init.kaiming_normal_(conv.weight, mode="fan_out", nonlinearity="relu")
    if out_std is None:
        nn.init.zeros_(out.weight)
    else:
        nn.init.normal_(out.weight, std=out_std)
    nn.init.constant_(out.bias, bias_init)
    return collections.OrderedDict([("net." + k, v) for k, v in net.state_dict().items()] +
                                   [("out." + k, v) for k, v in out.state_dict().items()])


@pytest.mark.parametrize("args", [(8, 16, 3, -2.19, 0.01), (8, 12, 4, 0.5, None), (4, 6, 2)])
def test_head_draws_like_plain_pytorch(args):
    torch.manual_seed(7)
    head = _Head(*args)
    after_head = torch.get_rng_state()
    torch.manual_seed(7)
    expected = plain_head(*args)
    assert torch.equal(torch.get_rng_state(), after_head)
    state = head.state_dict()
    assert list(state) == ["net.0.weight", "net.1.weight", "net.1.bias", "out.weight", "out.bias"]
    for key, value in expected.items():
        assert torch.equal(state[key], value), key


def test_head_output_with_zero_weights():
    head = _Head(in_ch=5, mid=8, out_ch=3, bias_init=0.5, out_std=None)
    out = head(torch.randn(2, 5, 7, 9) * 10)
    assert out.dtype == torch.float32 and out.shape == (2, 3, 7, 9)
    assert torch.equal(out, torch.full_like(out, 0.5))


def test_head_normal_output_weights():
    head = _Head(64, 64, 16, bias_init=-2.19, out_std=0.01)
    assert 0.0085 < head.out.weight.std().item() < 0.0115
    assert torch.equal(head.out.bias, torch.full((16,), -2.19))


def test_head_casts_only_the_result():
    head = _Head(4, 8, 2).double()
    out = head(torch.randn(1, 4, 3, 3, dtype=torch.float64))
    assert out.dtype == torch.float32
    y = _Head(4, 8, 2, out_std=0.1)(torch.randn(1, 4, 3, 3))
    assert y.dtype == torch.float32 and y.grad_fn is not None


@pytest.mark.parametrize("device", [
    pytest.param("cpu", marks=pytest.mark.skipif(
        not cpu_autocast_runs_groupnorm(torch.float16),
        reason=f"torch {torch.__version__}: no CPU float16 autocast of GroupNorm")),
    pytest.param("cuda", marks=pytest.mark.skipif(not torch.cuda.is_available(),
                                                  reason="needs a CUDA device")),
])
def test_head_float32_under_float16_autocast(device):
    head = _Head(4, 8, 2, out_std=0.1).to(device)
    with torch.autocast(device, dtype=torch.float16):
        assert head(torch.randn(1, 4, 5, 5, device=device)).dtype == torch.float32


# ---------------------------------------------------------------- construction

REFUSALS = [
    # an unknown key wins over a missing one and over an overridden DETR-only key
    (dict(zeta=1, alpha=2), ["d_model"], "unknown model config keys: ['alpha', 'zeta']"),
    (dict(extra=1, nhead=3), [], "unknown model config keys: ['extra']"),
    (dict(nhead=4, denoising=True), [],
     "model.name='lintra_centernet' has no use for ['denoising', 'nhead']; these keys belong to "
     "lintra_detr only - leave them at their DEFAULTS values"),
    ({}, ["p_max", "d_model"], "model config is missing keys: ['d_model', 'p_max']"),
    (dict(p_max=3), [], "model.p_max=3 is smaller than the labelspace p_max=4"),
    (dict(p_max=3.7), [], "model.p_max=3 is smaller than the labelspace p_max=4"),
    (dict(num_instances=0), [], "model.num_instances must be >= 1"),
    (dict(num_instances=0.9), [], "model.num_instances must be >= 1"),
]


@pytest.mark.parametrize("changes,drop,message", REFUSALS)
def test_refusals(changes, drop, message):
    cfg = section(**changes)
    for key in drop:
        del cfg[key]
    with pytest.raises(ValueError) as err:
        LintraCenterNet(fake_labelspace(p_max=4), cfg)
    assert str(err.value) == message


def test_errors_pass_through(monkeypatch):
    ls = fake_labelspace()
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: 'abc'$"):
        LintraCenterNet(ls, section(d_model="abc"))
    unsortable = section()
    unsortable.update({"b": 1, 2: 0})
    with pytest.raises(TypeError):
        LintraCenterNet(ls, unsortable)
    with pytest.raises(IndexError):
        LintraCenterNet(fake_labelspace(mask=[1, 1, 0, 0]), section())
    no_nhead = {k: v for k, v in DEFAULTS["model"].items() if k != "nhead"}
    monkeypatch.setattr(gridspot, "DEFAULTS", {"model": no_nhead})
    with pytest.raises(KeyError, match="nhead"):
        LintraCenterNet(ls, section())
    monkeypatch.setattr(gridspot, "DEFAULTS", {})
    with pytest.raises(KeyError, match="model"):
        LintraCenterNet(ls, {})


@pytest.mark.parametrize("changes", [
    dict(dropout=0, iterative_refine=1, nhead=8.0, cross_attn="deformable"),
    dict(name="lintra_detr"),
    dict(num_instances=1),
])
def test_accepted_sections(changes):
    model = LintraCenterNet(fake_labelspace(), section(**changes))
    assert model.num_instances == changes.get("num_instances", 20)


def test_minimal_section_and_attributes():
    ls = fake_labelspace(p_max=np.int64(4))
    cfg = {k: DEFAULTS["model"][k] for k in gridspot.BASELINE_KEYS
           if k not in ("name", "heatmap_sigma")}
    cfg.update(d_model="32", num_instances=7.9, out_indices=(1, 2))
    before = copy.deepcopy(cfg)
    model = LintraCenterNet(cfg_model=cfg, labelspace=ls)
    assert cfg == before and type(cfg["out_indices"]) is tuple
    assert model.labelspace is ls and model.training
    assert model.p_max is ls.p_max  # taken as the label space holds it
    assert (model.num_classes, model.d_model, model.num_instances, model.stride) == (2, 32, 7, 4)
    assert type(model.heatmap_sigma) is float and model.heatmap_sigma == 2.0
    assert model.export_mode is False
    assert model.n_points_table.dtype == torch.int64 and model.n_points_table.tolist() == [4, 2]
    assert model.valid_slot_mask.dtype == torch.bool
    assert model.offset_head.out.out_channels == 8 and model.center_head.out.out_channels == 2


@pytest.mark.parametrize("mask,p_max,expected_columns", [
    ([[1, 1, 1, 1], [1, 1, 0, 0]], 6, 6),  # widened with False columns
    ([[1, 1, 1, 1], [1, 1, 0, 0]], 4, 4),
    ([[1, 1, 1, 1, 1], [2, 0, 0, 0, 0]], 4, 5),  # never cut
])
def test_valid_slot_mask_buffer(mask, p_max, expected_columns):
    model = LintraCenterNet(fake_labelspace(mask=mask), section(p_max=p_max))
    buf = model.valid_slot_mask
    assert buf.shape == (2, expected_columns)
    expected = torch.zeros(2, expected_columns, dtype=torch.bool)
    expected[:, :len(mask[0])] = torch.tensor(mask) != 0
    assert torch.equal(buf, expected)
    assert model.offset_head.out.out_channels == 2 * p_max


# PyTorch notes the read-only array it views before the copy is taken.
@pytest.mark.filterwarnings("ignore:The given NumPy array is not writable")
@pytest.mark.parametrize("writable", [True, False])
def test_buffers_never_share_the_label_space_tables(writable):
    table = np.array([4, 2], dtype=np.int64)
    mask = np.array([[1, 1, 1, 1], [1, 1, 0, 0]], dtype=bool)
    for a in (table, mask):
        a.flags.writeable = writable
    ls = types.SimpleNamespace(num_classes=2, p_max=4, n_points_table=table, valid_slot_mask=mask)
    first = LintraCenterNet(ls, section())
    second = LintraCenterNet(ls, section())
    assert first.n_points_table.dtype == torch.int64 and first.valid_slot_mask.dtype == torch.bool
    first.n_points_table.fill_(7)
    first.load_state_dict({**first.state_dict(), "valid_slot_mask": torch.zeros(2, 4, dtype=torch.bool)})
    assert table.tolist() == [4, 2] and mask.sum() == 6
    assert second.n_points_table.tolist() == [4, 2] and int(second.valid_slot_mask.sum()) == 6


class _Name(str):
    def __str__(self):
        return "resnet18"


def test_backbone_arguments_are_converted(monkeypatch):
    calls = []

    def recording_backbone(*args, **kwargs):
        calls.append((args, kwargs))
        return TimmBackbone(*args, **kwargs)

    monkeypatch.setattr(gridspot, "TimmBackbone", recording_backbone)
    cfg = section(backbone=_Name("not used"), pretrained=0, out_indices=[1, 2], freeze_bn="",
                  grad_checkpointing=[], frozen_stages=-1.0)
    LintraCenterNet(fake_labelspace(), cfg)
    (args, kwargs), = calls
    assert type(args[0]) is str and args == ("resnet18",)
    assert kwargs == dict(pretrained=False, out_indices=[1, 2], grad_checkpointing=False,
                          freeze_bn=False, frozen_stages=-1)
    assert [type(v) for v in kwargs.values()] == [bool, list, bool, bool, int]
    assert kwargs["out_indices"] is not cfg["out_indices"]  # a new list, never the caller's


def test_construction_draws_like_plain_pytorch(labelspace):
    cfg = section(out_indices=[1, 2, 3])
    torch.manual_seed(3)
    state = LintraCenterNet(labelspace, cfg).state_dict()

    torch.manual_seed(3)
    normalizer = ImageNormalizer()
    backbone = TimmBackbone("resnet18", pretrained=False, out_indices=[1, 2, 3],
                            grad_checkpointing=False, freeze_bn=False, frozen_stages=-1)
    neck = LightFPN(backbone.channels, D, num_outs=3)
    conv = nn.Conv2d(D, D, 3, padding=1, bias=False)
    trunk = nn.Sequential(conv, nn.GroupNorm(32, D), nn.ReLU(inplace=True))
    nn.init.kaiming_normal_(conv.weight, mode="fan_out", nonlinearity="relu")
    heads = [("center_head", plain_head(D, D, 3, -2.19, 0.01)),
             ("offset_head", plain_head(D, D, 16)), ("subpixel_head", plain_head(D, D, 2, 0.5))]
    expected = collections.OrderedDict(
        [("n_points_table", torch.tensor([8, 8, 4])),
         ("valid_slot_mask", torch.as_tensor(labelspace.valid_slot_mask))])
    for prefix, part in [("normalizer", normalizer.state_dict()), ("backbone", backbone.state_dict()),
                         ("neck", neck.state_dict()), ("trunk", trunk.state_dict())] + heads:
        expected.update((f"{prefix}.{k}", v) for k, v in part.items())

    assert list(state) == list(expected)
    for key, value in expected.items():
        assert state[key].dtype == value.dtype and torch.equal(state[key], value), key


# ---------------------------------------------------------------- forward


def test_forward_modes(model):
    x = images()
    model.train()
    maps = model(x)
    assert list(maps) == ["center_logits", "offsets", "subpixel"]
    for key, channels in [("center_logits", 3), ("offsets", 16), ("subpixel", 2)]:
        assert maps[key].shape == (2, channels, 16, 16) and maps[key].dtype == torch.float32
        assert maps[key].requires_grad
    assert torch.equal(model(x, targets={"anything": 1})["offsets"], maps["offsets"])
    try:
        model.eval()
        out = model(images=x, targets=None)
        assert list(out) == ["center_logits", "offsets", "subpixel", "pred_logits", "pred_points"]
        assert out["pred_logits"].shape == (2, 20, 3) and out["pred_points"].shape == (2, 20, 8, 2)
        assert not out["pred_points"].requires_grad and out["center_logits"].requires_grad
        # Untrained heads: offsets 0 and subpixel 0.5, so every vertex is a cell centre.
        cells = out["pred_points"] * 16 - 0.5
        assert torch.allclose(cells, cells.round(), atol=1e-4)
        decoded = model.decode(out["center_logits"], out["offsets"], out["subpixel"])
        assert torch.equal(decoded["pred_logits"], out["pred_logits"])
    finally:
        model.train()


# ---------------------------------------------------------------- decode


def reference_slots(logits, offsets, subpixel):
    """Every cell of every category as (score, slot row), best first, from a neighbour search."""
    logits = logits.float()
    B, K, H, W = logits.shape
    heat = logits.sigmoid()
    padded = F.pad(heat, (1, 1, 1, 1), value=float("-inf"))
    peak = torch.ones_like(heat, dtype=torch.bool)
    for dy in range(3):
        for dx in range(3):
            peak &= heat >= padded[:, :, dy:dy + H, dx:dx + W]
    score = torch.where(peak, heat, torch.zeros_like(heat))
    P = offsets.shape[1] // 2
    jj, ii = torch.meshgrid(torch.arange(H, dtype=torch.float32),
                            torch.arange(W, dtype=torch.float32), indexing="ij")
    sub = subpixel.float()
    centre = torch.stack([(ii + sub[:, 0]) / W, (jj + sub[:, 1]) / H], dim=-1)  # (B, H, W, 2)
    off = offsets.float().reshape(B, P, 2, H, W).permute(0, 3, 4, 1, 2)  # (B, H, W, P, 2)
    points = (centre[:, :, :, None, :] + off).clamp(0.0, 1.0)
    result = []
    for b in range(B):
        cells = []
        for k in range(K):
            for j in range(H):
                for i in range(W):
                    row = [NEG] * K
                    row[k] = logits[b, k, j, i].item()
                    cells.append((score[b, k, j, i].item(),
                                  tuple(row) + tuple(points[b, j, i].flatten().tolist())))
        result.append(sorted(cells, key=lambda c: -c[0]))
    return result


def assert_same_slots(out, logits, offsets, subpixel, n):
    B, K = logits.shape[:2]
    P = offsets.shape[1] // 2
    assert out["pred_logits"].shape == (B, n, K) and out["pred_logits"].dtype == torch.float32
    assert out["pred_points"].shape == (B, n, P, 2) and out["pred_points"].dtype == torch.float32
    empty = (NEG,) * K + (0.0,) * (2 * P)
    for b, ranked in enumerate(reference_slots(logits, offsets, subpixel)):
        got = [tuple(l) + tuple(p) for l, p in zip(out["pred_logits"][b].tolist(),
                                                   out["pred_points"][b].flatten(1).tolist())]
        n_eff = min(n, len(ranked))
        assert got[n_eff:] == [empty] * (n - n_eff)
        # Equal scores may come in any order, and a cut through them may pick any of them.
        start = 0
        while start < n_eff:
            s = ranked[start][0]
            stop = start
            while stop < n_eff and ranked[stop][0] == s:
                stop += 1
            candidates = collections.Counter(row for score, row in ranked if score == s)
            picked = collections.Counter(got[start:stop])
            assert picked - candidates == collections.Counter(), (b, start)
            start = stop


def random_maps(K=3, H=8, W=8, P=8, B=2, scale=1.0, dtype=torch.float32, seed=0):
    g = torch.Generator().manual_seed(seed)
    logits = (torch.randn(B, K, H, W, generator=g) * scale).to(dtype)
    offsets = (torch.randn(B, 2 * P, H, W, generator=g) * 0.3).to(dtype)
    subpixel = (torch.rand(B, 2, H, W, generator=g) * 1.6 - 0.3).to(dtype)
    return logits, offsets, subpixel


DECODE_CASES = {
    "peaks only": (random_maps(), 10),
    "non-peaks fill": (random_maps(seed=1), 150),
    "more slots than cells": (random_maps(H=4, W=5, seed=2), 70),
    "plateau": ((torch.full((1, 2, 5, 5), 0.3),) + random_maps(K=2, H=5, W=5, B=1)[1:], 30),
    "saturated scores": (random_maps(scale=40.0, seed=3), 40),
    "border peaks": ((torch.tensor([[[[5., 0, 0, 4], [0, 0, 0, 0], [3, 0, 0, 6.]]]]),)
                     + random_maps(K=1, H=3, W=4, B=1)[1:], 6),
    "float16": (random_maps(dtype=torch.float16, seed=4), 25),
    "bfloat16": (random_maps(dtype=torch.bfloat16, seed=5), 25),
    "more channels than classes": (random_maps(K=5, seed=6), 30),
    "many planes": (random_maps(B=4, K=3, H=6, W=7, seed=7), 120),
}


@pytest.mark.parametrize("maps,n", DECODE_CASES.values(), ids=DECODE_CASES.keys())
def test_decode_matches_reference(model, maps, n):
    out = model.decode(*maps, num_instances=n)
    assert list(out) == ["pred_logits", "pred_points"]
    assert_same_slots(out, *maps, n)


def test_decode_one_cell_in_two_channels(model):
    logits = torch.zeros(1, 3, 4, 4)
    logits[0, 0, 2, 1] = 3.0
    logits[0, 2, 2, 1] = 2.0
    out = model.decode(logits, torch.zeros(1, 16, 4, 4), torch.full((1, 2, 4, 4), 0.5), 2)
    assert out["pred_logits"][0].tolist() == [[3.0, NEG, NEG], [NEG, NEG, 2.0]]
    assert torch.equal(out["pred_points"][0, 0], out["pred_points"][0, 1])
    assert torch.equal(out["pred_points"][0, 0], torch.tensor([1.5 / 4, 2.5 / 4]).expand(8, 2))


@pytest.mark.parametrize("num_instances,slots", [(None, 20), (5, 5), (5.9, 5), ("7", 7), (0, 0)])
def test_decode_slot_count(model, num_instances, slots):
    out = model.decode(*random_maps(), num_instances)
    assert out["pred_logits"].shape == (2, slots, 3) and out["pred_points"].shape == (2, slots, 8, 2)


def test_decode_reads_model_attributes_per_call(model, monkeypatch):
    monkeypatch.setattr(model, "num_instances", 3)
    assert model.decode(*random_maps())["pred_logits"].shape == (2, 3, 3)
    monkeypatch.setattr(model, "p_max", 2)
    assert model.decode(*random_maps(P=2))["pred_points"].shape == (2, 3, 2, 2)


@pytest.mark.parametrize("shapes,error,message", [
    (((1, 3, 4, 4), (1, 12, 4, 4), (1, 2, 4, 4)), ValueError,
     "offsets must have 16 channels and subpixel 2, got 12 / 2"),
    (((1, 3, 4, 4), (1, 18, 4, 4), (1, 2, 4, 4)), ValueError,
     "offsets must have 16 channels and subpixel 2, got 18 / 2"),
    (((1, 3, 4, 4), (1, 16, 4, 4), (1, 1, 4, 4)), ValueError,
     "offsets must have 16 channels and subpixel 2, got 16 / 1"),
    (((3, 4, 4), (1, 16, 4, 4), (1, 2, 4, 4)), ValueError,
     "not enough values to unpack (expected 4, got 3)"),
    (((1, 1, 3, 4, 4), (1, 16, 4, 4), (1, 2, 4, 4)), ValueError,
     "too many values to unpack (expected 4)"),
    (((1, 3, 4, 4), (1, 16, 4, 5), (1, 2, 4, 4)), RuntimeError, None),
    (((2, 3, 4, 4), (2, 16, 4, 4), (1, 2, 4, 4)), RuntimeError, None),
])
def test_decode_errors(model, shapes, error, message):
    with pytest.raises(error) as err:
        model.decode(*(torch.zeros(s) for s in shapes))
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("which, value, message", [
    (0, [[0.0]], "center_logits must be a tensor, got list"),
    (1, None, "offsets must be a tensor, got NoneType"),
    (2, np.zeros((1, 2, 4, 4)), "subpixel must be a tensor, got ndarray"),
])
def test_decode_names_a_non_tensor_map(model, which, value, message):
    maps = list(random_maps())
    maps[which] = value
    with pytest.raises(TypeError) as err:
        model.decode(*maps)
    assert str(err.value) == message


@pytest.mark.parametrize("shape", [(4, 3, 0, 5), (4, 3, 5, 0), (1, 3, 0, 5)])
def test_decode_empty_grid_fails_as_pytorch_does(model, shape):
    B, K, H, W = shape
    logits = torch.zeros(shape)
    with pytest.raises(RuntimeError) as plain:
        F.max_pool2d(logits.sigmoid(), 3, stride=1, padding=1)
    with pytest.raises(RuntimeError) as err:
        model.decode(logits, torch.zeros(B, 16, H, W), torch.zeros(B, 2, H, W))
    assert str(err.value) == str(plain.value)


@pytest.mark.parametrize("num_instances,error", [(-1, RuntimeError), ("x", ValueError),
                                                 (object(), TypeError)])
def test_decode_bad_slot_count(model, num_instances, error):
    with pytest.raises(error):
        model.decode(*random_maps(), num_instances=num_instances)


def test_decode_keeps_no_graph(model):
    maps = [m.requires_grad_() for m in random_maps()]
    with torch.enable_grad():
        out = model.decode(*maps)
    assert not out["pred_logits"].requires_grad and not out["pred_points"].requires_grad
    assert all(m.grad is None for m in maps)


# ---------------------------------------------------------------- parameter groups and counts


def fresh_model(labelspace, **changes):
    return LintraCenterNet(labelspace, section(out_indices=[1, 2], **changes))


def freeze(model, keep):
    for name, p in model.named_parameters():
        p.requires_grad_(keep(name))


@pytest.mark.parametrize("keep,names", [
    (lambda n: True, ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay"]),
    (lambda n: not n.startswith("backbone."), ["main_decay", "main_no_decay"]),
    (lambda n: n.startswith(("trunk.1.", "center_head.")), ["main_no_decay", "main_decay"]),
    (lambda n: n.startswith("backbone.stem.1."), ["backbone_no_decay"]),
])
def test_param_groups(labelspace, keep, names):
    model = fresh_model(labelspace)
    freeze(model, keep)
    groups = model.param_groups(0.02)
    assert [g["name"] for g in groups] == names
    trainable = [(n, p) for n, p in model.named_parameters() if p.requires_grad]
    for g in groups:
        assert list(g) == ["name", "params", "lr", "lr_mult", "weight_decay"]
        backbone = g["name"].startswith("backbone")
        decay = not g["name"].endswith("no_decay")
        assert (g["lr"], g["lr_mult"]) == ((0.02 * 0.1, 0.1) if backbone else (0.02, 1.0))
        assert g["weight_decay"] == (0.0001 if decay else 0.0)
        expected = [p for n, p in trainable if n.startswith("backbone.") == backbone
                    and (p.ndim > 1 and not n.endswith(".bias")) == decay]
        assert len(g["params"]) == len(expected)
        assert all(a is b for a, b in zip(g["params"], expected))
    assert sum(len(g["params"]) for g in groups) == len(trainable)


def test_param_groups_classify_by_name(labelspace):
    model = fresh_model(labelspace)
    extra = nn.Module()
    extra.weight = nn.Parameter(torch.zeros(2, 2))
    extra.bias = nn.Parameter(torch.zeros(2, 2))  # multi-dimensional, still no decay
    model.backbone_extra = extra
    model.shared = model.trunk  # registered twice, grouped once
    groups = {g["name"]: g["params"] for g in model.param_groups(1.0)}
    assert any(p is extra.weight for p in groups["main_decay"])
    assert any(p is extra.bias for p in groups["main_no_decay"])
    everything = [p for ps in groups.values() for p in ps]
    assert len(everything) == len({id(p) for p in everything}) == len(list(model.parameters()))


def test_param_groups_arguments(model):
    base = model.param_groups(1e-3)
    again = model.param_groups(lr="0.001", lr_backbone_mult="0.1", lr_offsets_mult=7,
                               weight_decay=1e-4)
    assert [{k: v for k, v in g.items() if k != "params"} for g in again] == \
           [{k: v for k, v in g.items() if k != "params"} for g in base]
    assert all(a is b for g, h in zip(base, again) for a, b in zip(g["params"], h["params"]))
    assert model.param_groups(1.0, 0.5, 0.1, 0.0)[0]["lr"] == 0.5
    with pytest.raises(ValueError):
        model.param_groups(1e-3, lr_offsets_mult="x")
    with pytest.raises(TypeError):
        model.param_groups(None)


def test_param_groups_of_frozen_model(labelspace):
    model = fresh_model(labelspace)
    freeze(model, lambda n: False)
    assert model.param_groups("not a rate", weight_decay="nor this") == []
    with pytest.raises(ValueError):  # converted before anything else
        model.param_groups(1.0, lr_offsets_mult="x")
    total = sum(p.numel() for p in model.parameters())
    assert model.num_params(trainable_only=True) == 0 and model.num_params() == total


def test_num_params(labelspace):
    model = fresh_model(labelspace)
    total = sum(p.numel() for p in model.parameters())
    assert model.num_params() == model.num_params(True) == total
    freeze(model, lambda n: not n.startswith("backbone."))
    trainable = sum(p.numel() for p in model.parameters() if p.requires_grad)
    assert model.num_params(trainable_only="yes") == trainable < total
    assert model.num_params(False) == total


def test_optimiser_from_groups_updates_model(labelspace):
    torch.manual_seed(0)
    model = fresh_model(labelspace)
    opt = torch.optim.SGD(model.param_groups(0.5, weight_decay=0.01), lr=123.0)
    watched = {"backbone.stem.0.weight": (0.05, 0.01), "backbone.stem.1.weight": (0.05, 0.0),
               "center_head.net.0.weight": (0.5, 0.01), "center_head.out.bias": (0.5, 0.0)}
    params = dict(model.named_parameters())
    x = images()
    for _ in range(2):
        opt.zero_grad()
        maps = model(x)
        (maps["center_logits"].square().mean() + maps["offsets"].mean()).backward()
        before = {n: (params[n].detach().clone(), params[n].grad.clone()) for n in watched}
        opt.step()
        for name, (lr, wd) in watched.items():
            old, grad = before[name]
            assert torch.allclose(params[name], old - lr * (grad + wd * old)), name
            assert not torch.equal(params[name], old), name


# ---------------------------------------------------------------- whole-module behaviour


def _eval_output(model, x):
    model.eval()
    try:
        return model(x)
    finally:
        model.train()


def test_save_load_and_deepcopy(model, labelspace):
    x = images(1)
    expected = _eval_output(model, x)

    buf = io.BytesIO()
    torch.save(model, buf)
    buf.seek(0)
    loaded = torch.load(buf, weights_only=False)
    assert type(loaded) is LintraCenterNet and loaded.training
    assert type(loaded.center_head) is _Head

    buf = io.BytesIO()
    torch.save(model.state_dict(), buf)
    buf.seek(0)
    torch.manual_seed(99)
    rebuilt = LintraCenterNet(labelspace, section())
    rebuilt.load_state_dict(torch.load(buf))

    copied = copy.deepcopy(model)
    assert copied.center_head.out.weight is not model.center_head.out.weight
    for other in (loaded, rebuilt, copied):
        out = _eval_output(other, x)
        assert list(out) == list(expected)
        for key in expected:
            assert torch.equal(out[key], expected[key]), key
    with torch.no_grad():
        copied.center_head.out.bias.add_(1.0)
    assert torch.equal(_eval_output(model, x)["center_logits"], expected["center_logits"])


def test_to_dtype_keeps_buffers_and_float32_maps(labelspace):
    model = fresh_model(labelspace).to(torch.float64)
    assert model.n_points_table.dtype == torch.int64 and model.valid_slot_mask.dtype == torch.bool
    assert model.trunk[0].weight.dtype == torch.float64
    assert model(images(1).double())["offsets"].dtype == torch.float32


def test_distributed_data_parallel_wrapping(labelspace, tmp_path):
    import torch.distributed as dist
    from torch.nn.parallel import DistributedDataParallel

    dist.init_process_group("gloo", init_method=f"file://{tmp_path / 'store'}", rank=0,
                            world_size=1)
    try:
        model = fresh_model(labelspace)
        try:
            dist.broadcast(torch.zeros(1, dtype=torch.bool), 0)
        except RuntimeError:
            # Gloo of torch 1.13 cannot broadcast bool tensors; the mask is a constant, so the
            # host can leave it out of DDP's start-up synchronisation.
            DistributedDataParallel._set_params_and_buffers_to_ignore_for_model(
                model, ["valid_slot_mask"])
        ddp = DistributedDataParallel(model)
        maps = ddp(images(1))
        maps["center_logits"].sum().backward()
        assert model.center_head.out.weight.grad is not None
    finally:
        dist.destroy_process_group()
