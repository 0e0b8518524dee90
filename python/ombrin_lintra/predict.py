"""The predictor: a trained checkpoint on synthetic evaluation images.

Runs the model in evaluation mode, keeps the decoded instances above the score
threshold as image-pixel polylines with their category's vertex count, writes
them as a LintraJSON document and as GeoJSON, and scores them against the
synthetic ground truth.
"""

import contextlib
import os
from pathlib import Path

import numpy as np
import torch

from ombrin_lintra.assemble import build_labelspace, resolve_device
from ombrin_lintra.checkpoint import read_checkpoint
from ombrin_lintra.config import check_config
from ombrin_lintra.data import synthetic
from ombrin_lintra.data.lintra_json import LintraAnnotation, LintraDoc, LintraImage
from ombrin_lintra.files import FolderLock, ensure_writable_folder, interrupts_held, sync_folder, temporary_sibling
from ombrin_lintra.infer.writers.geojson import write_geojson
from ombrin_lintra.infer.writers.lintra import write_lintra
from ombrin_lintra.messages import one_line
from ombrin_lintra.metrics import detection_metrics
from ombrin_lintra.models.gridspot import LintraCenterNet

LINTRA_NAME = "predictions.lintra.json"
GEOJSON_NAME = "predictions.geojson"

# The model settings that shape its weights; the others (decoding slots, freezing, ...)
# may differ between training and prediction.
_ARCHITECTURE_KEYS = ("backbone", "out_indices", "d_model", "p_max")


def check_compatible(cfg, ckpt, path):
    """Refuse a checkpoint trained with another model shape or label space."""
    theirs = ckpt.get("config") or {}
    diffs = []
    their_model = theirs.get("model")
    if not isinstance(their_model, dict):
        their_model = {}
    for key in _ARCHITECTURE_KEYS:
        if cfg["model"].get(key) != their_model.get(key):
            diffs.append(f"model.{key} is {cfg['model'].get(key)!r} here but {their_model.get(key)!r} "
                         "in the checkpoint")
    try:
        their_labels = build_labelspace(theirs).to_mapping()["categories"]
    except Exception:
        their_labels = None
    ours = build_labelspace(cfg).to_mapping()["categories"]
    if ours != their_labels:
        diffs.append(f"labelspace is {ours!r} here but {their_labels!r} in the checkpoint")
    if diffs:
        raise ValueError(f"checkpoint {str(path)!r} was trained with another configuration: " + "; ".join(diffs))


def decode_batch(out, labelspace, image_size, threshold):
    """Per image, the list of (category_id, score, (n, 2) pixel points) above ``threshold``."""
    probs = torch.sigmoid(out["pred_logits"].float())
    scores, cls = probs.max(dim=-1)
    points = out["pred_points"].float().cpu().numpy() * float(image_size)
    scores, cls = scores.cpu().numpy(), cls.cpu().numpy()
    # Slots from K * Hc * Wc on are empty (no cell behind them); at threshold 0
    # they would pass as lines at the image corner.
    _, k, hc, wc = out["center_logits"].shape
    filled = min(scores.shape[1], k * hc * wc)
    n_points = labelspace.n_points_table
    result = []
    for b in range(scores.shape[0]):
        keep = np.nonzero(scores[b, :filled] >= threshold)[0]
        result.append([(int(cls[b, n]) + 1, float(scores[b, n]), points[b, n, :n_points[int(cls[b, n])]])
                       for n in keep])
    return result


class Predictor:
    """A checked model with its checkpoint loaded; built by ``prepare``."""

    def __init__(self, cfg, labelspace, model, device, step, log):
        self.cfg = cfg
        self.labelspace = labelspace
        self.model = model
        self.device = device
        self.step = step
        self.log = log
        self.written = None  # the paths of the pair once both are in place

    def run(self):
        """Predict the evaluation images; returns the document and the metric."""
        pcfg, dcfg = self.cfg["predict"], self.cfg["data"]
        data = synthetic.from_config(self.labelspace, dcfg, "val")
        loader = torch.utils.data.DataLoader(data, batch_size=pcfg["batch_size"], shuffle=False,
                                             collate_fn=synthetic.collate, num_workers=dcfg["num_workers"])
        size = dcfg["image_size"]
        images, annotations, all_pred, all_gt = [], [], [], []
        self.model.eval()
        with torch.no_grad():
            for batch, _, extras in loader:
                out = self.model(batch.to(self.device))
                for preds, polylines, cats, geo, index in zip(
                        decode_batch(out, self.labelspace, size, pcfg["score_threshold"]), extras["polylines"],
                        extras["categories"], extras["geo"], extras["index"]):
                    image_id = len(images) + 1
                    images.append(LintraImage(image_id, f"synthetic_val_{index:05d}.png", size, size, geo=geo))
                    for cid, score, pts in preds:
                        annotations.append(LintraAnnotation(len(annotations) + 1, image_id, cid, pts, score=score))
                    all_pred.append(preds)
                    all_gt.append(list(zip(cats, polylines)))
        categories = [{"id": i + 1, "name": name} for i, name in enumerate(self.labelspace.names)]
        doc = LintraDoc(images, annotations, categories)
        self.log(f"predicted {len(images)} images (checkpoint step {self.step}): "
                 f"{len(annotations)} lines with score >= {pcfg['score_threshold']}")
        return doc, detection_metrics(all_pred, all_gt, pcfg["match_distance"])

    def write(self, doc, out_dir):
        """Both files into ``out_dir``, replacing an earlier pair as a pair; returns their paths.

        Both are written in full under temporary names before either takes its
        final name, so an interruption leaves the two files of one run.
        """
        to_wgs84 = self.cfg["predict"]["to_wgs84"]
        out_dir = Path(out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        lintra_path, geojson_path = out_dir / LINTRA_NAME, out_dir / GEOJSON_NAME
        staged = []
        try:
            staged.append(temporary_sibling(lintra_path))
            staged.append(temporary_sibling(geojson_path))
            write_lintra(doc, staged[0])
            write_geojson(doc, staged[1], labelspace=self.labelspace, to_wgs84=to_wgs84)
            with interrupts_held():
                os.replace(staged[0], lintra_path)
                os.replace(staged[1], geojson_path)
                staged = []
                self.written = (lintra_path, geojson_path)
                sync_folder(out_dir)
        finally:
            for path in staged:
                # The GeoJSON writer leaves its own ".tmp" sibling when it fails.
                for leftover in (path, path.with_name(path.name + ".tmp")):
                    with contextlib.suppress(FileNotFoundError):
                        leftover.unlink()
        crs = "EPSG:4326" if to_wgs84 else self.cfg["data"]["crs"]
        self.log(f"wrote {lintra_path}")
        self.log(f"wrote {geojson_path} ({len(doc.annotations)} features, {crs})")
        return lintra_path, geojson_path


def format_metrics(m):
    return (f"precision {m['precision']:.3f}  recall {m['recall']:.3f}  f1 {m['f1']:.3f}  "
            f"({m['true_positives']} matched of {m['predictions']} predicted and {m['ground_truth']} "
            f"true lines; same category, mean vertex distance <= {m['max_distance']:g} px)")


def lock_output(out_dir):
    """Create ``out_dir`` if need be, prove it writable and lock it for this run; returns the ``FolderLock``."""
    return FolderLock(ensure_writable_folder(out_dir, "--out"))


def prepare(cfg, ckpt_path, log=None):
    """Check the config, build the model and load the checkpoint into it.

    Every input error (config, checkpoint file, a checkpoint of another
    configuration) surfaces here, before any prediction.
    """
    log = log or (lambda text: print(text, flush=True))
    check_config(cfg)
    labelspace = build_labelspace(cfg)
    model = LintraCenterNet(labelspace, cfg["model"])
    ckpt = read_checkpoint(ckpt_path)
    check_compatible(cfg, ckpt, ckpt_path)
    try:
        model.load_state_dict(ckpt["model"])
    except (RuntimeError, KeyError, TypeError, AttributeError) as exc:
        raise ValueError(f"checkpoint {str(ckpt_path)!r} does not fit the model: {one_line(exc)}") from exc
    device = resolve_device(cfg["predict"]["device"])
    model.to(device).eval()
    return Predictor(cfg, labelspace, model, device, ckpt.get("step"), log)


def predict(cfg, ckpt_path, out_dir, log=None):
    """Predict, write both files into ``out_dir`` and print the metric."""
    predictor = prepare(cfg, ckpt_path, log=log)
    with lock_output(out_dir):
        doc, metrics = predictor.run()
        lintra_path, geojson_path = predictor.write(doc, out_dir)
    predictor.log(format_metrics(metrics))
    return {"lintra": lintra_path, "geojson": geojson_path, "metrics": metrics,
            "num_features": len(doc.annotations)}
