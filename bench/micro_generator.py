"""Micro-benchmark of variable generation and the PolyArray reductions; prints elements per second.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_generator.py
"""

import math
import time

import zandrel
import _zandrel_testing as testing


def timed(label, count, fn, repeat=3):
    best = math.inf
    result = None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<50} {count:>10,d} elements  {best * 1e3:9.1f} ms  {count / best:14,.0f} elements/s")
    return result


def main():
    n = 1000
    # Each call on a fresh generator: records, names and elements, not the growth of an old allocator.
    timed('array("Binary", 1000, 1000)', n * n, lambda: zandrel.VariableGenerator().array("Binary", n, n))
    timed('array("Binary", 10**6) (one dimension)', n * n,
          lambda: zandrel.VariableGenerator().array("Binary", n * n))
    timed('array("Integer", (1000, 1000), (0, 7))', n * n,
          lambda: zandrel.VariableGenerator().array("Integer", (n, n), (0, 7)))

    g = zandrel.VariableGenerator()
    q = g.array("Binary", n, n)
    timed("q.sum()", n * n, lambda: q.sum())
    timed("q.sum(0)", n * n, lambda: q.sum(0))
    timed("q.sum(1)", n * n, lambda: q.sum(1))
    timed("q.T.sum(1) (transposed view)", n * n, lambda: q.T.sum(1))
    timed("q.sum((0, 1))", n * n, lambda: q.sum((0, 1)))

    values = testing.make_values(q[0, 0], [float(i % 2) for i in range(n * n)])
    timed("q.evaluate(values)", n * n, lambda: q.evaluate(values))
    timed("q.evaluate(values, None)", n * n, lambda: q.evaluate(values, None), repeat=1)
    consts = q.evaluate(values, None)
    timed("to_numpy of 10^6 constants", n * n, lambda: consts.to_numpy())
    timed("q.repeat(2, axis=1)", 2 * n * n, lambda: q.repeat(2, axis=1), repeat=1)
    timed("q.take(list(range(0, 1000, 2)), axis=1)", n * n // 2,
          lambda: q.take(list(range(0, n, 2)), axis=1), repeat=1)


if __name__ == "__main__":
    main()
