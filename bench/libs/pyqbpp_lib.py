"""PyQBPP (QUBO++), double coefficients: variable arrays, one-hot constraints as
vector_sum(x, axis) == 1, objective by loops; simplify_as_binary expands the QUBO.

Without a licence key QUBO++ refuses models of more than 100 variables."""

import numpy as np
import pyqbpp.double as qbpp

from libs import Unavailable
from problems import Tsp


def formulate(inst):
    if inst.num_vars > qbpp.max_var_count():
        raise Unavailable(f"no licence key: QUBO++ allows {qbpp.max_var_count()} variables, "
                          f"the model has {inst.num_vars}")
    if isinstance(inst, Tsp):
        n, d = inst.n, inst.d.tolist()
        x = qbpp.var("x", n, n)  # x[k][i]: city i at position k
        objective = qbpp.expr()
        for k in range(n):
            nxt = x[(k + 1) % n]
            for i in range(n):
                for j in range(n):
                    if i != j:
                        objective += d[i][j] * x[k][i] * nxt[j]
        constraints = qbpp.sum(qbpp.vector_sum(x, 1) == 1) + qbpp.sum(qbpp.vector_sum(x, 0) == 1)
    else:
        m, K = inst.nodes, inst.colours
        x = qbpp.var("x", m, K)  # x[u][c]: node u has colour c
        objective = qbpp.expr()
        for u, v in inst.edges.tolist():
            for c in range(K):
                objective += x[u][c] * x[v][c]
        constraints = qbpp.sum(qbpp.vector_sum(x, 1) == 1)
    return x, objective + inst.A * constraints


def convert(model, inst):
    x, f = model
    f.simplify_as_binary()
    return x, f


def count(result, inst):
    _, f = result
    return qbpp.Model(f).var_count, f.term_count()


def export(result, inst):
    x, f = result
    rows_, cols_ = x.shape
    common = {x[a][b]._index: a * cols_ + b for a in range(rows_) for b in range(cols_)}
    rows, cols, coefs = [], [], []
    for t in range(f.term_count()):
        term = f.term(t)
        ids = [common[term.var(p)._index] for p in range(term.degree)]
        rows.append(ids[0])
        cols.append(ids[-1])
        coefs.append(float(term.coeff))
    return (np.array(rows, dtype=np.int64), np.array(cols, dtype=np.int64),
            np.array(coefs), float(f.constant))
