"""GeoJSON writer: file text byte for byte against json.dumps of a plain formulation,
checks and what each failure leaves on disk, chip de-duplication, reprojection."""

import io
import json
import re
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pyproj
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrin_lintra.data.geo import GeoRef, reproject_fn
from ombrin_lintra.data.lintra_json import LintraAnnotation, LintraDoc, LintraImage
from ombrin_lintra.data.tiling import chip_to_parent
from ombrin_lintra.infer.writers import geojson as G
from ombrin_lintra.labelspace import LabelSpace

UTM33 = {"crs": "EPSG:32633", "transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 4000000.0]}
UTM32 = {"crs": "EPSG:32632", "transform": [2.0, 0.0, 600000.0, 0.0, -2.0, 5000000.0]}


# The plain formulation: build the mappings, then json.dumps.
def reference_collection(doc, labelspace=None, to_wgs84=True, dissolve_chips=False):
    def class_name(cid):
        if labelspace is not None:
            try:
                return labelspace.spec(cid).name
            except Exception:
                pass
        return doc.category_name(cid)

    images = doc.image_by_id()
    georefs = {im.id: GeoRef.from_json(im.geo) for im in doc.images}
    native = georefs[doc.images[0].id].crs if doc.images and not to_wgs84 else None
    features, seen = [], set()
    for a in doc.annotations:
        im = images[a.image_id]
        g = georefs[im.id]
        props = {"class": class_name(a.category_id), "category_id": int(a.category_id)}
        if a.score is not None:
            props["score"] = round(float(a.score), 5)
        props.update(image_id=int(im.id), n_vertices=len(a.points), image=im.file_name)
        if im.parent and im.parent.get("image") is not None:
            props["parent_image"] = str(im.parent["image"])
        if dissolve_chips and im.parent:
            p = im.parent
            pts = chip_to_parent(a.points, float(p.get("x0", 0.0)), float(p.get("y0", 0.0)),
                                 float(p.get("scale", 1.0)))
            key = (str(p.get("image")), int(a.category_id), tuple(np.round(pts, 3).ravel().tolist()))
            if key in seen:
                continue
            seen.add(key)
        xy = g.pixel_to_world(a.points)
        if to_wgs84:
            xy = reproject_fn(g.crs, "EPSG:4326")(xy)
        coords = [[float(x), float(y)] for x, y in xy]
        features.append({"type": "Feature",
                         "geometry": {"type": "LineString", "coordinates": coords},
                         "properties": props})
    fc = {"type": "FeatureCollection", "features": features}
    if native:
        fc["crs"] = {"type": "name", "properties": {"name": native}}
    return fc


def expected_text(*args, **kwargs):
    return json.dumps(reference_collection(*args, **kwargs))


def written(path):
    data = Path(path).read_bytes()
    assert data.isascii()
    return data.decode("ascii")


def image(id, name="im.tif", geo=UTM33, parent=None):
    return LintraImage(id, name, 100, 100, geo=geo, parent=parent)


def line(id, image_id, cid=1, pts=((1.0, 2.0), (3.0, 4.5)), score=None):
    return LintraAnnotation(id, image_id, cid, np.asarray(pts, dtype=np.float64), score=score)


LABELS = LabelSpace([{"name": "road", "n_points": 4}, {"name": "river", "n_points": 8}])
CATS = [{"id": 1, "name": "doc_road"}, {"id": 2, "name": "doc_river"}, {"id": 7, "name": "doc_seven"}]
CHIP_A = {"image": "big.tif", "x0": 100, "y0": 50, "scale": 1.0}
CHIP_B = {"image": "big.tif", "x0": 99.5, "y0": 50.0, "scale": 1.0}

DOCS = {
    "empty": LintraDoc([], [], []),
    "images_only": LintraDoc([image(1), image(2, "b.tif")], [], CATS),
    "scores_and_ids": LintraDoc(
        [image(1, "a\u00fc.tif"), image(2, "b\n\"q\".tif")],
        [line(1, 1, score=0.123456789), line(2, 2, cid=2.0, score=float("nan")),
         line(3, 1, cid=7, score=np.float32(0.5), pts=np.arange(32.0).reshape(16, 2)),
         line(4, 2, cid=9, pts=np.zeros((0, 2)))],
        CATS),
    "chips": LintraDoc(
        [image(1, "c1.tif", parent=CHIP_A), image(2, "c2.tif", parent=CHIP_B),
         image(3, "c3.tif", parent={"image": None, "x0": 1}), image(4, "whole.tif")],
        [line(1, 1), line(2, 2, pts=((1.5, 2.0), (3.5, 4.5))), line(3, 3), line(4, 4),
         line(5, 4), line(6, 1, cid=2)],
        CATS),
    "big_ids": LintraDoc([image(2**70, "h.tif")], [line(-1, 2**70, cid=True)], CATS),
}
TWO_CRS = LintraDoc([image(1, geo=UTM33), image(2, geo=UTM32)],
                    [line(1, 1), line(2, 2), line(3, 1), line(4, 2)], CATS)


@pytest.mark.parametrize("name", sorted(DOCS))
@pytest.mark.parametrize("to_wgs84", [True, False])
@pytest.mark.parametrize("labelspace", [None, LABELS], ids=["doc_names", "labelspace"])
@pytest.mark.parametrize("dissolve", [False, True])
def test_file_text_matches_json_dumps(tmp_path, name, to_wgs84, labelspace, dissolve):
    doc = DOCS[name]
    out = tmp_path / "lines.geojson"
    result = G.write_geojson(doc, out, labelspace, to_wgs84, dissolve)
    assert result == out
    assert written(out) == expected_text(doc, labelspace, to_wgs84, dissolve)
    assert not (tmp_path / "lines.geojson.tmp").exists()


def test_edge_cases_of_the_written_text(tmp_path):
    out = G.write_geojson(DOCS["empty"], tmp_path / "e.geojson", to_wgs84=False)
    assert written(out) == '{"type": "FeatureCollection", "features": []}'
    out = G.write_geojson(DOCS["images_only"], tmp_path / "n.geojson", to_wgs84=False)
    assert json.loads(written(out))["crs"] == {"type": "name", "properties": {"name": "EPSG:32633"}}
    text = written(G.write_geojson(DOCS["scores_and_ids"], tmp_path / "s.geojson", LABELS))
    assert '"score": 0.12346' in text and '"score": NaN' in text
    assert '"image": "a\\u00fc.tif"' in text
    props = [f["properties"] for f in json.loads(text)["features"]]
    assert [("score" in p) for p in props] == [True, True, True, False]
    assert props[1]["category_id"] == 2 and props[1]["class"] == "river"
    assert props[2]["class"] == "doc_seven" and props[3]["class"] == "class_9"


def test_two_crs_written_in_wgs84_with_one_reprojection_per_crs(tmp_path, monkeypatch):
    calls = []

    def counting(src, dst):
        calls.append((src, dst))
        return reproject_fn(src, dst)

    monkeypatch.setattr(G, "reproject_fn", counting)
    out = G.write_geojson(TWO_CRS, tmp_path / "w.geojson")
    assert calls == [("EPSG:32633", "EPSG:4326"), ("EPSG:32632", "EPSG:4326")]
    assert written(out) == expected_text(TWO_CRS)
    calls.clear()
    G.write_geojson(DOCS["images_only"], tmp_path / "w.geojson")
    G.write_geojson(DOCS["chips"], tmp_path / "w.geojson", to_wgs84=False)
    assert calls == []


def test_known_point_matches_pyproj(tmp_path):
    doc = LintraDoc([image(1)], [line(1, 1, pts=((10.0, 20.0), (0.0, 0.0)))], CATS)
    coords = json.loads(written(G.write_geojson(doc, tmp_path / "p.geojson")))[
        "features"][0]["geometry"]["coordinates"]
    tr = pyproj.Transformer.from_crs("EPSG:32633", "EPSG:4326", always_xy=True)
    assert coords == [list(tr.transform(500005.0, 3999990.0)), list(tr.transform(500000.0, 4000000.0))]
    # Easting 500000 is the zone's central meridian, 15 degrees east.
    assert coords[1][0] == pytest.approx(15.0) and coords[1][1] == pytest.approx(36.14, abs=0.01)


def test_category_id_as_stored_reaches_the_label_space(tmp_path):
    seen = []

    class Recording:
        def spec(self, cid):
            seen.append(cid)
            return SimpleNamespace(name=None)

    doc = LintraDoc([image(1)], [line(1, 1, cid=2.0)], CATS)
    feature = json.loads(written(G.write_geojson(doc, tmp_path / "c.geojson", Recording())))["features"][0]
    assert seen == [2.0] and type(seen[0]) is float
    assert feature["properties"]["category_id"] == 2 and feature["properties"]["class"] is None


class _Raises:
    def __init__(self, exc):
        self.exc = exc

    def spec(self, cid):
        raise self.exc


@pytest.mark.parametrize("labelspace, expected", [
    (LABELS, "river"),
    (_Raises(KeyError(2)), "doc_river"),
    (SimpleNamespace(spec=lambda cid: object()), "doc_river"),  # result without name
    (object(), "doc_river"),  # no spec method at all
    (None, "doc_river"),
])
def test_class_name_falls_back_to_the_document(labelspace, expected):
    assert G._class_name(LintraDoc([], [], CATS), labelspace, 2) == expected


def test_class_name_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        G._class_name(LintraDoc([], [], CATS), _Raises(KeyboardInterrupt()), 2)


CHIP_CASES = {
    # name: (parent mapping of the second chip, second line's points, second line's category, written)
    "same_parent_frame_line": (CHIP_B, ((1.5, 2.0), (3.5, 4.5)), 1, 1),
    "equal_to_3_decimals": (CHIP_B, ((1.5001, 2.0004), (3.4996, 4.5)), 1, 1),
    "differs_at_3_decimals": (CHIP_B, ((1.502, 2.0), (3.5, 4.5)), 1, 2),
    "reversed_vertices": (CHIP_B, ((3.5, 4.5), (1.5, 2.0)), 1, 2),
    "other_category": (CHIP_B, ((1.5, 2.0), (3.5, 4.5)), 2, 2),
    "other_parent": (dict(CHIP_B, image="other.tif"), ((1.5, 2.0), (3.5, 4.5)), 1, 2),
    "defaults_x0_y0_scale": ({"image": "big.tif"}, ((101.0, 52.0), (103.0, 54.5)), 1, 1),
    "scaled_chip": ({"image": "big.tif", "x0": 100, "y0": 50, "scale": 2.0},
                    ((0.5, 1.0), (1.5, 2.25)), 1, 1),
    "negative_zero_equals_zero": ({"image": "big.tif", "x0": -1.0, "y0": -2.0}, ((0.0, 0.0), (0.0, 0.0)), 1, 1),
}


@pytest.mark.parametrize("name", sorted(CHIP_CASES))
def test_chip_deduplication(tmp_path, name):
    parent_b, pts_b, cid_b, n_written = CHIP_CASES[name]
    pts_a = ((1.0, 2.0), (3.0, 4.5)) if name != "negative_zero_equals_zero" else ((-1.0, -2.0), (-1.0, -2.0))
    parent_a = CHIP_A if name != "negative_zero_equals_zero" else {"image": "big.tif"}
    doc = LintraDoc([image(1, "c1.tif", parent=parent_a), image(2, "c2.tif", geo=UTM32, parent=parent_b)],
                    [line(1, 1, pts=pts_a), line(2, 2, cid=cid_b, pts=pts_b)], CATS)
    out = tmp_path / "d.geojson"
    features = json.loads(written(G.write_geojson(doc, out, dissolve_chips=True)))["features"]
    assert len(features) == n_written
    # The first wins, with its own chip's coordinates and properties.
    assert features[0]["properties"]["image"] == "c1.tif"
    assert written(out) == expected_text(doc, dissolve_chips=True)
    assert len(json.loads(written(G.write_geojson(doc, out)))["features"]) == 2


def test_nan_in_chip_key_never_repeats(tmp_path):
    nan_line = ((float("nan"), 1.0), (2.0, 3.0))
    doc = LintraDoc([image(1, parent=CHIP_A), image(2, parent=CHIP_A)],
                    [line(1, 1, pts=nan_line), line(2, 2, pts=nan_line)], CATS)
    assert len(json.loads(written(G.write_geojson(doc, tmp_path / "n.geojson", to_wgs84=False,
                                                  dissolve_chips=True)))["features"]) == 2


def test_chips_without_parent_name_share_one_key(tmp_path):
    doc = LintraDoc([image(1, "c1.tif", parent={"image": None}), image(2, "c2.tif", parent={"x0": 0.0})],
                    [line(1, 1), line(2, 2)], CATS)
    features = json.loads(written(G.write_geojson(doc, tmp_path / "p.geojson", dissolve_chips=True)))["features"]
    assert len(features) == 1 and "parent_image" not in features[0]["properties"]


@pytest.fixture
def world_calls(monkeypatch):
    """The vertex count of every pixel_to_world call the writer makes."""
    calls = []

    class CountingGeoRef(GeoRef):
        def pixel_to_world(self, points):
            calls.append(len(points))
            return super().pixel_to_world(points)

    monkeypatch.setattr(G, "GeoRef", CountingGeoRef)
    return calls


def test_skipped_chip_costs_no_world_coordinates(tmp_path, world_calls):
    doc = LintraDoc([image(1, parent=CHIP_A), image(2, parent=CHIP_A)], [line(1, 1), line(2, 2)], CATS)
    G.write_geojson(doc, tmp_path / "k.geojson", dissolve_chips=True)
    assert world_calls == [2]


def test_images_sharing_an_id_use_the_later_georeference(tmp_path):
    doc = LintraDoc([image(1, "first.tif", geo=UTM33), image(1, "second.tif", geo=UTM32)],
                    [line(1, 1)], CATS)
    fc = json.loads(written(G.write_geojson(doc, tmp_path / "s.geojson", to_wgs84=False)))
    assert fc["crs"]["properties"]["name"] == "EPSG:32632"
    assert fc["features"][0]["geometry"]["coordinates"][0] == [600002.0, 4999996.0]
    assert fc["features"][0]["properties"]["image"] == "second.tif"


class IdentityGeoRef:
    """World coordinates equal to the given points, kept in their own dtype."""

    def __init__(self, crs):
        self.crs = crs

    @classmethod
    def from_json(cls, geo):
        return cls(geo["crs"])

    def pixel_to_world(self, points):
        return points


def test_single_precision_coordinates_are_widened(tmp_path, monkeypatch):
    monkeypatch.setattr(G, "GeoRef", IdentityGeoRef)
    a = SimpleNamespace(id=1, image_id=1, category_id=1, score=None,
                        points=np.array([[0.1, 2.0]], dtype=np.float32))
    doc = LintraDoc([image(1)], [], CATS)
    doc.annotations = [a]
    text = written(G.write_geojson(doc, tmp_path / "f.geojson", to_wgs84=False))
    assert '"coordinates": [[0.10000000149011612, 2.0]]' in text


@pytest.mark.parametrize("coords, rows", [
    ([(1, 2), [3.5, np.float32(0.25)]], [[1.0, 2.0], [3.5, 0.25]]),
    (np.array([[1, 2], [3, 4]], dtype=np.int64), [[1.0, 2.0], [3.0, 4.0]]),
    (np.asfortranarray(np.arange(6.0).reshape(3, 2)), [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]),
    (np.arange(8.0).reshape(4, 2)[::2], [[0.0, 1.0], [4.0, 5.0]]),
    (np.array([[1.0, 2.0]], dtype=">f8"), [[1.0, 2.0]]),
    (iter([(1.0, 2.0)]), [[1.0, 2.0]]),
    (np.zeros((0, 2)), []),
])
def test_feature_converts_every_row(coords, rows):
    props = {"k": 1}
    f = G._feature(coords, props)
    assert f == {"type": "Feature", "geometry": {"type": "LineString", "coordinates": rows},
                 "properties": props}
    assert f["properties"] is props
    assert all(type(v) is float for r in f["geometry"]["coordinates"] for v in r)


def python_unpack_error(coords):
    try:
        [[float(x), float(y)] for x, y in coords]
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


@pytest.mark.parametrize("coords", [
    np.zeros((2, 3)), [(1.0, 2.0), (1.0, 2.0, 3.0)], [[1.0]], [(1.0,)], [1.0], np.zeros(2),
    [("a", 1.0)], 5,
])
def test_feature_rejects_rows_as_python_does(coords):
    exc, message = python_unpack_error(coords)
    with pytest.raises(exc) as err:
        G._feature(coords, {})
    assert type(err.value) is exc and str(err.value) == message


def test_parent_frame_points():
    a = line(1, 1, pts=((1.0, 2.0),))
    assert G._parent_frame_points(a, image(1, parent={"x0": 10, "y0": "20", "scale": 2})).tolist() == [[12.0, 24.0]]
    assert G._parent_frame_points(a, image(1, parent={})).tolist() == [[1.0, 2.0]]
    with pytest.raises(ValueError, match="could not convert"):
        G._parent_frame_points(a, image(1, parent={"x0": "left"}))


# Errors of the writer's own checks, and that nothing is created before they pass.
def _five_images_third_without_geo():
    ims = [image(i, f"{chr(96 + i)}.tif") for i in range(1, 6)]
    ims[2].geo = {}
    return LintraDoc(ims, [], CATS)


ERROR_CASES = {
    "no_geo": (_five_images_third_without_geo, {},
               "image 3 ('c.tif') has no 'geo' - cannot write GeoJSON"),
    "no_crs_wgs84": (lambda: LintraDoc([image(1), image(5, "e.tif", geo={"transform": UTM33["transform"]})], [], CATS),
                     {}, "image 5 ('e.tif') has a 'geo' without a CRS"),
    "no_crs_native": (lambda: LintraDoc([image(5, "e.tif", geo=dict(UTM33, crs=""))], [], CATS),
                      {"to_wgs84": False}, "image 5 ('e.tif') has a 'geo' without a CRS"),
    "different_crs": (lambda: LintraDoc([image(1), image(2), image(3, geo=UTM32), image(4, geo={"crs": "EPSG:4326",
                      "transform": [1, 0, 0, 0, 1, 0]})], [], CATS),
                      {"to_wgs84": False}, "images use different CRSs ('EPSG:32633' vs 'EPSG:32632'); use to_wgs84=True"),
    "text_ids_in_message": (lambda: LintraDoc([image("z\u00fc\ud800", "\u00fc.tif", geo=None)], [], CATS), {},
                            "image z\u00fc\ud800 ('\u00fc.tif') has no 'geo' - cannot write GeoJSON"),
    "unknown_image": (lambda: LintraDoc([image(1), image(2)], [line(1, 1), line(2, 2), line(9, 7)], CATS),
                      {}, "annotation 9: unknown image_id 7"),
}


@pytest.mark.parametrize("name", sorted(ERROR_CASES))
def test_check_errors_touch_nothing(tmp_path, monkeypatch, name):
    make, kwargs, message = ERROR_CASES[name]
    parsed = []

    class CountingGeoRef(GeoRef):
        @classmethod
        def from_json(cls, geo):
            parsed.append(geo)
            return GeoRef.from_json(geo)

    monkeypatch.setattr(G, "GeoRef", CountingGeoRef)
    out = tmp_path / "new" / "dir" / "x.geojson"
    with pytest.raises(ValueError) as err:
        G.write_geojson(make(), out, **kwargs)
    assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []
    if name == "no_geo":
        assert parsed == []


def test_same_crs_in_other_spelling_passes_native_check(tmp_path):
    doc = LintraDoc([image(1), image(2, geo=dict(UTM33, crs="epsg:32633"))], [line(1, 2)], CATS)
    fc = json.loads(written(G.write_geojson(doc, tmp_path / "s.geojson", to_wgs84=False)))
    assert fc["crs"]["properties"]["name"] == "EPSG:32633"


def test_passthrough_errors_before_writing(tmp_path):
    doc = LintraDoc([image(1)], [line(1, 1, cid="x")], CATS)
    with pytest.raises(ValueError, match="invalid literal for int"):
        G.write_geojson(doc, tmp_path / "d" / "x.geojson")
    assert list(tmp_path.iterdir()) == []


def test_value_without_json_form_leaves_partial_sibling(tmp_path):
    out = tmp_path / "lines.geojson"
    out.write_text("old")
    labels = SimpleNamespace(spec=lambda cid: SimpleNamespace(name=object()))
    with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
        G.write_geojson(DOCS["scores_and_ids"], out, labels)
    assert out.read_text() == "old"
    partial = (tmp_path / "lines.geojson.tmp").read_text()
    assert partial.startswith('{"type": "FeatureCollection", "features": [{"type": "Feature"')
    assert partial.endswith('"properties": {"class": ')


def json_dump_partial(obj):
    """What json.dump writes into a file before it fails on `obj`, and its error."""
    buf = io.StringIO()
    with pytest.raises(TypeError) as err:
        json.dump(obj, buf)
    return buf.getvalue(), str(err.value)


@pytest.mark.parametrize("cls", [
    object(),
    [1, "two", object()],
    {"a": 1, (1, 2): 3},  # a key json cannot coerce
    {"k": [1.5, None, {3}]},
    (True, [{"x": float("nan")}, b"bytes"]),
])
def test_partial_sibling_holds_what_json_dump_wrote(tmp_path, cls):
    out = tmp_path / "lines.geojson"
    out.write_text("old")
    labels = SimpleNamespace(spec=lambda cid: SimpleNamespace(name=cls))
    doc = DOCS["scores_and_ids"]
    partial, message = json_dump_partial(reference_collection(doc, labels, to_wgs84=False))
    with pytest.raises(TypeError) as err:
        G.write_geojson(doc, out, labels, to_wgs84=False)
    assert str(err.value) == message
    assert (tmp_path / "lines.geojson.tmp").read_text() == partial
    assert out.read_text() == "old"


def test_unhashable_chip_key_error_passes_through(tmp_path, monkeypatch, world_calls):
    class Unhashable:
        __hash__ = None

        def __mul__(self, other):
            return self

        __truediv__ = __mul__

        def rint(self):
            return self

    monkeypatch.setattr(G, "chip_to_parent", lambda *args: np.array([[Unhashable()] * 2], dtype=object))
    doc = LintraDoc([image(1, parent=CHIP_A)], [line(1, 1)], CATS)
    with pytest.raises(TypeError, match="^unhashable type: 'Unhashable'$"):
        G.write_geojson(doc, tmp_path / "u" / "k.geojson", dissolve_chips=True)
    assert world_calls == [] and list(tmp_path.iterdir()) == []


def test_failed_rename_keeps_complete_sibling(tmp_path):
    out = tmp_path / "lines.geojson"
    out.mkdir()
    (out / "keep").write_text("x")
    with pytest.raises(OSError):
        G.write_geojson(DOCS["scores_and_ids"], out)
    assert (tmp_path / "lines.geojson.tmp").read_text() == expected_text(DOCS["scores_and_ids"])
    assert (out / "keep").read_text() == "x"


def test_open_error_passes_through(tmp_path):
    (tmp_path / "x.geojson.tmp").mkdir()
    with pytest.raises(IsADirectoryError) as err:
        G.write_geojson(DOCS["empty"], tmp_path / "x.geojson")
    assert err.value.filename == str(tmp_path / "x.geojson.tmp")


def test_target_replacement_and_sibling_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = G.write_geojson(DOCS["empty"], "a/b/lines")
    assert result == Path("a/b/lines") and not result.is_absolute()
    assert sorted(p.name for p in (tmp_path / "a" / "b").iterdir()) == ["lines"]
    (tmp_path / "a" / "b" / "lines.tmp").write_text("stale")
    G.write_geojson(DOCS["images_only"], Path("a/b/lines"), to_wgs84=False)
    assert sorted(p.name for p in (tmp_path / "a" / "b").iterdir()) == ["lines"]
    assert written("a/b/lines") == expected_text(DOCS["images_only"], to_wgs84=False)


def test_image_mapping_is_only_asked_for_annotations(tmp_path):
    class NoLookups(LintraDoc):
        def image_by_id(self):
            return object()  # any use of it fails

    doc = NoLookups([image(1)], [], CATS)
    out = G.write_geojson(doc, tmp_path / "m.geojson", to_wgs84=False)
    assert written(out) == ('{"type": "FeatureCollection", "features": [], '
                            '"crs": {"type": "name", "properties": {"name": "EPSG:32633"}}}')
    doc.annotations = [line(1, 1)]
    with pytest.raises(AttributeError, match="'object' object has no attribute 'get'"):
        G.write_geojson(doc, tmp_path / "m.geojson")


def test_module_surface():
    assert G.__all__ == ["write_geojson"]
    assert G.WGS84 == "EPSG:4326"
    for name in ("_class_name", "_parent_frame_points", "_feature", "GeoRef", "crs_equal",
                 "reproject_fn", "chip_to_parent", "LintraDoc", "LabelSpace", "np", "json", "Path"):
        assert hasattr(G, name), name


# Random text and numbers: the file must be exactly json.dumps of the same structure.
# Any code point; surrogates and code points beyond U+FFFF are drawn often on purpose.
any_char = (st.characters(blacklist_categories=())
            | st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF, blacklist_categories=())
            | st.characters(min_codepoint=0x10000))
any_text = st.text(any_char, max_size=12)
json_scalars = (any_text | st.floats(allow_nan=True, allow_infinity=True)
                | st.integers() | st.integers(-2**80, 2**80) | st.booleans() | st.none())
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.tuples(inner, inner)
    | st.dictionaries(any_text | st.integers() | st.floats() | st.booleans() | st.none(),
                      inner, max_size=3),
    max_leaves=6)
random_points = st.lists(st.tuples(st.floats(), st.floats()), max_size=5)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.lists(any_text, min_size=1, max_size=3),
       classes=st.lists(json_values, min_size=1, max_size=3),
       points=st.lists(random_points, min_size=1, max_size=3),
       scores=st.lists(st.none() | st.floats(), min_size=1, max_size=3))
def test_random_text_and_numbers_match_json_dumps(tmp_path, monkeypatch, names, classes, points, scores):
    monkeypatch.setattr(G, "GeoRef", IdentityGeoRef)
    images = [LintraImage(i, n, 1, 1, geo={"crs": "EPSG:32633"}) for i, n in enumerate(names)]
    anns = []
    for k, pts in enumerate(points):
        arr = np.array(pts, dtype=np.float64).reshape(-1, 2)
        anns.append(SimpleNamespace(id=k, image_id=k % len(images), category_id=k, points=arr,
                                    score=scores[k % len(scores)]))
    doc = LintraDoc(images, [], [])
    doc.annotations = anns
    labels = SimpleNamespace(spec=lambda cid: SimpleNamespace(name=classes[cid % len(classes)]))
    features = []
    for a in anns:
        im = images[a.image_id]
        props = {"class": classes[a.category_id % len(classes)], "category_id": a.category_id}
        if a.score is not None:
            props["score"] = round(a.score, 5)
        props.update(image_id=im.id, n_vertices=len(a.points), image=im.file_name)
        features.append({"type": "Feature", "geometry": {"type": "LineString",
                         "coordinates": [[float(x), float(y)] for x, y in a.points]}, "properties": props})
    expected = {"type": "FeatureCollection", "features": features,
                "crs": {"type": "name", "properties": {"name": "EPSG:32633"}}}
    out = tmp_path / "r.geojson"
    G.write_geojson(doc, out, labels, to_wgs84=False)
    assert written(out) == json.dumps(expected)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(score=st.floats(allow_nan=False) | st.floats(min_value=-10, max_value=10)
       | st.integers(-10**6, 10**6).map(lambda i: i / 2 * 1e-5))
def test_score_rounding_matches_python_round(tmp_path, score):
    doc = LintraDoc([image(1)], [line(1, 1, score=score)], CATS)
    text = written(G.write_geojson(doc, tmp_path / "s.geojson", to_wgs84=False))
    assert f'"score": {json.dumps(round(score, 5))}, ' in text


@pytest.mark.skipif(shutil.which("ogrinfo") is None, reason="GDAL's ogrinfo is not installed")
def test_gdal_reads_the_wgs84_file(tmp_path):
    doc = LintraDoc([image(1), image(2, "b\u00fc.tif", geo=UTM32)],
                    [line(1, 1, pts=((0.0, 0.0), (200.0, 100.0))), line(2, 2, pts=((0.0, 0.0), (50.0, 50.0))),
                     line(3, 1, pts=((10.0, 10.0), (20.0, 30.0), (40.0, 10.0)), score=0.5)], CATS)
    out = G.write_geojson(doc, tmp_path / "g.geojson")
    info = subprocess.run(["ogrinfo", "-ro", "-al", "-so", str(out)], capture_output=True, text=True,
                          check=True).stdout
    assert "Feature Count: 3" in info
    assert "Geometry: Line String" in info
    m = re.search(r"Extent: \(([-\d.]+), ([-\d.]+)\) - \(([-\d.]+), ([-\d.]+)\)", info)
    assert m, info
    lonlat = []
    for a in doc.annotations:
        g = GeoRef.from_json(doc.image_by_id()[a.image_id].geo)
        tr = pyproj.Transformer.from_crs(g.crs, "EPSG:4326", always_xy=True)
        lonlat += [tr.transform(x, y) for x, y in g.pixel_to_world(a.points)]
    lonlat = np.array(lonlat)
    expected = [lonlat[:, 0].min(), lonlat[:, 1].min(), lonlat[:, 0].max(), lonlat[:, 1].max()]
    assert [float(v) for v in m.groups()] == pytest.approx(expected, abs=1e-6)
    assert "WGS 84" in info or "4326" in info
    full = subprocess.run(["ogrinfo", "-ro", "-al", str(out)], capture_output=True, text=True,
                          check=True).stdout
    assert "b\u00fc.tif" in full and "class (String) = doc_road" in full
