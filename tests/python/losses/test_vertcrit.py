import math

import numpy as np
import pytest
import torch

from ombrin_lintra.losses import vertcrit as vc


# Plain PyTorch formulations of the five functions, for comparison.
def ref_point_l1(pred, gt, valid):
    return ((pred.float() - gt.float()).abs().sum(-1) * valid.float()).sum(-1)


def ref_segment_mask(gt, valid, eps=1e-6):
    if gt.shape[1] < 2:
        return torch.zeros(gt.shape[0], 0, dtype=torch.bool)
    seg = gt[:, 1:].float() - gt[:, :-1].float()
    return valid[:, :-1] & valid[:, 1:] & (seg.norm(dim=-1) > eps)


def ref_edge(pred, gt, valid, eps=1e-6):
    if gt.shape[1] < 2:
        return torch.zeros(pred.shape[0])
    w = ref_segment_mask(gt, valid, eps).float()
    pv = pred[:, 1:].float() - pred[:, :-1].float()
    gv = gt[:, 1:].float() - gt[:, :-1].float()
    cos = (pv * gv).sum(-1) / (pv.norm(dim=-1) * gv.norm(dim=-1)).clamp(min=eps * eps)
    return ((1.0 - cos) * w).sum(-1)


def ref_last(gt, valid):
    idx = (valid.sum(1) - 1).clamp(min=0)
    return gt.float()[torch.arange(gt.shape[0]), idx].unsqueeze(1)


def ref_pad(pred, gt, valid):
    d = (pred.float() - ref_last(gt, valid)).abs().sum(-1)
    return (d * (~valid).float()).sum(-1)


LOSSES = [
    ("masked_point_l1", lambda p, g, v, **kw: vc.masked_point_l1(p, g, v, **kw), ref_point_l1),
    ("edge_direction_loss", lambda p, g, v, **kw: vc.edge_direction_loss(p, g, v, **kw), ref_edge),
    ("pad_slot_loss", lambda p, g, v, **kw: vc.pad_slot_loss(p, g, v, **kw), ref_pad),
]


@pytest.fixture
def worked():
    pred = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]])
    gt = torch.tensor([[[0.0, 0.0], [1.0, 1.0], [1.0, 1.0]]])
    valid = torch.tensor([[True, True, False]])
    return pred, gt, valid


@pytest.mark.parametrize(
    "name, expected",
    [("masked_point_l1", 1.0), ("edge_direction_loss", 1 - 1 / math.sqrt(2)), ("pad_slot_loss", 2.0)],
)
def test_worked_example(worked, name, expected):
    fn = getattr(vc, name)
    total = fn(*worked)
    assert total.dim() == 0 and total.dtype == torch.float32
    assert total.item() == pytest.approx(expected, abs=1e-6)
    per = fn(*worked, reduction="none")
    assert per.shape == (1,)
    assert per.item() == pytest.approx(expected, abs=1e-6)


def test_worked_example_helpers(worked):
    _, gt, valid = worked
    assert vc.segment_mask(gt, valid).tolist() == [[True, False]]
    assert vc.last_valid_vertex(gt, valid).tolist() == [[[1.0, 1.0]]]


@pytest.mark.parametrize("name", ["masked_point_l1", "edge_direction_loss", "pad_slot_loss"])
@pytest.mark.parametrize("reduction", ["mean", "Sum", " sum", "sum ", "NONE", None, 1])
def test_unknown_reduction(worked, name, reduction):
    with pytest.raises(ValueError) as err:
        getattr(vc, name)(*worked, reduction=reduction)
    assert str(err.value) == "unknown reduction " + repr(reduction)


def test_unknown_reduction_without_segments():
    one = torch.zeros(2, 1, 2)
    with pytest.raises(ValueError, match=r"^unknown reduction 'mean'$"):
        vc.edge_direction_loss(one, one, torch.ones(2, 1, dtype=torch.bool), reduction="mean")


def test_reduce_none_returns_the_same_tensor():
    per = torch.tensor([1.0, 2.0])
    assert vc._reduce(per, "none") is per
    assert vc._reduce(per, reduction="sum").item() == 3.0


@pytest.mark.parametrize("m, p", [(5, 4), (3, 2), (7, 1), (0, 3)])
@pytest.mark.parametrize("name, fn, ref", LOSSES)
def test_matches_plain_formulation(m, p, name, fn, ref):
    g = torch.Generator().manual_seed(m * 10 + p)
    pred = torch.randn(m, p, 2, generator=g)
    gt = torch.randn(m, p, 2, generator=g)
    valid = torch.rand(m, p, generator=g) > 0.3  # not always a prefix
    per = fn(pred, gt, valid, reduction="none")
    assert per.shape == (m,) and per.dtype == torch.float32
    torch.testing.assert_close(per, ref(pred, gt, valid))
    total = fn(pred, gt, valid)
    assert total.shape == () and total.item() == pytest.approx(ref(pred, gt, valid).sum().item(), abs=1e-5)


def test_single_slot_and_empty_batch():
    one = torch.randn(3, 1, 2)
    valid = torch.ones(3, 1, dtype=torch.bool)
    assert vc.segment_mask(one, valid).shape == (3, 0)
    assert vc.segment_mask(one, valid).dtype == torch.bool
    assert vc.edge_direction_loss(one, one, valid).item() == 0.0
    assert vc.edge_direction_loss(one, one, valid, reduction="none").tolist() == [0.0] * 3
    # eps is not read when there is no segment
    assert vc.segment_mask(one, valid, eps=None).shape == (3, 0)
    empty = torch.zeros(0, 3, 2)
    none_valid = torch.zeros(0, 3, dtype=torch.bool)
    assert vc.last_valid_vertex(empty, none_valid).shape == (0, 1, 2)
    for name, fn, _ in LOSSES:
        assert fn(empty, empty, none_valid).item() == 0.0
        assert fn(empty, empty, none_valid, reduction="none").shape == (0,)


def test_instance_without_valid_slot():
    pred = torch.tensor([[[1.0, 1.0], [2.0, 3.0], [0.0, 0.0]]])
    gt = torch.tensor([[[0.0, 0.0], [5.0, 5.0], [6.0, 6.0]]])
    valid = torch.zeros(1, 3, dtype=torch.bool)
    assert vc.masked_point_l1(pred, gt, valid).item() == 0.0
    assert vc.edge_direction_loss(pred, gt, valid).item() == 0.0
    assert vc.last_valid_vertex(gt, valid).tolist() == [[[0.0, 0.0]]]
    assert vc.pad_slot_loss(pred, gt, valid).item() == 2.0 + 5.0 + 0.0


def test_non_prefix_mask():
    gt = torch.tensor([[[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]]])
    pred = torch.zeros(1, 3, 2)
    valid = torch.tensor([[True, False, True]])
    assert vc.masked_point_l1(pred, gt, valid).item() == 4.0
    assert vc.last_valid_vertex(gt, valid).tolist() == [[[2.0, 0.0]]]


def test_eps_is_strict():
    # the ground-truth segment is exactly eps long in float32
    eps = torch.tensor(0.5).item()
    gt = torch.tensor([[[0.0, 0.0], [0.5, 0.0], [1.5, 0.0]]])
    valid = torch.ones(1, 3, dtype=torch.bool)
    assert vc.segment_mask(gt, valid, eps).tolist() == [[False, True]]
    assert vc.segment_mask(gt, valid, 0.49).tolist() == [[True, True]]


@pytest.mark.parametrize("eps", ["0.5", b"1", None])
def test_eps_is_not_converted(worked, eps):
    pred, gt, valid = worked
    with pytest.raises(TypeError):
        vc.segment_mask(gt, valid, eps)
    with pytest.raises(TypeError):
        vc.edge_direction_loss(pred, gt, valid, eps=eps)


def test_eps_numbers_of_other_types(worked):
    pred, gt, valid = worked
    for eps in (2, np.float32(2.0), torch.tensor(2.0)):  # segment 0 is sqrt(2) long, below 2
        assert vc.segment_mask(gt, valid, eps).tolist() == [[False, False]]
        assert vc.edge_direction_loss(pred, gt, valid, eps=eps).item() == 0.0


@pytest.mark.parametrize(
    "pred_pts, expected",
    [
        ([[0.0, 0.0], [0.0, 0.0]], 1.0),  # collapsed prediction costs exactly 1
        ([[0.0, 0.0], [2.0, 0.0]], 0.0),  # same direction
        ([[0.0, 0.0], [-1.0, 0.0]], 2.0),  # opposite direction
        ([[0.0, 0.0], [0.0, 3.0]], 1.0),  # perpendicular
    ],
)
def test_edge_direction_values(pred_pts, expected):
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0]]])
    valid = torch.ones(1, 2, dtype=torch.bool)
    loss = vc.edge_direction_loss(torch.tensor([pred_pts]), gt, valid)
    assert loss.item() == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64, torch.int32])
def test_any_numeric_input_gives_float32(dtype, worked):
    pred, gt, valid = worked
    for name, fn, ref in LOSSES:
        out = fn(pred.to(dtype), gt.to(dtype), valid)
        assert out.dtype == torch.float32
        assert out.item() == pytest.approx(ref(pred, gt, valid).sum().item(), abs=1e-3)
    assert vc.last_valid_vertex(gt.to(dtype), valid).dtype == torch.float32


def test_float32_under_autocast(worked):
    pred, gt, valid = worked
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert vc.edge_direction_loss(pred, gt, valid).dtype == torch.float32


@pytest.mark.parametrize("name, fn, ref", LOSSES)
def test_gradients_match_plain_formulation(name, fn, ref):
    g = torch.Generator().manual_seed(3)
    pred = torch.randn(4, 5, 2, generator=g, dtype=torch.float64, requires_grad=True)
    gt = torch.randn(4, 5, 2, generator=g, dtype=torch.float64, requires_grad=True)
    valid = torch.rand(4, 5, generator=g) > 0.2
    grads = torch.autograd.grad(fn(pred, gt, valid), (pred, gt))
    ref_grads = torch.autograd.grad(ref(pred, gt, valid).sum(), (pred, gt))
    for a, b in zip(grads, ref_grads):
        torch.testing.assert_close(a, b)


def test_non_finite_masked_slot_propagates():
    pred = torch.zeros(2, 3, 2)
    gt = torch.zeros(2, 3, 2)
    gt[0, 2] = float("nan")
    gt[1, 2] = float("inf")
    valid = torch.tensor([[True, True, False]] * 2)
    per = vc.masked_point_l1(pred, gt, valid, reduction="none")
    assert torch.isnan(per).all()
    assert torch.isnan(vc.masked_point_l1(pred, gt, valid))


def test_inputs_unchanged(worked):
    pred, gt, valid = worked
    copies = [t.clone() for t in worked]
    for name, fn, _ in LOSSES:
        fn(pred, gt, valid)
    vc.segment_mask(gt, valid)
    vc.last_valid_vertex(gt, valid)
    for t, c in zip(worked, copies):
        assert torch.equal(t, c)


def test_mismatched_shapes_raise_pytorch_errors():
    with pytest.raises(RuntimeError):
        vc.masked_point_l1(torch.zeros(2, 3, 2), torch.zeros(2, 4, 2), torch.ones(2, 3, dtype=torch.bool))


def test_module_contents():
    assert not hasattr(vc, "__all__")
    for name in ["masked_point_l1", "segment_mask", "edge_direction_loss", "last_valid_vertex", "pad_slot_loss"]:
        assert callable(getattr(vc, name))


@pytest.mark.parametrize("call, message", [
    (lambda p, g, v: vc.masked_point_l1(p.tolist(), g, v), "pred must be a tensor, got list"),
    (lambda p, g, v: vc.segment_mask(g, v.numpy()), "valid must be a tensor, got ndarray"),
    (lambda p, g, v: vc.edge_direction_loss(p, None, v), "gt must be a tensor, got NoneType"),
    (lambda p, g, v: vc.last_valid_vertex(g.tolist(), v), "gt must be a tensor, got list"),
    (lambda p, g, v: vc.pad_slot_loss(p, g, [[True]]), "valid must be a tensor, got list"),
    (lambda p, g, v: vc._reduce([1.0], "sum"), "per_instance must be a tensor, got list"),
])
def test_non_tensor_inputs_are_named(worked, call, message):
    with pytest.raises(TypeError) as exc:
        call(*worked)
    assert str(exc.value) == message
