"""Compaction into the intermediate model's own variables, assembly of the intermediate model with
its finiteness checks, and variables whose terms all cancel during the conversion."""
import math

import numpy as np
import pytest

import zandrel as z
from conversion_support import B, I, check_equivalent, names_of, named_terms

Q = "Quadratic"
QUBO = z.AcceptableDegrees({B: Q})
GUROBI = {B: Q, I: Q, z.VariableType.Real: Q}
OBJECTIVE_NAN = "^The objective function contains NaN or Inf, which Zandrel Model class cannot handle.$"


def constraint_nan(k):
    return f"^The {k}th constraint contains NaN or Inf, which Zandrel Model class cannot handle.$"


@pytest.fixture
def ten(testing):
    return testing.make_variables([(B, f"v{k}", None, None) for k in range(9)] + [(I, "v9", 0, 5)])


class TestCompaction:
    def test_used_variables_are_renumbered_in_order(self, ten):
        im, mapping = z.Model(2 * ten[7] * ten[3]).to_intermediate_model(QUBO)
        assert [(v.id, v.name, v.type) for v in im.get_variables()] == [(0, "v3", B), (1, "v7", B)]
        assert [(str(k), p.as_dict()) for k, p in mapping.items()] == [("v3", {(0,): 1.0}), ("v7", {(1,): 1.0})]
        assert im.objective.as_dict() == {(0, 1): 2.0}

    def test_bounds_are_kept(self, ten):
        im, _ = z.Model(ten[9] * ten[1] + ten[2]).to_intermediate_model(z.AcceptableDegrees(GUROBI, GUROBI, GUROBI))
        assert [(v.name, v.lower_bound, v.upper_bound) for v in im.get_variables()] == [
            ("v1", None, None), ("v2", None, None), ("v9", 0, 5)
        ]

    def test_matrix_covers_every_intermediate_variable(self, ten, testing):
        matrix = testing.make_matrix(ten[4], ten[4].id, [3])
        matrix.quadratic = np.array([[1.0, 2, 3], [0, 4, 5], [0, 0, 6]])
        matrix.linear = np.array([7.0, 8, 9])
        model = z.Model(matrix) + z.equal_to(ten[8] + ten[4], 1) * 50
        im, mapping = check_equivalent(model, ten[4:7] + [ten[8]], QUBO)
        q, p = im.objective.quadratic, im.objective.linear
        assert q.shape == (4, 4) and (q[:3, :3] == matrix.quadratic).all() and (q[3] == 0).all() and (q[:, 3] == 0).all()
        assert p.tolist() == [7.0, 8, 9, 0]
        assert [str(k) for k in mapping] == ["v4", "v5", "v6", "v8"]

    def test_auxiliary_variables_follow_the_user_variables(self, ten):
        x, y, w = ten[0], ten[1], ten[2]
        im, mapping = z.Model(x * y * w).to_intermediate_model(QUBO, quadratization_method="Substitute")
        assert [v.name for v in im.get_variables(with_penalty=True)] == ["v0", "v1", "v2", "q_0"]
        assert len(mapping) == 3

    def test_names_made_later_continue_the_series(self, ten, testing):
        x, y, w = ten[0], ten[5], ten[6]
        im, _ = z.Model(x * y * w).to_intermediate_model(QUBO)
        assert [v.name for v in im.get_variables()] == ["v0", "v5", "v6", "q_0"]
        (later,) = testing.add_variables(im.objective, [(B, None, None, None)])
        assert later.name == "q_1" and later.id == 4

    @pytest.mark.parametrize("case", ["unused", "penalty_only", "always_satisfied", "kept", "ising", "phase"])
    def test_variables_of_a_model_without_phases(self, ten, testing, case):
        """The ids that planning read are the ones compacted, as when every polynomial is read again."""
        x, y, w, u = ten[0], ten[1], ten[2], ten[3]
        (s,) = testing.add_variables(x, [(z.VariableType.Ising, "s", None, None)])
        degrees = QUBO
        if case == "unused":
            model, expected = z.Model(x * y) + z.equal_to(y + w, 1), ["v0", "v1", "v2"]
        elif case == "penalty_only":
            model, expected = z.Model(x * y) + z.Constraint(x + y, le=1, penalty=u * x), ["v0", "v1", "v3"]
        elif case == "always_satisfied":
            model, expected = z.Model(x * y) + z.less_equal(u + w, 5), ["v0", "v1"]
        elif case == "kept":
            degrees = z.AcceptableDegrees({B: Q}, {B: "Linear"})
            model, expected = z.Model(x * y) + z.equal_to(u + w, 1), ["v0", "v1", "v2", "v3"]
        elif case == "ising":
            degrees = z.AcceptableDegrees({z.VariableType.Ising: Q})
            model, expected = z.Model(s * s + x - x), []
        else:
            # s becomes the Binary q_0, x y w is reduced over q_1.
            model, expected = z.Model(x * y * w + u - u) + z.equal_to(s, 1), ["v0", "v1", "v2", "q_0", "q_1"]
        im, mapping = model.to_intermediate_model(degrees)
        assert [v.name for v in im.get_variables(with_penalty=True)] == expected
        assert [str(k) for k in mapping] == [n if n != "q_0" else "s" for n in expected if n != "q_1"]

    def test_model_of_constants(self):
        im, mapping = z.Model(z.Poly(2)).to_intermediate_model(QUBO)
        assert im.objective.as_dict() == {(): 2.0} and len(mapping) == 0


class TestAssembly:
    def test_constraint_with_a_constant_left_side_is_dropped(self, testing):
        x, y, n = testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 1)])
        cancelled = z.Constraint(n * n - n, le=0, penalty=n)
        bad = z.Constraint(x + y, le=1, penalty=x * y * math.nan)
        model = z.Model(x) + cancelled + z.equal_to(x + y, 1) + bad
        with pytest.raises(ValueError, match=constraint_nan(1)):
            model.to_intermediate_model(QUBO)
        im, _ = (z.Model(x) + cancelled + z.equal_to(x + y, 1)).to_intermediate_model(QUBO)
        assert [str(c.conditional[0]) for c in im.constraints] == ["x + y"]

    def test_converted_left_side_proven_infeasible_warns(self, testing):
        x, n = testing.make_variables([(B, "x", None, None), (I, "n", 0, 1)])
        c = z.Constraint(n * n - n + x, ge=2, penalty=x)
        with pytest.warns(Warning, match=r"^infeasible constraint x >= 2: The possible left-hand-side value is 0 <= LHS <= 1"):
            im, _ = z.Model(x + n, c).to_intermediate_model(QUBO)
        assert named_terms(im.constraints[0].penalty, names_of(im)) == {("x",): 1.0}

    def test_objective_is_checked_first(self, testing):
        x, y = testing.make_variables([(B, "x", None, None), (B, "y", None, None)])
        bad = z.Constraint(x + y, le=1, penalty=x * y * math.nan)
        with pytest.raises(ValueError, match=OBJECTIVE_NAN):
            z.Model(x * math.inf + y, bad).to_intermediate_model(QUBO)
        with pytest.raises(ValueError, match=constraint_nan(0)):
            z.Model(x + y, bad).to_intermediate_model(QUBO)

    def test_nan_in_a_kept_left_side(self, testing):
        x, y = testing.make_variables([(B, "x", None, None), (B, "y", None, None)])
        kept = z.AcceptableDegrees({B: Q}, {B: "Linear"})
        with pytest.raises(ValueError, match=constraint_nan(1)):
            (z.Model(x) + z.equal_to(x + y, 1) + z.equal_to(x + math.inf * y, 1)).to_intermediate_model(kept)

    def test_nan_bound(self, testing):
        x, y = testing.make_variables([(B, "x", None, None), (B, "y", None, None)])
        both = z.AcceptableDegrees({B: Q}, {}, {B: "Linear"})
        model = z.Model(x) + z.equal_to(x + y, 1) + z.Constraint(x + y, le=math.nan, penalty=x)
        with pytest.raises(ValueError, match=constraint_nan(1)):
            model.to_intermediate_model(both)

    def test_matrix_objective(self, testing):
        x, y = testing.make_variables([(B, "x", None, None), (B, "y", None, None)])
        matrix = testing.make_matrix(x, x.id, [2])
        matrix.linear = np.array([1.0, math.nan])
        with pytest.raises(ValueError, match=OBJECTIVE_NAN):
            z.Model(matrix).to_intermediate_model(QUBO)


class TestCancelledVariables:
    """An Integer n in [0, 1] is encoded by one bit b, and n^2 - n = b - b vanishes: b is not a
    variable of the converted model. n maps to the value that the default of b gives."""

    def test_with_other_variables(self, testing):
        x, y, n = testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 1)])
        model = z.Model(n * n - n - x * y) + z.less_equal(x + y, 1) * 10
        for method in ["IshikawaKZFD", "Substitute"]:
            im, mapping = check_equivalent(model, [x, y, n], QUBO, quadratization_method=method)
            assert mapping[n].as_dict() == {}
            # Every mapped polynomial is over the intermediate model's variables.
            for p in mapping.values():
                p + im.objective

    def test_only_in_the_objective(self, testing):
        x, n = testing.make_variables([(B, "x", None, None), (I, "n", 0, 1)])
        im, mapping = z.Model(n * n - n + x).to_intermediate_model(QUBO)
        assert str(im.objective) == "x"
        assert mapping[n].as_dict() == {} and str(mapping[x]) == "x"
        assert mapping[x] == im.objective

    def test_nothing_left(self, testing):
        (n,) = testing.make_variables([(I, "n", 2, 3)])
        im, mapping = z.Model(n * n - 5 * n).to_intermediate_model(QUBO)
        # n = 2 + b: n^2 - 5n = -6 + (4b + b) - 5b = -6.
        assert im.objective.as_dict() == {(): -6.0}
        assert mapping[n].as_dict() == {(): 2.0}
