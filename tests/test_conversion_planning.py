"""Planning of a conversion: failures and their texts, which constraints stay constraints, the
conversion between Binary and Ising variables that the acceptable degrees ask for, and the checks
of the driver (allocators, empty models, Matrix fold)."""
import numpy as np
import pytest

import zandrel as z
from conversion_support import B, I, R, S, names_of, named_terms

Q, L, ZERO = "Quadratic", "Linear", "Zero"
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
