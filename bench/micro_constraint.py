"""Micro-benchmark of constraint building and penalty generation; prints constraints and terms per second.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_constraint.py
Case: one_hot along axis 1 of a 1000 x 1000 array of binary variables, then the penalty (L - 1)^2 of
every row (5 * 10^5 terms each). Variables come from the test-only extension, standing in for a
variable generator.
"""

import math
import time

import zandrel
import _zandrel_testing as testing

Binary = zandrel.VariableType.Binary


def main(rows=1000, cols=1000):
    xs = testing.make_variables([(Binary, None, None, None)] * (rows * cols))
    q = zandrel.PolyArray([xs[i * cols:(i + 1) * cols] for i in range(rows)])

    def build():
        try:
            return zandrel.one_hot(q, axis=1)
        except TypeError:
            # Without the array forms: the same constraints from the row sums.
            return zandrel.ConstraintList([zandrel.one_hot(sum_row(xs[i * cols:(i + 1) * cols])) for i in range(rows)])

    def sum_row(row):
        s = zandrel.Poly()
        for x in row:
            s += x
        return s

    build_time = math.inf
    for _ in range(3):
        start = time.perf_counter()
        cl = build()
        build_time = min(build_time, time.perf_counter() - start)
    print(f"one_hot(q, axis=1), q {rows} x {cols}: {len(cl):,d} constraints in {build_time * 1e3:.1f} ms, "
          f"{len(cl) / build_time:,.0f} constraints/s")

    # Each penalty is generated, counted and released: all of them together would not fit in memory.
    start = time.perf_counter()
    terms = 0
    for c in cl:
        penalty = testing.generate_penalty(c)
        terms += len(penalty)
        del penalty
    elapsed = time.perf_counter() - start
    print(f"penalties of all rows: {terms:,d} terms in {elapsed * 1e3:.1f} ms, {terms / elapsed:,.0f} terms/s, "
          f"{len(cl) / elapsed:,.1f} constraints/s")


if __name__ == "__main__":
    main()
