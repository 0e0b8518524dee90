"""Helpers for matching predicted and target polylines."""

import torch


def reverse_padded_points(points, valid):
    """Reverse each row's valid prefix of points.

    points: (M, P, 2); valid: (M, P) bool with n = valid.sum(1) per row.
    Slot j < n of the result holds slot n - 1 - j; slots j >= n are unchanged.
    Returns a new tensor (gather keeps it differentiable w.r.t. points).
    """
    if points.dim() != 3 or valid.shape != points.shape[:2]:
        raise ValueError(f"expected points (M, P, D) and valid (M, P), got {tuple(points.shape)} and {tuple(valid.shape)}")
    m, p = valid.shape
    n = valid.to(torch.long).sum(dim=1, keepdim=True)  # (M, 1)
    j = torch.arange(p, device=points.device).unsqueeze(0).expand(m, p)
    idx = torch.where(j < n, n - 1 - j, j)
    idx = idx.unsqueeze(-1).expand(m, p, points.shape[-1])
    return torch.gather(points, 1, idx)
