"""PolyArray +, -, their reflected and in-place forms, against NumPy object-array arithmetic."""

import math
import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly
from elementwise_support import (
    BROADCASTING,
    DTYPES,
    NOT_BROADCASTING,
    Samples,
    assert_array,
    canonical,
    numbers,
    reference,
    snapshot,
    to_objects,
)

OPS = {"+": (operator.add, operator.iadd), "-": (operator.sub, operator.isub)}
FORMS = ["plain", "reflected", "inplace"]
ARRAY_KINDS = ["PolyArray", "list"] + [np.dtype(d).name for d in DTYPES]
BROADCAST_MESSAGE = "^operands could not be broadcast together$"
RESIZE_MESSAGE = "^xbuffer_storage not resizeable$"
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


@pytest.fixture
def samples(testing):
    return Samples(testing)


def apply(form, symbol, a, x):
    op, iop = OPS[symbol]
    if form == "plain":
        return op(a, x)
    if form == "reflected":
        return op(x, a)
    result = iop(a, x)
    assert result is a
    return result


def expected(form, symbol, a_objects, x_reference):
    op = OPS[symbol][0]
    return reference(op, x_reference, a_objects) if form == "reflected" else reference(op, a_objects, x_reference)


def array_operand(samples, kind, shape):
    """(operand, its reference for the object arithmetic, whether it acts as a number)."""
    if kind == "PolyArray":
        objects = samples.objects(shape, start=3)
        return samples.array(shape, start=3), objects, False
    if kind == "list":
        objects = samples.objects(shape, start=3)
        return objects.tolist(), objects, False
    values = numbers(shape, np.dtype(kind).type, start=len(shape))
    if values.size == 1:  # one element: a number, whatever the shape
        return values, values.reshape(()).item(), True
    return values, values, False


def check_form(testing, form, symbol, a, a_objects, x, x_reference, acts_as_number):
    before = snapshot(testing, a)
    want = expected(form, symbol, a_objects, x_reference)
    if form == "inplace" and not acts_as_number and want.shape != a_objects.shape and want.size != a_objects.size:
        with pytest.raises(RuntimeError, match=RESIZE_MESSAGE):
            apply(form, symbol, a, x)
        assert snapshot(testing, a) == before
        return
    result = apply(form, symbol, a, x)
    assert_array(testing, result, want)
    if form != "inplace":
        assert snapshot(testing, a) == before
        assert not testing.same_block(result, a)


# A list has at least one axis.
KIND_SHAPES = [(kind, shapes) for kind in ARRAY_KINDS for shapes in BROADCASTING if kind != "list" or shapes[1] != ()]


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind,shapes", KIND_SHAPES, ids=str)
def test_array_operands(testing, samples, symbol, form, kind, shapes):
    self_shape, operand_shape = shapes
    a_objects = samples.objects(self_shape)
    a = samples.array(self_shape)
    x, x_reference, acts_as_number = array_operand(samples, kind, operand_shape)
    check_form(testing, form, symbol, a, a_objects, x, x_reference, acts_as_number)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", ARRAY_KINDS)
@pytest.mark.parametrize("shapes", NOT_BROADCASTING, ids=str)
def test_shapes_that_do_not_broadcast(testing, samples, symbol, form, kind, shapes):
    self_shape, operand_shape = shapes
    a = samples.array(self_shape)
    x, _, _ = array_operand(samples, kind, operand_shape)
    before = snapshot(testing, a)
    with pytest.raises(ValueError, match=BROADCAST_MESSAGE):
        apply(form, symbol, a, x)
    assert snapshot(testing, a) == before


NUMBERS = [
    2.5,
    5,
    -3,
    True,
    False,
    0,
    1e-11,
    -1e-10,
    1.1e-10,
    float("nan"),
    float("inf"),
    2**40,
    2**53 + 1,
    np.float64(2.5),
    np.int64(3),
    np.bool_(True),
    np.float32(0.1),
    np.array(4.0),
    np.array([[2.0]]),
    np.array([7], dtype=np.int8),
    np.array([[[True]]]),
]


def number_reference(x):
    return x.reshape(()).item() if isinstance(x, np.ndarray) else x


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("x", NUMBERS, ids=repr)
@pytest.mark.parametrize("self_shape", [(2, 5), (), (0, 3)], ids=str)
def test_number_operands(testing, samples, symbol, form, x, self_shape):
    a_objects = samples.objects(self_shape)
    a = samples.array(self_shape)
    check_form(testing, form, symbol, a, a_objects, x, number_reference(x), True)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
def test_string_of_digits_is_an_int(testing, samples, symbol, form):
    a_objects = samples.objects((2, 2))
    check_form(testing, form, symbol, samples.array((2, 2)), a_objects, "12", 12, True)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("which", [0, 1, 2, 3, 4, 5])
def test_poly_operands(testing, samples, symbol, form, which):
    a_objects = samples.objects((2, 5))
    p = [samples.x[0], 3 * samples.x[1] - samples.x[0] + 2, Poly(4), Poly(), samples.x[4] * samples.x[5], -samples.x[2]][
        which
    ]
    check_form(testing, form, symbol, samples.array((2, 5)), a_objects, p, p, True)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", ["plain", "reflected"])
@pytest.mark.parametrize("kind", ["PolyArray", "list", "float64", "int16", "bool"])
def test_views_read_through_their_strides(testing, samples, symbol, form, kind):
    base = samples.array((4, 6))
    base_objects = samples.objects((4, 6))
    # Every second column of rows 1..3, transposed: shape (3, 3), strides (2, 6).
    view = testing.strided_view(base, 6, [3, 3], [2, 6])
    view_objects = base_objects[1:, ::2].T
    x, x_reference, _ = array_operand(samples, kind, (3, 3))
    if kind not in ("PolyArray", "list"):
        x = np.asfortranarray(x[::-1])[::-1]  # column-major and reversed: strides (-k, 3k)
        x_reference = x
    check_form(testing, form, symbol, view, view_objects, x, x_reference, False)
    assert snapshot(testing, base)[1] == [canonical(testing, p) for p in base_objects.flat]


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
                        apply(form, symbol, a, operand)
        assert snapshot(testing, a) == before
        # A constant polynomial carries no allocator and fits every array.
        assert_array(testing, a + Poly(2), reference(operator.add, samples.objects((2, 3)), Poly(2)))

    def test_empty_array_never_compares_allocators(self, testing, samples):
        (z,) = testing.make_variables([(zandrel.VariableType.Binary, None, None, None)])
        for symbol in OPS:
            for form in FORMS:
                result = apply(form, symbol, samples.array((0, 3)), z)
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

    def test_reversed_view_of_self_reads_updated_elements(self, testing, samples):
        p0, p1, p2 = samples.x[:3]
        a = zandrel.PolyArray([p0, p1, p2])
        a += testing.strided_view(a, 2, [3], [-1])
        assert_array(testing, a, np.array([p0 + p2, 2 * p1, p2 + (p0 + p2)], dtype=object))

    def test_transpose_of_self(self, testing, samples):
        objects = samples.objects((3, 3))
        a = samples.array((3, 3))
        a -= testing.strided_view(a, 0, [3, 3], [1, 3])
        want = objects.copy()
        for i in range(3):
            for j in range(3):
                want[i, j] = want[i, j] - want[j, i]
        assert_array(testing, a, want)

    def test_broadcast_operand_sharing_the_block_reads_old_values(self, testing, samples):
        objects = samples.objects((2, 2))
        a = samples.array((2, 2))
        a -= testing.strided_view(a, 0, [2], [1])
        assert_array(testing, a, reference(operator.sub, objects, objects[0]))

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_poly_referring_to_an_element_is_read_live(self, testing, samples, symbol):
        objects = samples.objects((4,))
        a = samples.array((4,))
        OPS[symbol][1](a, testing.element_ref(a, 0))
        want = objects.copy()
        for k in range(4):
            want[k] = OPS[symbol][0](want[k], want[0])
        assert_array(testing, a, want)

    def test_views_see_the_change(self, testing, samples):
        base = samples.array((3, 4))
        objects = samples.objects((3, 4))
        row = testing.strided_view(base, 4, [4], [1])
        row += 1.0
        objects[1] = reference(operator.add, objects[1], 1.0)
        assert_array(testing, base, objects)
        column = testing.strided_view(base, 2, [3], [4])
        column -= np.array([1, 2, 3], dtype=np.int32)
        objects[:, 2] = reference(operator.sub, objects[:, 2], np.array([1, 2, 3]))
        assert_array(testing, base, objects)

    @pytest.mark.parametrize("kind", ["PolyArray", "list", "int32"])
    @pytest.mark.parametrize("symbol", list(OPS))
    def test_shape_change_of_a_strided_view_writes_only_its_elements(self, testing, samples, kind, symbol):
        base = samples.array((3, 4))
        objects = samples.objects((3, 4))
        column = testing.strided_view(base, 1, [3], [4])  # column 1, stride 4
        x, x_reference, _ = array_operand(samples, kind, (1, 3))
        result = OPS[symbol][1](column, x)
        assert result is column
        want = reference(OPS[symbol][0], objects[:, 1], x_reference)
        assert_array(testing, column, want)
        objects[:, 1] = want.reshape(3)
        assert_array(testing, base, objects)

    def test_nested_list_of_one_number_reshapes_where_a_numpy_array_does_not(self, testing, samples):
        a = samples.array((3,))
        a += np.array([[2.0]])
        assert testing.array_layout(a)[0] == [3]
        a += [[2.0]]
        assert testing.array_layout(a)[0] == [1, 3]


class TestOperandLoading:
    @pytest.mark.parametrize(
        "operand", [10**400, "1.5", "x", (1, 2), None, {1: 2}, b"", object()], ids=repr
    )
    @pytest.mark.parametrize("symbol", list(OPS))
    def test_declined(self, testing, samples, operand, symbol):
        a = samples.array((2,))
        before = snapshot(testing, a)
        for form in FORMS:
            with pytest.raises(TypeError):
                apply(form, symbol, a, operand)
        assert snapshot(testing, a) == before

    def test_read_only_array_is_declined(self, samples):
        a = samples.array((3,))
        operand = np.arange(3.0)
        operand.flags.writeable = False
        for method in ("__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__"):
            assert getattr(a, method)(operand) is NotImplemented

    def test_large_int_is_exact(self, testing, samples):
        a = zandrel.PolyArray([samples.x[0]])
        assert testing.array_elements(a + 2**40)[0].as_dict()[()] == 2.0**40

    def test_python_sum(self, testing, samples):
        objects = samples.objects((2, 2))
        arrays = [samples.array((2, 2)), samples.array((2, 2))]
        assert_array(testing, sum(arrays), reference(operator.add, objects, objects))

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_list_conversion_errors(self, samples, symbol, form):
        with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
            apply(form, symbol, samples.array((0,)), [[1, 2], [3]])
        with pytest.raises(TypeError, match=r"^cannot cast an element of sequence from x to Poly $"):
            apply(form, symbol, samples.array((3,)), [1, "x", 2])

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize(
        "dtype,message", [(np.float16, "incompatible with float16 tensor"), (np.complex128, "incompatible with dtype code 5 tensor")]
    )
    def test_unsupported_element_types(self, samples, symbol, form, dtype, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            apply(form, symbol, samples.array((2,)), np.array([1, 2], dtype=dtype))

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_element_count_overflow_is_a_memory_error(self, testing, samples, symbol, form):
        # A writable zero-stride view whose broadcast with four elements has 2**64 positions.
        huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.int8), shape=(2**62, 1), strides=(0, 0), writeable=True)
        a = samples.array((4,))
        before = snapshot(testing, a)
        with pytest.raises(MemoryError):
            apply(form, symbol, a, huge)
        assert snapshot(testing, a) == before
