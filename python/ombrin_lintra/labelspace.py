"""The set of polyline categories and their fixed vertex counts."""

import numbers
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class CategorySpec:
    id: int
    name: str
    n_points: int


class LabelSpace:
    """Categories with ids 1..K in list order, each with a vertex count.

    Built from ``[{"name": ..., "n_points": ...}, ...]``.
    """

    def __init__(self, categories):
        categories = list(categories)
        if not categories:
            raise ValueError("a label space needs at least one category")
        specs = []
        seen = set()
        for i, cat in enumerate(categories):
            try:
                name = cat["name"]
                n_points = cat["n_points"]
            except (KeyError, TypeError) as exc:
                raise ValueError(f"category #{i} must be a mapping with 'name' and 'n_points': {cat!r}") from exc
            if not isinstance(name, str) or not name.strip():
                raise ValueError(f"category #{i} needs a non-empty name, got {name!r}")
            if name in seen:
                raise ValueError(f"duplicate category name {name!r}")
            # bool is an Integral; a vertex count of True is surely a mistake.
            if isinstance(n_points, bool) or not isinstance(n_points, numbers.Integral):
                raise ValueError(f"category {name!r}: n_points must be an integer, got {n_points!r}")
            if n_points < 2:
                raise ValueError(f"category {name!r}: n_points must be >= 2, got {n_points}")
            seen.add(name)
            specs.append(CategorySpec(id=i + 1, name=name, n_points=int(n_points)))
        self._specs = specs

    @classmethod
    def from_mapping(cls, m):
        try:
            cats = m["categories"]
        except (KeyError, TypeError) as exc:
            raise ValueError("label space mapping needs a 'categories' list") from exc
        return cls(cats)

    def to_mapping(self):
        return {"categories": [{"name": s.name, "n_points": s.n_points} for s in self._specs]}

    @property
    def num_classes(self):
        return len(self._specs)

    @property
    def names(self):
        return [s.name for s in self._specs]

    @property
    def p_max(self):
        return max(s.n_points for s in self._specs)

    @property
    def n_points_table(self):
        """Vertex count per category; index k is category id k + 1."""
        return [s.n_points for s in self._specs]

    @property
    def valid_slot_mask(self):
        """(K, p_max) bool array; row k has its first n_points entries True."""
        n = np.asarray(self.n_points_table)
        return np.arange(self.p_max)[None, :] < n[:, None]

    def spec(self, cid):
        if isinstance(cid, bool) or not isinstance(cid, numbers.Number):
            raise KeyError(cid)
        try:
            integral = float(cid) == int(cid)
        except (TypeError, ValueError, OverflowError):
            raise KeyError(cid) from None
        if not integral or not 1 <= int(cid) <= len(self._specs):
            raise KeyError(cid)
        return self._specs[int(cid) - 1]

    def __len__(self):
        return len(self._specs)

    def __repr__(self):
        inner = ", ".join(f"{s.id}:{s.name}/{s.n_points}" for s in self._specs)
        return f"LabelSpace({inner})"
