"""Training checkpoints: what they hold, writing them safely, reading them back checked.

A checkpoint is a ``torch.save`` archive (a zip file) of tensors, integers and texts.
It is serialised in memory and written through ``ombrin_lintra.files.replace_file``,
so a full disk is an ordinary ``OSError`` and the earlier checkpoint stays whole.
Reading checks every member of the archive against its CRC first: torch.load itself
does not, and would load a damaged weight as if it were sound.
"""

import inspect
import io
import json
import zipfile
import zlib
from pathlib import Path

import torch

from ombrin_lintra.files import replace_file
from ombrin_lintra.messages import cause, one_line

CHECKPOINT_FORMAT = "ombrin_lintra.checkpoint"


def checkpoint_payload(step, model, optimizer, cfg, world_size, env):
    """What a checkpoint holds: tensors, integers and texts only.

    The non-tensor parts (configuration, environment snapshot, optimiser
    settings) travel as JSON text, so the file can be read with
    ``torch.load(weights_only=True)`` (torch 1.13's safe reader knows no
    floats). ``read_checkpoint`` turns them back.
    """
    opt = optimizer.state_dict()
    return {
        "format": CHECKPOINT_FORMAT,
        "step": int(step),
        "world_size": int(world_size),
        "model": model.state_dict(),
        "optimizer": {"state": opt["state"], "param_groups": json.dumps(opt["param_groups"])},
        "config": json.dumps(cfg, default=str),
        "env": json.dumps(env, default=str),
    }


def save_checkpoint(path, payload):
    """Write ``payload`` to ``path``, replacing it in one rename; returns the path.

    A failed write raises ``OSError`` with one line naming the file and the cause.
    """
    path = Path(path)
    buffer = io.BytesIO()
    torch.save(payload, buffer)
    try:
        replace_file(path, buffer.getbuffer())
    except OSError as exc:
        raise OSError(f"cannot write checkpoint {str(path)!r}: {cause(exc)}") from exc
    return path


def _damage(data):
    """Why the archive bytes ``data`` are damaged, or None when every member reads back intact."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            bad = archive.testzip()
    except (zipfile.BadZipFile, zlib.error, EOFError, ValueError, NotImplementedError) as exc:
        return one_line(exc)
    return None if bad is None else f"{bad!r} fails its CRC check"


def read_checkpoint(path):
    """Read a checkpoint written by the trainer; refuses anything else, naming the file.

    Returns a mapping with ``step``, ``world_size``, ``model`` (state dict),
    ``optimizer`` (state dict as the optimiser takes it), ``config`` and
    ``env``. The file is read without running code from it.
    """
    path = Path(path)
    try:
        data = path.read_bytes()
    except OSError as exc:
        raise OSError(f"cannot read checkpoint {str(path)!r}: {cause(exc)}") from exc
    # Files of another kind than a zip archive are left to torch.load to refuse.
    if zipfile.is_zipfile(io.BytesIO(data)):
        damage = _damage(data)
        if damage:
            raise ValueError(f"checkpoint {str(path)!r} is damaged: {damage}")
    kwargs = {"map_location": "cpu"}
    if "weights_only" in inspect.signature(torch.load).parameters:
        kwargs["weights_only"] = True
    try:
        raw = torch.load(io.BytesIO(data), **kwargs)
    except Exception as exc:
        raise ValueError(f"checkpoint {str(path)!r} cannot be loaded: {one_line(exc)}") from exc
    if not isinstance(raw, dict) or raw.get("format") != CHECKPOINT_FORMAT:
        raise ValueError(f"{str(path)!r} is not a training checkpoint of ombrin_lintra")
    try:
        opt = raw["optimizer"]
        ckpt = {
            "step": raw["step"],
            "world_size": raw["world_size"],
            "model": raw["model"],
            "optimizer": {"state": opt["state"], "param_groups": json.loads(opt["param_groups"])},
            "config": json.loads(raw["config"]),
            "env": json.loads(raw["env"]),
        }
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"checkpoint {str(path)!r} is incomplete or damaged: {one_line(exc)}") from exc
    # The readers index these; a part of the wrong kind is a damaged file, not a crash later.
    for key, kind in (("model", dict), ("config", dict), ("env", dict)):
        if not isinstance(ckpt[key], kind):
            raise ValueError(f"checkpoint {str(path)!r} is incomplete or damaged: {key!r} holds "
                             f"{type(ckpt[key]).__name__}, not a mapping")
    return ckpt

