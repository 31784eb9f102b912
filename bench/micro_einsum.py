"""Micro-benchmark of einsum and sum; prints the best of a few runs.

Run after `bash scripts/build.sh`:  PYTHONPATH=build python3 bench/micro_einsum.py

The main case is the objective of a 100-city travelling-salesman problem,
einsum("ij,ki,kj->", d, q[:-1], q[1:]) with d a 100x100 distance matrix and q a 101x100 binary
array: 10^6 products, about 990,000 distinct quadratic terms. It is timed with one worker
thread and with every hardware thread.
"""

import math
import os
import time

import numpy as np

import zandrel

CITIES = 100


def timed(label, fn, repeat=5):
    best = math.inf
    result = None
    for _ in range(repeat):
        result = None  # the previous result is released outside the timed region
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<58} {best * 1e3:9.1f} ms")
    return best, result


def main():
    rng = np.random.default_rng(0)
    points = rng.random((CITIES, 2))
    d = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)
    q = zandrel.VariableGenerator().array("Binary", (CITIES + 1, CITIES))
    head, tail = q[:-1], q[1:]
    threads = os.cpu_count() or 1

    zandrel.set_num_threads(1)
    single, objective = timed('einsum("ij,ki,kj->") TSP-100, 1 thread', lambda: zandrel.einsum("ij,ki,kj->", d, head, tail))
    zandrel.set_num_threads(threads)
    multi, again = timed(f'einsum("ij,ki,kj->") TSP-100, {threads} threads',
                         lambda: zandrel.einsum("ij,ki,kj->", d, head, tail))
    assert list(objective.as_dict().items()) == list(again.as_dict().items())
    print(f"{'terms':<58} {len(objective.as_dict()):9,d}")
    print(f"{'speed-up':<58} {single / multi:9.2f}x")

    for n in (1, threads):
        zandrel.set_num_threads(n)
        timed(f'einsum("ki,ij,kj->kj") rows of the objective, {n} thread(s)',
              lambda: zandrel.einsum("ki,ij,kj->kj", head, d, tail))
        timed(f'einsum("ij,ij->") 1000x1000 float x poly, {n} thread(s)', lambda: zandrel.einsum("ij,ij->", big_d, big_q))
    zandrel.set_num_threads(threads)
    timed("sum(array) of 10^6 variables", lambda: zandrel.sum(big_q))
    timed("sum(array, axis=0) of 10^6 variables", lambda: zandrel.sum(big_q, 0))
    timed("sum(list of 10^5 variables)", lambda: zandrel.sum(var_list))
    timed("sum(range(10^5), func)", lambda: zandrel.sum(range(len(var_list)), var_list.__getitem__))


if __name__ == "__main__":
    _g = zandrel.VariableGenerator()
    big_q = _g.array("Binary", (1000, 1000))
    big_d = np.random.default_rng(1).random((1000, 1000))
    var_list = list(_g.array("Binary", 10**5))
    main()
