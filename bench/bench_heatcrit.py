"""Dense targets and baseline loss: windowed splat (ombrin_lintra.losses.heatcrit) against the
whole-grid plain PyTorch formulation of the tests.

    PYTHONPATH=python /usr/bin/python3 bench/bench_heatcrit.py [--device cuda] [--threads 4]

Times are medians over repeated calls in this process. Peak memory is the peak of tensor memory
allocated during one call, above what was live before it: on CUDA from
torch.cuda.max_memory_allocated; on CPU by replaying, in time order, the allocation and free
events that torch.profiler records with profile_memory=True (tensor memory from PyTorch's CPU
allocator, not process RSS).
"""
import argparse
import os
import statistics
import sys
import time
import warnings

import torch
from torch.profiler import ProfilerActivity, profile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from plain_heatcrit import random_batch, real_instances, ref_build_dense_targets, ref_loss  # noqa: E402

from ombrin_lintra.labelspace import LabelSpace  # noqa: E402
from ombrin_lintra.losses import heatcrit as hc  # noqa: E402

warnings.filterwarnings("ignore", message="scatter_reduce.*beta")

B, K, HC, WC, M, P = 8, 3, 128, 128, 400, 8


def sync(device):
    if device.type == "cuda":
        torch.cuda.synchronize(device)


def median_ms(fn, device, repeat):
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        sync(device)
        t0 = time.perf_counter()
        fn()
        sync(device)
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def peak_mib(fn, device):
    if device.type == "cuda":
        sync(device)
        base = torch.cuda.memory_allocated(device)
        torch.cuda.reset_peak_memory_stats(device)
        fn()
        sync(device)
        return (torch.cuda.max_memory_allocated(device) - base) / 2**20
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        fn()
    # Every allocation (+bytes) and free (-bytes) the profiler saw, in time order.
    events = sorted((e for e in prof.profiler.kineto_results.events() if e.name() == "[memory]"),
                    key=lambda e: e.start_us())
    live = peak = 0
    for e in events:
        live += e.nbytes()
        peak = max(peak, live)
    return peak / 2**20


def compare(title, fast, plain, device, repeat, goal):
    t_fast, t_plain = median_ms(fast, device, repeat), median_ms(plain, device, repeat)
    m_fast, m_plain = peak_mib(fast, device), peak_mib(plain, device)
    speedup = t_plain / t_fast
    verdict = "ok" if goal is None or speedup >= goal else "BELOW GOAL"
    goal_text = "" if goal is None else f" (goal >= {goal:.0f}x: {verdict})"
    print(f"{title}")
    print(f"  windowed   {t_fast:9.2f} ms   peak {m_fast:8.2f} MiB")
    print(f"  whole-grid {t_plain:9.2f} ms   peak {m_plain:8.2f} MiB")
    print(f"  speed-up   {speedup:9.1f}x{goal_text}")
    return speedup


def run(device, repeat, span, label, goals):
    outputs, targets = random_batch(B, K, HC, WC, M, P, seed=0, span=span, device=device)
    args = (*real_instances(targets), B, K, HC, WC)
    radius = hc.build_dense_targets(*args)["radius"]
    print(f"\n== {label}: B={B} K={K} Hc=Wc={HC} M={M} P={P}, radius mean "
          f"{radius.float().mean().item():.2f} max {radius.max().item()}")

    compare("build_dense_targets", lambda: hc.build_dense_targets(*args),
            lambda: ref_build_dense_targets(*args), device, repeat, goals[0])

    loss = hc.CenterNetPolylineLoss(LabelSpace([{"name": f"c{i}", "n_points": P} for i in range(K)]))

    def fast_step():
        loss(outputs, targets)["loss_total"].backward()

    def plain_step():
        ref_loss(outputs, targets)["loss_total"].backward()

    compare("CenterNetPolylineLoss forward + backward", fast_step, plain_step, device, repeat, goals[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=20)
    a = parser.parse_args()
    torch.set_num_threads(a.threads)
    device = torch.device(a.device)
    print(f"torch {torch.__version__}, device {device}, {torch.get_num_threads()} threads")
    # Road- and edge-like polylines spanning 2% to 35% of the image: the case the goals are for.
    run(device, a.repeat, (0.02, 0.35), "typical polylines", (10, 2))
    # Lines across the whole image: every instance gets the window of the largest radius.
    run(device, a.repeat, (0.5, 1.4), "image-spanning polylines (no goal)", (None, None))


if __name__ == "__main__":
    main()
