"""The command line as the tests run it: a tiny configuration written to a file, and the
command in a child process with a bounded wait."""

import json
import subprocess
import sys

from procenv import child_env

RUN_TIMEOUT_S = 120
CLI = [sys.executable, "-m", "ombrin_lintra.cli"]
PREFIX = "python3 -m ombrin_lintra.cli"

# Seconds per run: a small model on 64-pixel images, one step.
TINY = {
    "labelspace": [{"name": "road", "n_points": 4}, {"name": "fence", "n_points": 3}],
    "model": {"d_model": 16, "num_instances": 5, "out_indices": [1, 2]},
    "data": {"image_size": 64, "num_train": 16, "num_val": 4, "max_instances": 2},
    "train": {"steps": 1, "batch_size": 2, "log_every": 1, "num_threads": 2},
    "predict": {"score_threshold": 0.0},
}


def config(path, **sections):
    """TINY with ``sections`` merged in (a mapping updates its section, anything else replaces
    it), written to ``path``."""
    cfg = json.loads(json.dumps(TINY))
    for name, values in sections.items():
        if isinstance(values, dict):
            cfg.setdefault(name, {}).update(values)
        else:
            cfg[name] = values
    # JSON (which YAML reads too), so that NaN and the infinities travel as numbers.
    path.write_text(json.dumps(cfg))
    return path


def run_cli(*argv, python=sys.executable, env=None, timeout=RUN_TIMEOUT_S):
    return subprocess.run([python, "-m", "ombrin_lintra.cli", *argv], env=env or child_env(),
                          capture_output=True, text=True, timeout=timeout)


def one_line(stderr):
    """The one line a command wrote to stderr, with no traceback."""
    lines = stderr.strip().splitlines()
    assert len(lines) == 1, stderr
    assert "Traceback" not in stderr
    return lines[0]
