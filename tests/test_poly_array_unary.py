import copy
import operator

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableType

B = VariableType.Binary
SCALAR = "^only size-1 arrays with constants can be converted to Python scalars$"
BOOL = "^only size-1 arrays with constants of 0 or 1 can be converted to bool$"


def make(testing, n):
    return testing.make_variables([(B, None, None, None)] * n)


def terms_of(testing, a):
    return [list(p.as_dict().items()) for p in testing.array_elements(a)]


@pytest.fixture
def xy(testing):
    return make(testing, 2)


class TestCopies:
    @pytest.mark.parametrize("copier", [operator.pos, copy.copy, PolyArray.copy, PolyArray.__copy__])
    def test_independent_copy(self, testing, xy, copier):
        x, y = xy
        a = PolyArray([[x, 1], [y, x * y]])
        c = copier(a)
        assert type(c) is PolyArray and c is not a
        assert terms_of(testing, c) == terms_of(testing, a)
        assert not testing.same_block(a, c)
        testing.set_element(c, [0, 0], y)
        assert terms_of(testing, a)[0] == list(x.as_dict().items())

    def test_copy_of_transposed_view_is_contiguous(self, testing):
        a = PolyArray(np.arange(6).reshape(2, 3))
        c = testing.view_of(a, "transpose").copy()
        assert testing.array_layout(c) == ([3, 2], [2, 1], [4, 1])
        assert terms_of(testing, c) == terms_of(testing, PolyArray(np.arange(6).reshape(2, 3).T))


class TestElementwise:
    def test_negation(self, testing, xy):
        x, y = xy
        a = PolyArray([[2 * x + 1, 0], [y, -3]])
        assert terms_of(testing, -a) == [
            [((x.id,), -2.0), ((), -1.0)],
            [],
            [((y.id,), -1.0)],
            [((), 3.0)],
        ]

    def test_complement(self, testing, xy):
        x, _ = xy
        a = PolyArray([x, 1, 0, x + 1, 2.5])
        assert terms_of(testing, ~a) == [
            [((x.id,), -1.0), ((), 1.0)],
            [],
            [((), 1.0)],
            [((x.id,), -1.0)],
            [((), -1.5)],
        ]

    def test_results_follow_logical_order_of_views(self, testing):
        a = PolyArray(np.arange(6).reshape(2, 3))
        t = testing.view_of(a, "transpose")
        expected = PolyArray(np.arange(6).reshape(2, 3).T)
        for op in (operator.neg, operator.invert, lambda v: v**2):
            result = op(t)
            assert testing.array_layout(result) == ([3, 2], [2, 1], [4, 1])
            assert terms_of(testing, result) == terms_of(testing, op(expected))

    def test_zero_dimensional_results(self, testing, xy):
        x, _ = xy
        a = PolyArray(x)
        for result in (-a, ~a, a**3, +a):
            assert testing.array_layout(result)[0] == []

    def test_power(self, testing, xy):
        x, y = xy
        a = PolyArray([x + y, Poly(2), Poly()])
        assert terms_of(testing, a**0) == [[((), 1.0)]] * 3
        assert terms_of(testing, a**1) == terms_of(testing, a)
        assert terms_of(testing, a**2)[1:] == [[((), 4.0)], []]
        assert testing.array_elements(a**2)[0] == (x + y) ** 2

    @pytest.mark.parametrize("exponent", [True, np.int8(2), "2"])
    def test_power_exponent_conversions(self, testing, exponent):
        a = PolyArray([3.0])
        assert terms_of(testing, a**exponent) == [[((), 3.0 ** int(exponent))]]

    def test_negative_exponent(self, testing):
        a = PolyArray([1.0, 2.0])
        with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
            a**-1
        with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
            a **= -1
        assert terms_of(testing, a) == [[((), 1.0)], [((), 2.0)]]

    @pytest.mark.parametrize("exponent", [2.0, 2**31, -(2**31) - 1, "1.5", None])
    def test_exponent_not_matching(self, exponent):
        a = PolyArray([1.0])
        assert a.__pow__(exponent) is NotImplemented
        with pytest.raises(TypeError):
            a**exponent

    def test_in_place_power_returns_self(self, testing):
        a = PolyArray([2.0, 3.0])
        b = a
        a **= 2
        assert a is b
        assert terms_of(testing, a) == [[((), 4.0)], [((), 9.0)]]

    def test_in_place_power_of_view_changes_source(self, testing):
        a = PolyArray(np.arange(6).reshape(3, 2))
        v = testing.view_of(a, "step")
        w = v
        v **= 2
        assert v is w
        assert terms_of(testing, a) == terms_of(testing, PolyArray(np.array([[0, 1], [2, 3], [16, 25]])))


class TestScalarConversions:
    @pytest.mark.parametrize(
        "value,as_int,as_float",
        [(3.9, 3, 3.9), (-2.5, -2, -2.5), (0.0, 0, 0.0), (7, 7, 7.0), (2.0**40 + 0.5, 2**40, 2.0**40 + 0.5)],
    )
    def test_constants(self, value, as_int, as_float):
        for a in (PolyArray(Poly(value)), PolyArray([[value]])):
            assert int(a) == as_int and type(int(a)) is int
            assert operator.index(a) == as_int
            assert float(a) == as_float and type(float(a)) is float

    def test_zero_polynomial(self):
        a = PolyArray(Poly())
        assert (int(a), float(a), operator.index(a)) == (0, 0.0, 0)

    @pytest.mark.parametrize("source", [[1.0, 2.0], [], [[1.0], [2.0]]])
    def test_size_errors(self, source):
        a = PolyArray(source)
        with pytest.raises(ValueError, match=SCALAR):
            float(a)
        with pytest.raises(ValueError, match=SCALAR):
            int(a)
        with pytest.raises(TypeError, match=SCALAR):
            operator.index(a)

    def test_not_a_constant(self, xy):
        x, _ = xy
        a = PolyArray([x + 1])
        for convert in (int, float, operator.index):
            with pytest.raises(RuntimeError, match="^bad cast$"):
                convert(a)

    def test_non_finite_to_int(self):
        with pytest.raises(ValueError):
            int(PolyArray(np.array([np.nan])))
        with pytest.raises(OverflowError):
            int(PolyArray(np.array([np.inf])))
        assert float(PolyArray(np.array([np.inf]))) == float("inf")

    @pytest.mark.parametrize("value,expected", [(0, False), (1, True), (1 + 5e-11, True), (1e-11, False)])
    def test_bool(self, value, expected):
        assert bool(PolyArray([value])) is expected

    @pytest.mark.parametrize("source", [[2.0], [0.5], [], [1.0, 1.0]])
    def test_bool_refused(self, source):
        with pytest.raises(ValueError, match=BOOL):
            bool(PolyArray(source))

    def test_bool_of_variable_refused(self, xy):
        x, _ = xy
        with pytest.raises(ValueError, match=BOOL):
            bool(PolyArray(x))
