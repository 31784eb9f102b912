"""Model: constructors, sharing, arithmetic with polynomials and constraints, variables, the
unconstrained polynomial, copies and the text forms."""
import numpy as np
import pytest

from zandrel import Constraint, ConstraintList, Matrix, Model, Poly, Variable, VariableType

B, I = VariableType.Binary, VariableType.Integer
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"
MATRIX_POLY = "^Matrix-based models cannot handle polynomials$"


@pytest.fixture
def xs(testing):
    return testing.make_variables([(B, "x", None, None), (B, "y", None, None), (B, "z", None, None)])


@pytest.fixture
def cs(xs):
    x, y, z = xs
    return [Constraint(x + y, le=1, penalty=x * y, label="c1"), Constraint(y + z, eq=1, penalty=y + z - 1)]


@pytest.fixture
def matrix(testing, xs):
    return testing.make_matrix(xs[0], 1, [2])


def ids(variables):
    return [v.id for v in variables]


class TestConstructors:
    def test_empty(self):
        m = Model()
        assert m.objective == 0 and isinstance(m.objective, Poly)
        assert len(m.constraints) == 0
        assert Model() != Model()

    def test_objective_is_shared(self, xs, matrix):
        p = xs[0] + xs[1]
        assert Model(p).objective is p
        assert Model(objective=matrix).objective is matrix
        assert Model(p) == Model(p)

    def test_constraint_forms(self, xs, cs):
        m = Model(cs[0])
        assert m.objective == 0 and list(m.constraints) == [cs[0]]
        cl = ConstraintList(cs)
        m = Model(constraint=cl)
        cl.append(cs[0])
        assert [c is d for c, d in zip(m.constraints, cs)] == [True, True] and len(m.constraints) == 2

    def test_both(self, xs, cs, matrix):
        p = xs[2] * 2
        m = Model(p, ConstraintList(cs))
        assert m.objective is p and len(m.constraints) == 2
        m = Model(matrix, cs[1])
        assert m.objective is matrix and m.constraints[0] is cs[1]

    @pytest.mark.parametrize("args", [(1.0,), ("x",), ([],), (None,)])
    def test_other_arguments(self, args):
        with pytest.raises(TypeError):
            Model(*args)

    def test_list_of_constraints_refused(self, cs):
        with pytest.raises(TypeError):
            Model(cs)

    def test_model_made_objective_is_stable(self):
        m = Model()
        first = m.objective
        first += 1.0
        assert m.objective is first and m.objective == 1.0


class TestEquality:
    def test_identity_of_objective(self, xs):
        p = xs[0]
        assert Model(p) == Model(p) and not Model(p) != Model(p)
        assert Model(p) != Model(p + 0)

    def test_constraints_in_order(self, xs, cs):
        p = xs[0]
        assert Model(p, ConstraintList(cs)) == Model(p, ConstraintList(cs))
        assert Model(p, ConstraintList(cs)) != Model(p, ConstraintList(cs[::-1]))
        assert Model(p, cs[0]) != Model(p, ConstraintList(cs))

    def test_copy_is_unequal(self, xs, cs):
        m = Model(xs[0], cs[0])
        assert m.copy() != m

    def test_other_types(self):
        m = Model()
        assert (m == 1) is False and (m != 1) is True


class TestArithmetic:
    def test_iadd_poly_changes_shared_objective(self, xs):
        p, q = xs[0] + 0, xs[1]
        m = Model(p)
        m2 = m
        m += q
        assert m is m2 and m.objective is p and p == xs[0] + xs[1]

    def test_add_poly_leaves_objective(self, xs, cs):
        p = xs[0] + 0
        m = Model(p, cs[0])
        n = m + xs[1]
        assert p == xs[0] and n.objective == xs[0] + xs[1] and n.objective is not p
        assert n.constraints[0] is cs[0]
        r = xs[1] + m
        assert list(r.objective.as_dict()) == [(0,), (1,)]

    def test_sub(self, xs):
        p = xs[0] + 0
        m = Model(p)
        assert (m - xs[1]).objective == xs[0] - xs[1] and p == xs[0]
        m -= xs[0]
        assert p == 0

    def test_add_constraint_shares_objective(self, xs, cs):
        m = Model(xs[0] + 0)
        m2 = m + cs[0]
        assert m2.objective is m.objective and len(m.constraints) == 0
        m += xs[1]
        assert m2.objective == xs[0] + xs[1]
        m += cs[1]
        assert len(m2.constraints) == 1 and len(m.constraints) == 1

    def test_constraint_on_the_left_comes_last(self, xs, cs):
        m = Model(xs[0], cs[0])
        assert list((cs[1] + m).constraints) == [cs[0], cs[1]]
        assert list((ConstraintList([cs[1], cs[1]]) + m).constraints) == [cs[0], cs[1], cs[1]]

    def test_iadd_constraints(self, xs, cs):
        m = Model(xs[0])
        m += cs[0]
        m += ConstraintList(cs)
        assert list(m.constraints) == [cs[0], cs[0], cs[1]]
        m += m.constraints
        assert list(m.constraints) == [cs[0], cs[0], cs[1]] * 2

    @pytest.mark.parametrize("op", ["sub", "isub"])
    def test_constraints_cannot_be_subtracted(self, xs, cs, op):
        m = Model(xs[0])
        with pytest.raises(TypeError):
            if op == "sub":
                m - cs[0]
            else:
                m -= cs[0]

    @pytest.mark.parametrize("other", [1, 1.0, "x", None, [1]])
    def test_other_operands(self, other):
        m = Model()
        with pytest.raises(TypeError):
            m + other
        with pytest.raises(TypeError):
            m += other

    def test_matrix_objective(self, xs, cs, matrix):
        m = Model(matrix)
        for action in (lambda: m + xs[0], lambda: m - xs[0], lambda: xs[0] + m):
            with pytest.raises(ValueError, match=MATRIX_POLY):
                action()
        with pytest.raises(ValueError, match=MATRIX_POLY):
            m += xs[0]
        with pytest.raises(ValueError, match=MATRIX_POLY):
            m -= xs[0]
        assert (m + cs[0]).objective is matrix

    def test_allocator_mismatch_changes_nothing(self, testing, xs):
        other = testing.make_variables([(B, "u", None, None)])[0]
        p = xs[0] + 0
        m = Model(p)
        with pytest.raises(ValueError, match=MISMATCH):
            m += other
        assert p == xs[0]


class TestPolyOperators:
    def test_poly_plus_constraint(self, xs, cs):
        p = xs[0] + xs[1]
        for m in (p + cs[0], cs[0] + p):
            assert isinstance(m, Model) and m.objective is p and list(m.constraints) == [cs[0]]
        m = p + cs[0]
        p += xs[2]
        assert m.objective == xs[0] + xs[1] + xs[2]

    def test_poly_plus_constraint_list(self, xs, cs):
        p = xs[2] + 0
        cl = ConstraintList(cs)
        m = p + cl
        cl.append(cs[0])
        assert m.objective is p and len(m.constraints) == 2
        assert len((cl + p).constraints) == 3

    def test_poly_arithmetic_unchanged(self, xs):
        assert isinstance(xs[0] + 1, Poly) and isinstance(xs[0] + xs[1], Poly)


class TestConstraintsProperty:
    def test_view(self, xs, cs):
        m = Model(xs[0], cs[0])
        view = m.constraints
        view.append(cs[1])
        assert len(m.constraints) == 2
        del m
        assert len(view) == 2

    def test_setter_copies(self, xs, cs):
        m = Model(xs[0])
        cl = ConstraintList(cs)
        m.constraints = cl
        cl.append(cs[0])
        assert len(m.constraints) == 2
        m.constraints = cs[1]
        assert list(m.constraints) == [cs[1]]
        m.constraints = m.constraints
        assert list(m.constraints) == [cs[1]]
        with pytest.raises(TypeError):
            m.constraints = [cs[0]]

    def test_objective_setter(self, xs, matrix):
        m = Model()
        m.objective = matrix
        assert m.objective is matrix
        p = xs[0] * 3
        m.objective = p
        assert m.objective is p
        with pytest.raises(TypeError):
            m.objective = 1.0


class TestVariables:
    def test_objective_and_constraints(self, testing, xs, cs):
        more = testing.add_variables(xs[0], [(B, "w", None, None)])
        m = Model(more[0] + xs[0], cs[1])
        assert ids(m.get_variables()) == [0, 1, 2, 3]
        assert all(isinstance(v, Variable) for v in m.variables)
        assert ids(m.variables) == ids(m.get_variables(False))

    def test_matrix_objective(self, testing, xs, matrix):
        m = Model(matrix, Constraint(xs[0], eq=1, penalty=xs[0]))
        assert ids(m.get_variables()) == [0, 1, 2]
        assert ids(Model(matrix).variables) == [1, 2]

    def test_with_penalty_lists_slack(self, testing):
        n = testing.make_variables([(I, "n", 0, 3)])[0]
        c = testing.make_constraint(n, 1, 0.0, 2.0, 0)  # LE, penalty generated on first use
        m = Model(n, c)
        assert ids(m.get_variables()) == [0]
        listed = m.get_variables(with_penalty=True)
        assert len(listed) > 1 and listed[0].id == 0
        assert ids(m.get_variables()) == [0]

    def test_without_allocator(self):
        assert Model().get_variables() == [] and Model(Poly(3.0)).variables == []

    def test_allocators_disagree(self, testing, xs):
        other = testing.make_variables([(B, "u", None, None)])[0]
        m = Model(xs[0], Constraint(other, eq=1, penalty=other))
        with pytest.raises(ValueError, match=MISMATCH):
            m.get_variables()

    def test_constant_objective_adopts_constraint_allocator(self, xs, cs):
        assert ids(Model(ConstraintList(cs)).variables) == [0, 1, 2]

    @pytest.mark.parametrize("flag", [1, None, np.bool_(True), "yes"])
    def test_with_penalty_is_strict(self, flag):
        with pytest.raises(TypeError):
            Model().get_variables(flag)

    def test_variables_read_only(self):
        with pytest.raises(AttributeError):
            Model().variables = []


class TestUnconstrained:
    def test_sum_of_penalties(self, xs, cs):
        x, y, z = xs
        cs[1].weight = 2.0
        m = Model(x * 3, ConstraintList(cs))
        assert m.to_unconstrained_poly() == x * 3 + x * y + 2 * (y + z - 1)

    def test_without_constraints_is_new(self, xs, matrix):
        p = xs[0] * 2
        result = Model(p).to_unconstrained_poly()
        assert result == p and result is not p
        matrix.linear = np.array([1.0, 2.0])
        assert Model(matrix).to_unconstrained_poly() == xs[1] + 2 * xs[2]

    def test_mismatch(self, testing, xs):
        other = testing.make_variables([(B, "u", None, None)])[0]
        with pytest.raises(ValueError, match=MISMATCH):
            Model(xs[0], Constraint(other, eq=1, penalty=other)).to_unconstrained_poly()


class TestCopy:
    def test_poly_objective(self, xs, cs):
        p = xs[0] + 0
        m = Model(p, ConstraintList(cs))
        c = m.copy()
        assert c.objective == p and c.objective is not p
        assert all(a == b and a is not b for a, b in zip(c.constraints, cs))
        c += xs[1]
        c.constraints[0].weight = 5.0
        assert p == xs[0] and cs[0].weight == 1.0

    def test_matrix_objective(self, matrix):
        c = Model(matrix).copy()
        assert c.objective == matrix and c.objective is not matrix
        c.objective.constant = 1.0
        assert matrix.constant == 0.0


class TestText:
    def test_plain_and_repr_without_constraints(self, xs):
        m = Model(xs[0] + 2 * xs[1])
        assert str(m) == "minimize:\n  x + 2 y"
        assert repr(m) == "Model({\n  objective: x + 2 y,\n  constraints: []\n})"

    def test_with_constraints(self, xs, cs):
        m = Model(xs[0], ConstraintList(cs))
        c1, c2 = str(cs[0]), str(cs[1])
        assert str(m) == f"minimize:\n  x\nsubject to:\n  {c1},\n  {c2}"
        assert repr(m) == f"Model({{\n  objective: x,\n  constraints: [{c1},\n{' ' * 16}{c2}]\n}})"

    def test_matrix_objective(self, testing, xs, matrix):
        m = Model(matrix)
        matrix_lines = str(matrix).split("\n")
        assert str(m).split("\n") == ["minimize:"] + ["  " + line for line in matrix_lines]
        lines = repr(m).split("\n")
        assert lines[1] == "  objective: " + matrix_lines[0]
        expected = [" " * 13 + line for line in matrix_lines[1:]]
        expected[-1] += ","
        assert lines[2:len(matrix_lines) + 1] == expected
        assert lines[len(matrix_lines) + 1:] == ["  constraints: []", "})"]

    def test_latex(self, xs, cs):
        bare = Model(xs[0])._repr_latex_()
        assert bare == "$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad x\\\\\\end{array}$"
        full = Model(xs[0], ConstraintList(cs))._repr_latex_()
        assert full.startswith("$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad x\\\\"
                               "\\text{subject to:}\\\\\\quad \\begin{array}{l}")
        assert full.endswith("\\end{array}\\end{array}$")

    @pytest.mark.parametrize("spec", ["", "r", "l"])
    def test_native_specs(self, testing, xs, cs, spec):
        m = Model(xs[0], cs[0])
        expected = {"": str(m), "r": repr(m), "l": m._repr_latex_()[len("$\\displaystyle "):-1]}[spec]
        assert testing.format_model(m, spec) == expected

    def test_bad_spec(self, testing):
        with pytest.raises(Exception, match="invalid format"):
            testing.format_model(Model(), "q")
