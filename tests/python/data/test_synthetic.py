import numpy as np
import pytest
import torch

from ombrin_lintra.config import DEFAULTS
from ombrin_lintra.data.geo import GeoRef
from ombrin_lintra.data.synthetic import SyntheticLines, category_style, collate, from_config
from ombrin_lintra.labelspace import LabelSpace

LABELS = LabelSpace([{"name": "road", "n_points": 6}, {"name": "river", "n_points": 3},
                     {"name": "fence", "n_points": 4}])


def make(**kw):
    args = dict(num_samples=40, image_size=64, min_instances=1, max_instances=5, seed=3)
    args.update(kw)
    return SyntheticLines(LABELS, **args)


def same_sample(a, b):
    for key in ("image", "points", "valid", "labels", "inst_mask"):
        if not torch.equal(a[key], b[key]):
            return False
    return (a["categories"] == b["categories"] and a["geo"] == b["geo"]
            and all(np.array_equal(p, q) for p, q in zip(a["polylines"], b["polylines"])))


def test_sample_depends_only_on_seed_split_and_index():
    ds = make()
    first = ds[7]
    for i in (3, 0, 39):  # other samples drawn in between change nothing
        ds[i]
    assert same_sample(first, ds[7])
    assert same_sample(first, make()[7])
    assert not same_sample(first, ds[8])
    assert not same_sample(first, make(seed=4)[7])
    assert not same_sample(first, make(split="val")[7])


def test_targets_follow_the_labelspace_and_the_pixels():
    ds = make(num_samples=30)
    counts = set()
    for i in range(len(ds)):
        s = ds[i]
        g, pt = ds.max_instances, LABELS.p_max
        assert s["image"].shape == (3, 64, 64) and s["image"].dtype == torch.uint8
        assert s["points"].shape == (g, pt, 2) and s["points"].dtype == torch.float32
        assert s["valid"].shape == (g, pt) and s["valid"].dtype == torch.bool
        assert s["labels"].shape == (g,) and s["labels"].dtype == torch.int64
        assert s["inst_mask"].shape == (g,) and s["inst_mask"].dtype == torch.bool
        n = len(s["polylines"])
        counts.add(n)
        assert 1 <= n <= 5 and s["inst_mask"].sum() == n and not s["inst_mask"][n:].any()
        assert (s["labels"][n:] == 0).all()
        for j, (pts, cid) in enumerate(zip(s["polylines"], s["categories"])):
            k = LABELS.n_points_table[cid - 1]
            assert s["labels"][j] == cid and pts.shape == (k, 2)
            assert s["valid"][j].tolist() == [True] * k + [False] * (pt - k)
            np.testing.assert_allclose(s["points"][j, :k].numpy(), pts / 64, rtol=1e-6)
            # Padded slots repeat the last vertex.
            assert (s["points"][j, k:] == s["points"][j, k - 1]).all()
            assert (pts >= 0).all() and (pts <= 64).all()
            seg = np.hypot(*np.diff(pts, axis=0).T)
            np.testing.assert_allclose(seg, seg[0], rtol=1e-9)  # equally spaced vertices
    assert len(counts) > 1


@pytest.mark.parametrize("cid", [1, 2, 3])
def test_each_category_is_drawn_in_its_own_style(cid):
    # One noiseless line per image: the pixels under its vertices carry the category's colour.
    ds = make(num_samples=60, min_instances=1, max_instances=1, noise=0.0)
    index = next(i for i in range(len(ds)) if ds[i]["categories"] == [cid])
    s = ds[index]
    img = s["image"].numpy().transpose(1, 2, 0).astype(float) / 255
    rgb, _ = category_style(cid, ds.line_width)
    for x, y in s["polylines"][0][1:-1]:
        np.testing.assert_allclose(img[int(y), int(x)], rgb, atol=0.15)
    styles = {category_style(c, 2.0) for c in (1, 2, 3)}
    assert len({rgb for rgb, _ in styles}) == 3 and len({w for _, w in styles}) == 3


def test_min_instances_zero_gives_empty_images_too():
    ds = make(min_instances=0, max_instances=1, num_samples=40)
    counts = [len(ds[i]["polylines"]) for i in range(len(ds))]
    assert 0 in counts and 1 in counts
    empty = ds[counts.index(0)]
    assert not empty["inst_mask"].any() and not empty["valid"].any()


def test_geo_is_a_projected_north_up_tile_and_splits_do_not_overlap():
    ds = make(image_size=64, gsd=0.5)
    geo = ds[3]["geo"]
    assert geo["crs"] == "EPSG:32633"
    ref = GeoRef.from_json(geo)
    world = ref.pixel_to_world(np.array([[0.0, 0.0], [64.0, 64.0]]))
    np.testing.assert_allclose(world[1] - world[0], [32.0, -32.0])
    neighbour = GeoRef.from_json(ds[4]["geo"]).pixel_to_world(np.array([[0.0, 0.0]]))[0]
    np.testing.assert_allclose(neighbour - world[0], [32.0, 0.0])
    val = GeoRef.from_json(make(split="val")[3]["geo"]).pixel_to_world(np.array([[0.0, 0.0]]))[0]
    assert val[1] < world[0, 1] - 1000


def test_collate_gives_batch_targets_the_loss_reads():
    from ombrin_lintra.losses.heatcrit import CenterNetPolylineLoss

    ds = make()
    images, targets, extras = collate([ds[i] for i in range(4)])
    assert images.shape == (4, 3, 64, 64)
    assert targets["points"].shape == (4, 5, LABELS.p_max, 2)
    assert list(targets) == ["points", "valid", "labels", "inst_mask"]
    assert extras["index"] == [0, 1, 2, 3] and len(extras["polylines"][2]) == len(extras["categories"][2])
    outputs = {"center_logits": torch.zeros(4, 3, 16, 16, requires_grad=True),
               "offsets": torch.zeros(4, 2 * LABELS.p_max, 16, 16, requires_grad=True),
               "subpixel": torch.full((4, 2, 16, 16), 0.5, requires_grad=True)}
    losses = CenterNetPolylineLoss(LABELS)(outputs, targets)
    assert torch.isfinite(losses["loss_total"]) and losses["loss_offsets"] > 0


def test_from_config_reads_the_data_section():
    cfg = dict(DEFAULTS["data"], image_size=96, num_train=10, num_val=3, max_instances=2)
    train, val = from_config(LABELS, cfg, "train"), from_config(LABELS, cfg, "val")
    assert (len(train), len(val), train.image_size, val.split) == (10, 3, 96, "val")
    assert train[0]["points"].shape[0] == 2


@pytest.mark.parametrize("kw,match", [
    ({"min_instances": 3, "max_instances": 2}, "min_instances"),
    ({"split": "test"}, "split"),
])
def test_bad_arguments(kw, match):
    with pytest.raises(ValueError, match=match):
        make(**kw)


def test_index_out_of_range():
    with pytest.raises(IndexError):
        make(num_samples=2)[2]
