"""Poly +, -, * with a NumPy array on either side and Poly / array: PolyArrays of the array's shape
against NumPy object-array arithmetic on the same elements, for a table of shapes and every element
type; operand intake, messages and the overload order of Poly's operators."""

import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableType
from elementwise_support import DTYPES, READ_ONLY, Samples, assert_array, canonical, numbers, reference, snapshot

OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}
# (symbol, array on the left); there is no reflected division.
FORMS = [(s, left) for s in OPS for left in (False, True) if not (s == "/" and left)]
METHODS = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__"]
SHAPES = [(), (1,), (3,), (2, 3), (4, 1), (2, 1, 3), (0,), (3, 0, 2)]


@pytest.fixture
def samples(testing):
    return Samples(testing)


def form_id(form):
    symbol, left = form
    return f"array{symbol}poly" if left else f"poly{symbol}array"


def combine(form, p, a):
    symbol, left = form
    return OPS[symbol](a, p) if left else OPS[symbol](p, a)


def expected(form, p, values):
    symbol, left = form
    return reference(OPS[symbol], values, p) if left else reference(OPS[symbol], p, values)


def special_polys(samples):
    """Polynomials whose constant term comes first, small, infinite and NaN coefficients."""
    x = samples.x
    return [Poly(3) + x[1] + x[2], 1e-6 * x[0], Poly(float("inf")) + x[0], x[0] * float("nan") + 1, Poly(-3) + x[4]]


def check(testing, form, p, a, values=None):
    values = a if values is None else values
    before_p, before_a = canonical(testing, p), np.array(a, copy=True)
    result = combine(form, p, a)
    assert type(result) is PolyArray
    assert_array(testing, result, expected(form, p, values))
    assert canonical(testing, p) == before_p
    np.testing.assert_array_equal(a, before_a)


@pytest.mark.parametrize("form", FORMS, ids=form_id)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_against_object_arithmetic(testing, samples, form, dtype, shape):
    # Every sample polynomial (constants, the zero polynomial, several allocated ones) against the
    # array; the result elements share p's allocator, or have none when p has none.
    a = numbers(shape, dtype, start=len(shape))
    for p in samples.polys + special_polys(samples):
        check(testing, form, p, a)


SPECIAL_VALUES = [
    (np.float64, [0.0, -0.0, 1e-10, -1e-10, 1.0000000000000002e-10, 1e-11, 1e-5, np.nan, np.inf, -np.inf, 2.5]),
    (np.float32, [np.float32(1e-10), np.nextafter(np.float32(1e-10), np.float32(0)), 0.1, -0.0, np.nan, np.inf]),
    (np.int64, [2**53 + 1, -(2**63), 2**63 - 1, -1, 0]),
    (np.uint64, [2**64 - 1, 2**63, 2**53 + 1, 0, 1]),
    (np.int32, [-(2**31), 2**31 - 1, 0]),
    (np.int8, [-128, 127, 0]),
    (np.uint8, [255, 0]),
]


@pytest.mark.parametrize("form", FORMS, ids=form_id)
@pytest.mark.parametrize("dtype,values", SPECIAL_VALUES, ids=lambda v: np.dtype(v).name if isinstance(v, type) else "")
def test_special_values(testing, samples, form, dtype, values):
    # Zero tests within 1e-10 (after widening a float32), rounding of 64-bit integers, negation of
    # the converted double, NaN and infinities, and no test of a divisor.
    a = np.array(values, dtype=dtype)
    for p in samples.polys + special_polys(samples):
        check(testing, form, p, a)


@pytest.mark.parametrize("form", FORMS, ids=form_id)
def test_bool_bytes_other_than_one(testing, samples, form):
    a = np.frombuffer(bytes([0, 1, 2, 255]), dtype=np.bool_)
    for p in samples.polys[:3]:
        check(testing, form, p, a, np.array([False, True, True, True]))


def test_documented_elements(testing, samples):
    x, y, z = samples.x[0], samples.x[1], samples.x[2]
    p = 2 * x + 1
    products = testing.array_elements(p * np.array([0, 3, -2]))
    assert [list(e.as_dict().values()) for e in products] == [[], [6.0, 3.0], [-4.0, -2.0]]
    assert testing.allocator_id(products[0]) == testing.allocator_id(x)
    q = Poly(3) + y + z  # the constant first: cancelling it moves z into its place
    first, second = testing.array_elements(np.array([-3, 1]) + q)
    assert list(first.as_dict()) == [(z.id,), (y.id,)]
    assert list(second.as_dict().items()) == [((), 4.0), ((y.id,), 1.0), ((z.id,), 1.0)]
    r = 2 * x + 5 * y
    elements = testing.array_elements(np.array([[1, 2], [0, 3]], dtype=np.int32) - r)
    assert [list(e.as_dict().values()) for e in elements] == [[-2.0, -5.0, c] for c in (1.0, 2.0)] + [
        [-2.0, -5.0],
        [-2.0, -5.0, 3.0],
    ]
    (tiny,) = testing.array_elements(1e-6 * x * np.array([1e-5]))
    assert list(tiny.as_dict().values()) == [1e-6 * 1e-5]


class TestShapes:
    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    def test_zero_dimensional_and_one_element_arrays_stay_arrays(self, testing, samples, form):
        p = samples.x[0] + 2
        assert testing.array_layout(combine(form, p, np.array(3.0)))[0] == []
        assert testing.array_layout(combine(form, p, np.array([3], dtype=np.int8)))[0] == [1]
        assert testing.array_layout(combine(form, p, np.ones((1, 1), dtype=np.uint16)))[0] == [1, 1]

    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    def test_row_major_result_with_stride_zero_on_extent_one(self, testing, samples, form):
        result = combine(form, samples.x[0], np.asfortranarray(numbers((2, 1, 3), np.float64)))
        assert testing.array_layout(result)[:2] == ([2, 1, 3], [3, 0, 1])

    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    @pytest.mark.parametrize(
        "view",
        [
            lambda v: np.asfortranarray(v),
            lambda v: v[::-1, ::-2],
            lambda v: v.T,
            lambda v: np.lib.stride_tricks.as_strided(v, shape=(3, 4), strides=(0, v.strides[1]), writeable=True),
        ],
        ids=["fortran", "reversed-stepped", "transposed", "zero-stride"],
    )
    @pytest.mark.parametrize("dtype", [np.float64, np.int16, np.bool_, np.uint8], ids=lambda d: np.dtype(d).name)
    def test_views_are_read_in_logical_order(self, testing, samples, form, view, dtype):
        a = view(numbers((3, 4), dtype))
        check(testing, form, samples.polys[2], a, np.ascontiguousarray(a))

    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    @pytest.mark.parametrize("make", READ_ONLY)
    def test_read_only_arrays(self, testing, samples, tmp_path, form, make):
        # Operands are only read: a read-only array is taken like a writable one, also one of a
        # single element (an array, not a number).
        for values in (numbers((2, 3), np.float64), np.array([2.0])):
            a = make(values, tmp_path)
            assert not a.flags.writeable
            assert_array(testing, combine(form, samples.polys[1], a), expected(form, samples.polys[1], values))

    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    def test_results_are_independent(self, testing, samples, form):
        p = samples.x[0] + 1
        a = np.array([1.0, 2.0])
        result = combine(form, p, a)
        before = snapshot(testing, result)
        a[:] = 7.0
        p += samples.x[1]
        assert snapshot(testing, result) == before

    @pytest.mark.parametrize("method", METHODS)
    def test_element_count_beyond_a_block_is_a_memory_error(self, samples, method):
        # 2**60 positions of one int8 element: their polynomials cannot be counted in bytes.
        huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.int8), shape=(2**40, 2**20), strides=(0, 0), writeable=True)
        with pytest.raises(MemoryError):
            getattr(samples.x[0], method)(huge)


class TestOverloads:
    @pytest.mark.parametrize("operand", [2.5, 2, True, np.float64(2.5), np.int64(3), np.bool_(True), Poly(3)], ids=repr)
    @pytest.mark.parametrize("form", FORMS, ids=form_id)
    def test_numbers_and_polynomials_give_a_poly(self, testing, samples, operand, form):
        p = samples.x[0] + 2
        result = combine(form, p, operand)
        assert type(result) is Poly
        symbol, left = form
        value = operand if isinstance(operand, Poly) else float(operand)
        want = OPS[symbol](value, p) if left else OPS[symbol](p, value)
        assert canonical(testing, result) == canonical(testing, want)

    def test_constraints_still_give_models(self, samples):
        p = samples.x[0]
        c = zandrel.equal_to(samples.x[1], 1)
        for model in (p + c, p.__radd__(c), p + zandrel.ConstraintList([c])):
            assert type(model) is zandrel.Model

    @pytest.mark.parametrize("method", METHODS)
    @pytest.mark.parametrize(
        "dtype,message",
        [(np.complex128, "incompatible with dtype code 5 tensor"), (np.float16, "incompatible with float16 tensor")],
    )
    def test_unsupported_element_types_raise(self, samples, method, dtype, message):
        # The array overload has matched: its error ends the call (no Model, no NotImplemented).
        with pytest.raises(ValueError, match=f"^{message}$"):
            getattr(samples.x[0], method)(np.ones(2, dtype=dtype))

    @pytest.mark.parametrize("form", [f for f in FORMS if f[0] != "/"], ids=form_id)
    def test_unsupported_array_on_the_left(self, samples, form):
        with pytest.raises(ValueError, match="^incompatible with dtype code 5 tensor$"):
            combine(form, samples.x[0], np.ones(2, dtype=np.complex64))

    @pytest.mark.parametrize(
        "device,code,bits,lanes,message",
        [
            (2, 2, 64, 1, "incompatible with tensor of vectorized types or not cpu types"),
            (1, 2, 32, 4, "incompatible with tensor of vectorized types or not cpu types"),
            (1, 0, 24, 1, "incompatible with int24 tensor"),
            (1, 1, 128, 1, "incompatible with uint128 tensor"),
            (1, 6, 16, 1, "incompatible with dtype code 6 tensor"),
            (1, 4, 16, 1, "incompatible with dtype code 4 tensor"),
        ],
    )
    def test_tensor_refusals(self, testing, samples, device, code, bits, lanes, message):
        for method in METHODS:
            with pytest.raises(ValueError, match=f"^{message}$"):
                getattr(samples.x[0], method)(testing.dlpack_tensor(device, code, bits, lanes))

    @pytest.mark.parametrize("operand", [[1.0, 2.0], (1.0, 2.0), "ab", None, b"ab", memoryview(b"ab"), object()], ids=repr)
    def test_other_operands_decline(self, samples, operand):
        p = samples.x[0]
        for method in METHODS:
            assert getattr(p, method)(operand) is NotImplemented
        with pytest.raises(TypeError):
            p - operand

    @pytest.mark.parametrize("dtype", [">f8", ">i4", object, "U2"])
    def test_arrays_the_import_refuses_are_left_to_numpy(self, samples, dtype):
        # Unlike the PolyArray operators, which read byte-swapped arrays and raise for the others.
        operand = np.array([1, 2]).astype(dtype)
        for method in METHODS:
            assert getattr(samples.x[0], method)(operand) is NotImplemented

    def test_array_divided_by_a_poly_is_a_type_error(self, samples):
        with pytest.raises(TypeError):
            np.array([1.0, 2.0]) / samples.x[0]
        assert not hasattr(Poly, "__rtruediv__")

    def test_writable_buffer_is_an_array_of_its_format(self, testing, samples):
        result = samples.x[0] + bytearray(b"\x01\x02")
        assert_array(testing, result, reference(operator.add, samples.x[0], np.array([1, 2], dtype=np.uint8)))

    def test_direct_calls_that_match_nothing(self, samples):
        p, a = samples.x[0], np.ones(2)
        assert Poly.__add__(1.0, a) is NotImplemented
        assert Poly.__add__(p, None) is NotImplemented
        assert Poly.__mul__(p, a, a) is NotImplemented
        assert Poly.__sub__(p) is NotImplemented
        assert p.__truediv__(other=a) is NotImplemented

    def test_subclass_as_self(self, testing):
        class Sub(Poly):
            pass

        result = Sub(3) * np.array([2, 0])
        assert [e.as_dict() for e in testing.array_elements(result)] == [{(): 6.0}, {}]

    def test_in_place_falls_back_to_the_plain_operator(self, testing, samples):
        p = samples.x[0]
        q = p
        q += np.array([1.0, 2.0])
        assert type(q) is PolyArray and type(p) is Poly
        q = p
        q *= np.array(2.0)  # a 0-d array converts to a number for the in-place operator
        assert type(q) is Poly and q is p

    def test_signatures(self):
        for name in METHODS:
            lines = [line for line in getattr(Poly, name).__doc__.splitlines() if line.startswith(f"{name}(")]
            assert lines[1] == f"{name}(self, arg: numpy.ndarray, /) -> zandrel.PolyArray"
            assert lines[0].startswith(f"{name}(self, arg: Union[zandrel.Poly, float], /)" if name in (
                "__add__", "__sub__", "__mul__") else f"{name}(self, arg: float, /)")
        assert len([line for line in Poly.__add__.__doc__.splitlines() if line.startswith("__add__(")]) == 3
        assert Poly.__array_priority__ == 10
