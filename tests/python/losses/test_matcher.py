import pytest
import torch

from ombrin_lintra.losses.matcher import reverse_padded_points


def reference(points, valid):
    out = points.clone()
    for i in range(points.shape[0]):
        n = int(valid[i].sum())
        for j in range(n):
            out[i, j] = points[i, n - 1 - j]
    return out


@pytest.mark.parametrize("m,p,dtype", [(0, 5, torch.float32), (1, 1, torch.float32), (7, 6, torch.float64)])
def test_matches_loop(m, p, dtype):
    g = torch.Generator().manual_seed(m * 10 + p)
    points = torch.randn(m, p, 2, generator=g, dtype=dtype)
    n = torch.randint(0, p + 1, (m,), generator=g)
    if m >= 3:
        n[0], n[1] = 0, p  # empty and full rows
    valid = torch.arange(p)[None, :] < n[:, None]
    points0, valid0 = points.clone(), valid.clone()
    out = reverse_padded_points(points, valid)
    assert out.dtype == dtype and out.shape == points.shape
    assert torch.equal(out, reference(points, valid))
    assert torch.equal(points, points0) and torch.equal(valid, valid0)
    if m:
        assert out.data_ptr() != points.data_ptr()


def test_differentiable():
    points = torch.randn(3, 4, 2, requires_grad=True)
    valid = torch.tensor([[1, 1, 1, 0], [1, 1, 0, 0], [0, 0, 0, 0]], dtype=torch.bool)
    out = reverse_padded_points(points, valid)
    w = torch.randn_like(out)
    (out * w).sum().backward()
    assert torch.equal(points.grad, reference(w, valid))
