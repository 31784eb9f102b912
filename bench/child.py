"""One measurement in a fresh process; prints one line "@@result {JSON}" on stdout.

    child.py LIBRARY INSTANCE_FILE [--threads K] [--dump QUBO.npz]

With --threads K (a per-core mode) the process must already be pinned to K CPUs and have
the BLAS thread counts in its environment (bench.py does both); the library's own pool is
set to K threads through its module's set_threads, when it has one.

Exit status 0 with "status": "ok", or 3 with "status": "unavailable" (the library
cannot be imported) or "error" (it failed on this instance), and the reason.
"""

import argparse
import importlib
import json
import os
import resource
import sys
import time
import traceback

import numpy as np

import problems
from libs import Unavailable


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


if __name__ == "__main__":
    sys.exit(main())
