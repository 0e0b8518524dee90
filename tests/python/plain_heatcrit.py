"""Plain PyTorch formulations of the dense targets and the baseline loss (the whole-grid
splat), and random batches for them; shared by the tests and the benchmarks."""

import math

import torch

EPS = 1e-6


def ref_midpoints(points, valid, scale_xy=None):
    pts = points.float()
    m, p, _ = pts.shape
    if m == 0:
        return torch.empty(0, 2, device=pts.device)
    if p < 2:
        return pts[:, 0].clone()
    sc = pts if scale_xy is None else pts * scale_xy.to(pts.device).float().view(1, 1, 2)
    w = (valid[:, :-1] & valid[:, 1:]).float()
    seg = (sc[:, 1:] - sc[:, :-1]).norm(dim=-1) * w
    cum = torch.cat([torch.zeros(m, 1, device=pts.device), seg.cumsum(1)], 1)
    total = cum[:, -1]
    half = 0.5 * total
    k = ((cum[:, :-1] <= half[:, None]).sum(1) - 1).clamp(0, p - 2)
    ar = torch.arange(m, device=pts.device)
    t = ((half - cum[ar, k]) / seg[ar, k].clamp(min=EPS)).clamp(0, 1)
    mid = pts[ar, k] + t[:, None] * (pts[ar, k + 1] - pts[ar, k])
    return torch.where((total > EPS)[:, None], mid, pts[:, 0])


def ref_radius(h, w, mo=0.7):
    h, w = h.float(), w.float()
    b1 = h + w
    c1 = w * h * (1 - mo) / (1 + mo)
    r1 = (b1 + torch.sqrt((b1 * b1 - 4 * c1).clamp(min=0))) / 2
    b2 = 2 * (h + w)
    c2 = (1 - mo) * w * h
    r2 = (b2 + torch.sqrt((b2 * b2 - 16 * c2).clamp(min=0))) / 2
    b3 = -2 * mo * (h + w)
    c3 = (mo - 1) * w * h
    r3 = (b3 + torch.sqrt((b3 * b3 - 16 * mo * c3).clamp(min=0))) / 2
    return torch.min(torch.min(r1, r2), r3)


def ref_build_dense_targets(points, valid, labels, bidx, B, K, Hc, Wc, min_overlap=0.7, min_radius=1):
    dev = points.device
    pts = points.float()
    m = pts.shape[0]
    cells = torch.tensor([float(Wc), float(Hc)], device=dev)
    center = ref_midpoints(pts, valid, cells)
    u = center * cells
    ci = u[:, 0].floor().long().clamp(0, Wc - 1)
    cj = u[:, 1].floor().long().clamp(0, Hc - 1)
    sub = (u - torch.stack([ci, cj], 1).float()).clamp(0.0, 1.0)
    heat = torch.zeros(B * K, Hc * Wc, device=dev)
    radius = torch.zeros(m, dtype=torch.long, device=dev)
    if m:
        lo = torch.where(valid[..., None], pts, torch.full_like(pts, math.inf)).amin(1) * cells
        hi = torch.where(valid[..., None], pts, torch.full_like(pts, -math.inf)).amax(1) * cells
        wh = (hi - lo).clamp(min=0.0)
        r = ref_radius(wh[:, 1], wh[:, 0], min_overlap)
        radius = torch.nan_to_num(r, nan=0.0).floor().long().clamp(min=int(min_radius))
        sigma = (2 * radius + 1.0) / 6.0
        gy, gx = torch.meshgrid(torch.arange(Hc, device=dev), torch.arange(Wc, device=dev), indexing="ij")
        dx = (gx[None] - ci[:, None, None]).float()
        dy = (gy[None] - cj[:, None, None]).float()
        s = sigma[:, None, None]
        g = torch.exp(-(dx * dx + dy * dy) / (2 * s * s))
        rr = radius[:, None, None]
        g = g * ((dx.abs() <= rr) & (dy.abs() <= rr)).float()
        row = bidx.long() * K + (labels.long() - 1)
        heat.scatter_reduce_(0, row[:, None].expand(m, Hc * Wc), g.reshape(m, -1), "amax", include_self=True)
    return {"heatmap": heat.view(B, K, Hc, Wc), "center": center, "ci": ci, "cj": cj,
            "subpixel": sub, "offsets": pts - center[:, None], "radius": radius}


def ref_focal(logits, gt, alpha=2.0, beta=4.0, num_pos=None):
    pred = torch.sigmoid(logits.float()).clamp(1e-4, 1 - 1e-4)
    gt = gt.float()
    pos = (gt >= 1 - 1e-6).float()
    neg = 1.0 - pos
    pos_loss = torch.log(pred) * (1 - pred) ** alpha * pos
    neg_loss = torch.log(1 - pred) * pred ** alpha * (1 - gt).clamp(min=0) ** beta * neg
    n = pos.sum() if num_pos is None else torch.tensor(float(num_pos), device=pred.device)
    return -(pos_loss.sum() + neg_loss.sum()) / n.clamp(min=1.0)


def ref_loss(outputs, targets, weights=(1.0, 1.0, 0.1), alpha=2.0, beta=4.0, min_overlap=0.7,
             min_radius=1, build=ref_build_dense_targets):
    c = outputs["center_logits"].float()
    off = outputs["offsets"].float()
    sub = outputs["subpixel"].float()
    B, K, Hc, Wc = c.shape
    P = off.shape[1] // 2
    dev = c.device
    mask = targets["inst_mask"].to(dev).bool() if "inst_mask" in targets else targets["labels"].to(dev) > 0
    bidx, gidx = mask.nonzero(as_tuple=True)
    m = bidx.numel()
    pts = targets["points"].to(dev)[bidx, gidx].float()
    valid = targets["valid"].to(dev)[bidx, gidx].bool()
    labels = targets["labels"].to(dev)[bidx, gidx].long()
    pt = pts.shape[1]
    if pt < P:
        pts = torch.cat([pts, pts[:, -1:].expand(m, P - pt, 2)], 1) if m else torch.zeros(0, P, 2, device=dev)
        valid = torch.cat([valid, torch.zeros(m, P - pt, dtype=torch.bool, device=dev)], 1)
    d = build(pts, valid, labels, bidx, B, K, Hc, Wc, min_overlap, min_radius)
    l_center = ref_focal(c, d["heatmap"], alpha, beta, num_pos=m)
    if m:
        pred = off[bidx, :, d["cj"], d["ci"]].view(m, P, 2)
        rev = pts.clone()
        for i in range(m):  # the reversal written the slow, obvious way
            n = int(valid[i].sum())
            rev[i, :n] = pts[i, :n].flip(0)
        vf = valid.float()
        l1_fwd = ((pred - d["offsets"]).abs().sum(-1) * vf).sum(-1)
        l1_rev = ((pred - (rev - d["center"][:, None])).abs().sum(-1) * vf).sum(-1)
        l_off = torch.minimum(l1_fwd, l1_rev).sum() / vf.sum().clamp(min=1.0)
        l_sub = (sub[bidx, :, d["cj"], d["ci"]] - d["subpixel"]).abs().sum() / m
    else:
        l_off = off.sum() * 0.0
        l_sub = sub.sum() * 0.0
    comps = [l_center, l_off, l_sub]
    total = sum(w * x for w, x in zip(weights, comps))
    return dict(zip(["loss_center", "loss_offsets", "loss_subpixel", "loss_total"], comps + [total]))


# ---------------------------------------------------------------------------------------------
# Batches of plausible polylines (also used by bench/bench_heatcrit.py).

def random_polylines(m, p, gen, span=(0.02, 0.35), device="cpu"):
    """m polylines of 2..p vertices in the unit square: smooth random walks, padded slots repeat
    the last vertex. Returns points (m, p, 2) and a valid-prefix mask (m, p)."""
    n = torch.randint(2, p + 1, (m,), generator=gen)
    length = span[0] + (span[1] - span[0]) * torch.rand(m, generator=gen) ** 2
    heading = 2 * math.pi * torch.rand(m, 1, generator=gen) + torch.cumsum(
        0.6 * torch.randn(m, p - 1, generator=gen), 1)
    step = (length / (n - 1).float())[:, None]
    moves = torch.stack([torch.cos(heading), torch.sin(heading)], -1) * step[..., None]
    start = 0.05 + 0.9 * torch.rand(m, 1, 2, generator=gen)
    pts = torch.cat([start, start + torch.cumsum(moves, 1)], 1).clamp(0.0, 1.0)
    valid = torch.arange(p)[None] < n[:, None]
    last = pts[torch.arange(m), n - 1]
    pts = torch.where(valid[..., None], pts, last[:, None])
    return pts.to(device), valid.to(device)


def random_batch(B, K, Hc, Wc, M, P, Pt=None, G=None, seed=0, span=(0.02, 0.35), device="cpu"):
    """Dense maps and batch targets with M real instances spread over B images."""
    gen = torch.Generator().manual_seed(seed)
    Pt = P if Pt is None else Pt
    G = G or max(1, -(-M // B) + 2)
    slots = torch.randperm(B * G, generator=gen)[:M]
    pts, valid = random_polylines(B * G, Pt, gen, span)
    labels = torch.zeros(B * G, dtype=torch.long)
    labels[slots] = torch.randint(1, K + 1, (M,), generator=gen)
    targets = {"points": pts.view(B, G, Pt, 2).to(device), "valid": valid.view(B, G, Pt).to(device),
               "labels": labels.view(B, G).to(device)}
    outputs = {
        "center_logits": (torch.randn(B, K, Hc, Wc, generator=gen) - 2.0).to(device).requires_grad_(),
        "offsets": (0.1 * torch.randn(B, 2 * P, Hc, Wc, generator=gen)).to(device).requires_grad_(),
        "subpixel": (0.5 + 0.2 * torch.randn(B, 2, Hc, Wc, generator=gen)).to(device).requires_grad_(),
    }
    return outputs, targets


def real_instances(targets):
    bidx, gidx = (targets["labels"] > 0).nonzero(as_tuple=True)
    return targets["points"][bidx, gidx], targets["valid"][bidx, gidx], targets["labels"][bidx, gidx], bidx
