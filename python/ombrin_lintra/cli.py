"""Command line: ``python3 -m ombrin_lintra.cli {train,predict,check-env}``.

``train`` also runs under ``torchrun``, one process per device. A problem with
the input (a bad configuration, a missing file, a checkpoint that does not
fit) ends the command with status 2 and one line on stderr, before any work.
"""

import argparse
import json
import sys
import warnings

from ombrin_lintra.folders import ensure_writable_folder
from ombrin_lintra.messages import one_line

PROG = "python3 -m ombrin_lintra.cli"

# What a bad input raises while the command is being set up.
_INPUT_ERRORS = (ValueError, TypeError, KeyError, OSError, RuntimeError)


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description="Train and run the polyline detector.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("train", help="train on synthetic lines (under torchrun: one process per device)")
    p.add_argument("--cfg", required=True, metavar="FILE", help="configuration file (YAML or JSON)")

    p = sub.add_parser("predict", help="predict synthetic evaluation images, write LintraJSON and GeoJSON")
    p.add_argument("--cfg", required=True, metavar="FILE", help="configuration file (YAML or JSON)")
    p.add_argument("--ckpt", required=True, metavar="CKPT", help="checkpoint written by train")
    p.add_argument("--out", required=True, metavar="DIR", help="output directory")

    p = sub.add_parser("check-env", help="print the environment snapshot")
    p.add_argument("--json", action="store_true", help="print it as JSON")
    return parser


def _fail(command, exc):
    print(f"{PROG} {command}: error: {one_line(exc)}", file=sys.stderr, flush=True)
    return 2


def _require_torch():
    # The python3 first on PATH often lacks PyTorch: say so instead of a traceback.
    try:
        import torch  # noqa: F401
    except ImportError as exc:
        raise RuntimeError(f"this Python ({sys.executable}) cannot import PyTorch ({one_line(exc)}); run the "
                           "command with one that has it, such as /usr/bin/python3 (the scripts in "
                           "scripts/ take it from PYTHON)") from None


def _load(path):
    from ombrin_lintra.config import load_config

    return load_config(path)


def _train(args):
    try:
        _require_torch()
        from ombrin_lintra import train

        run = train.prepare(_load(args.cfg))
    except _INPUT_ERRORS as exc:
        return _fail("train", exc)
    try:
        run.fit()
    finally:
        from ombrin_lintra.utils import dist

        dist.cleanup()
    return 0


def _predict(args):
    try:
        _require_torch()
        from ombrin_lintra import predict

        predictor = predict.prepare(_load(args.cfg), args.ckpt)
        ensure_writable_folder(args.out, "--out")
    except _INPUT_ERRORS as exc:
        return _fail("predict", exc)
    doc, metrics = predictor.run()
    try:
        predictor.write(doc, args.out)
    except OSError as exc:
        return _fail("predict", exc)
    predictor.log(predict.format_metrics(metrics))
    return 0


def _check_env(args):
    from ombrin_lintra.utils.runstamp import collect_env

    env = collect_env()
    if args.json:
        print(json.dumps(env, indent=2))
    else:
        width = max(len(k) for k in env)
        for key, value in env.items():
            print(f"{key:<{width}}  {value}")
    return 0


def main(argv=None):
    # The dense-target builder uses scatter_reduce, which torch 1.13 flags as beta on every call.
    warnings.filterwarnings("ignore", message=r"scatter_reduce\(\) is in beta")
    args = _parser().parse_args(argv)
    handler = {"train": _train, "predict": _predict, "check-env": _check_env}[args.command]
    return handler(args)


if __name__ == "__main__":
    sys.exit(main())
