"""Stage timings of the travelling-salesman QUBO pipeline (einsum, one-hot constraints, Model,
intermediate model, unconstrained polynomial) for a few sizes.

    PYTHONPATH=build python3 bench/profile_tsp.py [n ...] [--repeat R] [--stage STAGE]

With --stage, only that stage runs repeatedly (for a profiler attached to the process).
"""

import argparse
import time

import numpy as np
import zandrel


def instance(n):
    rng = np.random.default_rng(20240614 + n)
    xy = rng.uniform(0.0, 1000.0, size=(n, 2))
    d = np.sqrt(((xy[:, None, :] - xy[None, :, :]) ** 2).sum(axis=-1))
    return d, float(d.max())


def run(n, d, A, times):
    def stage(name, f):
        t = time.perf_counter()
        r = f()
        times.setdefault(name, []).append(time.perf_counter() - t)
        return r

    gen = zandrel.VariableGenerator()
    q = stage("array", lambda: gen.array("Binary", n, n))
    objective = stage("einsum", lambda: zandrel.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0)))
    constraints = stage("one_hot", lambda: zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0))
    weighted = stage("weight", lambda: A * constraints)
    model = stage("Model", lambda: zandrel.Model(objective, weighted))
    degrees = zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"})
    intermediate, mapping = stage("to_intermediate", lambda: model.to_intermediate_model(degrees))
    qubo = stage("to_unconstrained", lambda: intermediate.to_unconstrained_poly())
    return qubo


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[25, 50, 100, 150])
    ap.add_argument("--repeat", type=int, default=0, help="runs per size (default: by size)")
    args = ap.parse_args()
    order = ["array", "einsum", "one_hot", "weight", "Model", "to_intermediate", "to_unconstrained"]
    print(f"{'n':>4} " + " ".join(f"{s:>16}" for s in order) + f" {'formulate':>10} {'convert':>10} {'terms':>9}")
    for n in args.sizes:
        d, A = instance(n)
        repeat = args.repeat or max(3, int(2000 / n ** 1.5))
        times = {}
        qubo = run(n, d, A, {})  # warm-up
        for _ in range(repeat):
            run(n, d, A, times)
        best = {k: min(v) * 1e3 for k, v in times.items()}
        formulate = sum(best[k] for k in order[:5])
        convert = best["to_intermediate"] + best["to_unconstrained"]
        print(f"{n:>4} " + " ".join(f"{best[s]:>13.3f} ms" for s in order)
              + f" {formulate:>7.2f} ms {convert:>7.2f} ms {len(qubo):>9}")


if __name__ == "__main__":
    main()
