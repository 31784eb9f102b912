"""Rules of PolyArray * and / beyond the common table of test_array_elementwise: operand order,
zero factors and divisors, pruning, allocators and in-place walks over shared elements."""

import math
import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly, VariableType
from elementwise_support import FORMS, Samples, apply, assert_array, canonical, reference, snapshot

MUL = (operator.mul, operator.imul)
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


@pytest.fixture
def samples(testing):
    return Samples(testing)


def other_variable(testing):
    (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
    return z


def term_keys(p):
    return list(p.as_dict())


class TestProducts:
    def test_operand_order_decides_the_term_order(self, testing, samples):
        a, b, c, d = samples.x[4], samples.x[5], samples.x[1], samples.x[2]
        arr = zandrel.PolyArray([c + d])
        p = a + b
        (plain,) = testing.array_elements(arr * p)
        (reflected,) = testing.array_elements(arr.__rmul__(p))
        assert term_keys(plain) == term_keys(c * a) + term_keys(c * b) + term_keys(d * a) + term_keys(d * b)
        assert term_keys(reflected) == term_keys(a * c) + term_keys(a * d) + term_keys(b * c) + term_keys(b * d)
        (from_list,) = testing.array_elements([p] * arr)
        assert canonical(testing, from_list) == canonical(testing, reflected)

    def test_two_constants_carry_the_left_allocator(self, testing, samples):
        x = samples.x[0]
        constant_on_allocator = x * 0 + 3  # no variable term, x's allocator
        arr = zandrel.PolyArray([constant_on_allocator])
        (plain,) = testing.array_elements(arr * Poly(2))
        (reflected,) = testing.array_elements(arr.__rmul__(Poly(2)))
        assert plain.as_dict() == reflected.as_dict() == {(): 6.0}
        assert testing.allocator_id(plain) == 0
        assert testing.allocator_id(reflected) == testing.allocator_id(x)

    @pytest.mark.parametrize("factor", [0, 0.0, -0.0, 1e-10, -1e-10, False, np.array([0, 0], dtype=np.uint8)], ids=repr)
    def test_zero_factor_keeps_the_allocator(self, testing, samples, factor):
        x = samples.x
        arr = zandrel.PolyArray([2 * x[0] + 1, x[1]])
        for result in (arr * factor, factor * arr, arr.copy().__imul__(factor)):
            for element in testing.array_elements(result):
                assert len(element) == 0
                assert testing.allocator_id(element) == testing.allocator_id(x[0])

    def test_scaling_keeps_every_term(self, testing, samples):
        x = samples.x[0]
        arr = zandrel.PolyArray([1.5e-10 * x + 1e-3])
        for result in (arr * 0.5, arr * np.array([0.5, 0.5]), 0.5 * arr):
            (element,) = testing.array_elements(result)[:1]
            assert list(element.as_dict().values()) == [7.5e-11, 5e-4]
        arr *= np.float32(0.5)
        assert list(testing.array_elements(arr)[0].as_dict().values()) == [7.5e-11, 5e-4]

    def test_variable_powers(self, testing, samples):
        x, s = samples.x[0], samples.x[3]  # binary, Ising
        arr = zandrel.PolyArray([x, s, 1 - x])
        squares = testing.array_elements(arr * arr)
        assert canonical(testing, squares[0]) == canonical(testing, x)
        assert squares[1].as_dict() == {(): 1.0}
        assert canonical(testing, testing.array_elements(arr.__rmul__(x))[2]) == canonical(testing, x * 0)

    @pytest.mark.parametrize(
        "dtype,value,factor",
        [
            (np.int64, 2**53 + 1, 2.0**53),
            (np.uint64, 2**64 - 1, 2.0**64),
            (np.int8, -128, -128.0),
            (np.float32, 0.1, 0.10000000149011612),
            (np.bool_, True, 1.0),
        ],
    )
    def test_element_conversions(self, testing, samples, dtype, value, factor):
        arr = zandrel.PolyArray([samples.x[0], samples.x[1]])
        operand = np.array([value, value], dtype=dtype)
        for result in (arr * operand, operand * arr):
            assert list(testing.array_elements(result)[0].as_dict().values()) == [factor]
        arr *= operand
        assert list(testing.array_elements(arr)[1].as_dict().values()) == [factor]

    def test_nan_factor(self, testing, samples):
        arr = zandrel.PolyArray([samples.x[0] + 2, Poly()])
        for result in (arr * float("nan"), np.array([np.nan, np.nan]) * arr):
            first, second = testing.array_elements(result)
            assert all(math.isnan(c) for c in first.as_dict().values()) and len(first) == 2
            assert len(second) == 0


class TestProductAllocators:
    def test_other_allocator(self, testing, samples):
        z = other_variable(testing)
        a = samples.array((2, 3))
        before = snapshot(testing, a)
        for form in FORMS:
            for operand in (z, [z, z, z], zandrel.PolyArray([z, z, z])):
                if form == "reflected" and isinstance(operand, zandrel.PolyArray):
                    continue
                with pytest.raises(ValueError, match=MISMATCH):
                    apply(form, MUL, a, operand)
                assert snapshot(testing, a) == before
        # Constants multiply with every allocator, in both orders.
        constants = zandrel.PolyArray([3.0, 0.0])
        for result in (constants * z, z * constants):
            assert [canonical(testing, p) for p in testing.array_elements(result)] == [
                canonical(testing, 3 * z),
                canonical(testing, z * 0),
            ]

    def test_allocator_error_comes_before_the_element_count(self, testing, samples):
        z = other_variable(testing)
        a = samples.array((3,))
        before = snapshot(testing, a)
        with pytest.raises(ValueError, match=MISMATCH):
            a *= zandrel.PolyArray([[z, z, z], [z, z, z]])
        assert snapshot(testing, a) == before

    def test_in_place_walk_stops_at_the_failing_element(self, testing, samples):
        z = other_variable(testing)
        x, y = samples.x[:2]
        a = zandrel.PolyArray([2.0, x, y])
        with pytest.raises(ValueError, match=MISMATCH):
            a *= z
        first, second, third = testing.array_elements(a)
        assert canonical(testing, first) == canonical(testing, 2 * z)
        assert [canonical(testing, second), canonical(testing, third)] == [canonical(testing, x), canonical(testing, y)]

    def test_empty_array_never_compares_allocators(self, testing, samples):
        z = other_variable(testing)
        for form in FORMS:
            assert testing.array_layout(apply(form, MUL, samples.array((0, 4)), z))[0] == [0, 4]


class TestProductInPlace:
    def test_square_in_place(self, testing, samples):
        objects = samples.objects((2, 3))
        a = samples.array((2, 3))
        b = a
        a *= a
        assert a is b
        assert_array(testing, a, reference(operator.mul, objects, objects))

    def test_poly_referring_to_an_element_is_read_live(self, testing, samples):
        objects = samples.objects((4,))
        a = samples.array((4,))
        a *= a[0]
        want = objects.copy()
        for k in range(4):
            want[k] = want[k] * want[0]
        assert_array(testing, a, want)

    def test_transpose_of_self(self, testing, samples):
        objects = samples.objects((3, 3))
        a = samples.array((3, 3))
        a *= testing.strided_view(a, 0, [3, 3], [1, 3])
        assert_array(testing, a, reference(operator.mul, objects, objects.T))

    def test_own_row_broadcast_reads_old_values(self, testing, samples):
        objects = samples.objects((2, 3))
        a = samples.array((2, 3))
        a *= testing.strided_view(a, 0, [3], [1])
        assert_array(testing, a, reference(operator.mul, objects, objects[0]))


def coefficients(testing, array):
    return [list(p.as_dict().values()) for p in testing.array_elements(array)]


class TestDivisionRules:
    @pytest.mark.parametrize(
        "divisor,expected",
        [
            (0, [math.inf, math.inf]),
            (False, [math.inf, math.inf]),
            (np.array([0.0, 0.0]), [math.inf, math.inf]),
            (-0.0, [-math.inf, -math.inf]),
            (np.array([-0.0, -0.0], dtype=np.float32), [-math.inf, -math.inf]),
            (np.array([False, False]), [math.inf, math.inf]),
            (float("inf"), [0.0, 0.0]),
            (True, [2.0, 1.0]),
            (np.array([True, True]), [2.0, 1.0]),
            ([True, 1], [2.0, 1.0]),
            (1e12, [2e-12, 1e-12]),
            (np.array([2**64 - 1, 2**64 - 1], dtype=np.uint64), [2.0 / 2.0**64, 1.0 / 2.0**64]),
        ],
        ids=repr,
    )
    def test_every_term_stays(self, testing, samples, divisor, expected):
        a = zandrel.PolyArray([2 * samples.x[0] + 1, 2 * samples.x[1] + 1])
        for result in (a / divisor, a.copy().__itruediv__(divisor)):
            assert coefficients(testing, result) == [expected, expected]
            for element in testing.array_elements(result):
                assert testing.allocator_id(element) == testing.allocator_id(samples.x[0])

    def test_nan_and_empty_polynomials(self, testing, samples):
        a = zandrel.PolyArray([samples.x[0] - 1, Poly()])
        for divisor in (float("nan"), 0):
            first, second = testing.array_elements(a / divisor)
            assert len(first) == 2 and len(second) == 0
        assert all(math.isnan(c) for c in testing.array_elements(a / float("nan"))[0].as_dict().values())

    def test_constant_poly_and_one_element_arrays_are_numbers(self, testing, samples):
        objects = samples.objects((3,))
        for divisor in (Poly(4), zandrel.PolyArray([4.0]), np.array([[4]], dtype=np.int16)):
            assert_array(testing, samples.array((3,)) / divisor, reference(operator.truediv, objects, 4.0))
        a = zandrel.PolyArray([4.0])
        a /= a
        assert coefficients(testing, a) == [[1.0]]

    def test_in_place_shapes(self, testing, samples):
        a = samples.array(())
        a /= [2]
        assert testing.array_layout(a)[0] == [1]
        b = samples.array(())
        before = snapshot(testing, b)
        with pytest.raises(RuntimeError, match="^xbuffer_storage not resizeable$"):
            b /= [2, 4]
        assert snapshot(testing, b) == before
        c = samples.array((3,))
        c /= [[1, 2, 3]]
        assert testing.array_layout(c)[0] == [1, 3]
        d = samples.array((0, 1))
        d /= np.arange(5.0)
        assert testing.array_layout(d)[0] == [0, 5]
        e = samples.array((2,))
        assert testing.array_layout(e / [(1, 2)])[0] == [1, 2]

    def test_empty_list(self, testing, samples):
        assert testing.array_layout(samples.array((1,)) / [])[0] == [0]
        with pytest.raises(ValueError, match="^operands could not be broadcast together$"):
            samples.array((3,)) / []
