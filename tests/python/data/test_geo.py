import numpy as np
import pytest

from ombrin_lintra.data.geo import GeoRef, crs_equal, reproject_fn

GEO = {"crs": "EPSG:32633", "transform": [2.0, 0.5, 1000.0, 0.25, -3.0, 5000.0]}


def test_pixel_to_world_known_transform():
    g = GeoRef.from_json(GEO)
    assert g.crs == "EPSG:32633"
    assert g.transform == (2.0, 0.5, 1000.0, 0.25, -3.0, 5000.0)
    out = g.pixel_to_world([[0, 0], [10, 4], [1, 0]])
    assert out.dtype == np.float64 and out.shape == (3, 2)
    np.testing.assert_allclose(out, [[1000, 5000], [1022, 4990.5], [1002, 5000.25]])
    assert g.pixel_to_world(np.zeros((0, 2))).shape == (0, 2)


def test_to_json_round_trip_and_missing_crs():
    g = GeoRef.from_json(GEO)
    assert GeoRef.from_json(g.to_json()).transform == g.transform
    assert g.to_json()["crs"] == GEO["crs"]
    assert not GeoRef.from_json({"transform": GEO["transform"]}).crs


@pytest.mark.parametrize("geo", [{"crs": "EPSG:4326"}, {"transform": [1, 2, 3]}, {"transform": [1] * 7}])
def test_from_json_invalid(geo):
    with pytest.raises(ValueError):
        GeoRef.from_json(geo)


@pytest.mark.parametrize("a,b,equal", [
    ("EPSG:4326", "EPSG:4326", True),
    ("EPSG:4326", "epsg:4326", True),
    ("EPSG:32633", "EPSG:4326", False),
    ("EPSG:32633", "EPSG:32634", False),
])
def test_crs_equal(a, b, equal):
    assert crs_equal(a, b) is equal


def test_reproject_known_point():
    fn = reproject_fn("EPSG:32633", "EPSG:4326")
    out = fn(np.array([[500000.0, 0.0]]))
    assert out.dtype == np.float64 and out.shape == (1, 2)
    np.testing.assert_allclose(out, [[15.0, 0.0]], atol=1e-9)
    assert fn(np.zeros((0, 2))).shape == (0, 2)
    back = reproject_fn("EPSG:4326", "EPSG:32633")(out)
    np.testing.assert_allclose(back, [[500000.0, 0.0]], atol=1e-6)
