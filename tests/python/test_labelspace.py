import numpy as np
import pytest

from ombrin_lintra.labelspace import LabelSpace

CATS = [{"name": "road", "n_points": 8}, {"name": "river", "n_points": 6}, {"name": "fence", "n_points": 2}]


def test_tables():
    ls = LabelSpace(CATS)
    assert ls.num_classes == 3
    assert ls.names == ["road", "river", "fence"]
    assert ls.p_max == 8
    assert ls.n_points_table == [8, 6, 2]
    mask = np.asarray(ls.valid_slot_mask)
    assert mask.shape == (3, 8) and mask.dtype == bool
    assert mask.sum(1).tolist() == [8, 6, 2]
    assert mask[1, :6].all() and not mask[1, 6:].any()


@pytest.mark.parametrize("cid,name", [(1, "road"), (3, "fence"), (2.0, "river"), (np.int64(2), "river")])
def test_spec_lookup(cid, name):
    s = LabelSpace(CATS).spec(cid)
    assert s.name == name and s.id == int(cid)
    assert s.n_points == dict((c["name"], c["n_points"]) for c in CATS)[name]


@pytest.mark.parametrize("cid", [0, 4, -1, 1.5, "1", None, True])
def test_spec_unknown_raises_keyerror(cid):
    with pytest.raises(KeyError):
        LabelSpace(CATS).spec(cid)


@pytest.mark.parametrize("cats,msg", [
    ([], "at least one"),
    ([{"name": "", "n_points": 3}], "non-empty"),
    ([{"name": "a", "n_points": 3}, {"name": "a", "n_points": 4}], "duplicate"),
    ([{"name": "a", "n_points": 1}], ">= 2"),
    ([{"name": "a", "n_points": 2.5}], "integer"),
    ([{"name": "a"}], "n_points"),
])
def test_invalid_categories(cats, msg):
    with pytest.raises(ValueError, match=msg):
        LabelSpace(cats)


def test_mapping_round_trip():
    ls = LabelSpace.from_mapping({"categories": CATS})
    m = ls.to_mapping()
    assert m == {"categories": CATS}
    assert LabelSpace.from_mapping(m).n_points_table == ls.n_points_table
    with pytest.raises(ValueError):
        LabelSpace.from_mapping({})
