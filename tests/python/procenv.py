"""Environment for the child processes that tests start: the package on the path, and
collectives kept on the loopback interface."""

import os
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH")]))
    env["GLOO_SOCKET_IFNAME"] = "lo"
    env.update(extra)
    return env
