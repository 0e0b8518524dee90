import copy
import io
import math

import numpy as np
import pytest
import torch
from torch import nn

from ombrin_lintra.models import heads
from ombrin_lintra.models.heads import MLP, PRIOR_BIAS, ClassHead, LineHeatmapHead, PointHead

from probes import cpu_autocast_runs_groupnorm


needs_cpu_bf16_groupnorm = pytest.mark.skipif(
    not cpu_autocast_runs_groupnorm(torch.bfloat16),
    reason=f"torch {torch.__version__}: GroupNorm fails under CPU bfloat16 autocast",
)


def _autocast_state():
    return (torch.is_autocast_cpu_enabled(), torch.get_autocast_cpu_dtype(),
            torch.is_autocast_cache_enabled())


def _params_equal(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


# ---------------------------------------------------------------------------------- module


def test_module_contents():
    assert not hasattr(heads, "__all__")
    assert PRIOR_BIAS == -math.log(99.0)
    assert 1 / (1 + math.exp(-PRIOR_BIAS)) == pytest.approx(0.01)
    names = [k for k, v in vars(heads).items()
             if not k.startswith("_") and not isinstance(v, type(heads))]
    assert names == ["PRIOR_BIAS", "MLP", "ClassHead", "PointHead", "LineHeatmapHead"]
    for cls in (MLP, ClassHead, PointHead, LineHeatmapHead):
        assert issubclass(cls, nn.Module)


# --------------------------------------------------------------------- seeded initialisation
# Each reference builds the same layers with plain PyTorch and initialises them in the
# order the heads do; the same seed must then give the same weights and leave the global
# generator at the same position.


def _ref_mlp(in_dim, hidden, out_dim, num_layers):
    h = [hidden] * (num_layers - 1)
    return nn.ModuleList(nn.Linear(a, b) for a, b in zip([in_dim] + h, h + [out_dim]))


def _ref_point_head():
    layers = _ref_mlp(32, 32, 2, 3)
    nn.init.zeros_(layers[-1].weight)
    nn.init.zeros_(layers[-1].bias)
    return nn.ModuleDict({"mlp": nn.ModuleDict({"layers": layers})})


def _ref_class_head():
    proj = nn.Linear(32, 5)
    nn.init.xavier_uniform_(proj.weight)
    nn.init.constant_(proj.bias, -math.log(99.0))
    return nn.ModuleDict({"proj": proj})


def _ref_line_heatmap_head():
    net = nn.Sequential(nn.Conv2d(16, 24, 3, padding=1, bias=False), nn.GroupNorm(8, 24),
                        nn.ReLU(inplace=True), nn.Conv2d(24, 24, 3, padding=1, bias=False),
                        nn.GroupNorm(8, 24), nn.ReLU(inplace=True))
    out = nn.Conv2d(24, 3, 1)
    for i in (0, 3):
        nn.init.kaiming_normal_(net[i].weight, mode="fan_out", nonlinearity="relu")
    nn.init.normal_(out.weight, mean=0.0, std=0.01)
    nn.init.constant_(out.bias, -1.5)
    return nn.ModuleDict({"net": net, "out": out})


SEEDED = [
    pytest.param(lambda: MLP(8, 16, 4), lambda: nn.ModuleDict({"layers": _ref_mlp(8, 16, 4, 3)}),
                 ["layers.0.weight", "layers.0.bias", "layers.1.weight", "layers.1.bias",
                  "layers.2.weight", "layers.2.bias"], id="MLP"),
    pytest.param(lambda: PointHead(32), _ref_point_head,
                 ["mlp.layers.0.weight", "mlp.layers.0.bias", "mlp.layers.1.weight",
                  "mlp.layers.1.bias", "mlp.layers.2.weight", "mlp.layers.2.bias"],
                 id="PointHead"),
    pytest.param(lambda: ClassHead(32, 5, 4), _ref_class_head, ["proj.weight", "proj.bias"],
                 id="ClassHead"),
    pytest.param(lambda: LineHeatmapHead(16, 24, 3, -1.5), _ref_line_heatmap_head,
                 ["net.0.weight", "net.1.weight", "net.1.bias", "net.3.weight", "net.4.weight",
                  "net.4.bias", "out.weight", "out.bias"], id="LineHeatmapHead"),
]


@pytest.mark.parametrize("build, reference, keys", SEEDED)
def test_seeded_initialisation_matches_plain_pytorch(build, reference, keys):
    torch.manual_seed(7)
    head = build()
    after_head = torch.rand(4)
    torch.manual_seed(7)
    ref = reference()
    after_ref = torch.rand(4)
    assert list(head.state_dict()) == keys
    assert _params_equal(head, ref)
    assert torch.equal(after_head, after_ref)
    assert list(dict(head.named_buffers())) == []


# ------------------------------------------------------------------------- module behaviour

BEHAVIOUR = [
    pytest.param(lambda: MLP(8, 16, 4), lambda: torch.randn(3, 8), id="MLP"),
    pytest.param(lambda: PointHead(16), lambda: torch.randn(2, 5, 16), id="PointHead"),
    pytest.param(lambda: ClassHead(16, 3, 2), lambda: torch.randn(2, 6, 16), id="ClassHead"),
    pytest.param(lambda: LineHeatmapHead(8, 16, 2), lambda: torch.randn(1, 8, 6, 7),
                 id="LineHeatmapHead"),
]


@pytest.mark.parametrize("build, make_input", BEHAVIOUR)
def test_behaves_like_a_pytorch_module(build, make_input):
    head, x = build(), make_input()
    for p in head.parameters():  # non-trivial weights, so outputs tell copies apart
        nn.init.normal_(p)
    expected = head(x)

    buf = io.BytesIO()
    torch.save(head, buf)
    buf.seek(0)
    loaded = torch.load(buf, weights_only=False)
    assert type(loaded) is type(head) and _params_equal(loaded, head)
    assert torch.equal(loaded(x), expected)

    clone = copy.deepcopy(head)
    assert type(clone) is type(head) and torch.equal(clone(x), expected)
    with torch.no_grad():
        next(clone.parameters()).add_(1.0)
    assert torch.equal(head(x), expected)

    assert not head.eval().training and all(not m.training for m in head.modules())
    assert all(p.dtype == torch.float64 for p in head.to(torch.float64).parameters())


# -------------------------------------------------------------------------------------- MLP


@pytest.mark.parametrize("num_layers, hidden, widths", [
    (3, 16, [(8, 16), (16, 16), (16, 4)]),
    (2, 16, [(8, 16), (16, 4)]),
    (1, 16, [(8, 4)]),
    (0, None, [(8, 4)]),
    (-3, 999, [(8, 4)]),
])
def test_mlp_width_rule(num_layers, hidden, widths):
    mlp = MLP(8, hidden, 4, num_layers)
    assert [(l.in_features, l.out_features) for l in mlp.layers] == widths
    assert all(isinstance(l, nn.Linear) and l.bias is not None for l in mlp.layers)


@pytest.mark.parametrize("num_layers", [3, 1])
def test_mlp_forward_matches_reference(num_layers):
    torch.manual_seed(0)
    mlp = MLP(8, 16, 4, num_layers)
    first_out = []
    mlp.layers[0].register_forward_hook(lambda mod, inp, out: first_out.append(out))
    x = torch.randn(2, 3, 8)
    y = mlp(x)
    ref = x
    for i, layer in enumerate(mlp.layers):
        ref = layer(ref)
        if i < len(mlp.layers) - 1:
            ref = torch.relu(ref)
    assert y.shape == (2, 3, 4)
    assert torch.equal(y, ref)
    assert (y < 0).any()  # no activation after the last layer
    if num_layers > 1:
        assert (first_out[0] < 0).any()  # the ReLU did not overwrite the layer's output


def test_mlp_does_not_cast():
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert MLP(8, 16, 4)(torch.randn(3, 8)).dtype == torch.bfloat16


# ------------------------------------------------------------------------------- PointHead


@pytest.mark.parametrize("kwargs, widths", [
    ({}, [(256, 256), (256, 256), (256, 2)]),
    ({"d_model": 32, "hidden_dim": 0}, [(32, 32), (32, 32), (32, 2)]),
    ({"d_model": 32, "hidden_dim": 64}, [(32, 64), (64, 64), (64, 2)]),
    ({"d_model": 32, "num_layers": 1}, [(32, 2)]),
])
def test_point_head_layers_and_zero_last_layer(kwargs, widths):
    layers = PointHead(**kwargs).mlp.layers
    assert [(l.in_features, l.out_features) for l in layers] == widths
    for i, layer in enumerate(layers):
        is_zero = not layer.weight.any() and not layer.bias.any()
        assert is_zero == (i == len(layers) - 1)


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16, torch.float64])
@pytest.mark.parametrize("in_autocast", [False, True])
def test_point_head_starts_at_zero_delta(dtype, in_autocast):
    head = PointHead(32)
    before = _autocast_state()
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=in_autocast):
        inside = _autocast_state()
        for lead in [(5,), (2, 5), (2, 3, 5)]:
            out = head(torch.randn(*lead, 32).to(dtype))
            assert out.shape == lead + (2,) and out.dtype == torch.float32
            assert torch.equal(out, torch.zeros_like(out))
        assert _autocast_state() == inside
    assert _autocast_state() == before


def test_point_head_computes_in_float32_inside_autocast():
    torch.manual_seed(0)
    head = PointHead(32)
    nn.init.normal_(head.mlp.layers[-1].weight)
    x = torch.randn(4, 32)
    expected = head(x)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert torch.equal(head(x), expected)
        assert torch.equal(head(x.bfloat16()), head(x.bfloat16().float()))


@pytest.mark.parametrize("make_failure", [
    pytest.param(lambda: (PointHead(32), torch.randn(3, 7)), id="wrong-width"),
    pytest.param(lambda: (PointHead(32).double(), torch.randn(3, 32)), id="float64-params"),
])
@pytest.mark.parametrize("in_autocast", [False, True])
def test_point_head_error_restores_autocast_state(make_failure, in_autocast):
    head, x = make_failure()
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=in_autocast):
        inside = _autocast_state()
        with pytest.raises(RuntimeError):
            head(x)
        assert _autocast_state() == inside
        # The context was left: later ops still see the caller's autocast.
        bf16 = torch.bfloat16 if in_autocast else torch.float32
        assert nn.Linear(4, 2)(torch.randn(1, 4)).dtype == bf16


# ------------------------------------------------------------------------------- ClassHead


@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_class_head_groups_consecutive_queries(layout):
    torch.manual_seed(0)
    head = ClassHead(256, 3, 4)
    nn.init.normal_(head.proj.bias)
    hs = torch.randn(2, 12, 256)
    if layout == "strided":  # (B, Q, D) seen through a (Q, B, D) decoder output
        hs = hs.transpose(0, 1).contiguous().transpose(0, 1)
    out = head(hs)
    assert out.shape == (2, 3, 3) and out.dtype == torch.float32
    torch.testing.assert_close(out[0, 1], head.proj(hs[0, 4:8].mean(0)))
    torch.testing.assert_close(out, head.proj(hs.reshape(2, 3, 4, 256).mean(2)))


@pytest.mark.parametrize("p_max, shape, expected", [
    (4, (2, 0, 16), (2, 0, 3)),
    (1, (2, 5, 16), (2, 5, 3)),
])
def test_class_head_output_shape(p_max, shape, expected):
    assert ClassHead(16, 3, p_max)(torch.randn(shape)).shape == expected


@pytest.mark.parametrize("p_max, shape, error, message", [
    (4, (2, 10, 16), ValueError, "10 point queries is not a multiple of p_max=4"),
    (4, (2, 48), ValueError, "hs must have 3 axes (B, Q, D), got shape (2, 48)"),
    (4, (2, 3, 4, 16), ValueError, "hs must have 3 axes (B, Q, D), got shape (2, 3, 4, 16)"),
    (0, (2, 48), ValueError, "hs must have 3 axes (B, Q, D), got shape (2, 48)"),
    (0, (2, 4, 16), ZeroDivisionError, None),
])
def test_class_head_refusals(p_max, shape, error, message):
    with pytest.raises(error) as exc:
        ClassHead(16, 3, p_max)(torch.zeros(shape))
    if message is not None:
        assert str(exc.value) == message


@pytest.mark.parametrize("hs, message", [([[0.0] * 16], "hs must be a tensor, got list"),
                                         (np.zeros((1, 4, 16)), "hs must be a tensor, got ndarray")])
def test_class_head_names_a_non_tensor_input(hs, message):
    with pytest.raises(TypeError) as exc:
        ClassHead(16, 3, 4)(hs)
    assert str(exc.value) == message


def test_class_head_converts_p_max_then_num_classes():
    head = ClassHead(16, np.int64(3), 4.0)
    assert type(head.p_max) is int and type(head.num_classes) is int
    assert (head.p_max, head.num_classes) == (4, 3)
    with pytest.raises(ValueError, match="'p'"):
        ClassHead(16, "k", "p")


def test_class_head_initial_state():
    head = ClassHead(64, 80, 2)
    bound = math.sqrt(6 / (64 + 80))
    w = head.proj.weight
    assert w.abs().max() <= bound
    assert w.std().item() == pytest.approx(bound / math.sqrt(3), rel=0.05)
    out = head(torch.zeros(2, 6, 64))
    assert torch.equal(out, torch.full((2, 3, 80), PRIOR_BIAS, dtype=torch.float32))
    torch.testing.assert_close(out.sigmoid(), torch.full_like(out, 0.01))


def test_class_head_float32_under_autocast():
    head = ClassHead(16, 3, 2)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert head(torch.randn(2, 4, 16)).dtype == torch.float32


# ------------------------------------------------------------------------- LineHeatmapHead


@pytest.mark.parametrize("mid, groups", [
    (128, 32), (96, 32), (48, 16), (24, 8), (20, 4), (100, 4), (2, 2), (7, 1)])
def test_line_heatmap_group_count(mid, groups):
    net = LineHeatmapHead(in_ch=4, mid=mid).net
    assert (net[1].num_groups, net[4].num_groups) == (groups, groups)
    assert net[1].num_channels == net[4].num_channels == mid


def test_line_heatmap_default_layout():
    head = LineHeatmapHead()
    types = [nn.Conv2d, nn.GroupNorm, nn.ReLU, nn.Conv2d, nn.GroupNorm, nn.ReLU]
    assert [type(m) for m in head.net] == types
    for conv in (head.net[0], head.net[3]):
        assert (conv.kernel_size, conv.stride, conv.padding) == ((3, 3), (1, 1), (1, 1))
        assert conv.bias is None
    for norm in (head.net[1], head.net[4]):
        assert norm.affine and norm.eps == 1e-5
    assert head.out.kernel_size == (1, 1)
    assert {k: tuple(v.shape) for k, v in head.state_dict().items()} == {
        "net.0.weight": (128, 256, 3, 3), "net.1.weight": (128,), "net.1.bias": (128,),
        "net.3.weight": (128, 128, 3, 3), "net.4.weight": (128,), "net.4.bias": (128,),
        "out.weight": (1, 128, 1, 1), "out.bias": (1,)}
    assert torch.equal(head.out.bias, torch.tensor([-2.19]))


@pytest.mark.parametrize("num_classes", [1, 3])
def test_line_heatmap_forward(num_classes):
    head = LineHeatmapHead(num_classes=num_classes)
    norm_out = []
    head.net[1].register_forward_hook(lambda mod, inp, out: norm_out.append(out))
    out = head(torch.randn(2, 256, 40, 60))
    assert out.shape == (2, num_classes, 40, 60) and out.dtype == torch.float32
    assert norm_out[0].min() >= 0  # the ReLU after it worked in place


@needs_cpu_bf16_groupnorm
def test_line_heatmap_float32_under_autocast():
    head = LineHeatmapHead(16, 32, 2)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert head(torch.randn(2, 16, 8, 8)).dtype == torch.float32


def test_line_heatmap_initial_statistics():
    head = LineHeatmapHead(num_classes=32)
    for conv in (head.net[0], head.net[3]):
        w = conv.weight
        assert w.std().item() == pytest.approx(math.sqrt(2 / (128 * 9)), rel=0.02)
        assert abs(w.mean().item()) < 5 * w.std().item() / math.sqrt(w.numel())
    w = head.out.weight
    assert w.std().item() == pytest.approx(0.01, rel=0.1)
    assert abs(w.mean().item()) < 5 * 0.01 / math.sqrt(w.numel())
    for norm in (head.net[1], head.net[4]):
        assert torch.equal(norm.weight, torch.ones(128))
        assert torch.equal(norm.bias, torch.zeros(128))


def test_line_heatmap_prior_bias_changes_only_out_bias():
    torch.manual_seed(3)
    a = LineHeatmapHead(16, 24, 2)
    torch.manual_seed(3)
    b = LineHeatmapHead(16, 24, 2, prior_bias=0.5)
    sa, sb = a.state_dict(), b.state_dict()
    assert all(torch.equal(sa[k], sb[k]) for k in sa if k != "out.bias")
    assert torch.equal(sb["out.bias"], torch.full((2,), 0.5))
