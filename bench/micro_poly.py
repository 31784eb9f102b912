"""Micro-benchmark of the polynomial core; prints terms per second.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_poly.py [--repeat N]
Variables come from the test-only extension, standing in for a variable generator; so does the
builder that adds terms one by one from NumPy arrays, as C++ code building a polynomial would. The
machine may be shared: each case reports the best of several runs.
"""

import argparse
import math
import time

import numpy as np

import zandrel
import _zandrel_testing as testing

Binary = zandrel.VariableType.Binary
Real = zandrel.VariableType.Real

REPEAT = 5


def timed(label, terms, fn, repeat=None):
    best = math.inf
    result = None
    for _ in range(repeat or REPEAT):
        result = None  # frees the previous result outside the timed region
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<60} {terms:>10,d} terms  {best * 1e3:9.1f} ms  {terms / best:14,.0f} terms/s")
    return result


def linear(xs, coefs):
    p = zandrel.Poly()
    for c, x in zip(coefs, xs):
        p += c * x
    return p


def main():
    global REPEAT
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=REPEAT)
    REPEAT = parser.parse_args().repeat

    n = 10**5
    xs = testing.make_variables([(Binary, None, None, None)] * n)
    coefs = [1.0 + (i % 7) * 0.25 for i in range(n)]

    timed("sum(c_i x_i) with += over 10^5 variables", n, lambda: linear(xs, coefs))

    m = 10**3
    lin = linear(xs[:m], coefs[:m])
    square = timed("square of a 10^3-term linear polynomial", m * m, lambda: lin * lin)
    print(f"{'':<60} (result has {len(square):,d} terms)")
    other = linear(xs[m : 2 * m], coefs[m : 2 * m])
    timed("product of two 10^3-term polynomials (10^6 keys)", m * m, lambda: lin * other)
    lin_copy = lin + 0
    timed("p * p' (p' a copy of p: the general product)", m * m, lambda: lin * lin_copy)
    shifted = linear(xs[m // 2 : m // 2 + m], coefs[m // 2 : m // 2 + m])

    def in_place():
        p = +lin
        p *= shifted
        return p

    prod = timed("p *= q, 10^3 x 10^3 terms, overlapping variables", m * m, in_place)
    print(f"{'':<60} (result has {len(prod):,d} terms)")

    # Merging: a 500,500-term objective plus a square over half of its variables and half new ones.
    penalty = shifted * shifted
    timed("p + q, 500,500 + 500,500 terms (copy and merge)", len(square) + len(penalty), lambda: square + penalty)
    timed("copy of a 500,500-term polynomial", len(square), lambda: +square)

    # Term by term: 10^6 distinct quadratic keys over 2 * 10^3 variables, then every key twice.
    rng = np.random.default_rng(1)
    a, b = np.divmod(rng.permutation(m * m), m)
    keys = np.stack([a, b + m], axis=1).astype(np.uint32)
    values = 1.0 + (np.arange(m * m) % 5)
    for batched in (False, True):
        how = "with a TermAdder" if batched else "one add at a time"
        timed(f"build 10^6 distinct terms, {how}", m * m, lambda: testing.build_poly(xs[0], keys, values, batched))
    twice = np.concatenate([keys, keys[rng.permutation(m * m)]])
    twice_values = np.concatenate([values, values])
    for batched in (False, True):
        how = "with a TermAdder" if batched else "one add at a time"
        timed(f"build 2x10^6 terms (every key twice), {how}", 2 * m * m,
              lambda: testing.build_poly(xs[0], twice, twice_values, batched))

    # A 10^6-term quadratic polynomial: the square of 1414 real variables gives ~10^6 distinct terms.
    k = 1414
    rs = testing.make_variables([(Real, None, None, None)] * k)
    lin_r = zandrel.Poly()
    for i, r in enumerate(rs):
        lin_r += (1.0 + i % 5) * r
    big = lin_r * lin_r
    terms = len(big)
    timed("copy of a 10^6-term polynomial", terms, lambda: +big)
    values = testing.make_values(rs[0], [0.5 + (i % 3) for i in range(k)])
    half = testing.make_values(rs[0], [0.5 if i % 2 else float("nan") for i in range(k)])
    timed("evaluate a 10^6-term polynomial", terms, lambda: big.evaluate(values))
    timed("partial evaluate (half the variables)", terms, lambda: big.evaluate(half, None))
    mapping = {r: 2.0 for r in rs[::2]}
    timed("substitute numbers for half the variables", terms, lambda: big.substitute(mapping))
    mapping_poly = {rs[i]: rs[i + 1] + 1 for i in range(0, k - 1, 2)}
    timed("substitute polynomials for half the variables", terms, lambda: big.substitute(mapping_poly), repeat=1)
    # Renumbering: every variable replaced by another single variable (here in reverse order).
    fresh = testing.add_variables(rs[0], [(Real, None, None, None)] * k)
    renumber = {r: s for r, s in zip(rs, reversed(fresh))}
    timed("renumber every variable (substitute variables)", terms, lambda: big.substitute(renumber))


if __name__ == "__main__":
    main()
