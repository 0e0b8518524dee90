import json
import os

import numpy as np
import pytest

from ombrin_lintra.data.lintra_json import LintraAnnotation, LintraDoc, LintraImage


def make_doc():
    geo = {"crs": "EPSG:32633", "transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 100.0]}
    images = [
        LintraImage(1, "a.png", 64, 32, geo=geo),
        LintraImage(2, "b.png", 16, 16, parent={"image_id": 1, "x0": 8, "y0": 4, "scale": 1.0}),
    ]
    anns = [
        LintraAnnotation(10, 1, 1, [[0, 0], [1.5, 2.25], [3, 4]], score=0.75),
        LintraAnnotation(11, 2, 2, [1, 2, 3, 4]),
    ]
    return LintraDoc(images, anns, [{"id": 1, "name": "road"}, {"id": 2, "name": "river"}])


def test_points_normalised_to_float64_n_by_2():
    a = LintraAnnotation(1, 1, 1, [1, 2, 3, 4, 5, 6])
    assert a.points.dtype == np.float64 and a.points.shape == (3, 2)
    assert LintraAnnotation(1, 1, 1, []).points.shape == (0, 2)


def test_save_load_round_trip(tmp_path):
    doc = make_doc()
    path = str(tmp_path / "doc.json")
    assert doc.save(path) == path
    assert os.listdir(tmp_path) == ["doc.json"]
    raw = json.loads(open(path).read())
    assert raw["format"] == "lintra" and raw["version"] == 1
    assert "geo" in raw["images"][0] and "parent" not in raw["images"][0]
    assert "score" in raw["annotations"][0] and "score" not in raw["annotations"][1]

    back = LintraDoc.load(path)
    assert back.categories == doc.categories
    for x, y in zip(back.images, doc.images):
        assert vars(x) == vars(y)
    for x, y in zip(back.annotations, doc.annotations):
        assert (x.id, x.image_id, x.category_id, x.score) == (y.id, y.image_id, y.category_id, y.score)
        np.testing.assert_array_equal(x.points, y.points)
        assert x.points.dtype == np.float64


def test_save_overwrites_and_indent(tmp_path):
    path = tmp_path / "doc.json"
    LintraDoc().save(path)
    make_doc().save(path, indent=2)
    assert "\n  " in path.read_text()
    assert len(LintraDoc.load(path).annotations) == 2
    assert sorted(os.listdir(tmp_path)) == ["doc.json"]


def test_save_does_not_create_dirs(tmp_path):
    with pytest.raises(OSError):
        make_doc().save(tmp_path / "missing" / "doc.json")


def test_load_rejects_other_format(tmp_path):
    path = tmp_path / "coco.json"
    path.write_text(json.dumps({"format": "coco", "images": []}))
    with pytest.raises(ValueError, match="format"):
        LintraDoc.load(path)


def test_lookups():
    doc = make_doc()
    doc.images.append(LintraImage(1, "dup.png", 1, 1))
    by_id = doc.image_by_id()
    assert by_id[1].file_name == "dup.png" and by_id[2].file_name == "b.png"
    assert doc.category_name(2) == "river"
    assert doc.category_name(7) == "class_7"
