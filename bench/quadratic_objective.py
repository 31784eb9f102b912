"""Quadratic-objective benchmark: the objective x^T Q x of n binary variables from a dense float64
NumPy matrix Q (a share of its entries zero), built as

    zandrel   x @ Q @ x                        (PolyArray of the variables; also with set_num_threads(1))
    dimod     BinaryQuadraticModel(Q, "BINARY")
    PyQUBO    sum(Q[i, j] * x[i] * x[j] for every nonzero Q[i, j]), then compile()

Each measurement runs in a fresh process (the objective built --runs times; best and median
reported) with its peak resident memory. Each library's objective is checked on random 0/1
assignments against NumPy's s^T Q s (relative 1e-9), and its term count against the nonzero
entries of Q: a zero coefficient makes no term.

    PYTHONPATH=build .venv/bin/python bench/quadratic_objective.py                 # n = 500, 1000, 2000
    PYTHONPATH=build .venv/bin/python bench/quadratic_objective.py --sizes 2000 --runs 5 --libraries zandrel,dimod

Prints a table; --output also writes it as CSV (the published run is bench/results/quadratic_objective.csv).
Peers missing from the environment are reported as unavailable (pip install dimod pyqubo); the README
of this folder describes the other benchmark.
"""

import argparse
import csv
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

LIBRARIES = ["zandrel", "zandrel-1-thread", "dimod", "pyqubo"]
SAMPLES = 3


def matrix(n, zeros, seed):
    rng = np.random.default_rng(seed)
    q = rng.random((n, n))
    q[rng.random((n, n)) < zeros] = 0.0
    return q


def samples(n, seed):
    return np.random.default_rng(seed + 1).integers(0, 2, size=(SAMPLES, n))


def expected_terms(q):
    """Distinct monomials of x^T Q x over binary variables: x_i for a nonzero Q[i, i], x_i x_j
    (i < j) when Q[i, j] or Q[j, i] is nonzero (entries are not negative, so nothing cancels)."""
    upper = (q + q.T) != 0
    return int(np.count_nonzero(np.diag(q))) + int(np.count_nonzero(np.triu(upper, 1)))


# ---- children: one library, one size, several runs ----------------------------------------------


def build_zandrel(q, threads):
    import zandrel

    if threads is not None:
        zandrel.set_num_threads(threads)
    x = zandrel.VariableGenerator().array("Binary", q.shape[0])

    def build():
        return x @ q @ x

    def check(f, s):
        energies = []
        for row in s:
            energies.append(sum(c * all(row[i] for i in key) for key, c in f.as_dict().items()))
        return len(f), energies

    return build, check


def build_dimod(q):
    import dimod

    def build():
        return dimod.BinaryQuadraticModel(q, "BINARY")

    def check(bqm, s):
        terms = bqm.num_interactions + sum(1 for v in bqm.linear.values() if v != 0)
        return terms, [bqm.energy(dict(enumerate(row))) for row in s]

    return build, check


def build_pyqubo(q):
    from pyqubo import Array

    n = q.shape[0]
    x = Array.create("x", shape=n, vartype="BINARY")
    rows, cols = np.nonzero(q)
    entries = list(zip(rows.tolist(), cols.tolist(), q[rows, cols].tolist()))

    def build():
        return sum(c * x[i] * x[j] for i, j, c in entries).compile()

    def check(model, s):
        qubo, offset = model.to_qubo()
        index = {f"x[{i}]": i for i in range(n)}
        energies = []
        for row in s:
            energies.append(offset + sum(c * row[index[a]] * row[index[b]] for (a, b), c in qubo.items()))
        return len(qubo), energies

    return build, check


def child(library, n, zeros, seed, runs):
    q = matrix(n, zeros, seed)
    if library == "zandrel":
        build, check = build_zandrel(q, None)
    elif library == "zandrel-1-thread":
        build, check = build_zandrel(q, 1)
    elif library == "dimod":
        build, check = build_dimod(q)
    else:
        build, check = build_pyqubo(q)
    times = []
    result = None
    for _ in range(runs):
        result = None
        start = time.perf_counter()
        result = build()
        times.append(time.perf_counter() - start)
    terms, energies = check(result, samples(n, seed))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"times": times, "terms": terms, "energies": [float(e) for e in energies], "peak_mib": peak}))


# ---- parent -------------------------------------------------------------------------------------


def measure(library, n, args):
    command = [sys.executable, __file__, "--child", library, "--sizes", str(n), "--zeros", str(args.zeros),
               "--seed", str(args.seed), "--runs", str(args.runs)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return {"status": "timeout"}
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["failed"])[-1]
        return {"status": "unavailable" if "ModuleNotFoundError" in done.stderr else "error", "detail": last}
    out = json.loads(done.stdout.strip().splitlines()[-1])
    q = matrix(n, args.zeros, args.seed)
    want = [float(s @ q @ s) for s in samples(n, args.seed)]
    right = all(abs(e - w) <= 1e-9 * max(1.0, abs(w)) for e, w in zip(out["energies"], want))
    right = right and out["terms"] == expected_terms(q)
    out["status"] = "ok" if right else "wrong"
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="500,1000,2000")
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--zeros", type=float, default=0.1, help="share of zero entries of Q")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per measurement")
    parser.add_argument("--output", help="also write the rows to this CSV file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.child:
        child(args.child, sizes[0], args.zeros, args.seed, args.runs)
        return

    rows = []
    print(f"{'n':>6} {'library':<18} {'best s':>9} {'median s':>9} {'terms':>10} {'peak MiB':>9}  status")
    for n in sizes:
        for library in args.libraries.split(","):
            if library == "pyqubo" and any(r["library"] == library and r["status"] == "timeout" for r in rows):
                out = {"status": "skipped after a timeout"}
            else:
                out = measure(library, n, args)
            times = out.get("times")
            row = {"n": n, "library": library, "status": out["status"],
                   "best_s": min(times) if times else "", "median_s": statistics.median(times) if times else "",
                   "terms": out.get("terms", ""), "peak_mib": round(out["peak_mib"]) if "peak_mib" in out else ""}
            rows.append(row)
            best = f"{row['best_s']:9.3f}" if times else f"{'-':>9}"
            median = f"{row['median_s']:9.3f}" if times else f"{'-':>9}"
            print(f"{n:>6} {library:<18} {best} {median} {row['terms']:>10} {row['peak_mib']:>9}  {out['status']}"
                  + (f" ({out['detail']})" if "detail" in out else ""), flush=True)
    if not args.output:
        return
    with open(args.output, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


if __name__ == "__main__":
    main()
