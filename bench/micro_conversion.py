"""Micro-benchmark of Model.to_intermediate_model on a travelling-salesman model.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_conversion.py [cities]
Case: n cities (default 100), binary x[i, t] (city i at step t, n^2 variables), objective
sum over t, i, j of d(i, j) x[i, t] x[j, t+1] (n^3 quadratic terms), and a one-hot constraint per
city and per step (2n constraints, whose penalties hold about n^3 quadratic terms together),
converted for a quadratic binary solver (no constraint accepted: every constraint goes by its
penalty). The first conversion generates and caches the penalties; later ones reuse them.
Reports wall time and the growth of the process's peak resident memory. Variables come from the
test-only extension when the module has no variable generator.
"""

import random
import sys
import time

import zandrel

Binary = zandrel.VariableType.Binary


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def reset_peak():
    """Sets the peak resident memory (VmHWM) to the current one."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def build(n, seed=1):
    rng = random.Random(seed)
    q = zandrel.VariableGenerator().array("Binary", (n, n))
    x = [[q[i, t] for t in range(n)] for i in range(n)]
    d = [[0 if i == j else rng.randint(1, 100) for j in range(n)] for i in range(n)]
    objective = zandrel.Poly()
    for t in range(n):
        nxt = (t + 1) % n
        for i in range(n):
            row = zandrel.Poly()
            for j in range(n):
                if d[i][j]:
                    row += d[i][j] * x[j][nxt]
            objective += x[i][t] * row
    return zandrel.Model(objective) + zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0)


def main(n=100):
    start = time.perf_counter()
    model = build(n)
    print(f"TSP {n} cities: {n * n:,d} variables, {len(model.objective):,d} objective terms, "
          f"{len(model.constraints)} constraints, built in {time.perf_counter() - start:.1f} s")
    qubo = zandrel.AcceptableDegrees({Binary: "Quadratic"})
    for label in ["first conversion (penalties generated)", "repeat conversion (penalties cached)"]:
        reset_peak()
        base_rss = status_mib("VmRSS")
        start = time.perf_counter()
        intermediate, mapping = model.to_intermediate_model(qubo)
        elapsed = time.perf_counter() - start
        growth = status_mib("VmHWM") - base_rss
        terms = len(intermediate.objective) + sum(len(c.penalty) for c in intermediate.constraints)
        print(f"{label}: {elapsed * 1e3:,.0f} ms, peak memory +{growth:,.0f} MiB "
              f"(rss {base_rss:,.0f} MiB before), {terms:,d} terms in the intermediate model, "
              f"{len(mapping):,d} mapped variables")
        del intermediate, mapping


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
