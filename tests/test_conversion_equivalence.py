"""Brute force on both sides of a conversion: for small random models, the optimum of the
intermediate model (objective plus weighted penalties, constraints without a penalty enforced)
decodes through the mapping to a feasible optimum of the user's model. Every encoding and both
quadratization methods, for the acceptable degrees of the clients."""
import random
import warnings

import numpy as np
import pytest

import zandrel as z
from conversion_support import B, I, S, check_equivalent, user_optimum

Q, L, ZERO, QUARTIC = "Quadratic", "Linear", "Zero", "Quartic"


def table(binary=ZERO, ising=ZERO, integer=ZERO, real=ZERO):
    return {B: binary, S: ising, I: integer, z.VariableType.Real: real}


# Objective, equality and inequality degrees of the clients.
CLIENT_DEGREES = {
    "kelvorth-nec-qubo": (table(Q), table(), table()),
    "dwave-leap-das": (table(Q, Q), table(), table()),
    "leap-cqm": (table(Q, Q, Q, L), table(Q, Q, Q, L), table(Q, Q, Q, L)),
    "gurobi": (table(Q, ZERO, Q, Q), table(Q, ZERO, Q, Q), table(Q, ZERO, Q, Q)),
    "fujitsu": (table(Q), table(), table(L)),
    "toshiba-pubo": (table(QUARTIC, real=QUARTIC), table(), table()),
    "toshiba-qplib": (table(Q), table(L), table(L)),
    "toshiba-qplib-2": (table(Q, real=Q), table(L, real=L), table(L, real=L)),
}
ENCODINGS = ["Unary", "Linear", "Binary", "Default"]
METHODS = ["IshikawaKZFD", "Substitute"]
WEIGHT = 400.0


def random_model(testing, rng):
    """A model over 2-3 Binary, 0-2 Ising and 0-1 Integer variables with terms of degree up to 4 and
    up to two constraints of random kinds, and its variables."""
    specs = [(B, None, None, None)] * rng.randint(2, 3) + [(S, None, None, None)] * rng.randint(0, 2)
    if rng.random() < 0.5:
        lo = rng.randint(-1, 0)
        specs.append((I, None, lo, lo + rng.randint(1, 3)))
    variables = testing.make_variables(specs)
    objective = z.Poly(0)
    for _ in range(rng.randint(2, 4)):
        term = z.Poly(rng.choice([-3, -2, -1, 1, 2, 3]))
        for v in rng.sample(variables, rng.randint(1, min(4, len(variables)))):
            term = term * v
        objective += term
    return add_constraints(z.Model(objective), variables, rng), variables


def add_constraints(model, variables, rng):
    """The model with up to two constraints of random kinds over its variables."""
    binaries = [v for v in variables if v.type == B]
    constraints = []
    for _ in range(rng.randint(0, 2)):
        kind = rng.choice(["eq", "le", "ge", "clamp", "one_hot", "quadratic"])
        picked = rng.sample(variables, 2)
        left = picked[0] + rng.choice([-1, 1]) * picked[1]
        if kind == "one_hot":
            constraints.append(z.one_hot(sum(binaries[:2], z.Poly(0))))
        elif kind == "quadratic":
            constraints.append(z.equal_to(picked[0] * picked[1] + binaries[0], rng.randint(0, 1)))
        elif kind == "eq":
            constraints.append(z.equal_to(left, rng.randint(-1, 1)))
        elif kind == "le":
            constraints.append(z.less_equal(left, rng.randint(-1, 1)))
        elif kind == "ge":
            constraints.append(z.greater_equal(left, rng.randint(-1, 1)))
        else:
            constraints.append(z.clamp(left, (-1, 1)))
    for c in constraints:
        c.weight = WEIGHT
        model += c
    return model


def random_matrix_model(testing, rng):
    """A Matrix objective over 2-3 variables of one kind (after one Binary variable that only the
    constraints may use), with entries on both sides of the diagonal, and random constraints."""
    kind = rng.choice([B, S, I])
    bounds = (0, rng.randint(1, 2)) if kind == I else (None, None)
    variables = testing.make_variables([(B, None, None, None)] + [(kind, None, *bounds)] * rng.randint(2, 3))
    n = len(variables) - 1
    matrix = testing.make_matrix(variables[1], variables[1].id, [n])
    matrix.quadratic = np.array([[rng.randint(-3, 3) for _ in range(n)] for _ in range(n)], dtype=float)
    matrix.linear = np.array([rng.randint(-3, 3) for _ in range(n)], dtype=float)
    matrix.constant = rng.randint(-2, 2)
    return add_constraints(z.Model(matrix), variables, rng), variables


def feasible_models(testing, seed, count, make=random_model):
    rng = random.Random(seed)
    models = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # constraints that a range proves infeasible
        while len(models) < count:
            model, variables = make(testing, rng)
            if user_optimum(model) is not None:
                models.append((model, variables))
    return models


@pytest.mark.parametrize("client", list(CLIENT_DEGREES))
@pytest.mark.parametrize("method", METHODS)
def test_random_models_keep_their_optimum(testing, client, method):
    objective, equality, inequality = CLIENT_DEGREES[client]
    degrees = z.AcceptableDegrees(objective, equality, inequality)
    for k, (model, variables) in enumerate(feasible_models(testing, sum(map(ord, client + method)), 8)):
        encoding = ENCODINGS[k % len(ENCODINGS)]
        check_equivalent(model, variables, degrees, integer_encoding_method=encoding, quadratization_method=method)


@pytest.mark.parametrize("client", list(CLIENT_DEGREES))
@pytest.mark.parametrize("method", METHODS)
def test_random_matrix_models_keep_their_optimum(testing, client, method):
    degrees = z.AcceptableDegrees(*CLIENT_DEGREES[client])
    seed = sum(map(ord, client + method)) + 1
    for k, (model, variables) in enumerate(feasible_models(testing, seed, 6, random_matrix_model)):
        encoding = ENCODINGS[k % len(ENCODINGS)]
        check_equivalent(model, variables, degrees, integer_encoding_method=encoding, quadratization_method=method)
