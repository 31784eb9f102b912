"""One measurement in a fresh process; prints one line "@@result {JSON}" on stdout.

    child.py LIBRARY INSTANCE_FILE [--threads K] [--dump QUBO.npz]
    child.py LIBRARY INSTANCE_FILE --loop SECONDS [--keep] [--threads K]

With --threads K (a per-core mode) the process must already be pinned to K CPUs and have
the BLAS thread counts in its environment (bench.py does both); the library's own pool is
set to K threads through its module's set_threads, when it has one.

With --loop, models are formulated, converted and dropped one after another for about SECONDS
(at least LOOP_MODELS after LOOP_WARMUP models not counted); the result is the median time per
model. --keep keeps an object of the library alive for the whole loop (its keep_alive; made and
dropped before the loop without --keep).

Exit status 0 with "status": "ok", or 3 with "status": "unavailable" (the library
cannot be imported) or "error" (it failed on this instance), and the reason.
"""

import argparse
import importlib
import json
import os
import resource
import statistics
import sys
import time
import traceback

import numpy as np

import problems
from libs import Unavailable

LOOP_WARMUP = 2
LOOP_MODELS = 5


def peak_mb():
    """This process's peak resident memory. Not ru_maxrss: that one keeps the parent's
    peak across fork and exec, so a child of a large harness would report the harness."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def report(**fields):
    sys.stdout.flush()
    print("@@result " + json.dumps(fields), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("library")
    ap.add_argument("instance")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--dump")
    ap.add_argument("--loop", type=float, metavar="SECONDS")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if args.threads is not None and len(os.sched_getaffinity(0)) != args.threads:
        report(status="error", reason=f"pinned to {len(os.sched_getaffinity(0))} CPUs, "
               f"not {args.threads}")
        return 3

    inst = problems.load(args.instance)
    try:
        lib = importlib.import_module(f"libs.{args.library}")
    except Exception as e:  # not installed, or built without the features used
        report(status="unavailable", reason=f"{type(e).__name__}: {e}".strip())
        return 3

    if args.threads is not None and hasattr(lib, "set_threads"):
        lib.set_threads(args.threads)
    if args.loop is not None:
        if args.keep and not hasattr(lib, "keep_alive"):
            report(status="unavailable", reason="nothing to keep alive")
            return 3
        try:
            per_model, models = loop(lib, inst, args.loop, args.keep)
        except Exception as e:
            traceback.print_exc(file=sys.stderr)
            report(status="error", reason=f"{type(e).__name__}: {e}".strip())
            return 3
        report(status="ok", per_model=per_model, models=models)
        return 0
    base = peak_mb()
    try:
        t0 = time.perf_counter()
        model = lib.formulate(inst)
        t1 = time.perf_counter()
        qubo = lib.convert(model, inst)
        t2 = time.perf_counter()
        peak = peak_mb()
        variables, terms = lib.count(qubo, inst)
        if args.dump:
            rows, cols, coefs, offset = lib.export(qubo, inst)
            np.savez(args.dump, rows=rows, cols=cols, coefs=coefs, offset=offset)
    except Exception as e:
        traceback.print_exc(file=sys.stderr)
        status = "unavailable" if isinstance(e, (Unavailable, AttributeError, NotImplementedError)) else "error"
        report(status=status, reason=f"{type(e).__name__}: {e}".strip())
        return 3
    report(status="ok", formulate=t1 - t0, convert=t2 - t1, peak_mb=peak, base_mb=base,
           variables=int(variables), terms=int(terms))
    return 0


def loop(lib, inst, seconds, keep):
    """Median seconds per model over a loop of models formulated, converted and dropped."""
    # Made in both variants, dropped at once when not kept, so that they differ in its keeping alone:
    # making it frees large malloc chunks, which raises glibc's trim threshold for the whole process.
    kept = lib.keep_alive() if hasattr(lib, "keep_alive") else None
    if not keep:
        kept = None
    times = []
    start = time.perf_counter()
    while len(times) < LOOP_WARMUP + LOOP_MODELS or time.perf_counter() - start < seconds:
        t0 = time.perf_counter()
        result = lib.convert(lib.formulate(inst), inst)
        del result
        times.append(time.perf_counter() - t0)
    return statistics.median(times[LOOP_WARMUP:]), len(times) - LOOP_WARMUP


if __name__ == "__main__":
    sys.exit(main())
