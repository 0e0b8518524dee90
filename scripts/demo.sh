#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, then a short run of the system.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
PYTHON=${PYTHON:-/usr/bin/python3}
PYTHONPATH=python "$PYTHON" - <<'PY'
import torch
from ombrin_lintra import __version__
from ombrin_lintra.losses import vertcrit
pred = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]])
gt = torch.tensor([[[0.0, 0.0], [1.0, 1.0], [1.0, 1.0]]])
valid = torch.tensor([[True, True, False]])
print("ombrin_lintra", __version__, "masked_point_l1 =", vertcrit.masked_point_l1(pred, gt, valid).item())
PY
