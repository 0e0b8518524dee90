"""Mapping between image chips and the parent image they were cut from."""

import numpy as np


def chip_to_parent(points, x0, y0, scale):
    """Chip pixel points (n, 2) -> parent pixels: points * scale + (x0, y0)."""
    p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    return p * float(scale) + np.array([x0, y0], dtype=np.float64)
