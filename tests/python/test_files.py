"""The host's file replacement and Ctrl-C holding, in process."""

import os
import signal
import stat

import pytest

from ombrin_lintra.files import interrupts_held, replace_file


def test_a_replaced_file_has_the_permissions_the_umask_gives(tmp_path):
    target = tmp_path / "f"
    old = os.umask(0o027)
    try:
        replace_file(target, b"data")
    finally:
        os.umask(old)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes() == b"data" and os.listdir(tmp_path) == ["f"]


def test_a_failed_replacement_names_the_target_and_leaves_no_temporary(tmp_path):
    target = tmp_path / "f"
    target.write_bytes(b"old")
    os.mkdir(tmp_path / "d")
    with pytest.raises(IsADirectoryError) as err:
        replace_file(tmp_path / "d", b"new")
    assert err.value.filename == str(tmp_path / "d")
    assert sorted(os.listdir(tmp_path)) == ["d", "f"] and target.read_bytes() == b"old"


def test_ctrl_c_is_held_until_the_block_ends():
    done = []
    with pytest.raises(KeyboardInterrupt):
        with interrupts_held():
            with interrupts_held():
                signal.raise_signal(signal.SIGINT)
                done.append("inner")
            done.append("outer")
    assert done == ["inner", "outer"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
