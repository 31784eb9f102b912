"""Planning of a conversion: failures and their texts, which constraints stay constraints (those whose
range meets a bound only within the tolerance among them), the conversion between Binary and Ising
variables that the acceptable degrees ask for, and the checks of the driver (allocators, empty
models, Matrix fold)."""
import math
import pathlib
import re
import warnings

import numpy as np
import pytest

import zandrel as z
from conversion_support import (ANSWER_RULE, B, I, OPERATOR_NAMES, R, S, assignments, evaluate, names_of,
                                named_terms)

Q, L, ZERO = "Quadratic", "Linear", "Zero"
GUROBI_STANDIN = str(pathlib.Path(z.__file__).parent / "libgurobi_standin.so")
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


def degrees(objective=None, equality=None, inequality=None):
    return z.AcceptableDegrees(objective or {}, equality or {}, inequality or {})


QUBO = degrees({B: Q})


def failure(reason):
    return f"^Model conversion failed: {reason}. For details of model conversion, please see https?://\\S+$"


@pytest.fixture
def v(testing):
    """Named variables x, y, w (Binary), s, t (Ising), n (Integer in [0, 3]) and r (Real)."""
    names = ["x", "y", "w", "s", "t", "n", "r"]
    kinds = [B, B, B, S, S, I, R]
    bounds = [(None, None)] * 5 + [(0, 3), (-1, 1)]
    made = testing.make_variables([(k, name, *b) for name, k, b in zip(names, kinds, bounds)])
    return dict(zip(names, made))


class TestFailures:
    @pytest.mark.parametrize(
        "objective, table, reason",
        [
            (lambda v: v["r"] * v["x"], {B: Q}, "conversion from real to other types of variables is not supported"),
            (lambda v: v["r"] * v["r"], {B: Q, R: L}, "degree reduction of real polynomials is not supported"),
            (lambda v: v["x"] * v["y"], {B: L, S: L}, "degree reduction to less than quadratic is not supported"),
            (lambda v: v["s"] * v["t"], {B: ZERO, S: L}, "degree reduction to less than quadratic is not supported"),
        ],
    )
    @pytest.mark.parametrize("method", ["IshikawaKZFD", "Substitute"])
    def test_objective(self, v, objective, table, reason, method):
        with pytest.raises(ValueError, match=failure(reason)):
            z.Model(objective(v)).to_intermediate_model(degrees(table), quadratization_method=method)

    def test_penalty_of_a_constraint_not_kept(self, v):
        c = z.Constraint(v["x"] + v["y"], le=1, penalty=v["r"] * v["r"])
        with pytest.raises(ValueError, match=failure("conversion from real to other types of variables is not supported")):
            z.Model(v["x"], c).to_intermediate_model(QUBO)

    @pytest.mark.filterwarnings("ignore:estimating min and max")
    def test_left_side_alone_never_fails(self, v):
        # A quadratic Real left side that no table accepts goes by its (Binary) penalty.
        c = z.Constraint(v["r"] * v["r"] + v["x"], le=1, penalty=v["x"])
        model, _ = z.Model(v["y"], c).to_intermediate_model(QUBO)
        assert len(model.constraints) == 1

    def test_objective_is_planned_first(self, v, testing):
        (other,) = testing.make_variables([(B, "o", None, None)])
        bad = z.Constraint(v["x"], le=1, penalty=v["r"] * v["r"])
        with pytest.raises(ValueError, match="less than quadratic"):
            z.Model(v["x"] * v["y"], bad).to_intermediate_model(degrees({B: L}))
        # Planning fails before the allocators are compared.
        with pytest.raises(ValueError, match="real to other types"):
            z.Model(v["r"] * v["x"], z.equal_to(other, 1)).to_intermediate_model(QUBO)
        with pytest.raises(ValueError, match=MISMATCH):
            z.Model(v["x"], z.equal_to(other, 1)).to_intermediate_model(QUBO)

    def test_unknown_method_names(self, v):
        m = z.Model(v["x"])
        with pytest.raises(ValueError, match="^conversion from string unary_ to enum type IntegerEncodingMethod failed$"):
            m.to_intermediate_model(QUBO, integer_encoding_method="unary_", quadratization_method="nope")
        with pytest.raises(ValueError, match="^conversion from string nope to enum type QuadratizationMethod failed$"):
            m.to_intermediate_model(QUBO, quadratization_method="nope")
        m.to_intermediate_model(QUBO, integer_encoding_method="binary", quadratization_method="SUBSTITUTE")


class TestConstraintPlans:
    def test_binary_model_within_the_tables_keeps_everything(self, v):
        x, y, w = v["x"], v["y"], v["w"]
        table = {B: Q}
        cs = [z.equal_to(x + y, 1), z.less_equal(x * y + w, 1), z.clamp(x + w, (0, 1))]
        model = z.Model(x * y + w)
        for c in cs:
            model += c
        im, mapping = model.to_intermediate_model(degrees(table, table, table))
        assert [c.penalty.as_dict() for c in im.constraints] == [{}, {}, {}]
        assert [c.conditional[1:] for c in im.constraints] == [c.conditional[1:] for c in cs]
        names = names_of(im)
        assert named_terms(im.objective, names) == {("x", "y"): 1.0, ("w",): 1.0}
        assert {str(k): str(p) for k, p in mapping.items()} == {"x": "x", "y": "y", "w": "w"}

    @pytest.mark.parametrize("method", ["IshikawaKZFD", "Substitute"])
    def test_cubic_objective_is_reduced(self, v, method):
        im, _ = z.Model(v["x"] * v["y"] * v["w"]).to_intermediate_model(QUBO, quadratization_method=method)
        assert im.objective.degree() == 2

    def test_cubic_constraint_with_ishikawa_goes_by_its_penalty(self, v):
        x, y, w = v["x"], v["y"], v["w"]
        table = {B: Q}
        im, _ = z.Model(x, z.equal_to(x * y * w, 0)).to_intermediate_model(degrees(table, table, table))
        (c,) = im.constraints
        left = c.conditional[0]
        assert left.degree() == 3 and str(left) == "x y w"
        assert c.penalty.degree() == 2  # (x y w)^2 = x y w, reduced

    def test_constant_constraints_are_dropped(self, v, testing):
        x, y = v["x"], v["y"]
        (only_here,) = testing.add_variables(x, [(B, "only_here", None, None)])
        with pytest.warns(Warning, match="infeasible constraint"):
            infeasible = z.greater_equal(x + y, 3)
        cs = [z.less_equal(x + only_here, 5), infeasible, z.equal_to(x + y, 1)]
        model = z.Model(x * y)
        for c in cs:
            model += c
        im, mapping = model.to_intermediate_model(QUBO)
        assert [c.conditional[1] for c in im.constraints] == ["EQ"]
        assert only_here not in mapping

    def test_constant_penalty_leaves_the_slot_empty(self, v):
        s, x, y = v["s"], v["x"], v["y"]
        # s == 0 has the penalty s^2 = 1: it arrives without one; the next constraint keeps its own.
        model = z.Model(x * s, z.equal_to(s, 0)) + z.equal_to(x + y, 1)
        im, mapping = model.to_intermediate_model(degrees({B: Q, S: Q}))
        first, second = im.constraints
        assert first.penalty.as_dict() == {}
        assert named_terms(second.penalty, names_of(im)) == {("x", "y"): 2.0, ("x",): -1.0, ("y",): -1.0, (): 1.0}

    def test_weight_and_label_are_carried_over(self, v):
        c = z.equal_to(v["x"] + v["y"], 1, label="pick one")
        c.weight = 2.5
        (converted,) = z.Model(v["x"], c).to_intermediate_model(QUBO)[0].constraints
        assert converted.weight == 2.5 and converted.label == "pick one"
        assert converted is not c and converted.conditional[1:] == ("EQ", 1.0)


class TestKindDecision:
    def test_ising_objective_with_a_kept_binary_equality_becomes_binary(self, v):
        both = {B: Q, S: Q}
        im, mapping = z.Model(v["s"] * v["t"], z.equal_to(v["x"] + v["y"], 1)).to_intermediate_model(
            degrees(both, both, both)
        )
        assert {var.type for var in im.get_variables(with_penalty=True)} == {B}
        assert str(mapping[v["s"]]).startswith("2 ") and str(mapping[v["x"]]) == "x"

    def test_no_single_kind_serves_both(self, v):
        im, mapping = z.Model(v["s"] * v["t"], z.equal_to(v["x"] + v["y"], 1)).to_intermediate_model(
            degrees({B: ZERO, S: Q}, {B: L, S: ZERO})
        )
        assert {var.name: var.type for var in im.get_variables()} == {"x": B, "y": B, "s": S, "t": S}
        assert im.constraints[0].penalty.as_dict() == {}

    def test_binary_objective_for_an_ising_solver(self, v):
        im, mapping = z.Model(v["x"] * v["y"]).to_intermediate_model(degrees({S: Q}))
        names = names_of(im)
        assert {var.type for var in im.get_variables()} == {S}
        sx, sy = (names[next(iter(mapping[k].as_dict()))[0]] for k in (v["x"], v["y"]))
        assert named_terms(im.objective, names) == {(sx, sy): 0.25, (sx,): 0.25, (sy,): 0.25, (): 0.25}
        assert named_terms(mapping[v["x"]], names) == {(sx,): 0.5, (): 0.5}


class TestDriver:
    def test_empty_model(self):
        im, mapping = z.Model().to_intermediate_model(QUBO)
        assert im.objective.as_dict() == {} and len(im.constraints) == 0
        assert len(mapping) == 0 and not mapping

    def test_constant_objective_adopts_the_constraints_allocator(self, v):
        im, mapping = z.Model(z.Poly(3), z.equal_to(v["x"] + v["y"], 1)).to_intermediate_model(QUBO)
        assert im.objective.as_dict() == {(): 3.0}
        assert {str(k) for k in mapping} == {"x", "y"}

    def test_unchanged_model_maps_each_variable_in_use_to_one(self, v):
        x, y = v["x"], v["y"]
        im, mapping = z.Model(2 * x * y - y).to_intermediate_model(QUBO)
        assert len(mapping) == 2 and v["w"] not in mapping
        assert [(str(k), p.as_dict()) for k, p in mapping.items()] == [("x", {(0,): 1.0}), ("y", {(1,): 1.0})]
        assert im.objective.as_dict() == {(0, 1): 2.0, (1,): -1.0}

    def test_user_polynomials_are_not_changed(self, v):
        x, y, w, s, n = v["x"], v["y"], v["w"], v["s"], v["n"]
        objective = x * y * w + s * x + n * n
        cs = [z.less_equal(x * y * w + x, 1), z.equal_to(s + x, 0)]
        before = [str(objective)] + [(str(c), str(c.penalty)) for c in cs]
        for method in ["IshikawaKZFD", "Substitute"]:
            (z.Model(objective, cs[0]) + cs[1]).to_intermediate_model(QUBO, quadratization_method=method)
        assert [str(objective)] + [(str(c), str(c.penalty)) for c in cs] == before

    def test_matrix_lower_triangle_is_folded_in_place(self, v, testing):
        matrix = testing.make_matrix(v["x"], v["x"].id, [3])
        matrix.quadratic = np.array([[1.0, 2, 0], [3, 4, 0], [5, 6, 7]])
        im, _ = z.Model(matrix).to_intermediate_model(QUBO)
        expected = np.array([[1.0, 5, 5], [0, 4, 6], [0, 0, 7]])
        assert (matrix.quadratic == expected).all()
        assert (im.objective.quadratic == expected).all()

    def test_matrix_of_one_variable_is_unchanged(self, v, testing):
        matrix = testing.make_matrix(v["x"], v["x"].id, [1])
        matrix.quadratic = np.array([[3.0]])
        z.Model(matrix).to_intermediate_model(QUBO)
        assert matrix.quadratic.tolist() == [[3.0]]

    def test_quadratization_method_outside_the_enum(self, v, testing):
        with pytest.raises(ValueError, match="^unreachable$"):
            testing.convert_with_raw_options(z.Model(v["x"] * v["y"] * v["w"]), z.AcceptableDegrees({B: Q}), 3, 7)


INFEASIBLE = (r"^infeasible constraint .+: The possible left-hand-side value is \S+ <= LHS <= \S+, and the penalty "
              r"function will be 0 if generated$")


def tenths(u):
    return (0.1 * u["q"]).sum()


def sevenths(u):
    return (u["q"][:7] / 7).sum()


# (left side, operator, bound, kept): sums of tenths (0.9999999999999999 for ten, 0.30000000000000004
# for three) and sevenths (0.9999999999999998) reach a bound from either side within 1e-10, or miss
# it by more. LT and GT need a margin of more than 1e-10.
BOUNDARY_CASES = [
    (tenths, "GE", 1.0, True),
    (tenths, "GE", 1 + 5e-11, True),
    (sevenths, "GE", 1.0, True),
    (lambda u: (0.1 * u["q"][:3]).sum(), "GE", 0.3, True),
    (lambda u: u["y"] - 0.1 * u["s"] - 0.7 * u["s"], "GE", 1.8, True),
    (tenths, "GE", 1 + 1e-9, False),
    (tenths, "GE", 1.1, False),
    (tenths, "EQ", 1.0, True),
    (lambda u: -tenths(u), "EQ", -1.0, True),
    (lambda u: (0.1 * u["q"][:3]).sum(), "EQ", 0.3, True),
    (sevenths, "EQ", 1.0, True),
    (tenths, "EQ", 1 + 1e-9, False),
    (lambda u: -tenths(u), "EQ", -1 - 1e-9, False),
    (lambda u: 1.0 - tenths(u), "LE", 0.0, True),
    (lambda u: -sevenths(u), "LE", -1.0, True),
    (lambda u: 1.0 - tenths(u), "LE", -1e-9, False),
    (lambda u: 1.0 - tenths(u), "LE", -0.1, False),
    (lambda u: 1.0 - tenths(u), "LT", 2e-10, True),
    (lambda u: 1.0 - tenths(u), "LT", 5e-11, False),
    (tenths, "LT", 1e-10, False),
    (tenths, "GT", 1 - 2e-10, True),
    (tenths, "GT", 1 - 5e-11, False),
    (sevenths, "GT", 1.0, False),
    (tenths, "BW", (1.0, 2.0), True),
    (lambda u: 1.0 - tenths(u), "BW", (-1.0, 0.0), True),
    (sevenths, "BW", (1.0, 1.5), True),
    (tenths, "BW", (1 + 1e-9, 2.0), False),
    (lambda u: 1.0 - tenths(u), "BW", (-1.0, -1e-9), False),
]


def boundary_constraint(testing, u, left, op, bound):
    poly = left(u)
    if op in ("LT", "GT"):  # made by the model conversion only
        return testing.make_constraint(poly, OPERATOR_NAMES.index(op), 0, bound, 0)
    return {"EQ": z.equal_to, "LE": z.less_equal, "GE": z.greater_equal, "BW": z.clamp}[op](poly, bound)


def reached_without_tolerance(testing, constraint):
    """Whether a value of the estimated range of the constraint's left side meets its bounds exactly."""
    left, op, bound = constraint.conditional
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, M = testing.constraint_state(z.equal_to(left, 0))["range"]
    return {"EQ": lambda: m <= bound <= M, "LE": lambda: m <= bound, "GE": lambda: bound <= M,
            "LT": lambda: m < bound - 1e-10, "GT": lambda: M > bound + 1e-10,
            "BW": lambda: bound[0] <= M and m <= bound[1]}[op]()


class TestBoundsWithinTheTolerance:
    """A constraint is infeasible only when no value of its range holds by the rule answers are
    judged by: a bound that the range misses by no more than 1e-10 keeps the constraint, for the
    penalty and for a solver that takes it as it is."""

    @pytest.fixture
    def u(self):
        gen = z.VariableGenerator()
        return {"q": gen.array("Binary", 10), "y": gen.scalar("Binary"), "s": gen.scalar("Ising")}

    @pytest.mark.parametrize("left,op,bound,kept", BOUNDARY_CASES)
    def test_kept_exactly_when_some_value_holds(self, testing, u, left, op, bound, kept):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            c = boundary_constraint(testing, u, left, op, bound)
        poly = c.conditional[0]
        columns, rows = assignments(poly.variables)
        holds = ANSWER_RULE[op](evaluate(poly, columns, rows), bound)
        assert holds.any() == kept
        messages = [str(w.message) for w in record]
        if kept:
            assert messages == []
        else:
            assert len(messages) == 1 and re.match(INFEASIBLE, messages[0])
        gurobi = z.GurobiClient(GUROBI_STANDIN)
        for acceptable in (gurobi.acceptable_degrees, QUBO):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                im, _ = z.Model(u["y"], c).to_intermediate_model(acceptable)
            assert len(im.constraints) == int(kept)
            if kept and acceptable is QUBO:
                assert im.constraints[0].penalty.as_dict()
            elif kept:
                assert reached_without_tolerance(testing, im.constraints[0])
        if not kept:
            return
        # The solver's best answer is the optimum over the answers that hold.
        objective = -poly if op in ("LE", "LT") else poly
        expected = evaluate(objective, columns, rows)[holds].min()
        best = z.solve(z.Model(objective, c), gurobi).best
        assert best.feasible and best.objective == pytest.approx(expected, abs=1e-12)

    @pytest.mark.parametrize("op,lower,right", [
        (0, 0, math.nan), (1, 0, math.nan), (2, 0, math.nan), (3, 0, math.nan), (4, 0, math.nan),
        (5, math.nan, 1.0), (5, 0.5, math.nan),
    ])
    def test_nan_bound_is_reported_not_dropped(self, testing, u, op, lower, right):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            c = testing.make_constraint(tenths(u), op, lower, right, 0)
        with pytest.raises(ValueError, match="^The 0th constraint contains NaN or Inf"):
            z.Model(u["y"], c).to_intermediate_model(z.GurobiClient(GUROBI_STANDIN).acceptable_degrees)
