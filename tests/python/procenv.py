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


def libuv_store_refused():
    """True on a PyTorch that asks for a libuv TCP store by default but was built without libuv."""
    import datetime

    import torch.distributed as tdist

    try:
        tdist.TCPStore("127.0.0.1", 0, 1, True, datetime.timedelta(seconds=10),
                       wait_for_workers=False, use_libuv=True)
    except TypeError:  # no use_libuv keyword: only the classic store exists
        return False
    except RuntimeError:
        return True
    return False


def torchrun_rendezvous():
    """Launcher options and environment for two processes on this machine, as the README gives
    them: torchrun's own stores cannot opt out of libuv, so without it the launcher meets through
    a file store and the workers create their group's store themselves."""
    if libuv_store_refused():
        return (["--nnodes=1", "--rdzv-backend=c10d", "--rdzv-conf=store_type=file"],
                {"TORCH_DISABLE_SHARE_RDZV_TCP_STORE": "1"})
    return ["--standalone"], {}
