"""JijModeling 2: a symbolic problem (decorator API) evaluated on the instance data into an
OMMX instance; Instance.to_qubo with a uniform penalty weight gives the QUBO."""

import jijmodeling as jm
import numpy as np

from problems import Tsp


@jm.Problem.define("tsp")
def tsp_problem(problem: jm.DecoratedProblem):
    N = problem.Length(description="number of cities")
    d = problem.Float(shape=(N, N), description="distance between two cities")
    x = problem.BinaryVar(shape=(N, N), description="city $i$ at position $k$")
    problem += jm.sum(d[i, j] * x[k, i] * x[(k + 1) % N, j]
                      for k in N for i in N for j in N if i != j)
    problem += problem.Constraint("position", [jm.sum(x[k, i] for i in N) == 1 for k in N])
    problem += problem.Constraint("city", [jm.sum(x[k, i] for k in N) == 1 for i in N])


@jm.Problem.define("colouring")
def colouring_problem(problem: jm.DecoratedProblem):
    V = problem.Length(description="number of nodes")
    K = problem.Length(description="number of colours")
    E = problem.Graph(dtype=V, description="edges")
    x = problem.BinaryVar(shape=(V, K), description="node $u$ has colour $c$")
    problem += jm.sum(x[u, c] * x[v, c] for u, v in E for c in K)
    problem += problem.Constraint("colour", [jm.sum(x[u, c] for c in K) == 1 for u in V])


def formulate(inst):
    if isinstance(inst, Tsp):
        return tsp_problem.eval({"N": inst.n, "d": inst.d})
    return colouring_problem.eval({"V": inst.nodes, "K": inst.colours,
                                   "E": [tuple(e) for e in inst.edges.tolist()]})


def convert(instance, inst):
    qubo, offset = instance.to_qubo(uniform_penalty_weight=inst.A)
    return instance, qubo, offset


def count(result, inst):
    _, qubo, _ = result
    used = {v for key in qubo for v in key}
    return len(used), sum(1 for c in qubo.values() if c != 0.0)


def export(result, inst):
    instance, qubo, offset = result
    width = inst.n if isinstance(inst, Tsp) else inst.colours
    common = {}
    for var in instance.decision_variables:
        if var.name == "x":
            a, b = var.subscripts
            common[var.id] = a * width + b
    rows = np.fromiter((common[u] for u, _ in qubo), dtype=np.int64, count=len(qubo))
    cols = np.fromiter((common[v] for _, v in qubo), dtype=np.int64, count=len(qubo))
    coefs = np.fromiter(qubo.values(), dtype=np.float64, count=len(qubo))
    return rows, cols, coefs, float(offset)
