"""dimod from symbolic expressions: Binary variables, quicksum, a ConstrainedQuadraticModel,
then cqm_to_bqm with the penalty weight as Lagrange multiplier."""

import dimod
import numpy as np

from problems import Tsp


def formulate(inst):
    cqm = dimod.ConstrainedQuadraticModel()
    if isinstance(inst, Tsp):
        n, d = inst.n, inst.d.tolist()
        x = [[dimod.Binary((k, i)) for i in range(n)] for k in range(n)]  # city i at position k
        cqm.set_objective(dimod.quicksum(d[i][j] * x[k][i] * x[(k + 1) % n][j]
                                         for k in range(n) for i in range(n) for j in range(n)
                                         if i != j))
        for k in range(n):
            cqm.add_constraint(dimod.quicksum(x[k]) == 1, label=f"position{k}")
        for i in range(n):
            cqm.add_constraint(dimod.quicksum(x[k][i] for k in range(n)) == 1, label=f"city{i}")
        return cqm
    m, K = inst.nodes, inst.colours
    x = [[dimod.Binary((u, c)) for c in range(K)] for u in range(m)]  # node u has colour c
    cqm.set_objective(dimod.quicksum(x[u][c] * x[v][c]
                                     for u, v in inst.edges.tolist() for c in range(K)))
    for u in range(m):
        cqm.add_constraint(dimod.quicksum(x[u]) == 1, label=f"colour{u}")
    return cqm


def convert(cqm, inst):
    bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=inst.A)
    return bqm


def count(bqm, inst):
    linear = sum(1 for b in bqm.linear.values() if b != 0.0)
    quadratic = sum(1 for b in bqm.quadratic.values() if b != 0.0)
    return bqm.num_variables, linear + quadratic


def export_bqm(bqm, common_index):
    """The BQM's terms over the common index, given the index of each label."""
    linear, (irow, icol, qdata), offset, labels = bqm.to_numpy_vectors(return_labels=True)
    common = np.array([common_index(label) for label in labels], dtype=np.int64)
    rows = np.concatenate([common, common[irow]])
    cols = np.concatenate([common, common[icol]])
    return rows, cols, np.concatenate([linear, qdata]), float(offset)


def export(bqm, inst):
    width = inst.n if isinstance(inst, Tsp) else inst.colours
    return export_bqm(bqm, lambda label: label[0] * width + label[1])
