import copy
import io
import math

import numpy as np
import pytest
import torch

from ombrin_lintra.labelspace import LabelSpace
from ombrin_lintra.losses import heatcrit as hc
from ombrin_lintra.losses import vertcrit

from plain_heatcrit import (random_batch, random_polylines, real_instances, ref_build_dense_targets,
                            ref_focal, ref_loss, ref_midpoints, ref_radius)

# scatter_reduce is a beta op under torch 1.13 and says so once per process.
pytestmark = pytest.mark.filterwarnings("ignore:scatter_reduce.*beta")


def labelspace(k=3, p=4):
    return LabelSpace([{"name": f"c{i}", "n_points": p} for i in range(k)])


def maps(B=2, K=3, Hc=64, Wc=64, P=8, grad=False):
    out = {"center_logits": torch.zeros(B, K, Hc, Wc), "offsets": torch.zeros(B, 2 * P, Hc, Wc),
           "subpixel": torch.zeros(B, 2, Hc, Wc)}
    if grad:
        for t in out.values():
            t.requires_grad_()
    return out


def one_target(points, valid=None, label=1, B=1, G=1):
    points = torch.as_tensor(points, dtype=torch.float32)
    valid = torch.ones(points.shape[0], dtype=torch.bool) if valid is None else torch.as_tensor(valid)
    pts = torch.zeros(B, G, points.shape[0], 2)
    val = torch.zeros(B, G, points.shape[0], dtype=torch.bool)
    labels = torch.zeros(B, G, dtype=torch.long)
    pts[0, 0], val[0, 0], labels[0, 0] = points, valid, label
    return {"points": pts, "valid": val, "labels": labels}


# ---------------------------------------------------------------------------------------------
# Module surface

def test_module_binds_in_order():
    names = [n for n in vars(hc) if not n.startswith("__")]
    assert names == ["torch", "Tensor", "nn", "LabelSpace", "reverse_padded_points", "masked_point_l1",
                     "DEFAULT_WEIGHTS", "_CFG_KEY", "EPS", "arclength_midpoints", "gaussian_radius",
                     "build_dense_targets", "centernet_focal_loss", "CenterNetPolylineLoss"]
    assert hc.__all__ == ["DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints",
                          "build_dense_targets", "centernet_focal_loss", "gaussian_radius"]
    assert list(hc.DEFAULT_WEIGHTS.items()) == [("loss_center", 1.0), ("loss_offsets", 1.0), ("loss_subpixel", 0.1)]
    assert hc._CFG_KEY == {"loss_center": "center", "loss_offsets": "offsets", "loss_subpixel": "subpixel"}
    assert hc.EPS == 1e-6
    assert hc.masked_point_l1 is vertcrit.masked_point_l1
    assert hc.Tensor is torch.Tensor and hc.nn is torch.nn
    assert issubclass(hc.CenterNetPolylineLoss, torch.nn.Module)


# ---------------------------------------------------------------------------------------------
# gaussian_radius

@pytest.mark.parametrize("h, w, expected", [
    (10, 10, 2.733), (6, 6, 1.640), (3, 3, 0.820), (4, 20, 1.893), (20, 4, 1.893), (0, 10, 0.0),
])
def test_gaussian_radius_values(h, w, expected):
    r = hc.gaussian_radius(torch.tensor([h]), torch.tensor([w]))
    assert r.dtype == torch.float32
    assert r.item() == pytest.approx(expected, abs=1e-3)


def test_gaussian_radius_matches_reference():
    gen = torch.Generator().manual_seed(3)
    hh, ww = 50 * torch.rand(200, generator=gen), 50 * torch.rand(200, generator=gen)
    for mo in (0.7, 0.3, 0.9, 1):
        torch.testing.assert_close(hc.gaussian_radius(hh, ww, mo), ref_radius(hh, ww, mo), rtol=0, atol=0)
    assert hc.gaussian_radius(height=hh, width=ww).shape == (200,)


@pytest.mark.parametrize("mo", [1.0, 0.0])
def test_gaussian_radius_zero_at_extreme_overlaps(mo):
    h = torch.tensor([0.0, 3.0, 10.0, 4.0])
    w = torch.tensor([5.0, 3.0, 10.0, 20.0])
    assert hc.gaussian_radius(h, w, mo).tolist() == [0.0] * 4


def test_gaussian_radius_broadcasts_and_keeps_nan():
    r = hc.gaussian_radius(torch.tensor([[10], [6]], dtype=torch.int64), torch.tensor([10.0, 6.0, math.nan]))
    assert r.shape == (2, 3) and r.dtype == torch.float32
    assert math.isnan(r[0, 2].item())


# ---------------------------------------------------------------------------------------------
# arclength_midpoints

INF = math.inf
MIDPOINT_CASES = [
    ("straight", [[0, 0], [1, 0]], None, None, (0.5, 0)),
    ("inside segment", [[0, 0], [1, 0], [2, 0], [3, 0]], None, None, (1.5, 0)),
    ("on breakpoint", [[0, 0], [1, 0], [2, 0]], None, None, (1, 0)),
    ("padded repeats", [[0, 0], [4, 0], [4, 0], [4, 0]], [1, 1, 0, 0], None, (2, 0)),
    ("padded infinity", [[0, 0], [4, 0], [INF, 0]], [1, 1, 0], None, (0, 0)),
    ("one valid vertex", [[3, 1], [4, 0]], [1, 0], None, (3, 1)),
    ("all equal", [[2, 2], [2, 2], [2, 2]], None, None, (2, 2)),
    ("total at eps", [[5, 0], [5 + 1e-6, 0]], None, None, (5, 0)),
    ("scaled frame", [[0, 0], [1, 0], [1, 3]], None, (4.0, 1.0), (0.875, 0)),
    ("unscaled", [[0, 0], [1, 0], [1, 3]], None, None, (1, 1)),
    ("zero-length first segment", [[0, 0], [0, 0], [2, 0]], None, None, (1, 0)),
    ("no valid prefix", [[1, 2], [3, 4], [5, 6]], [1, 0, 1], None, (1, 2)),
]


@pytest.mark.parametrize("name, pts, valid, scale, expected", MIDPOINT_CASES, ids=[c[0] for c in MIDPOINT_CASES])
def test_arclength_midpoints_cases(name, pts, valid, scale, expected):
    points = torch.tensor([pts], dtype=torch.float64)
    v = torch.ones(points.shape[:2], dtype=torch.bool) if valid is None else torch.tensor([valid], dtype=torch.bool)
    s = None if scale is None else torch.tensor(scale, dtype=torch.float64)
    mid = hc.arclength_midpoints(points, v, s)
    assert mid.dtype == torch.float32 and mid.shape == (1, 2)
    assert mid[0].tolist() == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("p", [0, 1, 3])
def test_arclength_midpoints_empty_batch(p):
    mid = hc.arclength_midpoints(torch.zeros(0, p, 2, dtype=torch.float64), torch.zeros(0, p, dtype=torch.bool))
    assert mid.shape == (0, 2) and mid.dtype == torch.float32


def test_arclength_midpoints_single_slot_is_a_copy():
    points = torch.tensor([[[1.0, 2.0]], [[3.0, 4.0]]])
    mid = hc.arclength_midpoints(points, torch.ones(2, 1, dtype=torch.bool))
    mid += 10
    assert points.tolist() == [[[1.0, 2.0]], [[3.0, 4.0]]]


@pytest.mark.parametrize("shape", [(4, 2), (1, 4, 2, 2)])
def test_arclength_midpoints_needs_three_axes(shape):
    with pytest.raises(ValueError, match="values to unpack"):
        hc.arclength_midpoints(torch.zeros(shape), torch.zeros(shape[:2], dtype=torch.bool))


def test_arclength_midpoints_matches_reference():
    gen = torch.Generator().manual_seed(1)
    pts, valid = random_polylines(300, 6, gen)
    valid[::7] = torch.rand(valid[::7].shape, generator=gen) > 0.5  # some masks with holes
    scale = torch.tensor([128.0, 64.0])
    torch.testing.assert_close(hc.arclength_midpoints(pts, valid, scale), ref_midpoints(pts, valid, scale))
    pts.requires_grad_()
    hc.arclength_midpoints(pts, valid).sum().backward()
    assert pts.grad is not None


# ---------------------------------------------------------------------------------------------
# build_dense_targets

def build(points, valid=None, labels=None, bidx=None, B=1, K=1, Hc=32, Wc=32, **kw):
    points = torch.as_tensor(points, dtype=torch.float32)
    m = points.shape[0]
    valid = torch.ones(points.shape[:2], dtype=torch.bool) if valid is None else torch.as_tensor(valid)
    labels = torch.ones(m, dtype=torch.long) if labels is None else torch.as_tensor(labels)
    bidx = torch.zeros(m, dtype=torch.long) if bidx is None else torch.as_tensor(bidx)
    return hc.build_dense_targets(points, valid, labels, bidx, B, K, Hc, Wc, **kw)


def test_dense_targets_midpoint_in_cells():
    d = build([[[0, 0], [0.5, 0], [0.5, 1]]], Hc=2, Wc=8)
    assert list(d) == ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]
    assert d["center"].tolist() == [[0.375, 0.0]]
    assert d["ci"].tolist() == [3] and d["cj"].tolist() == [0]
    assert d["subpixel"].tolist() == [[0.0, 0.0]]
    assert d["ci"].dtype == d["cj"].dtype == d["radius"].dtype == torch.int64
    assert d["offsets"].tolist() == [[[-0.375, 0.0], [0.125, 0.0], [0.125, 1.0]]]
    assert d["heatmap"][0, 0, 0, 3].item() == 1.0


@pytest.mark.parametrize("box, radius, values", [
    # (dx, dy) -> value around the centre cell
    (10, 2, {(1, 0): 0.48675, (1, 1): 0.23693, (2, 0): 0.05613, (2, 2): 0.00315, (3, 0): 0.0, (0, 3): 0.0}),
    (3, 1, {(1, 0): 0.13534, (1, 1): 0.01832, (2, 0): 0.0}),
])
def test_dense_targets_splat_values(box, radius, values):
    # a diagonal of box x box cells starting at cell 6; its midpoint is cell 6 + box / 2
    lo, hi = 6 / 32, (6 + box) / 32
    d = build([[[lo, lo], [hi, hi]]])
    assert d["radius"].tolist() == [radius]
    c = 6 + box // 2
    assert (d["ci"].item(), d["cj"].item()) == (c, c)
    heat = d["heatmap"][0, 0]
    assert heat[c, c].item() == 1.0
    for (dx, dy), v in values.items():
        for sx, sy in [(1, 1), (-1, -1), (1, -1)]:
            assert heat[c + sy * dy, c + sx * dx].item() == pytest.approx(v, abs=1e-5)


@pytest.mark.parametrize("min_radius, radius, nonzero", [(0, 0, 1), (1, 1, 9), (1.7, 1, 9), (2, 2, 25)])
def test_dense_targets_min_radius(min_radius, radius, nonzero):
    d = build([[[0.5, 0.5], [0.52, 0.5]]], min_radius=min_radius)
    assert d["radius"].tolist() == [radius]
    assert int((d["heatmap"] > 0).sum()) == nonzero


@pytest.mark.parametrize("x, ci, sub_x", [(1.0, 31, 1.0), (-0.1, 0, 0.0), (0.51, 16, 0.32)])
def test_dense_targets_border_midpoints(x, ci, sub_x):
    d = build([[[x, 0.5], [x, 0.5]]])
    assert d["ci"].item() == ci
    assert d["subpixel"][0, 0].item() == pytest.approx(sub_x, abs=1e-5)
    assert d["heatmap"][0, 0, 16, ci].item() == 1.0


@pytest.mark.parametrize("pts, valid", [
    ([[0.3, 0.4], [0.9, 0.9]], [True, False]),   # one valid vertex
    ([[0.3, 0.4], [0.3, 0.4]], [True, True]),    # zero length
    ([[0.3, 0.4], [0.9, 0.9]], [False, False]),  # no valid slot
])
def test_dense_targets_degenerate_instances(pts, valid):
    d = build([pts], [valid], min_radius=3)
    assert d["center"][0].tolist() == pytest.approx([0.3, 0.4])
    assert d["radius"].tolist() == [3]


def test_dense_targets_merge_by_max():
    line = [[0.2, 0.2], [0.5, 0.5]]
    near = [[0.25, 0.2], [0.55, 0.5]]
    d = build([line, line, near], labels=[1, 1, 1])
    single = build([line])["heatmap"]
    ci, cj = d["ci"][0], d["cj"][0]
    assert d["heatmap"][0, 0, cj, ci].item() == 1.0  # two equal centres: still 1, never 2
    assert d["heatmap"].max().item() == 1.0
    assert torch.all(d["heatmap"] >= single)
    other = build([line, near], labels=[1, 2], K=2)["heatmap"]  # categories never interact
    assert torch.equal(other[0, 0], single[0, 0])


def test_dense_targets_empty_batch():
    d = hc.build_dense_targets(torch.zeros(0, 5, 2), torch.zeros(0, 5, dtype=torch.bool),
                               torch.zeros(0, dtype=torch.long), torch.zeros(0, dtype=torch.long), 2, 3, 4, 6)
    shapes = {k: (tuple(v.shape), v.dtype) for k, v in d.items()}
    assert shapes == {"heatmap": ((2, 3, 4, 6), torch.float32), "center": ((0, 2), torch.float32),
                      "ci": ((0,), torch.int64), "cj": ((0,), torch.int64), "subpixel": ((0, 2), torch.float32),
                      "offsets": ((0, 5, 2), torch.float32), "radius": ((0,), torch.int64)}
    assert d["heatmap"].sum().item() == 0.0


@pytest.mark.parametrize("m", [0, 1])
def test_dense_targets_reads_overlap_and_min_radius_only_for_radii(m):
    args = (torch.full((m, 2, 2), 0.5), torch.ones(m, 2, dtype=torch.bool), torch.ones(m, dtype=torch.long),
            torch.zeros(m, dtype=torch.long), 1, 1, 4, 4, "x", None)
    if m == 0:
        assert hc.build_dense_targets(*args)["radius"].shape == (0,)
    else:
        with pytest.raises(TypeError):
            hc.build_dense_targets(*args)


def test_dense_targets_split_shape_before_sizes():
    with pytest.raises(ValueError, match="values to unpack"):
        hc.build_dense_targets(torch.zeros(2, 2), torch.ones(2, 2, dtype=torch.bool), torch.ones(2, dtype=torch.long),
                               torch.zeros(2, dtype=torch.long), 1, 1, 4.5, 4)


# The windowed splat against the whole-grid formulation: typical batches, radii as large as the
# grid or larger, tiny and non-square grids, negative radii, degenerate and empty batches.
AGREE_CASES = [
    dict(B=4, K=3, Hc=32, Wc=32, M=60, P=6),
    dict(B=2, K=2, Hc=24, Wc=40, M=30, P=5, span=(0.3, 1.2)),
    dict(B=2, K=1, Hc=6, Wc=5, M=12, P=4, span=(0.5, 1.5)),
    dict(B=1, K=2, Hc=1, Wc=9, M=5, P=3),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_radius=7),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_radius=8),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_radius=15),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_radius=40),
    dict(B=2, K=2, Hc=9, Wc=30, M=20, P=4, min_radius=6),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_radius=0),
    dict(B=2, K=2, Hc=16, Wc=16, M=20, P=4, min_overlap=1.5, min_radius=-3),
    dict(B=3, K=2, Hc=16, Wc=16, M=0, P=4),
]


@pytest.mark.parametrize("case", AGREE_CASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_dense_targets_match_whole_grid(case, seed):
    case = dict(case)
    kw = {k: case.pop(k) for k in ("min_overlap", "min_radius") if k in case}
    span = case.pop("span", (0.02, 0.35))
    B, K, Hc, Wc = case["B"], case["K"], case["Hc"], case["Wc"]
    _, targets = random_batch(**case, seed=seed, span=span)
    args = (*real_instances(targets), B, K, Hc, Wc, kw.get("min_overlap", 0.7), kw.get("min_radius", 1))
    fast, ref = hc.build_dense_targets(*args), ref_build_dense_targets(*args)
    assert list(fast) == list(ref)
    for key in ref:
        torch.testing.assert_close(fast[key], ref[key], rtol=1e-6, atol=1e-6, msg=key)
    assert torch.equal(fast["heatmap"] == 1.0, ref["heatmap"] == 1.0)


# Non-finite or huge coordinates in valid slots (NaN and infinite extents, radius from the NaN
# fallback or the largest float), midpoints on or far beyond the border, on a non-square grid.
ODD_POINTS = [
    ("nan", (0, 1, 0), math.nan),
    ("inf", (0, 1, 0), math.inf),
    ("-inf", (0, 1, 1), -math.inf),
    ("huge", (0, 1, 0), 1e30),
    ("nan slot 0", (0, slice(None), 0), math.nan),
    ("far outside", (0, slice(None)), torch.tensor([5.0, -3.0])),
    ("corner", (0, slice(None)), torch.tensor([0.9999, 0.9999])),
]


@pytest.mark.parametrize("name, where, value", ODD_POINTS, ids=[c[0] for c in ODD_POINTS])
@pytest.mark.parametrize("min_overlap, min_radius", [(0.7, 1), (0.7, 0), (1.5, -2), (0.7, 30)])
def test_dense_targets_match_whole_grid_on_odd_points(name, where, value, min_overlap, min_radius):
    pts, valid = random_polylines(6, 4, torch.Generator().manual_seed(0))
    pts[where] = value
    args = (pts, valid, torch.tensor([1, 2, 1, 2, 1, 1]), torch.tensor([0, 0, 1, 1, 0, 1]), 2, 2, 5, 23,
            min_overlap, min_radius)
    fast, ref = hc.build_dense_targets(*args), ref_build_dense_targets(*args)
    for key in ref:
        torch.testing.assert_close(fast[key], ref[key], rtol=1e-6, atol=1e-6, equal_nan=True, msg=key)


# ---------------------------------------------------------------------------------------------
# centernet_focal_loss

@pytest.mark.parametrize("target, positive", [(1.0, True), (0.9999995, True), (1.5, True), (0.99999, False), (0.5, False)])
def test_focal_positive_threshold(target, positive):
    logits = torch.tensor([0.3])
    gt = torch.tensor([target])
    p = torch.sigmoid(logits).clamp(1e-4, 1 - 1e-4).item()
    if positive:
        expected = -math.log(p) * (1 - p) ** 2
    else:
        expected = -math.log(1 - p) * p ** 2 * (1 - torch.tensor(target).item()) ** 4
    loss = hc.centernet_focal_loss(logits, gt)
    assert loss.dim() == 0 and loss.dtype == torch.float32
    assert loss.item() == pytest.approx(expected, rel=1e-4, abs=1e-30)


@pytest.mark.parametrize("num_pos, divisor", [(None, 2.0), (0, 1.0), (0.5, 1.0), (3, 3.0), ("4", 4.0)])
def test_focal_divisor(num_pos, divisor):
    gen = torch.Generator().manual_seed(0)
    logits = torch.randn(2, 3, 5, 5, generator=gen)
    gt = torch.rand(2, 3, 5, 5, generator=gen) * 0.9
    gt[0, 1, 2, 2] = gt[1, 0, 4, 4] = 1.0
    undivided = ref_focal(logits, gt, num_pos=1)
    loss = hc.centernet_focal_loss(logits, gt, 2.0, 4.0, num_pos=num_pos)
    torch.testing.assert_close(loss, undivided / divisor)


def test_focal_extremes_and_types():
    logits = torch.tensor([math.inf, -math.inf, 0.0], dtype=torch.float16)
    gt = torch.tensor([True, False, False])
    loss = hc.centernet_focal_loss(logits, gt, alpha=1, beta=2)
    assert loss.dtype == torch.float32 and math.isfinite(loss.item())
    torch.testing.assert_close(loss, ref_focal(logits, gt, 1, 2))
    assert math.isnan(hc.centernet_focal_loss(torch.tensor([math.nan]), torch.tensor([0.0])).item())
    x = torch.zeros(3, requires_grad=True)
    hc.centernet_focal_loss(x, torch.tensor([1.0, 0.2, 0.0])).backward()
    assert x.grad.abs().sum() > 0


def test_focal_refuses_non_numbers():
    with pytest.raises(ValueError):
        hc.centernet_focal_loss(torch.zeros(1), torch.zeros(1), num_pos="x")
    with pytest.raises(TypeError):
        hc.centernet_focal_loss(torch.zeros(1), torch.zeros(1), alpha="2")


# ---------------------------------------------------------------------------------------------
# CenterNetPolylineLoss: construction

class _RewritingDict(dict):
    """A section whose item lookup differs from its stored items: only a copy reads the latter."""

    def __getitem__(self, key):
        return 99.0


@pytest.mark.parametrize("cfg, weights", [
    (None, [1.0, 1.0, 0.1]),
    (_RewritingDict(center=2), [2.0, 1.0, 0.1]),
    ({}, [1.0, 1.0, 0.1]),
    ({"center": 2, "other": "ignored"}, [2.0, 1.0, 0.1]),
    ({"offsets": "0.5", "subpixel": 0}, [1.0, 0.5, 0.0]),
    ([("subpixel", -1)], [1.0, 1.0, -1.0]),
])
def test_loss_weights(cfg, weights):
    loss = hc.CenterNetPolylineLoss(labelspace(), cfg)
    assert list(loss.weights) == ["loss_center", "loss_offsets", "loss_subpixel"]
    assert list(loss.weights.values()) == weights
    assert all(type(w) is float for w in loss.weights.values())


def test_loss_attributes_and_module_behaviour():
    cfg = {"center": 3.0}
    loss = hc.CenterNetPolylineLoss(labelspace(k=3, p=5), cfg, 1, 3, 0.5, 2.9)
    cfg["center"] = 9.0  # the section was copied
    attrs = {k: getattr(loss, k) for k in ("num_classes", "p_max", "focal_alpha", "focal_beta", "min_overlap", "min_radius")}
    assert attrs == {"num_classes": 3, "p_max": 5, "focal_alpha": 1.0, "focal_beta": 3.0, "min_overlap": 0.5, "min_radius": 2}
    assert [type(v) for v in attrs.values()] == [int, int, float, float, float, int]
    assert loss.weights["loss_center"] == 3.0
    assert not hasattr(loss, "labelspace") and not hasattr(loss, "cfg_loss")
    assert loss.state_dict() == {} and list(loss.parameters()) == [] and list(loss.children()) == []
    buf = io.BytesIO()
    torch.save(loss, buf)
    buf.seek(0)
    for other in (torch.load(buf, weights_only=False), copy.deepcopy(loss)):
        assert type(other) is hc.CenterNetPolylineLoss and other.weights == loss.weights


@pytest.mark.parametrize("kwargs, error", [
    (dict(cfg_loss={"center": "x"}), ValueError),
    (dict(cfg_loss=5), TypeError),
    (dict(focal_alpha="a"), ValueError),
    (dict(min_radius=None), TypeError),
])
def test_loss_construction_errors_pass_through(kwargs, error):
    with pytest.raises(error):
        hc.CenterNetPolylineLoss(labelspace(), **kwargs)


# ---------------------------------------------------------------------------------------------
# CenterNetPolylineLoss: forward

def loss_fn(k=3, p=4, **kw):
    return hc.CenterNetPolylineLoss(labelspace(k, p), **kw)


@pytest.mark.parametrize("seed, B, K, Hc, Wc, M, P, Pt", [
    (0, 2, 3, 16, 16, 12, 4, 4),
    (1, 3, 2, 12, 20, 20, 6, 4),
    (2, 1, 1, 8, 8, 3, 3, 3),
])
def test_loss_matches_plain_formulation(seed, B, K, Hc, Wc, M, P, Pt):
    outputs, targets = random_batch(B, K, Hc, Wc, M, P, Pt=Pt, seed=seed)
    got = loss_fn(K, P, cfg_loss={"subpixel": 0.3})(outputs, targets)
    want = ref_loss(outputs, targets, weights=(1.0, 1.0, 0.3))
    assert list(got) == ["loss_center", "loss_offsets", "loss_subpixel", "loss_total"]
    for key in want:
        assert got[key].dim() == 0 and got[key].dtype == torch.float32
        torch.testing.assert_close(got[key], want[key], rtol=1e-5, atol=1e-6, msg=key)
    grads = torch.autograd.grad(got["loss_total"], list(outputs.values()))
    ref_grads = torch.autograd.grad(want["loss_total"], list(outputs.values()))
    for g, r in zip(grads, ref_grads):
        assert g.abs().sum() > 0
        torch.testing.assert_close(g, r, rtol=1e-5, atol=1e-6)


def test_loss_total_is_weighted_sum_in_order():
    outputs, targets = random_batch(2, 3, 16, 16, 6, 4, seed=5)
    loss = loss_fn(cfg_loss={"center": 0.7, "offsets": 1.3, "subpixel": 0.2})
    out = loss(outputs, targets)
    z = torch.zeros(())
    expected = ((z + 0.7 * out["loss_center"]) + 1.3 * out["loss_offsets"]) + 0.2 * out["loss_subpixel"]
    assert torch.equal(out["loss_total"], expected)
    loss.weights["loss_center"] = 0.0  # read at every call
    again = loss(outputs, targets)
    assert torch.equal(again["loss_total"], (z + 1.3 * again["loss_offsets"]) + 0.2 * again["loss_subpixel"])


def test_loss_without_real_instances(monkeypatch):
    calls = []
    monkeypatch.setattr(hc, "masked_point_l1", lambda *a, **k: calls.append("l1"))
    monkeypatch.setattr(hc, "reverse_padded_points", lambda *a, **k: calls.append("rev"))
    outputs = maps(B=2, K=3, Hc=8, Wc=8, P=4, grad=True)
    targets = {"points": torch.rand(2, 3, 2, 2), "valid": torch.ones(2, 3, 2),
               "labels": torch.tensor([[0, -1, 0], [0, 0, 0]])}  # no real instance
    out = loss_fn(cfg_loss={"center": 2.0})(outputs, targets)
    assert calls == []
    assert out["loss_center"].item() == pytest.approx(ref_focal(outputs["center_logits"], torch.zeros(2, 3, 8, 8)).item())
    assert out["loss_offsets"].item() == 0.0 and out["loss_subpixel"].item() == 0.0
    assert out["loss_total"].item() == pytest.approx(2.0 * out["loss_center"].item())
    out["loss_total"].backward()
    assert outputs["offsets"].grad is not None and outputs["offsets"].grad.abs().sum() == 0
    assert outputs["subpixel"].grad is not None and outputs["subpixel"].grad.abs().sum() == 0
    assert outputs["center_logits"].grad.abs().sum() > 0


def test_loss_calls_outside_functions_through_the_module(monkeypatch):
    seen = []
    real_l1, real_rev = hc.masked_point_l1, hc.reverse_padded_points

    def l1(pred, gt, valid, reduction="sum"):
        seen.append(("l1", tuple(pred.shape), reduction))
        return real_l1(pred, gt, valid, reduction=reduction)

    def rev(points, valid):
        seen.append(("rev", tuple(points.shape)))
        return real_rev(points, valid)

    monkeypatch.setattr(hc, "masked_point_l1", l1)
    monkeypatch.setattr(hc, "reverse_padded_points", rev)
    outputs, targets = random_batch(2, 3, 16, 16, 5, 6, Pt=4, seed=2)
    loss_fn(3, 4)(outputs, targets)
    assert seen == [("rev", (5, 6, 2)), ("l1", (5, 6, 2), "none"), ("l1", (5, 6, 2), "none")]


def test_loss_padding_changes_nothing():
    outputs, targets = random_batch(2, 2, 16, 16, 7, 6, Pt=3, seed=4)
    loss = loss_fn(2, 3)
    short = loss(outputs, targets)
    pts, valid = targets["points"], targets["valid"]
    wide = dict(targets, points=torch.cat([pts, pts[:, :, -1:].expand(-1, -1, 3, -1)], 2),
                valid=torch.cat([valid, torch.zeros(*valid.shape[:2], 3, dtype=torch.bool)], 2))
    full = loss(outputs, wide)
    for key in short:
        assert torch.equal(short[key], full[key]), key


def test_loss_orientation_free():
    line = [[0.1, 0.1], [0.3, 0.1], [0.5, 0.1]]  # symmetric: the same midpoint either way
    loss = loss_fn(1, 3)
    outputs = maps(B=1, K=1, Hc=16, Wc=16, P=3)
    forward = loss(outputs, one_target(line))
    backward = loss(outputs, one_target(line[::-1]))
    assert torch.equal(forward["loss_offsets"], backward["loss_offsets"])
    # a prediction equal to the reversed offsets costs 0
    d = hc.build_dense_targets(torch.tensor([line]), torch.ones(1, 3, dtype=torch.bool), torch.tensor([1]),
                               torch.tensor([0]), 1, 1, 16, 16)
    ci, cj = d["ci"].item(), d["cj"].item()
    outputs["offsets"][0, :, cj, ci] = d["offsets"][0].flip(0).reshape(-1)
    assert loss(outputs, one_target(line))["loss_offsets"].item() == pytest.approx(0.0, abs=1e-7)


def test_loss_offsets_divisor_counts_valid_slots():
    outputs = maps(B=1, K=1, Hc=8, Wc=8, P=3)
    outputs["offsets"] += 0.25
    target = one_target([[0.2, 0.2], [0.6, 0.2], [0.9, 0.9]], valid=[True, True, False])
    out = loss_fn(1, 3)(outputs, target)
    center = hc.arclength_midpoints(target["points"][0], target["valid"][0], torch.tensor([8.0, 8.0]))[0]
    per = sum(abs(0.25 - (x - center[0].item())) + abs(0.25 - (y - center[1].item())) for x, y in [(0.2, 0.2), (0.6, 0.2)])
    assert out["loss_offsets"].item() == pytest.approx(per / 2, rel=1e-5)
    nothing_valid = dict(target, valid=torch.zeros(1, 1, 3, dtype=torch.bool))
    assert loss_fn(1, 3)(outputs, nothing_valid)["loss_offsets"].item() == 0.0


def test_loss_selects_with_inst_mask():
    outputs, targets = random_batch(2, 3, 16, 16, 10, 4, seed=6)
    mask = targets["labels"] > 0
    mask[0, : mask.shape[1] // 2] = False  # drop some real slots
    targets["inst_mask"] = mask.int()
    got = loss_fn()(outputs, targets)
    want = ref_loss(outputs, targets)
    for key in want:
        torch.testing.assert_close(got[key], want[key], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("labels, inst_mask", [
    ([[0, 2]], [[1, 1]]),   # a real slot with label 0
    ([[4, 1]], None),       # above K
    ([[1, 4]], [[1, 1]]),
])
def test_loss_category_ids(labels, inst_mask):
    targets = {"points": torch.rand(1, 2, 2, 2), "valid": torch.ones(1, 2, 2), "labels": torch.tensor(labels)}
    if inst_mask is not None:
        targets["inst_mask"] = torch.tensor(inst_mask)
    with pytest.raises(ValueError) as err:
        loss_fn(3, 2)(maps(B=1, K=3, Hc=8, Wc=8, P=2), targets)
    assert str(err.value) == "targets['labels'] must be category ids in 1..K for real instances"


def test_loss_ignores_labels_outside_the_mask():
    targets = {"points": torch.rand(1, 2, 2, 2), "valid": torch.ones(1, 2, 2), "labels": torch.tensor([[2, 99]]),
               "inst_mask": torch.tensor([[True, False]])}
    out = loss_fn(3, 2)(maps(B=1, K=3, Hc=8, Wc=8, P=2), targets)
    assert math.isfinite(out["loss_total"].item())


SHAPE_ERRORS = [
    ("center_logits", (2, 64, 64), "center_logits must be (B, 3, Hc, Wc), got (2, 64, 64)"),
    ("center_logits", (2, 4, 64, 64), "center_logits must be (B, 3, Hc, Wc), got (2, 4, 64, 64)"),
    ("offsets", (2, 15, 64, 64), "offsets must be (B, 2 * P >= 16, 64, 64), got (2, 15, 64, 64)"),
    ("offsets", (2, 14, 64, 64), "offsets must be (B, 2 * P >= 16, 64, 64), got (2, 14, 64, 64)"),
    ("offsets", (2, 16, 64, 32), "offsets must be (B, 2 * P >= 16, 64, 64), got (2, 16, 64, 32)"),
    ("offsets", (1, 16, 64, 64), "offsets must be (B, 2 * P >= 16, 64, 64), got (1, 16, 64, 64)"),
    ("offsets", (2, 16, 64, 64, 1), "offsets must be (B, 2 * P >= 16, 64, 64), got (2, 16, 64, 64, 1)"),
    ("subpixel", (2, 3, 64, 64), "subpixel must be (B, 2, 64, 64), got (2, 3, 64, 64)"),
    ("subpixel", (2, 2, 64), "subpixel must be (B, 2, 64, 64), got (2, 2, 64)"),
]


@pytest.mark.parametrize("key, shape, message", SHAPE_ERRORS)
def test_loss_map_shape_errors(key, shape, message):
    outputs = maps(B=2, K=3, Hc=64, Wc=64, P=8)
    outputs[key] = torch.zeros(shape)
    with pytest.raises(ValueError) as err:
        loss_fn(3, 8)(outputs, one_target([[0.1, 0.1], [0.2, 0.2]], B=2))
    assert str(err.value) == message


@pytest.mark.parametrize("shape", [(16,), ()])
def test_loss_offset_map_without_channel_axis(shape):
    # offsets.shape[1] of a map with fewer than two axes: Python's own IndexError.
    outputs = maps(B=2, K=3, Hc=64, Wc=64, P=8)
    outputs["offsets"] = torch.zeros(shape)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        loss_fn(3, 8)(outputs, one_target([[0.1, 0.1], [0.2, 0.2]], B=2))


def test_loss_accepts_more_offset_channels_and_extra_keys():
    outputs = maps(B=1, K=1, Hc=8, Wc=8, P=5)
    outputs["pred_logits"] = "ignored"
    out = loss_fn(1, 3)(outputs, one_target([[0.1, 0.1], [0.2, 0.4], [0.5, 0.5]]))
    assert math.isfinite(out["loss_total"].item())


@pytest.mark.parametrize("mapping, key", [
    ("outputs", "center_logits"), ("outputs", "offsets"), ("outputs", "subpixel"),
    ("targets", "points"), ("targets", "valid"), ("targets", "labels"),
])
def test_loss_missing_keys(mapping, key):
    outputs = maps(B=1, K=1, Hc=8, Wc=8, P=2)
    targets = one_target([[0.1, 0.1], [0.2, 0.2]])
    targets["inst_mask"] = targets["labels"] > 0  # so that "labels" is first read with the others
    del {"outputs": outputs, "targets": targets}[mapping][key]
    with pytest.raises(KeyError) as err:
        loss_fn(1, 2)(outputs, targets)
    assert err.value.args == (key,)


@pytest.mark.parametrize("poison, names", [
    ({"offsets": math.nan}, "loss_offsets"),
    ({"offsets": math.nan, "subpixel": math.inf}, "loss_offsets, loss_subpixel"),
    ({"center_logits": math.nan, "subpixel": math.nan}, "loss_center, loss_subpixel"),
])
def test_loss_non_finite_components(poison, names):
    outputs = maps(B=1, K=1, Hc=8, Wc=8, P=2)
    for key, value in poison.items():
        outputs[key][0, 0, 0, 0] = value
    no_instance = {"points": torch.zeros(1, 1, 2, 2), "valid": torch.zeros(1, 1, 2), "labels": torch.zeros(1, 1)}
    with pytest.raises(ValueError) as err:
        loss_fn(1, 2)(outputs, no_instance)
    assert str(err.value) == "non-finite loss component(s): " + names


def test_loss_computes_in_float32_and_same_in_eval_mode():
    outputs, targets = random_batch(2, 3, 16, 16, 6, 4, seed=8)
    half = {k: v.detach().half().requires_grad_() for k, v in outputs.items()}
    loss = loss_fn()
    out = loss(half, targets)
    assert all(v.dtype == torch.float32 for v in out.values())
    out["loss_total"].backward()
    assert all(v.grad is not None for v in half.values())
    loss.eval()
    again = loss(half, targets)
    assert torch.equal(out["loss_total"], again["loss_total"])


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_loss_moves_targets_to_the_maps_device():
    outputs, targets = random_batch(2, 3, 32, 32, 10, 4, seed=9)
    cuda = {k: v.detach().cuda().requires_grad_() for k, v in outputs.items()}
    got = loss_fn()(cuda, targets)
    want = loss_fn()(outputs, targets)
    assert got["loss_total"].device == cuda["center_logits"].device
    for key in want:
        torch.testing.assert_close(got[key].cpu(), want[key].detach(), rtol=1e-5, atol=1e-6)
    d = ref_build_dense_targets(*[t.cuda() for t in real_instances(targets)], 2, 3, 32, 32)
    fast = hc.build_dense_targets(*[t.cuda() for t in real_instances(targets)], 2, 3, 32, 32)
    torch.testing.assert_close(fast["heatmap"], d["heatmap"], rtol=1e-6, atol=1e-6)



_WARNINGS_AS_ERRORS = """
import torch
from ombrin_lintra.labelspace import LabelSpace
from ombrin_lintra.losses.heatcrit import CenterNetPolylineLoss, build_dense_targets
call = {which!r}
pts = torch.rand(1, 1, 4, 2)
valid = torch.ones(1, 1, 4, dtype=torch.bool)
try:
    if call == "build_dense_targets":
        build_dense_targets(pts[0], valid[0], torch.ones(1, dtype=torch.long),
                            torch.zeros(1, dtype=torch.long), 1, 1, 8, 8)
    else:
        maps = {{"center_logits": torch.zeros(1, 1, 8, 8), "offsets": torch.zeros(1, 8, 8, 8),
                 "subpixel": torch.zeros(1, 2, 8, 8)}}
        targets = {{"points": pts, "valid": valid, "labels": torch.ones(1, 1, dtype=torch.long)}}
        CenterNetPolylineLoss(LabelSpace([{{"name": "a", "n_points": 4}}]))(maps, targets)
except UserWarning as e:
    print("raised:", e)
"""


@pytest.mark.parametrize("which", ["build_dense_targets", "loss"])
def test_warning_turned_error_raises_cleanly(which):
    # PyTorch's one-time notices become Python warnings; a filter that makes them errors must
    # give an ordinary exception, and the process must stay sound to its end.
    import subprocess
    import sys

    from procenv import child_env

    env = child_env()
    run = subprocess.run([sys.executable, "-W", "error::UserWarning", "-c",
                          _WARNINGS_AS_ERRORS.format(which=which)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    if "scatter_reduce" in run.stdout:  # torch versions that still warn
        assert run.stdout.startswith("raised:")


@pytest.fixture
def float64_default():
    before = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    yield
    torch.set_default_dtype(before)


def test_default_dtype_changes_nothing(float64_default):
    # Everything is float32 whatever the caller's default dtype; results equal those under the
    # float32 default.
    outputs, targets = random_batch(2, 3, 16, 16, 6, 4, seed=3)
    inst = real_instances(targets)
    dense = hc.build_dense_targets(*inst, 2, 3, 16, 16)
    got = loss_fn()(outputs, targets)
    torch.set_default_dtype(torch.float32)
    want_dense = hc.build_dense_targets(*inst, 2, 3, 16, 16)
    want = loss_fn()(outputs, targets)
    for key, value in want_dense.items():
        assert dense[key].dtype == value.dtype
        assert torch.equal(dense[key], value), key
    for key, value in want.items():
        assert got[key].dtype == torch.float32
        assert torch.equal(got[key], value), key


def _loss_call(replace, key, value):
    outputs, targets = random_batch(1, 3, 8, 8, 2, 4, seed=0)
    (outputs if replace == "outputs" else targets)[key] = value
    return lambda: loss_fn()(outputs, targets)


_PTS, _VALID = torch.rand(2, 4, 2), torch.ones(2, 4, dtype=torch.bool)
_ONE, _ZERO = torch.ones(2, dtype=torch.long), torch.zeros(2, dtype=torch.long)
NON_TENSORS = [
    (_loss_call("outputs", "center_logits", [[0.0]]), "outputs['center_logits'] must be a tensor, got list"),
    (_loss_call("outputs", "subpixel", None), "outputs['subpixel'] must be a tensor, got NoneType"),
    (_loss_call("targets", "labels", [[1, 1, 0]]), "targets['labels'] must be a tensor, got list"),
    (_loss_call("targets", "inst_mask", torch.ones(1, 3).numpy()), "targets['inst_mask'] must be a tensor, got ndarray"),
    (_loss_call("targets", "points", None), "targets['points'] must be a tensor, got NoneType"),
    (lambda: hc.build_dense_targets(_PTS.tolist(), _VALID, _ONE, _ZERO, 1, 1, 8, 8), "points must be a tensor, got list"),
    (lambda: hc.build_dense_targets(_PTS, _VALID, _ONE, None, 1, 1, 8, 8), "batch_index must be a tensor, got NoneType"),
    (lambda: hc.arclength_midpoints(_PTS, _VALID, [8.0, 8.0]), "scale_xy must be a tensor, got list"),
    (lambda: hc.gaussian_radius(3.0, torch.ones(2)), "height must be a tensor, got float"),
    (lambda: hc.centernet_focal_loss(torch.zeros(1, 1, 2, 2), np.zeros((1, 1, 2, 2))), "gt must be a tensor, got ndarray"),
]


@pytest.mark.parametrize("call, message", NON_TENSORS, ids=[m for _, m in NON_TENSORS])
def test_non_tensor_inputs_are_named(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message
