"""Micro-benchmark of the polynomial core; prints terms per second.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_poly.py
Variables come from the test-only extension, standing in for a variable generator.
"""

import math
import time

import zandrel
import _zandrel_testing as testing

Binary = zandrel.VariableType.Binary
Real = zandrel.VariableType.Real


def timed(label, terms, fn, repeat=3):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<52} {terms:>10,d} terms  {best * 1e3:9.1f} ms  {terms / best:14,.0f} terms/s")
    return result


def main():
    n = 10**5
    xs = testing.make_variables([(Binary, None, None, None)] * n)
    coefs = [1.0 + (i % 7) * 0.25 for i in range(n)]

    def linear_sum():
        s = zandrel.Poly()
        for c, x in zip(coefs, xs):
            s += c * x
        return s

    timed("sum(c_i x_i) with += over 10^5 variables", n, linear_sum)

    m = 10**3
    lin = zandrel.Poly()
    for c, x in zip(coefs[:m], xs[:m]):
        lin += c * x
    square = timed("square of a 10^3-term linear polynomial", m * m, lambda: lin * lin)
    print(f"{'':<52} (result has {len(square):,d} terms)")

    # A 10^6-term quadratic polynomial: the square of 1414 real variables gives ~10^6 distinct terms.
    k = 1414
    rs = testing.make_variables([(Real, None, None, None)] * k)
    lin_r = zandrel.Poly()
    for i, r in enumerate(rs):
        lin_r += (1.0 + i % 5) * r
    big = lin_r * lin_r
    terms = len(big)
    values = testing.make_values(rs[0], [0.5 + (i % 3) for i in range(k)])
    half = testing.make_values(rs[0], [0.5 if i % 2 else float("nan") for i in range(k)])
    timed("evaluate a 10^6-term polynomial", terms, lambda: big.evaluate(values))
    timed("partial evaluate (half the variables)", terms, lambda: big.evaluate(half, None))
    mapping = {r: 2.0 for r in rs[::2]}
    timed("substitute numbers for half the variables", terms, lambda: big.substitute(mapping))
    mapping_poly = {rs[i]: rs[i + 1] + 1 for i in range(0, k - 1, 2)}
    timed("substitute polynomials for half the variables", terms, lambda: big.substitute(mapping_poly), repeat=1)


if __name__ == "__main__":
    main()
