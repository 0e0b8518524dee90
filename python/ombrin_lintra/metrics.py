"""A simple detection metric for polylines: precision and recall at a vertex distance.

A prediction is a true positive when it matches a ground-truth line of the
same category whose vertices lie, on average, within ``max_distance`` pixels
of its own, in either vertex order. Matching is greedy and one to one:
predictions in order of descending score each take the nearest ground-truth
line that is still free.
"""

import numpy as np


def polyline_distance(a, b):
    """Mean vertex distance of two (n, 2) polylines, in whichever vertex order is closer.

    Polylines with different vertex counts are infinitely far apart.
    """
    a = np.asarray(a, dtype=np.float64).reshape(-1, 2)
    b = np.asarray(b, dtype=np.float64).reshape(-1, 2)
    if len(a) != len(b) or len(a) == 0:
        return float("inf")
    forward = np.hypot(*(a - b).T).mean()
    backward = np.hypot(*(a - b[::-1]).T).mean()
    return float(min(forward, backward))


def match_image(predictions, ground_truth, max_distance):
    """Number of true positives in one image.

    ``predictions``: list of (category_id, score, points); ``ground_truth``:
    list of (category_id, points).
    """
    free = list(range(len(ground_truth)))
    tp = 0
    for cid, _, pts in sorted(predictions, key=lambda p: -float(p[1])):
        best, best_d = None, max_distance
        for j in free:
            gcid, gpts = ground_truth[j]
            if int(gcid) != int(cid):
                continue
            d = polyline_distance(pts, gpts)
            if d <= best_d:
                best, best_d = j, d
        if best is not None:
            free.remove(best)
            tp += 1
    return tp


def detection_metrics(predictions, ground_truth, max_distance):
    """Precision, recall and F1 over a set of images.

    ``predictions`` and ``ground_truth`` are lists with one entry per image,
    as ``match_image`` takes them. A ratio with nothing to divide by is 0.0.
    """
    if len(predictions) != len(ground_truth):
        raise ValueError(f"predictions for {len(predictions)} images but ground truth for {len(ground_truth)}")
    tp = sum(match_image(p, g, max_distance) for p, g in zip(predictions, ground_truth))
    num_pred = sum(len(p) for p in predictions)
    num_gt = sum(len(g) for g in ground_truth)
    precision = tp / num_pred if num_pred else 0.0
    recall = tp / num_gt if num_gt else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return {"precision": precision, "recall": recall, "f1": f1,
            "true_positives": tp, "predictions": num_pred, "ground_truth": num_gt,
            "max_distance": float(max_distance)}
