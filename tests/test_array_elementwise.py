"""The element-wise PolyArray operators +, -, *, / in every form, against NumPy object-array
arithmetic on the same elements, for a table of shapes and every operand kind; loading, messages
and in-place shape changes common to all of them."""

import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly
from elementwise_support import (
    ARRAY_KINDS,
    DIVISOR_KINDS,
    FORMS,
    NOT_BROADCASTING,
    NUMBERS,
    READ_ONLY,
    SWAPPED,
    UNSUPPORTED,
    apply,
    array_operand,
    assert_array,
    canonical,
    check_form,
    kind_shapes,
    number_reference,
    reference,
    Samples,
    snapshot,
)


@pytest.fixture
def samples(testing):
    return Samples(testing)

OPERATORS = {
    "+": (operator.add, operator.iadd),
    "-": (operator.sub, operator.isub),
    "*": (operator.mul, operator.imul),
    "/": (operator.truediv, operator.itruediv),
}


def forms_of(symbol):
    return ["plain", "inplace"] if symbol == "/" else FORMS


def kinds_of(symbol):
    return DIVISOR_KINDS if symbol == "/" else ARRAY_KINDS


def cases(*, with_kinds=None, form_filter=None):
    """(symbol, form[, kind, shapes...]) rows over the operator families."""
    rows = []
    for symbol in OPERATORS:
        for form in forms_of(symbol):
            if form_filter and form not in form_filter:
                continue
            if with_kinds is None:
                rows.append((symbol, form))
            else:
                rows.extend((symbol, form) + tuple(extra) for extra in with_kinds(symbol))
    return rows


@pytest.mark.parametrize(
    "symbol,form,kind,shapes", cases(with_kinds=lambda s: kind_shapes(kinds_of(s))), ids=str
)
def test_array_operands(testing, samples, symbol, form, kind, shapes):
    self_shape, operand_shape = shapes
    x, x_reference, acts_as_number = array_operand(samples, kind, operand_shape)
    a = samples.array(self_shape)
    check_form(testing, form, OPERATORS[symbol], a, samples.objects(self_shape), x, x_reference, acts_as_number)


@pytest.mark.parametrize(
    "symbol,form,kind,shapes",
    cases(with_kinds=lambda s: [(k, shapes) for k in kinds_of(s) for shapes in NOT_BROADCASTING]),
    ids=str,
)
def test_shapes_that_do_not_broadcast(testing, samples, symbol, form, kind, shapes):
    a = samples.array(shapes[0])
    x, _, _ = array_operand(samples, kind, shapes[1])
    before = snapshot(testing, a)
    with pytest.raises(ValueError, match="^operands could not be broadcast together$"):
        apply(form, OPERATORS[symbol], a, x)
    assert snapshot(testing, a) == before


@pytest.mark.parametrize(
    "symbol,form,x,self_shape",
    cases(with_kinds=lambda s: [(x, shape) for x in NUMBERS + ["12", b"12"] for shape in [(2, 5), (), (0, 3)]]),
    ids=repr,
)
def test_number_operands(testing, samples, symbol, form, x, self_shape):
    # Strings and bytes of decimal digits load as ints; NumPy arrays of one element as numbers.
    x_reference = 12 if x in ("12", b"12") else number_reference(x)
    a = samples.array(self_shape)
    check_form(testing, form, OPERATORS[symbol], a, samples.objects(self_shape), x, x_reference, True)


POLYS = ["x0", "3 x1 - x0 + 2", "4", "0", "1e-11", "x4 x5", "-x2", "1 - x0"]


def make_poly(samples, text):
    x = samples.x
    return {
        "x0": x[0],
        "3 x1 - x0 + 2": 3 * x[1] - x[0] + 2,
        "4": Poly(4),
        "0": Poly(),
        "1e-11": Poly(1e-11),
        "x4 x5": x[4] * x[5],
        "-x2": -x[2],
        "1 - x0": 1 - x[0],
    }[text]


@pytest.mark.parametrize("symbol,form,text", cases(with_kinds=lambda s: [] if s == "/" else [(t,) for t in POLYS]))
def test_poly_operands(testing, samples, symbol, form, text):
    p = make_poly(samples, text)
    check_form(testing, form, OPERATORS[symbol], samples.array((2, 5)), samples.objects((2, 5)), p, p, True)


@pytest.mark.parametrize(
    "symbol,form,kind",
    cases(with_kinds=lambda s: [(k,) for k in kinds_of(s) if k in ("PolyArray", "list", "number list", "float64", "int16", "bool")],
          form_filter=("plain", "reflected")),
)
def test_views_read_through_their_strides(testing, samples, symbol, form, kind):
    base = samples.array((4, 6))
    base_objects = samples.objects((4, 6))
    # Rows 3..1, every second column from the last one backwards: shape (3, 3), strides (-6, -2).
    view = testing.strided_view(base, 23, [3, 3], [-6, -2])
    view_objects = base_objects[3:0:-1, 5::-2]
    x, x_reference, _ = array_operand(samples, kind, (3, 3))
    if isinstance(x, np.ndarray):
        x = np.asfortranarray(x[::-1])[::-1]  # column-major and reversed: strides (-k, 3k)
        x_reference = x
    check_form(testing, form, OPERATORS[symbol], view, view_objects, x, x_reference, False)
    assert snapshot(testing, base)[1] == [canonical(testing, p) for p in base_objects.flat]


@pytest.mark.parametrize(
    "symbol,form,kind",
    cases(with_kinds=lambda s: [(k,) for k in kinds_of(s) if k in ("PolyArray", "list", "number list", "int32", "bool")],
          form_filter=("inplace",)),
)
def test_shape_change_of_a_strided_view_writes_only_its_elements(testing, samples, symbol, form, kind):
    base = samples.array((3, 4))
    objects = samples.objects((3, 4))
    column = testing.strided_view(base, 1, [3], [4])  # column 1
    x, x_reference, _ = array_operand(samples, kind, (1, 3))
    apply(form, OPERATORS[symbol], column, x)
    want = reference(OPERATORS[symbol][0], objects[:, 1], x_reference)
    assert_array(testing, column, want)
    objects[:, 1] = want.reshape(3)
    assert_array(testing, base, objects)


@pytest.mark.parametrize("symbol,form", cases(form_filter=("inplace",)))
def test_views_see_in_place_changes(testing, samples, symbol, form):
    base = samples.array((3, 4))
    objects = samples.objects((3, 4))
    row = testing.strided_view(base, 4, [4], [1])
    apply(form, OPERATORS[symbol], row, 2.0)
    objects[1] = reference(OPERATORS[symbol][0], objects[1], 2.0)
    assert_array(testing, base, objects)
    column = testing.strided_view(base, 2, [3], [4])
    apply(form, OPERATORS[symbol], column, np.array([1, 2, 3], dtype=np.int32))
    objects[:, 2] = reference(OPERATORS[symbol][0], objects[:, 2], np.array([1, 2, 3]))
    assert_array(testing, base, objects)


@pytest.mark.parametrize("symbol,form", cases())
def test_nested_list_of_one_number_broadcasts_where_a_numpy_array_does_not(testing, samples, symbol, form):
    a = samples.array((3,))
    assert testing.array_layout(apply(form, OPERATORS[symbol], a, np.array([[2]], dtype=np.int8)))[0] == [3]
    assert testing.array_layout(apply(form, OPERATORS[symbol], a, [[2.0]]))[0] == [1, 3]


DECLINED = [10**400, "1.5", "x", (1, 2), None, {1: 2}, b"", object()]
# A divisor is a number or an array of numbers: a polynomial with a variable, or an array of two
# polynomials, is none.
NOT_DIVISORS = ["poly", "array"]


@pytest.mark.parametrize(
    "symbol,form,operand",
    cases(with_kinds=lambda s: [(d,) for d in DECLINED + (NOT_DIVISORS if s == "/" else [])]),
    ids=repr,
)
def test_declined_operands(testing, samples, symbol, form, operand):
    if operand in NOT_DIVISORS:
        operand = samples.x[0] + 1 if operand == "poly" else zandrel.PolyArray([2.0, 3.0])
    a = samples.array((2,))
    before = snapshot(testing, a)
    with pytest.raises(TypeError):
        apply(form, OPERATORS[symbol], a, operand)
    assert snapshot(testing, a) == before


@pytest.mark.parametrize("symbol,form", cases())
@pytest.mark.parametrize("make", READ_ONLY)
def test_read_only_arrays_are_operands(testing, samples, tmp_path, symbol, form, make):
    # Operands are only read: a read-only array gives what a writable copy gives, also through
    # NumPy's reflected operators, and a one-element one still acts as a number.
    for values in (np.array([[1.5, -2.0, 4.0], [3.0, 0.5, 8.0]]), np.array([[2.0]])):
        operand = make(values, tmp_path)
        assert not operand.flags.writeable
        got = apply(form, OPERATORS[symbol], samples.array((2, 3)), operand)
        want = apply(form, OPERATORS[symbol], samples.array((2, 3)), values.copy())
        assert snapshot(testing, got) == snapshot(testing, want)


@pytest.mark.parametrize("operand", [b"ab", b"", memoryview(b"ab")], ids=repr)
def test_bytes_are_not_arrays(samples, operand):
    # Read-only buffers other than arrays of array libraries are declined.
    for method in ("__add__", "__radd__", "__iadd__", "__mul__", "__truediv__"):
        assert getattr(samples.array((2,)), method)(operand) is NotImplemented


@pytest.mark.parametrize("symbol,form", cases())
def test_list_conversion_errors(samples, symbol, form):
    element = "double" if symbol == "/" else "Poly"
    with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
        apply(form, OPERATORS[symbol], samples.array((0,)), [[1, 2], [3]])
    with pytest.raises(TypeError, match=f"^cannot cast an element of sequence from x to {element} $"):
        apply(form, OPERATORS[symbol], samples.array((3,)), [1, "x", 2])


@pytest.mark.parametrize("symbol,form", cases())
@pytest.mark.parametrize("dtype,message", UNSUPPORTED, ids=str)
def test_unsupported_element_types(testing, samples, symbol, form, dtype, message):
    # Raised also where NumPy's reflected operator would otherwise build an object array.
    a = samples.array((2,))
    before = snapshot(testing, a)
    with pytest.raises(ValueError, match=f"^{message}$"):
        apply(form, OPERATORS[symbol], a, np.zeros((2,), dtype=dtype))
    assert snapshot(testing, a) == before


@pytest.mark.parametrize("symbol,form", cases())
@pytest.mark.parametrize("dtype", SWAPPED, ids=str)
def test_byte_swapped_arrays_act_as_native_ones(testing, samples, symbol, form, dtype):
    native = np.array([[3, 1, 5], [2, 4, -2.5]]).astype(dtype.newbyteorder("="))
    # Contiguous, reversed, one row, and one element (a number: no axis is added).
    for values in (native, native[::-1, ::-1], native[1], native[:1, :1]):
        got = apply(form, OPERATORS[symbol], samples.array((2, 3)), values.astype(dtype))
        want = apply(form, OPERATORS[symbol], samples.array((2, 3)), values)
        assert snapshot(testing, got) == snapshot(testing, want)


@pytest.mark.parametrize("symbol,form", cases())
def test_record_field_views_act_as_their_copies(testing, samples, symbol, form):
    # Strides that are no multiple of the element size: the import refuses the view itself.
    records = np.zeros((2, 3), dtype=[("a", "<f8"), ("b", "<i4")])
    records["a"] = [[3, 1, 5], [2, 4, -2.5]]
    got = apply(form, OPERATORS[symbol], samples.array((2, 3)), records["a"])
    want = apply(form, OPERATORS[symbol], samples.array((2, 3)), records["a"].copy())
    assert snapshot(testing, got) == snapshot(testing, want)


@pytest.mark.parametrize("symbol,form", cases())
def test_element_count_overflow_is_a_memory_error(testing, samples, symbol, form):
    # A writable zero-stride view whose broadcast with four elements has 2**64 positions.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.int8), shape=(2**62, 1), strides=(0, 0), writeable=True)
    a = samples.array((4,))
    before = snapshot(testing, a)
    with pytest.raises(MemoryError):
        apply(form, OPERATORS[symbol], a, huge)
    assert snapshot(testing, a) == before


def test_member_order():
    names = [
        "__init__", "__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__",
        "__imul__", "__truediv__", "__itruediv__",
    ]  # fmt: skip
    assert [name for name in zandrel.PolyArray.__dict__ if name in names] == names
    assert "__rtruediv__" not in zandrel.PolyArray.__dict__


@pytest.mark.parametrize("op", [operator.iadd, operator.isub, operator.imul])
@pytest.mark.parametrize("operand", [
    lambda a: a.T,          # Q += Q.T
    lambda a: a[::-1],      # reversed rows
    lambda a: a[:, ::-1],
    lambda a: a[1],         # a row, broadcast
    lambda a: a[1, 0],      # an element
    lambda a: a,            # itself
])
def test_in_place_reads_an_overlapping_operand_as_before(op, operand):
    n = np.array([[1.0, 2.0], [3.0, 4.0]])
    p = zandrel.PolyArray(n)
    op(n, operand(n))
    op(p, operand(p))
    assert p.to_numpy().tolist() == n.tolist()
