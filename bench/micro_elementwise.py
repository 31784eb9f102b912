"""Micro-benchmark of the element-wise PolyArray operators (+, -, *, /); prints elements per second, with NumPy
object arrays of the same polynomials (np.array(..., dtype=object) arithmetic) as the floor.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_elementwise.py
Variables come from the test-only extension, standing in for a variable generator.
"""

import math
import time

import numpy as np

import zandrel
import _zandrel_testing as testing

Binary = zandrel.VariableType.Binary
N = 1000


def timed(label, elements, fn, repeat=3):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<58} {best * 1e3:9.1f} ms  {elements / best:14,.0f} elements/s")
    return best


def grids(row_polys, column_polys):
    """(PolyArray, object array) pairs of shape (N, N): element [i, j] is row_polys[j], and
    column_polys[i] for the second pair."""
    zeros = zandrel.PolyArray(np.zeros((N, N)))
    a = zeros + zandrel.PolyArray(row_polys)
    b = zeros + zandrel.PolyArray([[p] for p in column_polys])
    oa = np.empty((N, N), dtype=object)
    ob = np.empty((N, N), dtype=object)
    for i in range(N):
        oa[i, :] = row_polys
        ob[i, :] = [column_polys[i]] * N
    return a, oa, b, ob


def compare(label, ours, floor):
    elements = N * N
    ours_time = timed(f"{label}", elements, ours)
    floor_time = timed(f"{label} (NumPy object arrays)", elements, floor, repeat=1)
    print(f"{'':<58} {floor_time / ours_time:9.1f} x faster than the object arrays")


def main():
    xs = testing.make_variables([(Binary, None, None, None)] * (2 * N))
    x, y = xs[:N], xs[N:]
    values = np.linspace(0.5, 2.0, N * N).reshape(N, N)

    a, oa, b, ob = grids(x, y)
    print(f"{N}x{N} arrays of single variables")
    compare("PolyArray + PolyArray", lambda: a + b, lambda: oa + ob)
    compare("PolyArray + float64 ndarray", lambda: a + values, lambda: oa + values)
    compare("PolyArray - PolyArray", lambda: a - b, lambda: oa - ob)

    def in_place():
        c = a.copy()
        c += values

    timed("copy + (PolyArray += float64 ndarray)", N * N, in_place)

    a, oa, b, ob = grids([p + 1 for p in x], [p - 0.5 for p in y])
    print(f"{N}x{N} arrays of linear polynomials (two terms each)")
    compare("PolyArray * PolyArray", lambda: a * b, lambda: oa * ob)
    compare("PolyArray * float64 ndarray", lambda: a * values, lambda: oa * values)
    compare("PolyArray / float64 ndarray", lambda: a / values, lambda: oa / values)


if __name__ == "__main__":
    main()
