"""Micro-benchmark of PolyArray construction and copies; prints elements per second.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_array.py
Variables come from the test-only extension, standing in for a variable generator.
"""

import math
import time

import numpy as np

import zandrel
import _zandrel_testing as testing

N = 10**6


def timed(label, n, fn, repeat=3):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    print(f"{label:<48} {n:>10,d} elements  {best * 1e3:9.1f} ms  {n / best:14,.0f} elements/s")


def main():
    floats = np.arange(N, dtype=np.float64) + 0.5
    ints = np.arange(N, dtype=np.int32).reshape(1000, 1000)
    bools = np.arange(N) % 3 == 0
    flat_list = floats.tolist()
    nested_list = ints.tolist()
    xs = testing.make_variables([(zandrel.VariableType.Binary, None, None, None)] * 1000)
    poly_list = [xs[i % 1000] for i in range(N)]

    timed("PolyArray(float64 ndarray)", N, lambda: zandrel.PolyArray(floats))
    timed("PolyArray(int32 ndarray 1000x1000, transposed)", N, lambda: zandrel.PolyArray(ints.T))
    timed("PolyArray(bool ndarray)", N, lambda: zandrel.PolyArray(bools))
    timed("PolyArray(list of floats)", N, lambda: zandrel.PolyArray(flat_list))
    timed("PolyArray(nested list 1000x1000 of ints)", N, lambda: zandrel.PolyArray(nested_list))
    timed("PolyArray(list of variables)", N, lambda: zandrel.PolyArray(poly_list))

    constants = zandrel.PolyArray(floats)
    variables = zandrel.PolyArray(poly_list)
    timed("copy() of constants", N, constants.copy)
    timed("copy() of variables", N, variables.copy)
    timed("-a of variables", N, lambda: -variables)
    timed("~a of variables", N, lambda: ~variables)
    timed("x & bool ndarray", N, lambda: xs[0] & bools)


if __name__ == "__main__":
    main()
