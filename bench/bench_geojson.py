"""GeoJSON writer against the plain Python formulation (build the mappings, json.dump).

50,000 annotations of 16 vertices on 100 georeferenced images, written in the native CRS
and in WGS84. Run: PYTHONPATH=python /usr/bin/python3 bench/bench_geojson.py
"""

import json
import tempfile
import time
from pathlib import Path

import numpy as np

from ombrin_lintra.data.geo import GeoRef, reproject_fn
from ombrin_lintra.data.lintra_json import LintraAnnotation, LintraDoc, LintraImage
from ombrin_lintra.infer.writers.geojson import write_geojson

N_ANNOTATIONS = 50_000
N_VERTICES = 16
N_IMAGES = 100


def make_doc(seed=0):
    rng = np.random.default_rng(seed)
    images = [LintraImage(i, f"tile_{i:04d}.tif", 1024, 1024,
                          geo={"crs": "EPSG:32633",
                               "transform": [0.5, 0.0, 500000.0 + 512.0 * i, 0.0, -0.5, 4000000.0]})
              for i in range(N_IMAGES)]
    anns = [LintraAnnotation(k, k % N_IMAGES, 1 + k % 3, rng.uniform(0, 1024, (N_VERTICES, 2)),
                             score=float(rng.uniform()))
            for k in range(N_ANNOTATIONS)]
    cats = [{"id": 1, "name": "road"}, {"id": 2, "name": "river"}, {"id": 3, "name": "rail"}]
    return LintraDoc(images, anns, cats)


def plain_python(doc, out, to_wgs84):
    images = doc.image_by_id()
    georefs = {im.id: GeoRef.from_json(im.geo) for im in doc.images}
    reprojectors = {}
    features = []
    for a in doc.annotations:
        im = images[a.image_id]
        g = georefs[im.id]
        props = {"class": doc.category_name(a.category_id), "category_id": int(a.category_id),
                 "score": round(float(a.score), 5), "image_id": int(im.id),
                 "n_vertices": len(a.points), "image": im.file_name}
        xy = g.pixel_to_world(a.points)
        if to_wgs84:
            fn = reprojectors.get(g.crs)
            if fn is None:
                fn = reprojectors[g.crs] = reproject_fn(g.crs, "EPSG:4326")
            xy = fn(xy)
        features.append({"type": "Feature",
                         "geometry": {"type": "LineString",
                                      "coordinates": [[float(x), float(y)] for x, y in xy]},
                         "properties": props})
    fc = {"type": "FeatureCollection", "features": features}
    if not to_wgs84:
        fc["crs"] = {"type": "name", "properties": {"name": georefs[doc.images[0].id].crs}}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(fc, f)


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    doc = make_doc()
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        print(f"{N_ANNOTATIONS} annotations x {N_VERTICES} vertices, {N_IMAGES} images")
        for mode, to_wgs84, repeats in (("native", False, 3), ("wgs84", True, 2)):
            ours, ref = d / f"ours_{mode}.geojson", d / f"ref_{mode}.geojson"
            t_ours = best_of(lambda: write_geojson(doc, ours, to_wgs84=to_wgs84), repeats)
            t_ref = best_of(lambda: plain_python(doc, ref, to_wgs84), repeats)
            same = ours.read_bytes() == ref.read_bytes()
            print(f"{mode:>7}: write_geojson {t_ours:.3f} s, plain Python {t_ref:.3f} s, "
                  f"ratio {t_ref / t_ours:.2f}x, identical files: {same}")


if __name__ == "__main__":
    main()
