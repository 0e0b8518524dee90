"""The trainer: the baseline detector on synthetic lines, one process or one per device.

``prepare(cfg)`` builds everything and fails on a bad configuration before any
training step; ``TrainingRun.fit()`` then trains, logs on rank 0 and writes
checkpoints. Under ``torchrun`` every process runs the same code and
``ombrin_lintra.utils.dist`` joins them.
"""

import math
import time
from pathlib import Path

import torch

from ombrin_lintra.assemble import build_labelspace, resolve_device
from ombrin_lintra.checkpoint import (  # noqa: F401 (CHECKPOINT_FORMAT: kept in the trainer's namespace)
    CHECKPOINT_FORMAT, checkpoint_payload, read_checkpoint, save_checkpoint)
from ombrin_lintra.config import check_config, usable_cores
from ombrin_lintra.data import synthetic
from ombrin_lintra.files import FolderLock, ensure_writable_folder, interrupts_held
from ombrin_lintra.losses.heatcrit import CenterNetPolylineLoss
from ombrin_lintra.models.gridspot import LintraCenterNet
from ombrin_lintra.utils import dist
from ombrin_lintra.utils.runstamp import collect_env

CHECKPOINT_NAME = "checkpoint.pt"


def build_model_and_loss(cfg):
    """Label space, model and loss from a checked config; the model and loss check their sections."""
    labelspace = build_labelspace(cfg)
    model = LintraCenterNet(labelspace, cfg["model"])
    loss_fn = CenterNetPolylineLoss(labelspace, cfg["loss"])
    return labelspace, model, loss_fn


# More threads than this buy little for these small convolutions and hurt on a busy machine.
MAX_AUTO_THREADS = 8


def thread_count(requested, world_size):
    """Torch threads for one process: the requested count, or the cores shared out."""
    if requested:
        return int(requested)
    return max(1, min(MAX_AUTO_THREADS, usable_cores() // max(1, world_size)))


def lr_factor(step, warmup, total):
    """Linear warm-up over ``warmup`` steps, then a cosine decay to 10% at ``total``."""
    if warmup and step < warmup:
        return (step + 1) / warmup
    span = max(1, total - warmup)
    progress = min(1.0, (step - warmup) / span)
    return 0.1 + 0.9 * 0.5 * (1.0 + math.cos(math.pi * progress))


def unwrap(model):
    return model.module if isinstance(model, torch.nn.parallel.DistributedDataParallel) else model


class TrainingRun:
    """Everything one process needs to train; built by ``prepare``."""

    def __init__(self, cfg, info, labelspace, model, loss_fn, optimizer, data, device, out_dir, log):
        self.cfg = cfg
        self.info = info
        self.labelspace = labelspace
        self.model = model
        self.loss_fn = loss_fn
        self.optimizer = optimizer
        self.data = data
        self.device = device
        self.out_dir = out_dir
        self.log = log
        self.step = 0
        self.history = []  # (step, averaged losses) at every progress line, on every rank
        self.checkpoint_path = out_dir / CHECKPOINT_NAME
        self.saved_step = None  # the step of the last checkpoint this run wrote
        self.lock = None  # rank 0's lock on out_dir, held until close()

    def _say(self, text):
        if self.info.is_main:
            self.log(text)

    def batches(self):
        """Endless batches of this rank's share of each epoch's shuffled sample order."""
        tcfg, dcfg = self.cfg["train"], self.cfg["data"]
        epoch = 0
        while True:
            # Folded into the generator's 64-bit seed range, whatever the configured seed.
            order = torch.randperm(len(self.data), generator=torch.Generator().manual_seed(
                (dcfg["seed"] * 1000003 + epoch) % (1 << 63))).tolist()
            # Every rank gets the same number of samples, so every rank runs the same number of steps.
            shard = dist.shard_indices(order, self.info.rank, self.info.world_size)
            loader = torch.utils.data.DataLoader(
                self.data, batch_size=tcfg["batch_size"], sampler=shard, collate_fn=synthetic.collate,
                num_workers=dcfg["num_workers"], drop_last=len(shard) >= tcfg["batch_size"])
            for batch in loader:
                yield batch
            epoch += 1

    def fit(self):
        tcfg = self.cfg["train"]
        steps, log_every = tcfg["steps"], tcfg["log_every"]
        base_lrs = [g["lr"] for g in self.optimizer.param_groups]
        params = [p for g in self.optimizer.param_groups for p in g["params"]]
        names = list(self.loss_fn.weights) + ["loss_total"]
        # Summed as tensors: no device round trip per step.
        window = {k: 0.0 for k in names}
        window_steps, window_start = 0, time.perf_counter()
        batches = self.batches()
        self.model.train()
        while self.step < steps:
            images, targets, _ = next(batches)
            images = images.to(self.device, non_blocking=True)
            targets = {k: v.to(self.device, non_blocking=True) for k, v in targets.items()}
            factor = lr_factor(self.step, tcfg["warmup_steps"], steps)
            for group, base in zip(self.optimizer.param_groups, base_lrs):
                group["lr"] = base * factor

            losses = self.loss_fn(self.model(images), targets)
            self.optimizer.zero_grad(set_to_none=True)
            losses["loss_total"].backward()
            if tcfg["grad_clip"] > 0:
                torch.nn.utils.clip_grad_norm_(params, tcfg["grad_clip"])
            self.optimizer.step()
            self.step += 1

            for k in names:
                window[k] = window[k] + losses[k].detach()
            window_steps += 1
            if self.step % log_every == 0 or self.step == steps:
                # A collective: every rank reaches it at the same steps.
                means = dist.reduce_scalars({k: float(v) / window_steps for k, v in window.items()})
                elapsed = time.perf_counter() - window_start
                rate = window_steps * tcfg["batch_size"] * self.info.world_size / max(elapsed, 1e-9)
                self.history.append((self.step, dict(means)))
                self._say(f"step {self.step}/{steps}  "
                          + "  ".join(f"{k} {means[k]:.4f}" for k in names)
                          + f"  lr {tcfg['lr'] * factor:.2e}  {rate:.1f} samples/s")
                window = {k: 0.0 for k in names}
                window_steps, window_start = 0, time.perf_counter()
            if tcfg["ckpt_every"] and self.step % tcfg["ckpt_every"] == 0 and self.step < steps:
                self.save()
        self.save(last=True)
        return self.checkpoint_path

    def save(self, last=False):
        """Rank 0 writes the checkpoint once every rank has finished the step.

        A failed periodic write raises ``OSError`` on every rank, so none waits for
        rank 0 in the next step. After the last one no rank waits; and a broadcast
        as the group's last work hangs torch 1.13's gloo teardown, so it is left out.
        """
        dist.barrier(self.info)
        problem = None
        if self.info.is_main:
            payload = checkpoint_payload(
                self.step, unwrap(self.model), self.optimizer, self.cfg, self.info.world_size, collect_env())
            try:
                # A Ctrl-C waits until saved_step tells what the file holds.
                with interrupts_held():
                    save_checkpoint(self.checkpoint_path, payload)
                    self.saved_step = self.step
            except OSError as exc:
                problem = str(exc)
        if not last:
            problem = dist.broadcast_object(problem)
        if problem:
            raise OSError(problem)
        self._say(f"checkpoint written: {self.checkpoint_path} (step {self.step})")

    def interruption_text(self):
        """The line that reports a Ctrl-C: where training stood and what is on disk."""
        if self.saved_step is None:
            saved = "no checkpoint written"
        else:
            saved = f"last checkpoint: {self.checkpoint_path} (step {self.saved_step})"
        return f"interrupted at step {self.step}; {saved}"

    def close(self):
        """Release the output folder and leave the process group."""
        if self.lock is not None:
            self.lock.release()
            self.lock = None
        dist.cleanup()


def prepare(cfg, log=None):
    """Check the config, build model, loss, data and optimiser, join the process group.

    Every configuration error surfaces here, before any training step.
    """
    log = log or (lambda text: print(text, flush=True))
    check_config(cfg)
    tcfg = cfg["train"]
    # The same seed on every rank: the ranks start from the same weights.
    torch.manual_seed(tcfg["seed"])
    labelspace, model, loss_fn = build_model_and_loss(cfg)
    data = synthetic.from_config(labelspace, cfg["data"], "train")

    info = dist.setup_distributed()
    lock = None
    try:
        torch.set_num_threads(thread_count(tcfg["num_threads"], info.world_size))
        device = resolve_device(tcfg["device"], info.local_rank)
        model.to(device)
        groups = model.param_groups(tcfg["lr"], tcfg["lr_backbone_mult"], weight_decay=tcfg["weight_decay"])
        optimizer = torch.optim.AdamW(groups)
        if info.enabled:
            # Gloo cannot broadcast bool tensors; the bool buffers are tables every
            # rank builds identically from the label space, so DDP may skip them.
            ddp = torch.nn.parallel.DistributedDataParallel
            ddp._set_params_and_buffers_to_ignore_for_model(
                model, [name for name, buf in model.named_buffers() if buf.dtype == torch.bool])
            # Only level 0 of the neck feeds the heads: the other levels' output
            # convolutions get no gradient, which DDP must be told about.
            model = ddp(
                model, device_ids=[device.index] if device.type == "cuda" else None,
                find_unused_parameters=True)
        out_dir = Path(tcfg["out_dir"])
        problem = None
        if info.is_main:
            try:
                ensure_writable_folder(out_dir, "train.out_dir")
            except OSError as exc:
                problem = str(exc)
        if info.is_main and not problem:
            try:
                lock = FolderLock(out_dir)
            except OSError as exc:
                problem = str(exc)
        # The other ranks learn of rank 0's failure instead of waiting for it in a collective.
        problem = dist.broadcast_object(problem)
        if problem:
            raise OSError(problem)
    except BaseException:
        if lock is not None:
            lock.release()
        dist.cleanup()
        raise
    run = TrainingRun(cfg, info, labelspace, model, loss_fn, optimizer, data, device, out_dir, log)
    run.lock = lock
    mcfg = cfg["model"]
    run._say(f"training lintra_centernet ({mcfg['backbone']}, d_model {mcfg['d_model']}, "
             f"{unwrap(model).num_params()} parameters) on {labelspace.num_classes} categories "
             f"{labelspace.names}: {tcfg['steps']} steps, batch {tcfg['batch_size']} x {info.world_size} "
             f"process(es), device {device}, {torch.get_num_threads()} threads per process"
             + (_replacing(run.checkpoint_path) if info.is_main else ""))
    return run


def _replacing(path):
    """What the start-up line says of a checkpoint that this run will replace."""
    if not path.exists():
        return ""
    try:
        what = f"step {read_checkpoint(path)['step']}"
    except (OSError, ValueError):
        what = "not a readable checkpoint"
    return f"; replacing {path} ({what})"


def train(cfg, log=None):
    """Train as ``cfg`` says; returns the finished ``TrainingRun``."""
    run = prepare(cfg, log=log)
    try:
        run.fit()
    finally:
        run.close()
    return run

