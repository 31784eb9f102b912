"""PolyArray &, |, ^ forward, reflected and in place against NumPy object-array results on the same
elements, for a table of shapes and every operand kind; operand loading, in-place writes through
strided views, allocators and messages."""

import operator

import numpy as np
import pytest

import zandrel
from zandrel import Poly, VariableType
from elementwise_support import (
    DTYPES,
    FORMS,
    NOT_BROADCASTING,
    READ_ONLY,
    SWAPPED,
    Samples,
    apply,
    assert_array,
    canonical,
    check_form,
    kind_shapes,
    numbers,
    reference,
    snapshot,
)

OPS = {"&": (operator.and_, operator.iand), "|": (operator.or_, operator.ior), "^": (operator.xor, operator.ixor)}
# Operands with a shape: numeric NumPy arrays are converted to bool (nonzero is True).
LOGIC_KINDS = ["PolyArray", "bool list"] + [np.dtype(d).name for d in DTYPES]
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


@pytest.fixture
def samples(testing):
    return Samples(testing)


def other_variable(testing):
    (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
    return z


def logic_operand(samples, kind, shape):
    """(operand, its reference for the object logic)."""
    if kind == "PolyArray":
        return samples.array(shape, start=3), samples.objects(shape, start=3)
    values = numbers(shape, np.bool_ if kind == "bool list" else np.dtype(kind).type, start=len(shape))
    if kind == "bool list":
        return values.tolist(), values
    return values, values.astype(bool)


def rules(symbol, form, walk):
    """(element rule of the expected result, in-place operator). In place, self's elements are
    updated by the in-place rule where the operand is a scalar or of self's shape (its term order
    differs from the plain rule's for | and ^), and by the plain rule on the broadcast path."""
    op, iop = OPS[symbol]
    if form == "inplace" and walk:
        return (lambda p, q: iop(+p, q)), iop
    return op, iop


def check(testing, samples, symbol, form, self_shape, x, x_reference, walk):
    a = samples.array(self_shape)
    check_form(testing, form, rules(symbol, form, walk), a, samples.objects(self_shape), x, x_reference, False)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind,shapes", kind_shapes(LOGIC_KINDS), ids=str)
def test_array_operands(testing, samples, symbol, form, kind, shapes):
    self_shape, operand_shape = shapes
    x, x_reference = logic_operand(samples, kind, operand_shape)
    check(testing, samples, symbol, form, self_shape, x, x_reference, self_shape == operand_shape)


POLYS = ["x0", "3 x1 - x0 + 2", "4", "0", "x4 x5", "1 - x0", "x2 + x1 + x0", "x0 & False"]


def make_poly(samples, text):
    x = samples.x
    return {
        "x0": x[0],
        "3 x1 - x0 + 2": 3 * x[1] - x[0] + 2,
        "4": Poly(4),
        "0": Poly(),
        "x4 x5": x[4] * x[5],
        "1 - x0": 1 - x[0],
        "x2 + x1 + x0": x[2] + x[1] + x[0],
        "x0 & False": x[0] & False,  # no terms, on the samples' allocator
    }[text]


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("text", POLYS)
@pytest.mark.parametrize("self_shape", [(2, 5), (), (0, 3)], ids=str)
def test_poly_operands(testing, samples, symbol, form, text, self_shape):
    p = make_poly(samples, text)
    check(testing, samples, symbol, form, self_shape, p, p, True)


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value", [True, False])
@pytest.mark.parametrize("self_shape", [(2, 5), (), (0, 3)], ids=str)
def test_bool_operands(testing, samples, symbol, form, value, self_shape):
    check(testing, samples, symbol, form, self_shape, value, value, True)


class TestElementRules:
    def test_term_order_follows_the_python_operand_order(self, testing, samples):
        x, y, z, w = samples.x[:3] + [samples.x[4]]
        arr = zandrel.PolyArray([z + w])
        (reflected,) = testing.array_elements((x + y) & arr)
        (forward,) = testing.array_elements(arr & (x + y))
        keys = lambda *ps: [key for p in ps for key in p.as_dict()]
        assert list(reflected.as_dict()) == keys(x * z, x * w, y * z, y * w)
        assert list(forward.as_dict()) == keys(z * x, z * y, w * x, w * y)
        arr = zandrel.PolyArray([y])
        (reflected,) = testing.array_elements(x | arr)
        (forward,) = testing.array_elements(arr | x)
        assert list(reflected.as_dict()) == keys(x, y, x * y)
        assert list(forward.as_dict()) == keys(y, x, x * y)
        arr |= x
        assert list(testing.array_elements(arr)[0].as_dict()) == keys(y, x * y, x)

    def test_bools_keep_each_elements_allocator(self, testing, samples):
        x = samples.x[0]
        arr = zandrel.PolyArray([x, Poly(3)])
        for result in (arr & False, False & arr, arr | True, True | arr):
            ids = [testing.allocator_id(p) for p in testing.array_elements(result)]
            assert ids == [testing.allocator_id(x), 0]
        assert [p.as_dict() for p in testing.array_elements(arr ^ True)] == [{(0,): -1.0, (): 1.0}, {(): -2.0}]

    def test_self_with_itself(self, testing, samples):
        arr = zandrel.PolyArray(samples.x[:3])
        assert snapshot(testing, arr & arr) == snapshot(testing, arr)
        assert snapshot(testing, arr | arr) == snapshot(testing, arr)
        arr &= arr
        assert snapshot(testing, arr)[1] == [canonical(testing, p) for p in samples.x[:3]]

    def test_numeric_arrays_are_converted_to_bool(self, testing, samples):
        arr = samples.array((3,))
        objects = samples.objects((3,))
        want = reference(operator.and_, objects, np.array([True, False, True]))
        bytes_as_bools = np.array([2, 0, 255], dtype=np.uint8).view(bool)  # any nonzero byte is True
        for operand in (
            np.array([2, 0, -1]),
            np.array([np.nan, 0.0, 0.5]),
            np.array([1, 0, 3], dtype=np.float16),
            bytes_as_bools,
        ):
            assert_array(testing, arr & operand, want)
            assert_array(testing, operand & arr, want)

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize("dtype", SWAPPED, ids=str)
    def test_byte_swapped_arrays_act_as_native_ones(self, testing, samples, symbol, form, dtype):
        native = np.array([[3, 0, 5], [0, 4, -2.5]]).astype(dtype.newbyteorder("="))
        for values in (native, native[::-1, ::-1], native[1], native[:1, :1]):
            got = apply(form, OPS[symbol], samples.array((2, 3)), values.astype(dtype))
            want = apply(form, OPS[symbol], samples.array((2, 3)), values)
            assert snapshot(testing, got) == snapshot(testing, want)

    def test_shapes(self, samples):
        assert (samples.array((3, 1)) & [True, False]).shape == (3, 2)
        assert (np.ones((2, 1), dtype=bool) & samples.array((3,))).shape == (2, 3)
        assert (samples.array(()) & [True, False]).shape == (2,)
        assert ([] | samples.array(())).shape == (0,)
        assert (samples.array((1,)) ^ []).shape == (0,)
        assert (samples.array(()) & samples.x[0]).shape == ()
        assert (samples.array((3,)) & [[True], [False]]).shape == (2, 3)


class TestMessages:
    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_list_conversion_errors(self, samples, symbol, form):
        a = samples.array((2,))
        before_text = str(samples.x[0])
        with pytest.raises(TypeError, match="^cannot cast an element of sequence from 1 to bool $"):
            apply(form, OPS[symbol], a, [1, 0])
        with pytest.raises(TypeError, match=f"^cannot cast an element of sequence from {before_text} to bool $"):
            apply(form, OPS[symbol], a, [samples.x[0], samples.x[1]])
        for ragged in ([[True], [True, False]], [True, [False]]):
            with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
                apply(form, OPS[symbol], a, ragged)

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize(
        # Two arrays meet in the forward operator: no reflected form with a PolyArray.
        "form,kind",
        [(f, k) for f in FORMS for k in ["PolyArray", "bool list", "bool", "int64"] if (f, k) != ("reflected", "PolyArray")],
    )
    @pytest.mark.parametrize("shapes", NOT_BROADCASTING + [((3,), (0,))], ids=str)
    def test_shapes_that_do_not_broadcast(self, testing, samples, symbol, form, kind, shapes):
        x, _ = logic_operand(samples, kind, shapes[1])
        a = samples.array(shapes[0])
        before = snapshot(testing, a)
        with pytest.raises(ValueError, match="^operands could not be broadcast together$"):
            apply(form, OPS[symbol], a, x)
        assert snapshot(testing, a) == before

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    @pytest.mark.parametrize(
        # Arrays that cannot become bool arrays decline too (NumPy's reflected operator then fails).
        "operand",
        [1, 0, 1.0, None, "x", (True, False), {True: 1}, object(), b"\x01", np.array([1, 0], dtype=object), np.array(["a", "b"])],
        ids=repr,
    )
    def test_declined_operands(self, testing, samples, symbol, form, operand):
        a = samples.array((2,))
        before = snapshot(testing, a)
        method = {"plain": "__{}__", "reflected": "__r{}__", "inplace": "__i{}__"}[form]
        name = {"&": "and", "|": "or", "^": "xor"}[symbol]
        assert getattr(a, method.format(name))(operand) is NotImplemented
        with pytest.raises(TypeError):
            apply(form, OPS[symbol], a, operand)
        assert snapshot(testing, a) == before

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_array_off_the_cpu(self, testing, samples, symbol, form):
        with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
            apply(form, OPS[symbol], samples.array((2,)), testing.dlpack_tensor(2, 6, 8, 1))

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_element_count_overflow_is_a_memory_error(self, testing, samples, symbol, form):
        # A writable zero-stride view whose broadcast with four elements has 2**64 positions.
        huge = np.lib.stride_tricks.as_strided(np.ones(1, bool), shape=(2**62, 1), strides=(0, 0), writeable=True)
        a = samples.array((4,))
        before = snapshot(testing, a)
        with pytest.raises(MemoryError):
            apply(form, OPS[symbol], a, huge)
        if form != "reflected":
            huge_array = testing.strided_view(samples.array((1,)), 0, [2**62, 1], [0, 0])
            with pytest.raises(MemoryError):
                apply(form, OPS[symbol], a, huge_array)
        assert snapshot(testing, a) == before


class TestAllocators:
    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("form", FORMS)
    def test_polynomials_of_another_allocator(self, testing, samples, symbol, form):
        z = other_variable(testing)
        a = zandrel.PolyArray(samples.x[:3])
        before = snapshot(testing, a)
        for operand in (z, zandrel.PolyArray([z, z, z])):
            if form == "reflected" and isinstance(operand, zandrel.PolyArray):
                continue
            with pytest.raises(ValueError, match=MISMATCH):
                apply(form, OPS[symbol], a, operand)
        assert snapshot(testing, a) == before

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_empty_array_combines_nothing(self, testing, samples, symbol):
        z = other_variable(testing)
        for form in FORMS:
            assert apply(form, OPS[symbol], samples.array((0, 3)), z).shape == (0, 3)

    def test_constants_of_another_allocator(self, testing, samples):
        # c has no terms but keeps z's allocator: | and ^ fail in their sums, while |= and ^= only
        # add a product on the element's own allocator; & scales by the constant.
        c = other_variable(testing) & False
        x = samples.x
        a = zandrel.PolyArray([x[0], x[1]])
        for op in (operator.or_, operator.xor):
            with pytest.raises(ValueError, match=MISMATCH):
                op(a, c)
            with pytest.raises(ValueError, match=MISMATCH):
                op(c, a)
        for iop in (operator.ior, operator.ixor):
            b = zandrel.PolyArray([x[0], x[1]])
            assert iop(b, c) is b
            assert snapshot(testing, b) == snapshot(testing, a)
        assert all(len(p) == 0 for p in testing.array_elements(a & c))

    @pytest.mark.parametrize("iop", [operator.iand, operator.ior, operator.ixor])
    def test_in_place_walk_stops_at_the_failing_element(self, testing, samples, iop):
        z = other_variable(testing)
        x, y = samples.x[:2]
        a = zandrel.PolyArray([Poly(1), x, y])
        with pytest.raises(ValueError, match=MISMATCH):
            iop(a, z)
        elements = testing.array_elements(a)
        first = Poly(1)
        iop(first, z)
        assert canonical(testing, elements[0]) == canonical(testing, first)
        assert [canonical(testing, p) for p in elements[1:]] == [canonical(testing, x), canonical(testing, y)]


class TestInPlace:
    @pytest.mark.parametrize(
        "self_shape,operand,shape,kept",
        [
            ((3,), [[True, False, True]], (1, 3), [True, False, True]),
            ((), [True], (1,), [True]),
            ((0,), np.ones((2, 1), dtype=bool), (2, 0), []),
            ((2, 3), [True, False, True], (2, 3), [True, False, True] * 2),
        ],
    )
    def test_shape_changes_that_keep_the_element_count(self, testing, samples, self_shape, operand, shape, kept):
        a = samples.array(self_shape)
        objects = samples.objects(self_shape).reshape(-1)
        a &= operand
        assert a.shape == shape
        want = [p if keep else p & False for p, keep in zip(objects, kept)]
        assert snapshot(testing, a)[1] == [canonical(testing, p) for p in want]

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize(
        "self_shape,operand", [((1, 3), [[True], [False], [True]]), ((), [True, False]), ((2,), np.ones((2, 2), bool))]
    )
    def test_another_element_count_fails_unchanged(self, testing, samples, symbol, self_shape, operand):
        a = samples.array(self_shape)
        before = snapshot(testing, a)
        with pytest.raises(RuntimeError, match="^xbuffer_storage not resizeable$"):
            OPS[symbol][1](a, operand)
        assert snapshot(testing, a) == before

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("kind", ["PolyArray", "bool list", "bool"])
    def test_shape_change_of_a_strided_view_writes_only_its_elements(self, testing, samples, symbol, kind):
        base = samples.array((3, 4))
        objects = samples.objects((3, 4))
        column = testing.strided_view(base, 1, [3], [4])  # column 1
        x, x_reference = logic_operand(samples, kind, (1, 3))
        OPS[symbol][1](column, x)
        want = reference(OPS[symbol][0], objects[:, 1], x_reference)
        assert_array(testing, column, want)
        objects[:, 1] = want.reshape(3)
        assert_array(testing, base, objects)

    @pytest.mark.parametrize("symbol", list(OPS))
    @pytest.mark.parametrize("kind", ["PolyArray", "bool list", "uint8"])
    def test_broadcast_into_a_strided_view_writes_only_its_elements(self, testing, samples, symbol, kind):
        base = samples.array((2, 6))
        objects = samples.objects((2, 6))
        view = testing.strided_view(base, 5, [2, 3], [6, -2])  # columns 5, 3, 1
        x, x_reference = logic_operand(samples, kind, (3,))
        OPS[symbol][1](view, x)
        want = reference(OPS[symbol][0], objects[:, 5::-2], x_reference)
        assert_array(testing, view, want)
        objects[:, 5::-2] = want
        assert_array(testing, base, objects)

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_same_shape_walk_through_strided_views(self, testing, samples, symbol):
        base = samples.array((3, 4))
        objects = samples.objects((3, 4))
        view = testing.strided_view(base, 11, [2, 2], [-4, -2])  # rows 2, 1 and columns 3, 1
        operand = np.asfortranarray(np.array([[True, False], [False, True]]))[::-1]
        OPS[symbol][1](view, operand)
        op = rules(symbol, "inplace", True)[0]
        objects[2:0:-1, 3::-2] = reference(op, objects[2:0:-1, 3::-2], operand)
        assert_array(testing, base, objects)

    @pytest.mark.parametrize("symbol", list(OPS))
    def test_operands_sharing_the_block_are_read_as_they_were(self, testing, samples, symbol):
        op, iop = OPS[symbol]
        objects = samples.objects((4,))
        a = samples.array((4,))
        iop(a, a[1])
        assert snapshot(testing, a)[1] == [canonical(testing, iop(+p, objects[1])) for p in objects]
        a = samples.array((4,))
        iop(a, testing.strided_view(a, 3, [4], [-1]))
        assert snapshot(testing, a)[1] == [canonical(testing, iop(+p, q)) for p, q in zip(objects, objects[::-1])]
        a = samples.array((2, 2))
        iop(a, testing.strided_view(a, 0, [2], [1]))  # row 0, broadcast over both rows
        want = reference(op, samples.objects((2, 2)), samples.objects((2,)))
        assert_array(testing, a, want)

    def test_other_names_and_views_see_the_new_elements(self, testing, samples):
        a = samples.array((2, 3))
        other_name = a
        row = testing.strided_view(a, 3, [3], [1])
        a &= False
        assert other_name is a
        assert all(len(p) == 0 for p in testing.array_elements(row))
        a |= True
        assert [p.as_dict() for p in testing.array_elements(row)] == [{(): 1.0}] * 3


@pytest.mark.parametrize("symbol", list(OPS))
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("make", READ_ONLY)
def test_read_only_arrays_are_operands(testing, samples, tmp_path, symbol, form, make):
    for values in (np.array([[True, False, True], [False, False, True]]), np.array([0.0, 2.5, -1.0])):
        operand = make(values, tmp_path)
        assert not operand.flags.writeable
        got = apply(form, OPS[symbol], samples.array((2, 3)), operand)
        want = apply(form, OPS[symbol], samples.array((2, 3)), values.copy())
        assert snapshot(testing, got) == snapshot(testing, want)


def test_member_order():
    names = [
        "__eq__", "__ne__", "__pos__", "__neg__", "__and__", "__rand__", "__iand__", "__or__", "__ror__", "__ior__",
        "__xor__", "__rxor__", "__ixor__", "__pow__",
    ]  # fmt: skip
    assert [name for name in zandrel.PolyArray.__dict__ if name in names] == names


def test_signatures():
    operand = "Union[zandrel.Poly, bool, list, numpy.ndarray[Any, numpy.dtype[numpy.bool_]]]"
    for name in ("and", "or", "xor"):
        for prefix, union in (("", "zandrel.PolyArray, "), ("i", "zandrel.PolyArray, "), ("r", "")):
            doc = getattr(zandrel.PolyArray, f"__{prefix}{name}__").__doc__
            want = f"__{prefix}{name}__(self, arg: {operand.replace('Union[', 'Union[' + union)}, /) -> zandrel.PolyArray"
            assert doc.splitlines()[0] == want
    for name in ("eq", "ne"):
        assert getattr(zandrel.PolyArray, f"__{name}__").__doc__.splitlines()[0] == (
            f"__{name}__(self, arg: Union[zandrel.PolyArray, zandrel.Poly, float, int, list, numpy.ndarray], /) "
            "-> numpy.ndarray[Any, numpy.dtype[numpy.bool_]]"
        )
