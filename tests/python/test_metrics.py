import numpy as np
import pytest

from ombrin_lintra.metrics import detection_metrics, match_image, polyline_distance

LINE = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]])


@pytest.mark.parametrize("other,expected", [
    (LINE, 0.0),
    (LINE[::-1], 0.0),  # no vertex order
    (LINE + [0.0, 3.0], 3.0),
    (LINE + [[0.0, 0.0], [0.0, 0.0], [0.0, 6.0]], 2.0),  # a mean over vertices
    (LINE[:2], float("inf")),  # other vertex count
])
def test_polyline_distance(other, expected):
    assert polyline_distance(LINE, other) == pytest.approx(expected)
    assert polyline_distance(other, LINE) == pytest.approx(expected)


@pytest.mark.parametrize("preds,gts,tp", [
    ([(1, 0.9, LINE)], [(1, LINE)], 1),
    ([(1, 0.9, LINE[::-1] + 1.0)], [(1, LINE)], 1),
    ([(2, 0.9, LINE)], [(1, LINE)], 0),  # other category
    ([(1, 0.9, LINE + [0.0, 4.5])], [(1, LINE)], 0),  # too far
    ([(1, 0.9, LINE + [0.0, 4.0])], [(1, LINE)], 1),  # the threshold itself counts
    # One to one: a second prediction of the same line is a false positive.
    ([(1, 0.9, LINE), (1, 0.8, LINE + 0.5)], [(1, LINE)], 1),
    ([], [(1, LINE)], 0),
    ([(1, 0.5, LINE)], [], 0),
])
def test_match_image(preds, gts, tp):
    assert match_image(preds, gts, max_distance=4.0) == tp


def test_greedy_matching_goes_by_score_and_takes_the_nearest_free_line():
    g1, g2 = LINE, LINE + [0.0, 3.0]
    high = (1, 0.9, LINE + [0.0, 1.0])  # 1 from g1, 2 from g2: takes g1, the nearest
    low = (1, 0.4, LINE + [0.0, -1.5])  # 1.5 from g1, 4.5 from g2: nothing left within 3
    for preds in ([high, low], [low, high]):
        assert match_image(preds, [(1, g1), (1, g2)], max_distance=3.0) == 1
        assert match_image(preds, [(1, g2), (1, g1)], max_distance=3.0) == 1


def test_detection_metrics_over_images():
    preds = [[(1, 0.9, LINE), (1, 0.8, LINE + 50)], [], [(2, 0.7, LINE)]]
    gts = [[(1, LINE)], [(1, LINE)], [(2, LINE), (2, LINE + 100)]]
    m = detection_metrics(preds, gts, 4.0)
    assert (m["true_positives"], m["predictions"], m["ground_truth"]) == (2, 3, 4)
    assert m["precision"] == pytest.approx(2 / 3) and m["recall"] == pytest.approx(0.5)
    assert m["f1"] == pytest.approx(2 * (2 / 3) * 0.5 / (2 / 3 + 0.5))
    empty = detection_metrics([[]], [[]], 4.0)
    assert (empty["precision"], empty["recall"], empty["f1"]) == (0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="predictions for 1 images but ground truth for 2"):
        detection_metrics([[]], [[], []], 4.0)
