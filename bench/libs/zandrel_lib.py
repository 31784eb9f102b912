"""zandrel: a variable array, the objective by einsum, one-hot constraints along axes,
a Model; the QUBO is the intermediate model for a quadratic binary objective, with the
penalties of its constraints added."""

import numpy as np
import zandrel

from problems import Tsp


def set_threads(count):
    zandrel.set_num_threads(count)


def keep_alive():
    """A polynomial whose terms fill a mapped block: while it lives, the block cache stays."""
    return zandrel.VariableGenerator().array("Binary", 20000).sum()


def formulate(inst):
    gen = zandrel.VariableGenerator()
    if isinstance(inst, Tsp):
        q = gen.array("Binary", inst.n, inst.n)  # q[k, i]: city i at position k
        objective = zandrel.einsum("ij,ki,kj->", inst.d, q, q.roll(-1, axis=0))
        constraints = zandrel.one_hot(q, axis=1) + zandrel.one_hot(q, axis=0)
    else:
        q = gen.array("Binary", inst.nodes, inst.colours)  # q[u, c]: node u has colour c
        ends = q.take(inst.edges[:, 0].tolist(), axis=0), q.take(inst.edges[:, 1].tolist(), axis=0)
        objective = zandrel.einsum("ec,ec->", *ends)
        constraints = zandrel.one_hot(q, axis=1)
    return q, zandrel.Model(objective, inst.A * constraints)


def convert(formulation, inst):
    q, model = formulation
    degrees = zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"})
    intermediate, mapping = model.to_intermediate_model(degrees)
    return q, intermediate, mapping, intermediate.to_unconstrained_poly()


def count(result, inst):
    _, intermediate, _, qubo = result
    terms = qubo.as_dict()
    return len(intermediate.variables), sum(1 for key, c in terms.items() if key and c != 0.0)


def export(result, inst):
    q, _, mapping, qubo = result
    rows_, cols_ = q.shape
    common = {}
    for a in range(rows_):
        for b in range(cols_):
            (key, coef), = mapping[q[a, b]].as_dict().items()
            assert len(key) == 1 and coef == 1.0
            common[key[0]] = a * cols_ + b
    terms = qubo.as_dict()
    offset = terms.pop((), 0.0)
    rows = np.fromiter((common[key[0]] for key in terms), dtype=np.int64, count=len(terms))
    cols = np.fromiter((common[key[-1]] for key in terms), dtype=np.int64, count=len(terms))
    coefs = np.fromiter(terms.values(), dtype=np.float64, count=len(terms))
    return rows, cols, coefs, float(offset)
