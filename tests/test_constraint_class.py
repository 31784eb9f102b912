"""The Python class Constraint: constructors, weight and label, operators, satisfaction and text forms."""
import math
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Constraint, ConstraintList, Poly, VariableType

B, I = VariableType.Binary, VariableType.Integer
NEGATIVE = "^penalty weight cannot be set to a negative value$"
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


@pytest.fixture
def xs(testing):
    return testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 3)])


@pytest.fixture
def c(xs):
    x, y, _ = xs
    return Constraint(x + y, le=1, penalty=x * y, label="c1")


class TestInit:
    @pytest.mark.parametrize(
        "bounds,op,right",
        [((None, 3.0), "LE", 3.0), ((1.0, None), "GE", 1.0), ((2.0, 2.00000000005), "EQ", 2.0),
         ([1, 3], "BW", (1.0, 3.0)), ((1.0, 1.0), "EQ", 1.0), (np.array([0.5, 1.5]), "BW", (0.5, 1.5))],
    )
    def test_bounds(self, xs, bounds, op, right):
        x, y, _ = xs
        c = Constraint(x + y, bounds, x * y)
        assert c.conditional == (x + y, op, right)
        assert c.penalty == x * y
        assert (c.weight, c.label) == (1.0, "")

    def test_bound_errors(self, xs):
        x, y, _ = xs
        with pytest.raises(ValueError, match="^invalid bounds for operator BW; leftmost must be smaller than or equal to right$"):
            Constraint(x, (3.0, 1.0), y)
        with pytest.raises(ValueError, match="^at least one of lower or upper must not be None$"):
            Constraint(x, (None, None), y)

    @pytest.mark.parametrize(
        "kwargs,op", [({"eq": 3}, "EQ"), ({"le": 3}, "LE"), ({"ge": 3.0}, "GE")]
    )
    def test_keywords(self, xs, kwargs, op):
        x, y, n = xs
        c = Constraint(x + n, penalty=y, label="k", **kwargs)
        assert c.conditional[1:] == (op, 3.0)
        assert c.label == "k"

    def test_positional_number_is_equality(self, xs):
        x, y, _ = xs
        assert Constraint(x + y, 1, y).conditional[1] == "EQ"

    @pytest.mark.parametrize("args", [(1.0, 2.0), ("ab",), ((1, 2, 3),), ((1, "a"),)])
    def test_no_overload(self, xs, args):
        x, y, _ = xs
        with pytest.raises(TypeError):
            Constraint(x, *args, y) if len(args) == 1 else Constraint(x, args, y, 5)

    def test_left_is_copied(self, xs):
        x, y, _ = xs
        left = x + y
        c = Constraint(left, le=1, penalty=y)
        left += x
        assert c.conditional[0] == x + y

    def test_infeasible_warns_but_builds(self, xs):
        x, y, _ = xs
        with pytest.warns(Warning, match=r"^infeasible constraint x \+ y >= 3: The possible left-hand-side value is 0 <= LHS <= 2"):
            c = Constraint(x + y, ge=3, penalty=x)
        assert c.penalty == x


class TestWeight:
    def test_setter_rules(self, c):
        c.weight = 1.00000000005
        assert c.weight == 1.0
        c.weight = 1.001
        assert c.weight == 1.001
        with pytest.raises(ValueError, match=NEGATIVE):
            c.weight = -0.5
        assert c.weight == 1.001
        c.weight = 0
        assert c.weight == 0
        c.weight = float("nan")
        assert math.isnan(c.weight)

    def test_copying_operators(self, c):
        c.weight = 2
        for d in (c * 0.5, 0.5 * c, c / 4):
            assert d is not c and d.weight in (1.0, 0.5)
        assert c.weight == 2
        assert (c / 0).weight == math.inf
        with pytest.raises(ValueError, match=NEGATIVE):
            c * -1
        assert c.weight == 2

    def test_in_place_operators_return_self(self, c):
        d = c
        d *= 3
        assert d is c and c.weight == 3
        d /= 2
        assert d is c and c.weight == 1.5
        with pytest.raises(ValueError, match=NEGATIVE):
            d *= -1
        assert c.weight == 1.5

    def test_zero_weight_and_division(self, xs):
        x, y, _ = xs
        c = Constraint(x, le=1, penalty=x)
        c.weight = 0
        assert math.isnan((c / 0).weight)
        c = Constraint(x, le=1, penalty=x)
        with pytest.raises(ValueError, match=NEGATIVE):
            c / -0.0

    @pytest.mark.parametrize("arg", ["2", None, [2]])
    def test_non_numbers(self, c, arg):
        with pytest.raises(TypeError):
            c * arg


class TestEquality:
    def test_copies_equal_separate_constructions_do_not(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        assert c == c * 1.0
        assert not (c != c * 1.0)
        assert c != zandrel.equal_to(x + y, 1)

    def test_lazy_caches_count(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        d = c * 1.0
        c.penalty
        assert c != d

    def test_other_types_fall_back_to_identity(self, c):
        assert (c == 1) is False
        assert (c != "c") is True


class TestAddition:
    def test_two_constraints_make_a_list_of_the_objects(self, xs, c):
        x, y, _ = xs
        d = zandrel.one_hot(x + y)
        cl = c + d
        assert isinstance(cl, ConstraintList) and len(cl) == 2
        assert cl[0] is c and cl[1] is d
        c.weight = 5
        assert cl[0].weight == 5

    def test_builtin_sum(self, xs, c):
        x, y, _ = xs
        d = zandrel.one_hot(x + y)
        with pytest.warns(FutureWarning) as record:
            cl = sum([c, d])
        assert len(record) == 1
        assert str(record[0].message) == (
            "If you see this message when calling the built-in sum() function, it is recommended to use "
            "zandrel.sum() instead of the built-in function for efficiency"
        )
        assert [e is f for e, f in zip(cl, [c, d])] == [True, True]

    def test_radd(self, c):
        with pytest.warns(FutureWarning):
            assert (0 + c) is c
        with pytest.raises(ValueError, match=r"^unsupported operand type\(s\) for \+: 'int'$"):
            1 + c
        with pytest.raises(TypeError):
            1.5 + c

    def test_radd_warning_as_error(self, c):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
                0 + c


class TestConditionalAndPenalty:
    def test_conditional_tuple(self, xs):
        x, y, _ = xs
        c = zandrel.clamp(x + y, (1, 3))
        left, op, right = c.conditional
        assert (op, right) == ("BW", (1.0, 3.0))
        assert left == x + y
        assert c.conditional[0] is not left

    def test_penalty_is_a_fresh_copy(self, c, xs):
        x, y, _ = xs
        p = c.penalty
        p += x
        assert c.penalty == x * y
        c.weight = 2
        assert c.penalty == 2 * x * y


class TestIsSatisfied:
    @pytest.mark.parametrize(
        "fn,arg,values,expected",
        [
            ("equal_to", 1, (1, 0), True),
            ("equal_to", 1, (1, 1), False),
            ("less_equal", 1, (1, 1), False),
            ("less_equal", 1.00000000005, (1, 0), True),
            ("greater_equal", 2, (1, 1), True),
            ("greater_equal", 2.00000000005, (1, 1), True),
            ("greater_equal", 2.0000000002, (1, 1), False),
            ("clamp", (1, 2), (0, 0), False),
            ("clamp", (1, 2), (0, 1), True),
        ],
    )
    def test_dict_and_values(self, testing, xs, fn, arg, values, expected):
        x, y, _ = xs
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = getattr(zandrel, fn)(x + y, arg)
        assert c.is_satisfied({x: values[0], y: values[1]}) is expected
        assert c.is_satisfied(testing.make_values(x, list(values))) is expected

    @pytest.mark.parametrize(
        "op,right,expected", [(3, 1, False), (3, 1.0000000002, True), (4, 0.9999999998, True), (4, 1, False)]
    )
    def test_strict_operators(self, testing, xs, op, right, expected):
        x, y, _ = xs
        c = testing.make_constraint(x + y, op, 0, right, 0)
        assert c.is_satisfied({x: 1, y: 0}) is expected
        assert c.is_satisfied(testing.make_values(x, [1, 0])) is expected

    def test_value_kinds(self, xs):
        x, y, n = xs
        c = zandrel.equal_to(x + y + n, 3)
        assert c.is_satisfied({x: True, y: np.float64(0.0), n: Poly(2)})
        assert c.is_satisfied({x: 1, y: Poly(), n: np.int32(2)})
        with pytest.raises(TypeError):
            c.is_satisfied({x: 1, y: 0, n: x})
        with pytest.raises(TypeError):
            c.is_satisfied({x: 1, y: 0, n: object()})
        with pytest.raises(TypeError):
            c.is_satisfied({x: 1, y: 0, n: None})
        with pytest.raises(TypeError):
            c.is_satisfied({"x": 1})
        with pytest.raises(TypeError):
            c.is_satisfied([(x, 1)])

    def test_later_key_replaces(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        assert c.is_satisfied({x: 0, y: 0, 1.00000000001 * x: 1})

    def test_key_must_be_a_variable(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        for key in (2 * x, x + 1, x * y, Poly(1)):
            with pytest.raises(TypeError, match="^key must be a single variable$"):
                c.is_satisfied({key: 1, y: 0})

    def test_missing_and_nan(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        with pytest.raises(ValueError, match="^Variable y is not found in the map$"):
            c.is_satisfied({x: 1})
        with pytest.raises(ValueError, match="^Variable y is not found in the map$"):
            c.is_satisfied({x: 1, y: float("nan")})

    def test_values_take_defaults(self, testing, xs):
        x, y, n = xs
        c = zandrel.equal_to(x + n, 0)
        assert c.is_satisfied(testing.make_values(x, []))
        assert not c.is_satisfied(testing.make_values(x, [float("nan"), 0, 1]))

    def test_out_of_bounds_warns(self, testing, xs):
        x, y, n = xs
        c = zandrel.less_equal(x + n, 10)
        with pytest.warns(Warning, match=r"^Substituting variable n with 7 is out of bounds\.$"):
            assert c.is_satisfied({x: 0, n: 7})
        with pytest.warns(Warning, match=r"^Substituting variable x with 0.5 is out of bounds\.$"):
            assert c.is_satisfied(testing.make_values(x, [0.5, 0, 1]))

    def test_allocators(self, testing, xs):
        x, y, _ = xs
        [z] = testing.make_variables([(B, "z", None, None)])
        c = zandrel.equal_to(x + y, 1)
        with pytest.raises(ValueError, match=MISMATCH):
            c.is_satisfied({z: 1})
        with pytest.raises(ValueError, match=MISMATCH):
            c.is_satisfied({x: 1, y: 0, z: 1})
        with pytest.raises(ValueError, match=MISMATCH):
            c.is_satisfied(testing.make_values(z, [1, 0]))
        assert zandrel.equal_to(Poly(1), 1).is_satisfied({z: 1})
        assert c.is_satisfied(testing.make_values(None, [1, 0]))

    def test_polys_are_keys_by_identity(self, xs):
        x, y, _ = xs
        c = zandrel.equal_to(x + y, 1)
        # Two equal polynomials are two keys; the later one wins for the same variable.
        assert c.is_satisfied({x: 0, y: 0, x * 1.0: 1})


class TestText:
    def test_str_and_repr(self, c):
        assert str(c) == "c1: x + y <= 1 (weight: 1)"
        assert repr(c) == 'Constraint({conditional: x + y <= 1, weight: 1, label: "c1"})'
        c.label = ""
        c.weight = 2.5
        assert str(c) == "x + y <= 1 (weight: 2.5)"
        assert repr(c) == 'Constraint({conditional: x + y <= 1, weight: 2.5, label: ""})'

    def test_latex(self, c, xs):
        x, y, _ = xs
        assert c._repr_latex_() == "$\\displaystyle \\text{c1}\\colon\\ x + y \\le 1\\ (\\text{weight}\\colon\\ 1)$"
        c.label = ""
        assert c._repr_latex_() == "$\\displaystyle x + y \\le 1\\ (\\text{weight}\\colon\\ 1)$"
        assert zandrel.clamp(x, (0, 0.5))._repr_latex_() == "$\\displaystyle 0 \\le x \\le 0.5\\ (\\text{weight}\\colon\\ 1)$"

    @pytest.mark.parametrize(
        "label,escaped",
        [
            ("a_b#1", "a\\_b\\#1"),
            ("$%&{}", "\\$\\%\\&\\{\\}"),
            # Text commands end with braces so that the next letter does not join the command name.
            ("a\\b", "a\\textbackslash{}b"),
            ("~x^y", "\\textasciitilde{}x\\textasciicircum{}y"),
            ("\\_", "\\textbackslash{}\\_"),
            ("ü", "ü"),
        ],
    )
    def test_latex_label_escapes(self, c, label, escaped):
        c.label = label
        assert c._repr_latex_().startswith(f"$\\displaystyle \\text{{{escaped}}}\\colon\\ x + y")
        assert label in str(c) and label in repr(c)

    def test_format_specs(self, testing, c):
        assert testing.format_constraint(c, "") == str(c)
        assert testing.format_constraint(c, "r") == repr(c)
        assert testing.format_constraint(c, "l") == c._repr_latex_()[len("$\\displaystyle ") : -1]
        for spec in ("x", "rl", "p"):
            with pytest.raises(Exception, match="invalid format"):
                testing.format_constraint(c, spec)

    def test_array_priority(self):
        assert Constraint.__array_priority__ == 10 and type(Constraint.__array_priority__) is int
