"""PyQUBO: symbolic expression with Constraint and a Placeholder weight, compile, to_qubo."""

import re

import numpy as np
from pyqubo import Array, Constraint, Placeholder

from problems import Tsp

LABEL = re.compile(r"x\[(\d+)\]\[(\d+)\]")


def formulate(inst):
    if isinstance(inst, Tsp):
        n, d = inst.n, inst.d.tolist()
        x = Array.create("x", shape=(n, n), vartype="BINARY")  # x[k, i]: city i at position k
        distance = sum(d[i][j] * x[k, i] * x[(k + 1) % n, j]
                       for k in range(n) for i in range(n) for j in range(n) if i != j)
        position = sum(Constraint((sum(x[k, i] for i in range(n)) - 1) ** 2, label=f"position{k}")
                       for k in range(n))
        city = sum(Constraint((sum(x[k, i] for k in range(n)) - 1) ** 2, label=f"city{i}")
                   for i in range(n))
        return distance + Placeholder("A") * (position + city)
    m, K = inst.nodes, inst.colours
    x = Array.create("x", shape=(m, K), vartype="BINARY")  # x[u, c]: node u has colour c
    conflicts = sum(x[u, c] * x[v, c] for u, v in inst.edges.tolist() for c in range(K))
    colour = sum(Constraint((sum(x[u, c] for c in range(K)) - 1) ** 2, label=f"colour{u}")
                 for u in range(m))
    return conflicts + Placeholder("A") * colour


def convert(h, inst):
    model = h.compile()
    qubo, offset = model.to_qubo(feed_dict={"A": inst.A})
    return model, qubo, offset


def count(result, inst):
    model, qubo, _ = result
    return len(model.variables), sum(1 for c in qubo.values() if c != 0.0)


def export(result, inst):
    _, qubo, offset = result
    width = inst.n if isinstance(inst, Tsp) else inst.colours
    index = {}

    def common(label):
        if label not in index:
            a, b = LABEL.fullmatch(label).groups()
            index[label] = int(a) * width + int(b)
        return index[label]

    rows = np.fromiter((common(u) for u, _ in qubo), dtype=np.int64, count=len(qubo))
    cols = np.fromiter((common(v) for _, v in qubo), dtype=np.int64, count=len(qubo))
    coefs = np.fromiter(qubo.values(), dtype=np.float64, count=len(qubo))
    return rows, cols, coefs, float(offset)
