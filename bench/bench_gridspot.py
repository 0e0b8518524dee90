"""Peak decoding of LintraCenterNet against a plain PyTorch formulation of the same steps.

B=8, K=3, 128x128 maps, P_max 8, N=100, float32 on CPU; both run in this process.
Run: PYTHONPATH=python /usr/bin/python3 bench/bench_gridspot.py
"""

import statistics
import sys
import time

import torch
import torch.nn.functional as F

from ombrin_lintra.config import DEFAULTS
from ombrin_lintra.labelspace import LabelSpace
from ombrin_lintra.models.gridspot import NEG_LOGIT, LintraCenterNet

B, K, H, W, N = 8, 3, 128, 128, 100


@torch.no_grad()
def plain_decode(center_logits, offsets, subpixel, n, p):
    logits = center_logits.float()
    b, k, h, w = logits.shape
    heat = logits.sigmoid()
    pooled = F.max_pool2d(heat, 3, stride=1, padding=1)
    heat = heat * (pooled == heat).to(heat.dtype)
    cells = h * w
    n_eff = min(n, k * cells)
    idx = heat.reshape(b, -1).topk(n_eff, dim=1, largest=True, sorted=True).indices
    cls = idx // cells
    cell = idx % cells
    j = cell // w
    i = cell % w
    peak_logit = logits.reshape(b, -1).gather(1, idx)
    pred_logits = torch.full((b, n, k), NEG_LOGIT, dtype=torch.float32)
    pred_logits[:, :n_eff].scatter_(2, cls.unsqueeze(-1), peak_logit.unsqueeze(-1))
    off = offsets.float().reshape(b, 2 * p, cells)
    off = off.gather(2, cell.unsqueeze(1).expand(b, 2 * p, n_eff)).permute(0, 2, 1)
    off = off.reshape(b, n_eff, p, 2)
    sub = subpixel.float().reshape(b, 2, cells)
    sub = sub.gather(2, cell.unsqueeze(1).expand(b, 2, n_eff)).permute(0, 2, 1)
    cx = (i.float() + sub[..., 0]) / float(w)
    cy = (j.float() + sub[..., 1]) / float(h)
    center = torch.stack([cx, cy], dim=-1)
    pts = (center.unsqueeze(2).expand(b, n_eff, p, 2) + off).clamp(0.0, 1.0)
    pred_points = torch.zeros((b, n, p, 2), dtype=torch.float32)
    pred_points[:, :n_eff] = pts
    return {"pred_logits": pred_logits, "pred_points": pred_points}


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    torch.manual_seed(0)
    model = LintraCenterNet(LabelSpace(DEFAULTS["labelspace"]),
                            dict(DEFAULTS["model"], d_model=32, num_instances=N)).eval()
    p = model.p_max
    maps = (torch.randn(B, K, H, W), torch.randn(B, 2 * p, H, W) * 0.1, torch.rand(B, 2, H, W))

    ours = model.decode(*maps)
    ref = plain_decode(*maps, N, p)
    assert torch.equal(ours["pred_logits"], ref["pred_logits"])
    assert torch.equal(ours["pred_points"], ref["pred_points"])

    for _ in range(10):  # warm-up
        model.decode(*maps)
        plain_decode(*maps, N, p)
    rounds, repeats = 5, 40
    t_ours, t_plain = [], []
    for _ in range(rounds):  # interleaved, so drift hits both alike
        t_ours.append(timed(lambda: model.decode(*maps), repeats))
        t_plain.append(timed(lambda: plain_decode(*maps, N, p), repeats))
    ours_ms = statistics.median(t_ours) * 1e3
    plain_ms = statistics.median(t_plain) * 1e3
    ratio = plain_ms / ours_ms
    print(f"decode B={B} K={K} {H}x{W} N={N} P={p}, {torch.get_num_threads()} threads")
    print(f"  LintraCenterNet.decode  {ours_ms:8.3f} ms")
    print(f"  plain PyTorch           {plain_ms:8.3f} ms")
    print(f"  speed-up (plain / ours) {ratio:8.2f}x")
    return 0 if ratio >= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
