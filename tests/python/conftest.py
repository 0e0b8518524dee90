"""Tests mirror the package: tests/python/models/test_gridspot.py tests
ombrin_lintra.models.gridspot. pytest puts this folder on sys.path, so the tests in every
sub-folder import the shared helpers here (procenv, plain_heatcrit) by name."""

import pytest

from clirun import config, run_cli


@pytest.fixture(scope="session")
def tiny_checkpoint(tmp_path_factory):
    """A tiny configuration file and its one-step checkpoint, made through the command line."""
    root = tmp_path_factory.mktemp("tiny")
    cfg = config(root / "tiny.json", train={"out_dir": str(root / "run")})
    done = run_cli("train", "--cfg", str(cfg))
    assert done.returncode == 0, done.stderr
    return cfg, root / "run" / "checkpoint.pt"
