#!/usr/bin/env bash
# The main job on a fresh machine: set up and build, then train the baseline detector
# for a few hundred CPU steps on synthetic georeferenced lines, predict held-out images,
# write LintraJSON and GeoJSON, and print precision and recall against the ground truth.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
PYTHON=${PYTHON:-/usr/bin/python3}
CFG=configs/demo.yaml
OUT=runs/demo  # train.out_dir of $CFG
export PYTHONPATH=python${PYTHONPATH:+:$PYTHONPATH}

"$PYTHON" -m ombrin_lintra.cli check-env
"$PYTHON" -m ombrin_lintra.cli train --cfg "$CFG"
"$PYTHON" -m ombrin_lintra.cli predict --cfg "$CFG" --ckpt "$OUT/checkpoint.pt" --out "$OUT/predictions"
if command -v ogrinfo >/dev/null; then
  ogrinfo -ro -so -al "$OUT/predictions/predictions.geojson" | grep -E "^(Layer name|Geometry|Feature Count|Extent):"
fi
