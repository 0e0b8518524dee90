"""Synthetic georeferenced images of polylines with known ground truth.

Each sample is drawn on the fly from its index alone: the same (seed, split,
index) always gives the same image and the same lines, in any process. A
category is recognisable by its colour and its stroke width, and every line of
category k has exactly that category's vertex count, equally spaced along the
line, so the vertices can be read back from the picture.
"""

import numpy as np
import torch

# Distinct colours (RGB in 0..1), one per category id in turn.
PALETTE = (
    (0.90, 0.12, 0.10),  # red
    (0.10, 0.35, 0.95),  # blue
    (0.98, 0.88, 0.10),  # yellow
    (0.10, 0.80, 0.25),  # green
    (0.85, 0.20, 0.85),  # magenta
    (0.10, 0.85, 0.85),  # cyan
    (1.00, 1.00, 1.00),  # white
    (0.05, 0.05, 0.05),  # black
)

_SPLITS = {"train": 0, "val": 1}
# Origin of the tile grid the samples are placed on (UTM zone 33N, ~15 E / 49.6 N).
_ORIGIN_X = 500000.0
_ORIGIN_Y = 5500000.0
_GRID_COLS = 64
# Validation tiles lie this many tile rows south of the training tiles.
_VAL_ROW_OFFSET = 4096


def category_style(cid, line_width):
    """(rgb, stroke width in pixels) of category id ``cid`` (1-based)."""
    k = int(cid) - 1
    return PALETTE[k % len(PALETTE)], float(line_width) * (1.0 + 0.5 * (k % 3))


class SyntheticLines:
    """A fixed-size, indexable set of synthetic samples.

    ``sample(i)`` returns a mapping with ``image`` (3, S, S) uint8, the padded
    targets ``points`` (G, Pt, 2) float32 in the normalised frame, ``valid``
    (G, Pt) bool, ``labels`` (G,) int64, ``inst_mask`` (G,) bool (G =
    ``max_instances``, Pt = the label space's ``p_max``; padded vertex slots
    repeat the last vertex), and the ground truth in image pixels:
    ``polylines`` (list of (n, 2) float64) with ``categories`` (list of ids),
    plus ``geo`` and ``index``.
    """

    def __init__(self, labelspace, num_samples, image_size=128, min_instances=1, max_instances=6,
                 line_width=2.0, line_length=(0.15, 0.35), noise=0.05, seed=0, split="train",
                 crs="EPSG:32633", gsd=0.5):
        if split not in _SPLITS:
            raise ValueError(f"split must be one of {sorted(_SPLITS)}, got {split!r}")
        self.num_classes = int(labelspace.num_classes)
        self.n_points = [int(n) for n in labelspace.n_points_table]
        self.p_max = int(labelspace.p_max)
        self.num_samples = int(num_samples)
        self.image_size = int(image_size)
        self.min_instances = int(min_instances)
        self.max_instances = int(max_instances)
        self.line_width = float(line_width)
        # Shortest and longest line, as fractions of the image side.
        self.line_length = tuple(float(v) for v in line_length)
        self.noise = float(noise)
        self.seed = int(seed)
        self.split = split
        self.crs = crs
        self.gsd = float(gsd)
        if len(self.line_length) != 2 or not 0 < self.line_length[0] <= self.line_length[1] <= 1:
            raise ValueError(f"line_length must be two fractions 0 < shortest <= longest <= 1, got {line_length!r}")
        if not 0 <= self.min_instances <= self.max_instances:
            raise ValueError(f"need 0 <= min_instances <= max_instances, got "
                             f"{self.min_instances} and {self.max_instances}")
        s = self.image_size
        # Pixel centres, for the distance fields of the strokes.
        self._yy, self._xx = np.mgrid[0:s, 0:s].astype(np.float64) + 0.5

    def __len__(self):
        return self.num_samples

    def __getitem__(self, index):
        return self.sample(index)

    def geo(self, index):
        """Georeference of sample ``index``: north-up tiles on a grid, ``gsd`` metres per pixel."""
        row, col = divmod(int(index), _GRID_COLS)
        if self.split == "val":
            row += _VAL_ROW_OFFSET
        span = self.image_size * self.gsd
        x0 = _ORIGIN_X + col * span
        y0 = _ORIGIN_Y - row * span
        return {"crs": self.crs, "transform": [self.gsd, 0.0, x0, 0.0, -self.gsd, y0]}

    def _rng(self, index):
        return np.random.default_rng(np.random.SeedSequence([self.seed, _SPLITS[self.split], int(index)]))

    def _polyline(self, rng, n):
        """n vertices equally spaced along a gently bending line inside the image."""
        s = self.image_size
        margin = 4.0
        for _ in range(100):
            length = rng.uniform(*self.line_length) * s
            step = length / (n - 1)
            start = rng.uniform(margin, s - margin, size=2)
            heading = rng.uniform(0.0, 2.0 * np.pi)
            turns = np.concatenate([[0.0], rng.normal(0.0, 0.35, size=n - 2)])
            headings = heading + np.cumsum(turns)
            steps = step * np.stack([np.cos(headings), np.sin(headings)], axis=1)
            pts = np.concatenate([start[None], start[None] + np.cumsum(steps, axis=0)])
            if pts.min() >= margin and pts.max() <= s - margin:
                return pts
        # Fall back to a short horizontal line through the centre; practically never reached.
        xs = np.linspace(0.4 * s, 0.6 * s, n)
        return np.stack([xs, np.full(n, 0.5 * s)], axis=1)

    def _stroke(self, img, pts, rgb, width):
        """Anti-aliased stroke of the polyline ``pts`` (pixels) into ``img`` (S, S, 3)."""
        s = self.image_size
        pad = width + 2.0
        x0 = int(max(0, np.floor(pts[:, 0].min() - pad)))
        x1 = int(min(s, np.ceil(pts[:, 0].max() + pad)))
        y0 = int(max(0, np.floor(pts[:, 1].min() - pad)))
        y1 = int(min(s, np.ceil(pts[:, 1].max() + pad)))
        px = self._xx[y0:y1, x0:x1][..., None]
        py = self._yy[y0:y1, x0:x1][..., None]
        a, b = pts[:-1], pts[1:]
        d = b - a
        seg_len2 = np.maximum((d ** 2).sum(axis=1), 1e-12)
        t = np.clip(((px - a[:, 0]) * d[:, 0] + (py - a[:, 1]) * d[:, 1]) / seg_len2, 0.0, 1.0)
        dist = np.hypot(px - (a[:, 0] + t * d[:, 0]), py - (a[:, 1] + t * d[:, 1])).min(axis=-1)
        alpha = np.clip(width / 2.0 + 0.5 - dist, 0.0, 1.0)[..., None]
        region = img[y0:y1, x0:x1]
        region *= 1.0 - alpha
        region += alpha * np.asarray(rgb)

    def sample(self, index):
        index = int(index)
        if not 0 <= index < self.num_samples:
            raise IndexError(f"sample index {index} out of range for {self.num_samples} samples")
        rng = self._rng(index)
        s = self.image_size
        base = rng.uniform(0.3, 0.6) + rng.uniform(-0.05, 0.05, size=3)
        img = np.broadcast_to(base, (s, s, 3)).copy()

        count = int(rng.integers(self.min_instances, self.max_instances + 1))
        polylines, categories, mids = [], [], []
        for _ in range(count):
            cid = int(rng.integers(1, self.num_classes + 1))
            pts = None
            for _ in range(20):
                cand = self._polyline(rng, self.n_points[cid - 1])
                mid = _arc_midpoint(cand)
                # Two lines whose midpoints nearly coincide would claim one centre cell.
                if all(np.hypot(*(mid - m)) >= 8.0 for m in mids):
                    pts = cand
                    break
            if pts is None:
                continue
            rgb, width = category_style(cid, self.line_width)
            self._stroke(img, pts, rgb, width)
            polylines.append(pts)
            categories.append(cid)
            mids.append(_arc_midpoint(pts))

        img += rng.normal(0.0, self.noise, size=img.shape)
        image = torch.from_numpy(np.clip(np.rint(img * 255.0), 0, 255).astype(np.uint8).transpose(2, 0, 1).copy())

        g, pt = self.max_instances, self.p_max
        points = np.zeros((g, pt, 2), dtype=np.float32)
        valid = np.zeros((g, pt), dtype=bool)
        labels = np.zeros((g,), dtype=np.int64)
        inst_mask = np.zeros((g,), dtype=bool)
        for j, (pts, cid) in enumerate(zip(polylines, categories)):
            n = len(pts)
            points[j, :n] = pts / s
            points[j, n:] = pts[-1] / s
            valid[j, :n] = True
            labels[j] = cid
            inst_mask[j] = True
        return {
            "image": image,
            "points": torch.from_numpy(points),
            "valid": torch.from_numpy(valid),
            "labels": torch.from_numpy(labels),
            "inst_mask": torch.from_numpy(inst_mask),
            "polylines": polylines,
            "categories": categories,
            "geo": self.geo(index),
            "index": index,
        }


def _arc_midpoint(pts):
    seg = np.hypot(*(pts[1:] - pts[:-1]).T)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    half = cum[-1] / 2.0
    k = int(np.clip(np.searchsorted(cum, half, side="right") - 1, 0, len(seg) - 1))
    t = (half - cum[k]) / max(seg[k], 1e-12)
    return pts[k] + t * (pts[k + 1] - pts[k])


def collate(samples):
    """Stack samples into ``(images (B, 3, S, S) uint8, targets, extras)``.

    ``targets`` is the batch-target mapping the loss reads (``points``,
    ``valid``, ``labels``, ``inst_mask``); ``extras`` holds the per-sample
    ground truth in pixels (``polylines``, ``categories``), ``geo`` and
    ``index`` as lists.
    """
    images = torch.stack([x["image"] for x in samples])
    targets = {k: torch.stack([x[k] for x in samples]) for k in ("points", "valid", "labels", "inst_mask")}
    extras = {k: [x[k] for x in samples] for k in ("polylines", "categories", "geo", "index")}
    return images, targets, extras


def from_config(labelspace, data_cfg, split, num_samples=None):
    """The data source of one split as the ``data`` config section describes it."""
    if num_samples is None:
        num_samples = data_cfg["num_train"] if split == "train" else data_cfg["num_val"]
    return SyntheticLines(
        labelspace,
        num_samples=num_samples,
        image_size=data_cfg["image_size"],
        min_instances=data_cfg["min_instances"],
        max_instances=data_cfg["max_instances"],
        line_width=data_cfg["line_width"],
        line_length=data_cfg["line_length"],
        noise=data_cfg["noise"],
        seed=data_cfg["seed"],
        split=split,
        crs=data_cfg["crs"],
        gsd=data_cfg["gsd"],
    )
