"""Matrix: construction, coefficient views and setters, to_poly, evaluate, equality, + with constraints,
and the text forms."""
import math
import warnings

import numpy as np
import pytest

from zandrel import Constraint, ConstraintList, Matrix, Model, PolyArray, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


def variables(testing, kind, n, names=None):
    return testing.make_variables([(kind, names[i] if names else None, None, None) for i in range(n)])


def terms(p):
    """(key, coefficient) pairs in storage order."""
    return list(p.as_dict().items())


@pytest.fixture
def xs(testing):
    return variables(testing, B, 3, ["a", "b", "c"])


@pytest.fixture
def m(testing, xs):
    return testing.make_matrix(xs[0], 0, [3])


class TestConstruction:
    def test_zeros(self, m):
        assert m.quadratic.shape == (3, 3) and m.linear.shape == (3,)
        assert not m.quadratic.any() and not m.linear.any()
        assert m.constant == 0.0 and isinstance(m.constant, float)

    @pytest.mark.parametrize("shape,qshape", [([2, 3], (2, 3, 2, 3)), ([], ()), ([0], (0, 0))])
    def test_shapes(self, testing, shape, qshape):
        xs = variables(testing, B, 6)
        m = testing.make_matrix(xs[0], 0, shape)
        assert m.quadratic.shape == qshape and m.linear.shape == tuple(shape)

    def test_allocator_checks(self, testing):
        xs = variables(testing, B, 7)
        with pytest.raises(ValueError, match="^Invalid variable allocator$"):
            testing.make_matrix(xs[0], 5, [3])
        testing.add_variables(xs[0], [(B, None, None, None)])
        assert testing.matrix_variable_ids(testing.make_matrix(xs[0], 5, [3])) == [5, 6, 7]
        # No variable is needed for an empty shape.
        testing.make_matrix(xs[0], 100, [0])
        with pytest.raises(ValueError, match="^Variable allocator must not be null$"):
            testing.make_matrix(None, 0, [0])

    def test_no_python_constructor(self):
        with pytest.raises(TypeError):
            Matrix()

    def test_array_priority(self):
        assert Matrix.__array_priority__ == 10

    def test_get_variables_are_copies(self, testing, xs):
        m = testing.make_matrix(xs[0], 1, [2])
        ids = testing.matrix_variable_ids(m)
        testing.add_variables(xs[0], [(B, None, None, None)] * 50)
        assert ids == testing.matrix_variable_ids(m) == [1, 2]


class TestCoefficientArrays:
    def test_view_writes_through(self, m, xs):
        a, b, _ = xs
        q = m.quadratic
        q[0, 1] = 2.0
        m.linear[2] = 1.5
        assert m.to_poly() == 2 * a * b + 1.5 * xs[2]

    def test_view_keeps_matrix_alive(self, testing, xs):
        q = testing.make_matrix(xs[0], 0, [3]).quadratic
        q[:] = 1.0
        assert q.sum() == 9.0

    def test_assign_copies(self, m, xs):
        values = np.ones((3, 3))
        m.quadratic = values
        values[0, 0] = 7.0
        assert m.quadratic[0, 0] == 1.0
        a, b, c = xs
        assert m.to_poly() == a + b + c + 2 * (a * b + a * c + b * c)

    def test_earlier_view_sees_assignment(self, m):
        q, p = m.quadratic, m.linear
        m.quadratic = np.full((3, 3), 2.0)
        m.linear = np.arange(3.0)
        assert (q == 2.0).all() and list(p) == [0.0, 1.0, 2.0]
        q[1, 1] = 5.0
        assert m.quadratic[1, 1] == 5.0

    def test_assign_transposed(self, m):
        values = np.arange(9.0).reshape(3, 3)
        m.quadratic = values.T
        assert (m.quadratic == values.T).all()
        assert m.quadratic.flags["C_CONTIGUOUS"]

    def test_assign_own_transpose(self, m):
        values = np.arange(9.0).reshape(3, 3)
        m.quadratic = values
        m.quadratic = m.quadratic.T
        assert (m.quadratic == values.T).all()

    def test_assign_converts_other_types(self, m):
        m.linear = np.array([1, 2, 3], dtype=np.int32)
        assert list(m.linear) == [1.0, 2.0, 3.0]

    @pytest.mark.parametrize(
        "attr,value,expected",
        [("quadratic", np.ones((2, 2)), "3, 3"), ("quadratic", np.ones(9), "3, 3"), ("linear", np.ones(4), "3")],
    )
    def test_wrong_shape(self, m, attr, value, expected):
        before = getattr(m, attr).copy()
        message = "Cannot assign an array with different shape, expected shape is {" + expected + "}"
        with pytest.raises(ValueError) as info:
            setattr(m, attr, value)
        assert str(info.value) == message
        assert (getattr(m, attr) == before).all()

    def test_not_an_array(self, m):
        with pytest.raises(TypeError):
            m.linear = "abc"

    def test_constant(self, m):
        m.constant = 2
        assert m.constant == 2.0 and isinstance(m.constant, float)
        with pytest.raises(TypeError):
            m.constant = "x"

    def test_variable_array(self, testing, m, xs):
        va = m.variable_array
        assert isinstance(va, PolyArray)
        assert testing.array_elements(va) == list(xs)
        # Built once: every read refers to the same elements.
        assert testing.array_address(m.variable_array) == testing.array_address(va)
        with pytest.raises(AttributeError):
            m.variable_array = va

    def test_variable_array_keeps_matrix_alive(self, testing, xs):
        va = testing.make_matrix(xs[0], 1, [2]).variable_array
        assert testing.array_elements(va) == list(xs[1:])


class TestToPoly:
    @pytest.mark.parametrize(
        "kind,expected",
        [
            (B, [((0,), 1.0), ((0, 1), 4.0), ((1,), 3.0)]),
            (S, [((), 4.0), ((0, 1), 4.0)]),
            (I, [((0, 0), 1.0), ((0, 1), 4.0), ((1, 1), 3.0)]),
            (R, [((0, 0), 1.0), ((0, 1), 4.0), ((1, 1), 3.0)]),
        ],
    )
    def test_diagonal_by_kind(self, testing, kind, expected):
        xs = variables(testing, kind, 2)
        m = testing.make_matrix(xs[0], 0, [2])
        m.quadratic = np.array([[1.0, 2.0], [2.0, 3.0]])
        assert terms(m.to_poly()) == expected

    def test_against_hand_built(self, testing):
        xs = variables(testing, I, 4)
        n0, a, b, c = xs
        m = testing.make_matrix(xs[0], 1, [3])
        q = np.array([[0.5, -1.0, 2.0], [3.0, 0.0, 0.0], [0.0, 4.0, -2.0]])
        m.quadratic = q
        m.linear = np.array([1.0, 0.0, -3.0])
        m.constant = 7.0
        v = [a, b, c]
        expected = sum(q[i, j] * v[i] * v[j] for i in range(3) for j in range(3)) + a - 3 * c + 7.0
        assert m.to_poly() == expected

    def test_cancelling_triangles(self, testing):
        xs = variables(testing, B, 2)
        m = testing.make_matrix(xs[0], 0, [2])
        m.quadratic = np.array([[0.0, 1.0], [-1.0, 0.0]])
        assert terms(m.to_poly()) == []

    def test_tiny_and_nan_entries(self, testing):
        xs = variables(testing, B, 2)
        m = testing.make_matrix(xs[0], 0, [2])
        m.quadratic = np.array([[1e-11, math.nan], [0.0, 0.0]])
        m.linear = np.array([1e-11, 0.0])
        m.constant = 1e-11
        (key, value), = terms(m.to_poly())
        assert key == (0, 1) and math.isnan(value)

    def test_binary_diagonal_meets_linear(self, testing):
        xs = variables(testing, B, 1)
        m = testing.make_matrix(xs[0], 0, [1])
        m.quadratic = np.array([[2.0]])
        m.linear = np.array([-2.0])
        m.constant = 0.5
        assert terms(m.to_poly()) == [((), 0.5)]

    def test_empty_shape_is_constant(self, testing, xs):
        m = testing.make_matrix(xs[0], 3, [0])
        assert terms(m.to_poly()) == []
        m.constant = 2.5
        assert terms(m.to_poly()) == [((), 2.5)]


class TestEvaluate:
    def test_value(self, testing):
        xs = variables(testing, I, 2)
        m = testing.make_matrix(xs[0], 0, [2])
        m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]])
        m.linear = np.array([1.0, 1.0])
        m.constant = 0.5
        assert m.evaluate(testing.make_values(xs[0], [1.0, 0.0])) == 2.5

    def test_matches_to_poly(self, testing):
        xs = variables(testing, R, 3)
        m = testing.make_matrix(xs[0], 0, [3])
        rng = np.random.default_rng(3)
        m.quadratic = rng.normal(size=(3, 3))
        m.linear = rng.normal(size=3)
        m.constant = 0.25
        values = testing.make_values(xs[0], [0.5, -1.5, 2.0])
        assert m.evaluate(values) == pytest.approx(m.to_poly().evaluate(values))

    def test_defaults(self, testing):
        xs = variables(testing, S, 2)
        m = testing.make_matrix(xs[0], 0, [2])
        m.linear = np.array([1.0, 10.0])
        values = testing.make_values(xs[0], [1.0, math.nan])
        assert m.evaluate(values) == 1.0 - 10.0
        assert m.evaluate(values, default=1.0) == 11.0
        assert m.evaluate(values=values, default=1) == 11.0

    def test_out_of_bounds_warns_once_per_variable(self, testing, xs):
        m = testing.make_matrix(xs[0], 0, [3])
        m.quadratic = np.ones((3, 3))
        with pytest.warns(Warning) as record:
            assert m.evaluate(testing.make_values(xs[0], [2.0, 0.0, 0.0])) == 4.0
        assert [str(w.message) for w in record] == ["Substituting variable a with 2 is out of bounds."]

    def test_table_too_short(self, testing):
        xs = variables(testing, B, 3)
        m = testing.make_matrix(xs[0], 1, [2])
        m.evaluate(testing.make_values(xs[0], [0.0] * 3))
        with pytest.raises(ValueError, match="^list size must not be less than number of variables$"):
            m.evaluate(testing.make_values(xs[0], [0.0] * 2))

    def test_allocators(self, testing, m):
        other = variables(testing, B, 3)
        with pytest.raises(ValueError, match=MISMATCH):
            m.evaluate(testing.make_values(other[0], [0.0] * 3))
        assert m.evaluate(testing.make_values(None, [0.0] * 3)) == 0.0

    def test_empty_shape(self, testing, xs):
        m = testing.make_matrix(xs[0], 2, [0])
        m.constant = 4.0
        assert m.evaluate(testing.make_values(xs[0], [0.0, 0.0])) == 4.0


class TestEquality:
    def test_equal_data(self, testing, xs):
        a, b = testing.make_matrix(xs[0], 0, [3]), testing.make_matrix(xs[0], 0, [3])
        assert a == b and not a != b
        a.constant = 1.0
        assert a != b
        b.constant = 1.0
        a.linear[0] = math.nan
        b.linear[0] = math.nan
        assert a != b

    def test_first_id_and_allocator(self, testing, xs):
        other = variables(testing, B, 3)
        base = testing.make_matrix(xs[0], 0, [2])
        assert base != testing.make_matrix(xs[0], 1, [2])
        assert base != testing.make_matrix(other[0], 0, [2])
        assert base != testing.make_matrix(xs[0], 0, [1, 2])

    def test_self_and_other_types(self, m):
        assert m == m
        assert (m == 1) is False and (m != 1) is True


class TestAddConstraints:
    def test_shares_matrix(self, m, xs):
        c = Constraint(xs[0] + xs[1], le=1, penalty=xs[0] * xs[1])
        for model in (m + c, c + m):
            assert isinstance(model, Model)
            assert model.objective is m
            assert list(model.constraints) == [c] and model.constraints[0] is c
        model = m + c
        m.constant = 3.0
        assert model.objective.constant == 3.0

    def test_constraint_list(self, m, xs):
        c1 = Constraint(xs[0], eq=1, penalty=xs[0])
        c2 = Constraint(xs[1], eq=0, penalty=xs[1])
        cl = ConstraintList([c1, c2])
        model = m + cl
        cl.append(c1)
        assert len(model.constraints) == 2 and model.constraints[1] is c2
        assert len((cl + m).constraints) == 3

    @pytest.mark.parametrize("other", [1, 1.5, "x", None])
    def test_other_operands(self, m, other):
        with pytest.raises(TypeError):
            m + other
        with pytest.raises(TypeError):
            other + m

    def test_poly_operand(self, m, xs):
        with pytest.raises(TypeError):
            m + xs[0]


class TestText:
    @pytest.fixture
    def m2(self, testing, xs):
        m = testing.make_matrix(xs[0], 0, [2])
        m.quadratic = np.array([[1.0, 2.5], [0.0, -3.0]])
        m.linear = np.array([1.0, 0.0])
        m.constant = 2.0
        return m

    def test_plain(self, m2):
        assert str(m2) == (
            "(x^T) Q x + (p^T) x + c\n"
            "where:\n"
            "  x = [a, b],\n"
            "  Q = [[ 1. ,  2.5],\n"
            "       [ 0. , -3. ]],\n"
            "  p = [ 1.,  0.],\n"
            "  c = 2"
        )

    def test_repr(self, m2):
        assert repr(m2) == (
            "Matrix({\n"
            "  variable_array: [a, b],\n"
            "  quadratic: [[ 1. ,  2.5],\n"
            "              [ 0. , -3. ]],\n"
            "  linear: [ 1.,  0.],\n"
            "  constant: 2\n"
            "})"
        )

    def test_latex(self, m2):
        assert m2._repr_latex_() == (
            "$\\displaystyle \\begin{array}{l}x^\\top Qx + p^\\top x + c\\\\\\text{where:}\\\\"
            "\\quad\\begin{aligned}"
            "x=&\\left[\\begin{matrix}a& b\\end{matrix}\\right],\\\\"
            "Q=&\\left[\\begin{matrix} 1. &  2.5\\\\ 0. & -3. \\end{matrix}\\right],\\\\"
            "p=&\\left[\\begin{matrix} 1.&  0.\\end{matrix}\\right],\\\\"
            "c=&\\ 2\\end{aligned}\\end{array}$"
        )

    def test_six_lines(self, testing, xs):
        m = testing.make_matrix(xs[0], 2, [1])
        m.constant = -1.5
        lines = str(m).split("\n")
        assert lines == ["(x^T) Q x + (p^T) x + c", "where:", "  x = [c],", "  Q = [[ 0.]],", "  p = [ 0.],",
                         "  c = -1.5"]

    def test_empty_shape(self, testing, xs):
        m = testing.make_matrix(xs[0], 1, [])
        assert str(m).split("\n")[2:5] == ["  x = b,", "  Q =  0.,", "  p =  0.,"]
        assert m._repr_latex_().endswith("c=0\\end{aligned}\\end{array}$")

    def test_zero_extent(self, testing, xs):
        m = testing.make_matrix(xs[0], 0, [0])
        assert str(m).split("\n")[2:5] == ["  x = [],", "  Q = [],", "  p = [],"]

    def test_multiline_continuations(self, testing):
        xs = variables(testing, B, 4)
        m = testing.make_matrix(xs[0], 0, [2, 2])
        lines = repr(m).split("\n")
        assert lines[1] == "  variable_array: [[q_0, q_1],"
        assert lines[2] == "                   [q_2, q_3]],"
        assert lines[3].startswith("  quadratic: [[[[")
        assert lines[4] == " " * 13 + "   [ 0.,  0.]],"

    def test_braces_in_names(self, testing):
        xs = variables(testing, B, 2, ["q_{0,1}", "q_{1,0}"])
        m = testing.make_matrix(xs[0], 0, [2])
        assert str(m).split("\n")[2] == "  x = [q_{0,1}, q_{1,0}],"

    @pytest.mark.parametrize("spec", ["", "r", "l"])
    def test_native_specs(self, testing, m2, spec):
        expected = {"": str(m2), "r": repr(m2), "l": m2._repr_latex_()[len("$\\displaystyle "):-1]}[spec]
        assert testing.format_matrix(m2, spec) == expected

    @pytest.mark.parametrize("spec", ["x", "rr", "p"])
    def test_bad_spec(self, testing, m2, spec):
        with pytest.raises(Exception, match="invalid format"):
            testing.format_matrix(m2, spec)


@pytest.mark.parametrize(
    "text,latex",
    [
        ("[[a, b],\n [c, d]]", "&\\left[\\begin{matrix}a& b\\\\c& d\\end{matrix}\\right]"),
        (
            "[[[a, b],\n  [c, d]],\n [[e, f],\n  [g, h]]]",
            "&\\left[\\left[\\begin{matrix}a& b\\\\c& d\\end{matrix}\\right]\\right.\\\\"
            "&\\phantom{[}\\left.\\left[\\begin{matrix}e& f\\\\g& h\\end{matrix}\\right]\\right]",
        ),
        ("[a, b]", "&\\left[\\begin{matrix}a& b\\end{matrix}\\right]"),
        ("[]", "&\\left[\\begin{matrix}\\end{matrix}\\right]"),
        ("a + b", "a + b"),
        ("", ""),
    ],
)
def test_text_to_latex(testing, text, latex):
    assert testing.text_to_latex(text) == latex
