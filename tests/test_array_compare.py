"""PolyArray == and != against NumPy object-array comparisons on the same elements, for a table of
shapes and every operand kind; the NumPy bool arrays they return, the number rule, allocators and
messages."""

import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly, VariableType
from elementwise_support import (
    ARRAY_KINDS,
    NOT_BROADCASTING,
    NUMBERS,
    READ_ONLY,
    SWAPPED,
    UNSUPPORTED,
    Samples,
    array_operand,
    kind_shapes,
    number_reference,
    reference,
    snapshot,
)

OPS = {"==": operator.eq, "!=": operator.ne}
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


@pytest.fixture
def samples(testing):
    return Samples(testing)


def row_major_strides(shape):
    """NumPy bytes strides of a C-ordered bool array, 0 on axes of extent 1."""
    strides, step = [], 1
    for extent in reversed(shape):
        strides.append(0 if extent == 1 else step)
        step *= extent
    return tuple(reversed(strides))


def check_comparison(result, want):
    """result is a new writable NumPy bool array equal to the object comparison `want`."""
    assert type(result) is np.ndarray and result.dtype == np.bool_
    assert result.shape == want.shape
    assert result.strides == row_major_strides(want.shape)
    assert result.flags.writeable
    assert result.tolist() == want.astype(bool).tolist()


def compare(samples, symbol, self_shape, x, x_reference):
    a = samples.array(self_shape)
    result = OPS[symbol](a, x)
    check_comparison(result, reference(OPS[symbol], samples.objects(self_shape), x_reference))
    return a, result


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("kind,shapes", kind_shapes(ARRAY_KINDS), ids=str)
def test_array_operands(testing, samples, symbol, kind, shapes):
    self_shape, operand_shape = shapes
    x, x_reference, _ = array_operand(samples, kind, operand_shape)
    a, _ = compare(samples, symbol, self_shape, x, x_reference)
    assert snapshot(testing, a) == snapshot(testing, samples.array(self_shape))


@pytest.mark.parametrize("symbol", list(OPS))
def test_equal_elements_of_two_arrays(samples, symbol):
    # The same samples on both sides: equal where they meet, unequal where the rows are shifted.
    a, b = samples.array((2, 5)), samples.array((5,))
    result = OPS[symbol](a, b)
    want = reference(OPS[symbol], samples.objects((2, 5)), samples.objects((5,)))
    check_comparison(result, want)
    assert want.astype(bool).any() and not want.astype(bool).all()
    assert (OPS[symbol](a, a) == (symbol == "==")).all()


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("x", NUMBERS + ["12", b"12"], ids=repr)
@pytest.mark.parametrize("self_shape", [(2, 5), (), (0, 3), (2, 1, 3)], ids=str)
def test_number_operands(samples, symbol, x, self_shape):
    # Strings and bytes of decimal digits load as ints; NumPy arrays of one element as numbers.
    x_reference = 12 if x in ("12", b"12") else number_reference(x)
    compare(samples, symbol, self_shape, x, x_reference)


@pytest.mark.parametrize("symbol", list(OPS))
def test_poly_operands(testing, samples, symbol):
    x = samples.x
    for p in (x[0], 2 * x[1] + 1, Poly(5), Poly(), 1.5 + x[3] - x[0], x[2] + x[1] + x[0]):
        compare(samples, symbol, (2, 5), p, p)
        compare(samples, symbol, (), p, p)


@pytest.mark.parametrize(
    "shapes,want",
    [(((2, 3), (3,)), (2, 3)), (((4, 1, 3), (2, 3)), (4, 2, 3)), (((2, 1), (3, 1, 1)), (3, 2, 1)), (((), ()), ())],
)
def test_result_shapes(samples, shapes, want):
    a = samples.array(shapes[0])
    for operand in (samples.array(shapes[1]), np.zeros(shapes[1], dtype=np.int16) if shapes[1] else np.int16(0)):
        assert (a == operand).shape == want


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("kind", ["PolyArray", "list", "int64", "bool"])
@pytest.mark.parametrize("shapes", NOT_BROADCASTING, ids=str)
def test_shapes_that_do_not_broadcast(samples, symbol, kind, shapes):
    x, _, _ = array_operand(samples, kind, shapes[1])
    with pytest.raises(ValueError, match="^operands could not be broadcast together$"):
        OPS[symbol](samples.array(shapes[0]), x)


class TestResultArray:
    def test_zero_d_result_is_an_array(self, samples):
        for result in (samples.array(()) == 3, samples.array(()) != samples.x[0], samples.array(()) == np.array(2)):
            assert type(result) is np.ndarray and result.shape == () and result.dtype == np.bool_

    def test_strides_of_extent_one_axes(self, samples):
        assert (samples.array((2, 1, 3)) == 1.0).strides == (3, 0, 1)
        assert (samples.array((1, 4)) != np.arange(4)).strides == (0, 1)

    def test_results_are_independent_writable_arrays(self, testing, samples):
        a = samples.array((2, 3))
        operand = np.zeros((2, 3))
        before = snapshot(testing, a)
        first, second = a == operand, a == operand
        assert not np.shares_memory(first, second) and not np.shares_memory(first, operand)
        first[...] = True
        second[...] = False
        assert snapshot(testing, a) == before
        assert (operand == 0).all()
        assert first.all() and not second.any()

    def test_view_and_strided_operand_read_in_place(self, testing, samples):
        base = samples.array((4, 6))
        objects = samples.objects((4, 6))
        view = testing.strided_view(base, 23, [3, 3], [-6, -2])
        operand = np.asfortranarray(np.arange(9.0).reshape(3, 3) % 3 - 1)[::-1]
        want = reference(operator.ne, objects[3:0:-1, 5::-2], operand)
        check_comparison(view != operand, want)


class TestNumberRule:
    @pytest.mark.parametrize(
        "value,equal_to,unequal_to",
        [
            (0.0, [0, False, 0.0, 1e-10, -1e-10, -0.0], [1.5e-10, -1.5e-10, 1, True, float("inf"), float("nan")]),
            (3.0, [3, 3.00000000005, 2.99999999995, np.int8(3)], [3.0000000002, 2.9999999998, float("nan")]),
            (float("inf"), [float("inf")], [float("-inf"), 1e308]),
        ],
    )
    def test_constants(self, value, equal_to, unequal_to):
        a = zandrel.PolyArray([Poly(value)])
        for x in equal_to:
            assert (a == x).tolist() == [True] and (a != x).tolist() == [False]
        for x in unequal_to:
            assert (a == x).tolist() == [False] and (a != x).tolist() == [True]

    def test_variable_terms_equal_no_number(self, samples):
        x = samples.x
        a = zandrel.PolyArray([x[0], x[0] + 1, 2 * x[1] * x[2]])
        for number in (0, 1, 0.0, True, np.zeros(3), np.ones(3, dtype=np.uint8)):
            assert not (a == number).any() and (a != number).all()

    def test_nan_coefficient(self):
        a = zandrel.PolyArray([Poly(float("nan"))])
        for x in (0, float("nan"), np.array([1.0, np.nan])):
            assert not (a == x).any() and (a != x).all()

    @pytest.mark.parametrize(
        "constant,dtype,element,equal",
        [
            (0.1, np.float32, 0.1, False),
            (float(np.float32(0.1)), np.float32, 0.1, True),
            (2.0**53, np.int64, 2**53 + 1, True),
            (2.0**64, np.uint64, 2**64 - 1, True),
            (-(2.0**63), np.int64, -(2**63), True),
            (-1.0, np.uint8, 255, False),
            (-128.0, np.int8, -128, True),
            (1.0, np.bool_, True, True),
        ],
    )
    def test_element_conversions(self, constant, dtype, element, equal):
        a = zandrel.PolyArray([Poly(constant), Poly(constant)])
        operand = np.array([element, element], dtype=dtype)
        assert (a == operand).tolist() == [equal, equal]
        assert (a != operand).tolist() == [not equal, not equal]

    def test_any_nonzero_bool_byte_is_one(self):
        a = zandrel.PolyArray([Poly(1), Poly(1), Poly()])
        operand = np.array([2, 255, 0], dtype=np.uint8).view(bool)
        assert (a == operand).tolist() == [True, True, True]
        assert (a != operand).tolist() == [False, False, False]

    def test_list_of_numbers_broadcasts_as_constants(self):
        a = zandrel.PolyArray([[1.0, 2.0], [2.0, 1.0], [1.0, 3.0]])
        assert (a == [1, 2]).tolist() == [[True, True], [False, False], [True, False]]
        zero_d = zandrel.PolyArray(Poly(2))
        assert (zero_d == [Poly(2)]).shape == (1,)
        assert (zero_d == Poly(2)).shape == ()
        assert (zandrel.PolyArray([Poly(1)]) == []).shape == (0,)

    def test_one_element_arrays_add_no_axis(self, samples):
        assert (samples.array((3,)) == np.array([[5.0]])).shape == (3,)
        assert (samples.array((3,)) == [[5.0]]).shape == (1, 3)


class TestAllocators:
    def other_variable(self, testing):
        (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
        return z

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_polynomials_of_another_allocator(self, testing, samples, symbol):
        z = self.other_variable(testing)
        a = samples.array((2, 5))
        for operand in (z, [z] * 5, zandrel.PolyArray([z] * 5)):
            with pytest.raises(ValueError, match=MISMATCH):
                OPS[symbol](a, operand)

    def test_constants_without_allocator_compare(self, testing, samples):
        z = self.other_variable(testing)
        a = zandrel.PolyArray([Poly(1), Poly(), Poly(2.5)])
        assert (a == z).tolist() == [False] * 3
        assert (a != [z, Poly(), z]).tolist() == [True, False, True]
        # Numbers never look at the allocator.
        assert (samples.array((2, 5)) != 3).shape == (2, 5)

    def test_empty_array_compares_nothing(self, testing, samples):
        z = self.other_variable(testing)
        assert (samples.array((2, 0)) == z).shape == (2, 0)
        assert (samples.array((0,)) != [z]).shape == (0,)


class TestLoading:
    @pytest.mark.parametrize("operand", [None, "x", "1.5", (1, 2), {1: 2}, object(), 10**400], ids=repr)
    def test_declined_operands_compare_identities(self, samples, operand):
        a = samples.array((2,))
        assert a.__eq__(operand) is NotImplemented and a.__ne__(operand) is NotImplemented
        assert (a == operand) is False and (a != operand) is True

    def test_string_of_digits_is_a_number(self):
        a = zandrel.PolyArray([Poly(12), Poly(1)])
        assert (a == "12").tolist() == [True, False]

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("dtype,message", UNSUPPORTED, ids=str)
    def test_unsupported_element_types_raise(self, samples, symbol, side, dtype, message):
        # Never a single truth value: NumPy's own comparison gives way to the PolyArray's.
        a, bad = samples.array((2,)), np.zeros((2,), dtype=dtype)
        assert np.ndarray.__eq__(bad, a) is NotImplemented
        with pytest.raises(ValueError, match=f"^{message}$"):
            OPS[symbol](a, bad) if side == "left" else OPS[symbol](bad, a)

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_object_array_of_the_same_polynomials_raises(self, samples, symbol):
        for operand in (samples.objects((2, 3)), samples.objects((3,), start=2)):
            with pytest.raises(ValueError, match="^incompatible with dtype code 3 tensor$"):
                OPS[symbol](samples.array((2, 3)), operand)

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("dtype", SWAPPED, ids=str)
    def test_byte_swapped_arrays_compare_like_native_ones(self, samples, symbol, side, dtype):
        native = np.array([[3, 0, 5], [1, 0, -2.5]]).astype(dtype.newbyteorder("="))
        a = samples.array((2, 3), start=3)
        # Contiguous, reversed, one row, and one element (a number: no axis is added).
        for values in (native, native[::-1, ::-1], native[1], native[:1, :1]):
            swapped = values.astype(dtype)
            got = OPS[symbol](a, swapped) if side == "left" else OPS[symbol](swapped, a)
            want = OPS[symbol](a, values)
            check_comparison(got, want)
            assert got.tolist() == want.tolist()

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_array_off_the_cpu_raises(self, testing, samples, symbol):
        with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
            OPS[symbol](samples.array((2,)), testing.dlpack_tensor(2, 2, 64, 1))

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_list_conversion_errors(self, samples, symbol):
        with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
            OPS[symbol](samples.array((0,)), [[1, 2], [3]])
        with pytest.raises(TypeError, match="^cannot cast an element of sequence from x to Poly $"):
            OPS[symbol](samples.array((3,)), [1, "x", 2])

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("make", READ_ONLY)
    def test_read_only_arrays(self, samples, tmp_path, symbol, make):
        values = np.array([[5.0, 0.0, -2.5], [1.0, 5.0, 0.0]])
        operand = make(values, tmp_path)
        assert not operand.flags.writeable
        a = samples.array((2, 3), start=3)
        assert OPS[symbol](a, operand).tolist() == OPS[symbol](a, values.copy()).tolist()

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_element_count_overflow_is_a_memory_error(self, samples, symbol):
        # A writable zero-stride view whose broadcast with four elements has 2**64 positions.
        huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.int8), shape=(2**62, 1), strides=(0, 0), writeable=True)
        with pytest.raises(MemoryError):
            OPS[symbol](samples.array((4,)), huge)
        with pytest.raises(MemoryError):
            OPS[symbol](samples.array((4,)), huge_poly_array(samples))


def huge_poly_array(samples):
    """A PolyArray of shape (2**62, 1): a zero-stride view of one element."""
    return samples.testing.strided_view(samples.array((1,)), 0, [2**62, 1], [0, 0])


def test_member_order():
    names = ["__itruediv__", "__eq__", "__ne__", "__pos__"]
    members = [name for name in zandrel.PolyArray.__dict__ if name in names]
    assert members == names
