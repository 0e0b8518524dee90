"""Command line: ``python3 -m ombrin_lintra.cli {train,predict,check-env}``.

``train`` also runs under ``torchrun``, one process per device. A problem with
the input (a bad configuration, a missing file, a checkpoint that does not
fit) ends the command with status 2 and one line on stderr, before any work.
"""

import argparse
import contextlib
import importlib
import json
import signal
import sys
import warnings

from ombrin_lintra.files import interrupts_held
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


def _fail(command, exc, status=2):
    if _Interrupts.seen:
        # Torch's own import, for one, turns a Ctrl-C into an error of another kind.
        raise KeyboardInterrupt from exc
    print(f"{PROG} {command}: error: {one_line(exc)}", file=sys.stderr, flush=True)
    return status


# Exit status of a command ended by Ctrl-C, as a shell reports a process killed by SIGINT.
INTERRUPTED = 130


class _Interrupts:
    """SIGINT as a KeyboardInterrupt, remembering that one came.

    Under torchrun a Ctrl-C reaches every process; a process may then fail in a
    collective because a peer has already gone. Once SIGINT has come, any failure
    is reported as the interruption.
    """

    seen = False

    def __enter__(self):
        type(self).seen = False
        self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    @classmethod
    def _handle(cls, signum, frame):
        # Later ones (torchrun passes the signal on once more) must not cut the shutdown short.
        if not cls.seen:
            cls.seen = True
            raise KeyboardInterrupt

    def __exit__(self, *exc):
        if not self.seen:
            signal.signal(signal.SIGINT, self._previous)


def _interruptible(body, report):
    """``body()``'s status; on Ctrl-C, the one line ``report()`` gives (none: silent) and status 130."""
    with _Interrupts():
        try:
            return body()
        except BaseException:
            if not _Interrupts.seen:
                raise
    text = report()
    if text:
        print(text, file=sys.stderr, flush=True)
    return INTERRUPTED


def _require_torch():
    # The python3 first on PATH often lacks PyTorch: say so instead of a traceback.
    try:
        import torch  # noqa: F401
    except ImportError as exc:
        raise RuntimeError(f"this Python ({sys.executable}) cannot import PyTorch ({one_line(exc)}); run the "
                           "command with one that has it, such as /usr/bin/python3 (the scripts in "
                           "scripts/ take it from PYTHON)") from None


def _import_command(name):
    """The module ``ombrin_lintra.<name>``, with torch and the extension modules loaded.

    A Ctrl-C while torch starts up can abort the process inside torch's own C++ set-up, or,
    landing in code that torch or torchvision build with exec(), make Python end by the
    signal after the command has reported it; it is held back until the imports are done,
    then taken as any other. torchvision, which the backbone imports when it is built, is
    loaded here for that reason; where it is missing, the backbone says so as before.
    """
    with interrupts_held():
        _require_torch()
        with contextlib.suppress(ImportError):
            importlib.import_module("torchvision.models")
        return importlib.import_module(f"ombrin_lintra.{name}")


def _load(path):
    from ombrin_lintra.config import load_config

    return load_config(path)


def _train(args):
    runs = []

    def body():
        try:
            train = _import_command("train")
            runs.append(train.prepare(_load(args.cfg)))
        except _INPUT_ERRORS as exc:
            return _fail("train", exc)
        try:
            runs[0].fit()
        except OSError as exc:  # a checkpoint that could not be written
            return _fail("train", exc, status=1)
        finally:
            runs[0].close()
        return 0

    def report():
        if not runs:
            return "interrupted before training started; no checkpoint written"
        # Under torchrun rank 0 speaks for all.
        return runs[0].interruption_text() if runs[0].info.is_main else None

    return _interruptible(body, report)


def _predict(args):
    predictors = []

    def body():
        try:
            predict = _import_command("predict")
            predictors.append(predict.prepare(_load(args.cfg), args.ckpt))
            lock = predict.lock_output(args.out)
        except _INPUT_ERRORS as exc:
            return _fail("predict", exc)
        predictor = predictors[0]
        with lock:
            doc, metrics = predictor.run()
            try:
                predictor.write(doc, args.out)
            except OSError as exc:
                return _fail("predict", exc)
        predictor.log(predict.format_metrics(metrics))
        return 0

    def report():
        if predictors and predictors[0].written:
            return f"interrupted; predictions written to {args.out}"
        return f"interrupted; nothing written to {args.out}"

    return _interruptible(body, report)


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
