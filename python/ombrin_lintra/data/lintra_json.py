"""The "lintra" JSON document: images, polyline annotations, categories."""

import json
import os

import numpy as np

from ombrin_lintra.files import replace_file

FORMAT = "lintra"
VERSION = 1


class LintraImage:
    def __init__(self, id, file_name, width, height, geo=None, parent=None):
        self.id = id
        self.file_name = file_name
        self.width = width
        self.height = height
        self.geo = geo
        self.parent = parent

    def to_json(self):
        out = {"id": self.id, "file_name": self.file_name, "width": self.width, "height": self.height}
        if self.geo is not None:
            out["geo"] = self.geo
        if self.parent is not None:
            out["parent"] = self.parent
        return out

    @classmethod
    def from_json(cls, d):
        return cls(d["id"], d["file_name"], d["width"], d["height"], geo=d.get("geo"), parent=d.get("parent"))

    def __repr__(self):
        return f"LintraImage(id={self.id!r}, file_name={self.file_name!r}, width={self.width}, height={self.height})"


class LintraAnnotation:
    def __init__(self, id, image_id, category_id, points, score=None):
        self.id = id
        self.image_id = image_id
        self.category_id = category_id
        self.points = points
        self.score = score

    @property
    def points(self):
        return self._points

    @points.setter
    def points(self, value):
        # Always an (n, 2) float64 array in image pixels, whatever was given.
        self._points = np.asarray(value, dtype=np.float64).reshape(-1, 2)

    def to_json(self):
        out = {
            "id": self.id,
            "image_id": self.image_id,
            "category_id": self.category_id,
            "points": self._points.tolist(),
        }
        if self.score is not None:
            out["score"] = float(self.score)
        return out

    @classmethod
    def from_json(cls, d):
        return cls(d["id"], d["image_id"], d["category_id"], d["points"], score=d.get("score"))

    def __repr__(self):
        return (f"LintraAnnotation(id={self.id!r}, image_id={self.image_id!r}, "
                f"category_id={self.category_id!r}, n_points={len(self._points)}, score={self.score!r})")


class LintraDoc:
    def __init__(self, images=None, annotations=None, categories=None):
        self.images = list(images or [])
        self.annotations = list(annotations or [])
        self.categories = list(categories or [])

    def image_by_id(self):
        """New dict id -> image; for duplicate ids the later image wins."""
        return {im.id: im for im in self.images}

    def category_name(self, cid):
        """Name of category ``cid``; unknown ids give ``f"class_{cid}"``."""
        for cat in self.categories:
            if cat.get("id") == cid:
                return cat.get("name", f"class_{cid}")
        return f"class_{cid}"

    def to_json(self):
        return {
            "format": FORMAT,
            "version": VERSION,
            "images": [im.to_json() for im in self.images],
            "annotations": [a.to_json() for a in self.annotations],
            "categories": [dict(c) for c in self.categories],
        }

    def save(self, path, indent=None):
        """Replace ``path`` in one rename (``ombrin_lintra.files.replace_file``); the directory must exist."""
        path = os.fspath(path)
        replace_file(path, json.dumps(self.to_json(), indent=indent).encode("utf-8"))
        return path

    @classmethod
    def from_json(cls, d):
        fmt = d.get("format")
        if fmt is not None and fmt != FORMAT:
            raise ValueError(f"not a lintra document (format {fmt!r})")
        version = d.get("version", VERSION)
        if version != VERSION:
            raise ValueError(f"unsupported lintra document version {version!r}")
        return cls(
            images=[LintraImage.from_json(x) for x in d.get("images", [])],
            annotations=[LintraAnnotation.from_json(x) for x in d.get("annotations", [])],
            categories=list(d.get("categories", [])),
        )

    @classmethod
    def load(cls, path):
        path = os.fspath(path)
        with open(path, "r", encoding="utf-8") as fh:
            d = json.load(fh)
        try:
            return cls.from_json(d)
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(f"invalid lintra document {path!r}: {exc}") from exc
