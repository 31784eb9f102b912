"""Exhaustive evaluation of small models, for checking that a converted model keeps the optimum."""
import itertools

import numpy as np

import zandrel as z

B, S, I, R = z.VariableType.Binary, z.VariableType.Ising, z.VariableType.Integer, z.VariableType.Real


def operators(tolerance):
    """Tests of a left side's values v against a bound r (a pair for BW), by operator name."""
    return {
        "EQ": lambda v, r: np.abs(v - r) <= tolerance,
        "LE": lambda v, r: v <= r + tolerance,
        "GE": lambda v, r: v >= r - tolerance,
        "LT": lambda v, r: v < r - tolerance,
        "GT": lambda v, r: v > r + tolerance,
        "BW": lambda v, r: (v >= r[0] - tolerance) & (v <= r[1] + tolerance),
    }


# The checks of converted models compare with a looser tolerance.
OPERATORS = operators(1e-9)
# The rule by which the module judges answers (Solution.feasible).
ANSWER_RULE = operators(1e-10)
OPERATOR_NAMES = ["EQ", "LE", "GE", "LT", "GT", "BW"]


def domain(variable):
    if variable.type == B:
        return [0, 1]
    if variable.type == S:
        return [-1, 1]
    if variable.type == I:
        lo, hi = int(np.ceil(variable.lower_bound)), int(np.floor(variable.upper_bound))
        return list(range(lo, hi + 1))
    raise ValueError("no finite domain")


def assignments(variables):
    """Every assignment of the variables: a dict id -> column of values, and the row count."""
    if not variables:
        return {}, 1
    grid = np.array(list(itertools.product(*(domain(v) for v in variables))), dtype=float)
    return {v.id: grid[:, k] for k, v in enumerate(variables)}, grid.shape[0]


def evaluate(poly, columns, rows):
    """The value of a Poly (or Matrix) at every row of `columns`."""
    if isinstance(poly, z.Matrix):
        poly = poly.to_poly()
    total = np.zeros(rows)
    for ids, c in poly.as_dict().items():
        term = np.full(rows, c)
        for i in ids:
            term = term * columns[i]
        total += term
    return total


def satisfied(constraint, columns, rows):
    left, op, right = constraint.conditional
    return OPERATORS[op](evaluate(left, columns, rows), right)


def user_optimum(model):
    """The least objective value over the feasible assignments of the model's variables."""
    variables = model.get_variables()
    columns, rows = assignments(variables)
    feasible = np.ones(rows, dtype=bool)
    for c in model.constraints:
        feasible &= satisfied(c, columns, rows)
    values = evaluate(model.objective, columns, rows)
    return values[feasible].min() if feasible.any() else None


def intermediate_optimum(intermediate):
    """The least value of objective plus weighted penalties over the assignments that satisfy every
    constraint without a penalty, with the argmin as a dict id -> value."""
    variables = intermediate.get_variables(with_penalty=True)
    columns, rows = assignments(variables)
    energy = evaluate(intermediate.objective, columns, rows)
    allowed = np.ones(rows, dtype=bool)
    for c in intermediate.constraints:
        if c.penalty.as_dict():  # the weighted penalty
            energy = energy + evaluate(c.penalty, columns, rows)
        else:
            allowed &= satisfied(c, columns, rows)
    energy = np.where(allowed, energy, np.inf)
    best = int(np.argmin(energy))
    return energy[best], {v.id: columns[v.id][best] for v in variables}


def decode(variables, mapping, solution):
    """The values of the user's variables (single-variable Polys) from an intermediate assignment;
    unmapped variables take their defaults."""
    values = {}
    for v in variables:
        if v in mapping:
            p = mapping[v]
            values[v.id] = sum(c * np.prod([solution[i] for i in ids]) for ids, c in p.as_dict().items())
        else:
            values[v.id] = {B: 0, S: -1}.get(v.type, 0)
    return values


def check_equivalent(model, variables, acceptable, **options):
    """Converts the model and checks that the intermediate optimum decodes to a feasible optimum of
    the user's model, whose variables are `variables`."""
    expected = user_optimum(model)
    intermediate, mapping = model.to_intermediate_model(acceptable, **options)
    energy, solution = intermediate_optimum(intermediate)
    assert np.isclose(energy, expected), (energy, expected)
    values = decode(variables, mapping, solution)
    columns = {i: np.array([x]) for i, x in values.items()}
    for c in model.constraints:
        assert satisfied(c, columns, 1)[0], (c, values)
    assert np.isclose(evaluate(model.objective, columns, 1)[0], expected)
    return intermediate, mapping


def names_of(model):
    """Variable id -> name over every variable of a model (penalties included)."""
    return {v.id: v.name for v in model.get_variables(with_penalty=True)}


def named_terms(poly, names):
    """The terms of a Poly (or Matrix) as {tuple of variable names: coefficient}."""
    if isinstance(poly, z.Matrix):
        poly = poly.to_poly()
    return {tuple(sorted(names[i] for i in ids)): c for ids, c in poly.as_dict().items()}
