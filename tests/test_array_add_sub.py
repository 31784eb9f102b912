"""Rules of PolyArray + and - beyond the common table of test_array_elementwise: term order,
constant terms, element conversions, allocators and in-place walks over shared elements."""

import math
import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly
from elementwise_support import (
    FORMS,
    apply,
    assert_array,
    canonical,
    reference,
    Samples,
    snapshot,
)


@pytest.fixture
def samples(testing):
    return Samples(testing)

OPS = {"+": (operator.add, operator.iadd), "-": (operator.sub, operator.isub)}
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


class TestElementRules:
    def test_term_order_of_sums(self, testing, samples):
        x, y, z = samples.x[:3]
        a = zandrel.PolyArray([x + 2 * y, x + y + z, x - 5, x])
        b = zandrel.PolyArray([y + 3 * z, -y, Poly(), Poly()])
        assert_array(testing, a + b, np.array([x + 3 * y + 3 * z, x + z, x - 5, x], dtype=object))
        result = testing.array_elements(a + b)
        assert list(result[0].as_dict()) == [(x_id(x),), (x_id(y),), (x_id(z),)]
        assert list(result[1].as_dict()) == [(x_id(x),), (x_id(z),)]
        sums = testing.array_elements(a + 5)
        assert list(sums[2].as_dict().items()) == [((x_id(x),), 1.0)]
        assert list(sums[3].as_dict().items()) == [((x_id(x),), 1.0), ((), 5.0)]
        # Reflected: the operand's terms come first.
        p = y + 3 * z
        first = testing.array_elements(p + zandrel.PolyArray([x + 2 * y]))[0]
        assert list(first.as_dict()) == [(x_id(y),), (x_id(z),), (x_id(x),)]

    def test_constant_removal_moves_the_last_term(self, testing, samples):
        x, y = samples.x[:2]
        a = zandrel.PolyArray([Poly(2) + x + y])
        (element,) = testing.array_elements(a - 2)
        assert list(element.as_dict()) == [(x_id(y),), (x_id(x),)]
        (element,) = testing.array_elements(2 - a)
        assert list(element.as_dict().items()) == [((x_id(y),), -1.0), ((x_id(x),), -1.0)]

    @pytest.mark.parametrize(
        "dtype,value,added",
        [
            (np.int64, 2**53 + 1, 2.0**53),
            (np.int64, -(2**63), -(2.0**63)),
            (np.uint64, 2**64 - 1, 2.0**64),
            (np.uint32, 4294967295, 4294967295.0),
            (np.int8, -128, -128.0),
            (np.float32, 0.1, 0.100000001490116119384765625),
            (np.bool_, True, 1.0),
        ],
    )
    @pytest.mark.parametrize("symbol", list(OPS))
    def test_element_conversions(self, testing, samples, dtype, value, added, symbol):
        a = zandrel.PolyArray([samples.x[0], samples.x[1]])
        operand = np.array([value, value], dtype=dtype)
        sign = 1.0 if symbol == "+" else -1.0
        element = testing.array_elements(OPS[symbol][0](a, operand))[0]
        assert element.as_dict()[()] == sign * added
        reflected = testing.array_elements(OPS[symbol][0](operand, a))[0]
        assert reflected.as_dict()[()] == added
        OPS[symbol][1](a, operand)
        assert testing.array_elements(a)[1].as_dict()[()] == sign * added

    def test_bool_false_and_tiny_values_change_nothing(self, testing, samples):
        a = samples.array((6,))
        before = snapshot(testing, a)[1]
        for operand in (np.zeros(6, dtype=bool), np.full(6, 1e-10), np.full(6, -1e-10)):
            assert snapshot(testing, a + operand)[1] == before
            assert snapshot(testing, operand - a)[1] == snapshot(testing, -a)[1]
        a -= np.full(6, 1e-11)
        assert snapshot(testing, a)[1] == before

    def test_nan_becomes_the_constant(self, testing, samples):
        a = zandrel.PolyArray([samples.x[0], Poly(3)])
        for result in (a + float("nan"), a - np.array([np.nan, np.nan]), np.array([np.nan, 1.0]) - a):
            elements = testing.array_elements(result)
            assert math.isnan(elements[0].as_dict()[()])


def x_id(p):
    (key,) = p.as_dict()
    return key[0]


class TestAllocators:
    def test_other_allocator_fails(self, testing, samples):
        (z,) = testing.make_variables([(zandrel.VariableType.Binary, None, None, None)])
        a = samples.array((2, 3))
        before = snapshot(testing, a)
        for form in ("plain", "reflected"):
            for symbol in OPS:
                for operand in (z, [z, z, z], zandrel.PolyArray([z, z, z])):
                    if form == "reflected" and isinstance(operand, zandrel.PolyArray):
                        continue
                    with pytest.raises(ValueError, match=MISMATCH):
                        apply(form, OPS[symbol], a, operand)
        assert snapshot(testing, a) == before
        # A constant polynomial carries no allocator and fits every array.
        assert_array(testing, a + Poly(2), reference(operator.add, samples.objects((2, 3)), Poly(2)))

    def test_empty_array_never_compares_allocators(self, testing, samples):
        (z,) = testing.make_variables([(zandrel.VariableType.Binary, None, None, None)])
        for symbol in OPS:
            for form in FORMS:
                result = apply(form, OPS[symbol], samples.array((0, 3)), z)
                assert testing.array_layout(result)[0] == [0, 3]

    def test_constants_take_the_operands_allocator(self, testing, samples):
        a = zandrel.PolyArray([1.0, 2.0])
        x = samples.x[0]
        for result in (a + x, x + a, a - x, x - a):
            for element in testing.array_elements(result):
                assert testing.allocator_id(element) == testing.allocator_id(x)

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_in_place_walk_stops_at_the_failing_element(self, testing, samples, symbol):
        (z,) = testing.make_variables([(zandrel.VariableType.Binary, None, None, None)])
        x, y = samples.x[:2]
        a = zandrel.PolyArray([1.0, x, y])
        with pytest.raises(ValueError, match=MISMATCH):
            OPS[symbol][1](a, z)
        elements = testing.array_elements(a)
        assert canonical(testing, elements[0]) == canonical(testing, OPS[symbol][0](Poly(1), z))
        assert [canonical(testing, p) for p in elements[1:]] == [canonical(testing, x), canonical(testing, y)]


class TestInPlace:
    def test_self_operand(self, testing, samples):
        a = samples.array((2, 3))
        objects = samples.objects((2, 3))
        a += a
        assert_array(testing, a, reference(operator.add, objects, objects))
        a -= a
        assert all(len(p) == 0 for p in testing.array_elements(a))

    def test_reversed_view_of_self_reads_old_elements(self, testing, samples):
        p0, p1, p2 = samples.x[:3]
        a = zandrel.PolyArray([p0, p1, p2])
        a += testing.strided_view(a, 2, [3], [-1])
        assert_array(testing, a, np.array([p0 + p2, 2 * p1, p2 + p0], dtype=object))

    def test_transpose_of_self(self, testing, samples):
        objects = samples.objects((3, 3))
        a = samples.array((3, 3))
        a -= testing.strided_view(a, 0, [3, 3], [1, 3])
        assert_array(testing, a, reference(operator.sub, objects, objects.T))

    def test_broadcast_operand_sharing_the_block_reads_old_values(self, testing, samples):
        objects = samples.objects((2, 2))
        a = samples.array((2, 2))
        a -= testing.strided_view(a, 0, [2], [1])
        assert_array(testing, a, reference(operator.sub, objects, objects[0]))

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_poly_referring_to_an_element_is_read_as_before(self, testing, samples, symbol):
        objects = samples.objects((4,))
        a = samples.array((4,))
        OPS[symbol][1](a, a[0])
        assert_array(testing, a, reference(OPS[symbol][0], objects, objects[0]))



class TestOperandLoading:
    def test_large_int_is_exact(self, testing, samples):
        a = zandrel.PolyArray([samples.x[0]])
        assert testing.array_elements(a + 2**40)[0].as_dict()[()] == 2.0**40

    def test_python_sum(self, testing, samples):
        objects = samples.objects((2, 2))
        arrays = [samples.array((2, 2)), samples.array((2, 2))]
        assert_array(testing, sum(arrays), reference(operator.add, objects, objects))
