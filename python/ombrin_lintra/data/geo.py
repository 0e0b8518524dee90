"""Georeferencing of images: affine pixel->world transform plus a CRS.

A ``geo`` mapping is ``{"crs": "EPSG:32633", "transform": [a, b, c, d, e, f]}``
with x = a*col + b*row + c and y = d*col + e*row + f, where a pixel point
(x, y) has col = x and row = y.
"""

import numpy as np


class GeoRef:
    def __init__(self, crs, transform):
        transform = tuple(float(v) for v in transform)
        if len(transform) != 6:
            raise ValueError(f"geo transform needs 6 numbers, got {len(transform)}")
        self.crs = crs
        self.transform = transform

    @classmethod
    def from_json(cls, geo):
        if "transform" not in geo:
            raise ValueError("geo mapping has no 'transform'")
        t = geo["transform"]
        try:
            n = len(t)
        except TypeError:
            raise ValueError(f"geo transform must be a list of 6 numbers, got {t!r}") from None
        if n != 6:
            raise ValueError(f"geo transform needs 6 numbers, got {n}")
        return cls(geo.get("crs"), t)

    def to_json(self):
        return {"crs": self.crs, "transform": list(self.transform)}

    def pixel_to_world(self, points):
        """(n, 2) pixel (col, row) -> (n, 2) float64 world (x, y)."""
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        a, b, c, d, e, f = self.transform
        out = np.empty_like(p)
        out[:, 0] = a * p[:, 0] + b * p[:, 1] + c
        out[:, 1] = d * p[:, 0] + e * p[:, 1] + f
        return out

    def __repr__(self):
        return f"GeoRef(crs={self.crs!r}, transform={self.transform})"


def crs_equal(a, b):
    """True if two CRS texts denote the same CRS (identical texts need no parsing)."""
    if a == b:
        return True
    if not a or not b:
        return False
    import pyproj

    return pyproj.CRS.from_user_input(a) == pyproj.CRS.from_user_input(b)


def reproject_fn(src, dst):
    """Function mapping (n, 2) points in ``src`` to (n, 2) float64 in ``dst``, x/lon first."""
    import pyproj

    tr = pyproj.Transformer.from_crs(src, dst, always_xy=True)

    def fn(points):
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        if len(p) == 0:
            return np.zeros((0, 2), dtype=np.float64)
        x, y = tr.transform(p[:, 0], p[:, 1])
        return np.stack([np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)], axis=1)

    return fn
