"""The module function dot with a PolyArray first (and a PolyArray or a NumPy array second) and with a
NumPy array first, against NumPy's object-array dot on the same elements (term order and
allocators included), for a table of shapes and every element type; the shape messages, declined
operands, element conversions, zero rules and sizes too large to allocate."""

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableType
from elementwise_support import DTYPES, READ_ONLY, SWAPPED, UNSUPPORTED, Samples, assert_array, canonical, numbers, to_objects

MISMATCH = "arithmetic operation between polynomials with different variable allocator is invalid"
KINDS = ["PolyArray"] + [np.dtype(d).name for d in DTYPES]

# (first shape, second shape): 0-d on either side, vectors, matrices, leading axes on both sides,
# extents of 0 and 1 (never stretched).
SHAPES = [
    ((), ()),
    ((), (3,)),
    ((), (2, 3)),
    ((3,), ()),
    ((2, 0), ()),
    ((3,), (3,)),
    ((0,), (0,)),
    ((1,), (1,)),
    ((2, 3), (3,)),
    ((2, 3, 4), (4,)),
    ((2, 1, 3), (3,)),
    ((3,), (3, 4)),
    ((3,), (2, 3, 4)),
    ((2, 3), (3, 4)),
    ((4, 1), (1, 2)),
    ((2, 3), (5, 3, 4)),
    ((2, 3, 4), (5, 4, 2)),
    ((2, 0), (0, 3)),
    ((2, 0), (0,)),
    ((0, 3), (3, 4)),
    ((0, 3), (3,)),
    ((2, 3), (0, 3, 4)),
    ((2, 3), (3, 0)),
]


def core(right, left):
    return (
        "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
        f"(n?,k),(k,m?)->(n?,m?) (size {right} is different from {left})"
    )


@pytest.fixture
def samples(testing):
    return Samples(testing)


def operand(samples, kind, shape, start):
    """(operand, its object-array reference): sample polynomials, or numbers as Python floats."""
    if kind == "PolyArray":
        return samples.array(shape, start), samples.objects(shape, start)
    values = numbers(shape, np.dtype(kind).type, start=start)
    return values, values.astype(np.float64).astype(object)


def operands(samples, kind, side, shapes):
    """The operand of `kind` first ("left") or second ("right"), a PolyArray as the other one."""
    first, second = ("PolyArray", kind) if side == "right" else (kind, "PolyArray")
    a, a_ref = operand(samples, first, shapes[0], 1)
    b, b_ref = operand(samples, second, shapes[1], 4)
    return a, b, a_ref, b_ref


def as_poly(x):
    return Poly() if isinstance(x, (int, bool)) else x


def reference(a, b):
    """NumPy's object-array dot; an empty sum (NumPy's integer 0) is the zero polynomial."""
    result = np.dot(a, b)
    if not isinstance(result, np.ndarray):
        return as_poly(result)
    out = np.empty(result.shape, dtype=object)
    for index in np.ndindex(*result.shape):
        out[index] = as_poly(result[index])
    return out


def assert_product(testing, result, expected):
    if isinstance(expected, np.ndarray):
        assert_array(testing, result, expected)
    else:
        assert type(result) is Poly
        assert canonical(testing, result) == canonical(testing, expected)


def snapshot(testing, x):
    if isinstance(x, np.ndarray):
        return x.copy()
    return tuple(canonical(testing, p) for p in testing.array_elements(x))


def unchanged(testing, x, before):
    if isinstance(x, np.ndarray):
        return np.array_equal(x, before)
    return snapshot(testing, x) == before


class TestAgainstNumPy:
    @pytest.mark.parametrize("shapes", SHAPES, ids=str)
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("kind", KINDS)
    def test_every_operand_kind_and_order(self, testing, samples, kind, side, shapes):
        a, b, a_ref, b_ref = operands(samples, kind, side, shapes)
        before = (snapshot(testing, a), snapshot(testing, b))
        result = zandrel.dot(a, b)
        assert_product(testing, result, reference(a_ref, b_ref))
        assert unchanged(testing, a, before[0]) and unchanged(testing, b, before[1])
        if isinstance(result, PolyArray):
            for x in (a, b):
                assert not isinstance(x, PolyArray) or not testing.same_block(result, x)

    @pytest.mark.parametrize("kind", ["PolyArray", "float64", "int8", "bool", "uint64"])
    def test_views_read_through_their_strides(self, testing, samples, kind):
        big, big_ref = operand(samples, kind, (4, 6), 2)
        cube, cube_ref = operand(samples, "PolyArray", (3, 6, 6), 5)
        views = [(big[::-1], big_ref[::-1]), (big[:, ::2], big_ref[:, ::2]), (big[1:3, ::-3], big_ref[1:3, ::-3])]
        for view, view_ref in views:
            k = view.shape[1]
            assert_product(testing, zandrel.dot(view, cube[:, :k, ::-1]), reference(view_ref, cube_ref[:, :k, ::-1]))
            assert_product(testing, zandrel.dot(cube[::-1, :, :k], view.T), reference(cube_ref[::-1, :, :k], view_ref.T))
            assert_product(testing, zandrel.dot(cube[:, 1, :k], view[0]), reference(cube_ref[:, 1, :k], view_ref[0]))
        # Outer axes of the first operand that no single stride walks: a transposed 3-D array.
        first = cube.swapaxes(0, 1)[:, ::2]
        first_ref = cube_ref.swapaxes(0, 1)[:, ::2]
        assert_product(testing, zandrel.dot(first, big.T), reference(first_ref, big_ref.T))
        assert_product(testing, zandrel.dot(first, big[0]), reference(first_ref, big_ref[0]))

    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("make", READ_ONLY)
    def test_read_only_arrays(self, testing, samples, tmp_path, side, make):
        values = numbers((3, 3), np.float64)
        for shape in [(3,), (2, 3) if side == "right" else (3, 2), ()]:
            a = samples.array(shape)
            args = (a, make(values, tmp_path)) if side == "right" else (make(values, tmp_path), a)
            copies = (a, values.copy()) if side == "right" else (values.copy(), a)
            assert snapshot(testing, zandrel.dot(*args)) == snapshot(testing, zandrel.dot(*copies))

    @pytest.mark.parametrize("threads", [1, 0])
    def test_large_products_do_not_depend_on_the_pool(self, testing, threads):
        x = testing.make_variables([(VariableType.Binary, None, None, None)] * 40)
        rng = np.random.default_rng(5)
        polys = np.empty((2, 3, 30), dtype=object)
        for index in np.ndindex(*polys.shape):
            i, j = rng.integers(0, 40, size=2)
            polys[index] = x[i] - float(rng.integers(-2, 3)) * x[j] + 0.5
        values = rng.integers(-2, 3, size=(4, 30, 200)).astype(np.float64)
        a = PolyArray(polys.tolist())
        zandrel.set_num_threads(threads)
        try:
            assert_product(testing, zandrel.dot(a, values), reference(polys, values.astype(object)))
            flat = values[0].T
            assert_product(testing, zandrel.dot(flat, a.swapaxes(1, 2)), reference(flat.astype(object), polys.swapaxes(1, 2)))
            assert_product(testing, zandrel.dot(a[0], a.swapaxes(1, 2)), reference(polys[0], polys.swapaxes(1, 2)))
        finally:
            zandrel.set_num_threads(0)


class TestMessages:
    @pytest.mark.parametrize(
        "shapes, message",
        [
            (((3,), (2,)), core(2, 3)),
            (((0,), (3,)), core(3, 0)),
            (((2, 3), (4,)), "shapes (2, 3) and (4, 1) not aligned: 4 (dim 0) != 3 (dim 1)"),
            (((2, 1), (3,)), "shapes (2, 1) and (3, 1) not aligned: 3 (dim 0) != 1 (dim 1)"),
            (((2, 3, 4), (5,)), "shapes (2, 3, 4) and (5, 1) not aligned: 5 (dim 0) != 4 (dim 2)"),
            (((2, 3), (4, 5)), "shapes (2, 3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 1)"),
            (((3,), (4, 5)), "shapes (3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 0)"),
            (((3,), (2, 4, 5)), "shapes (3) and (2, 4, 5) not aligned: 4 (dim 1) != 3 (dim 0)"),
            (((2, 1), (3, 4)), "shapes (2, 1) and (3, 4) not aligned: 3 (dim 0) != 1 (dim 1)"),
            (((2, 3), (1, 4)), "shapes (2, 3) and (1, 4) not aligned: 1 (dim 0) != 3 (dim 1)"),
            (((0, 3), (2, 0, 4)), "shapes (0, 3) and (2, 0, 4) not aligned: 0 (dim 1) != 3 (dim 1)"),
        ],
        ids=str,
    )
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("kind", KINDS)
    def test_shape_errors(self, testing, samples, kind, side, shapes, message):
        a, b, _, _ = operands(samples, kind, side, shapes)
        before = (snapshot(testing, a), snapshot(testing, b))
        with pytest.raises(ValueError) as error:
            zandrel.dot(a, b)
        assert str(error.value) == message
        assert unchanged(testing, a, before[0]) and unchanged(testing, b, before[1])

    @pytest.mark.parametrize("dtype, message", UNSUPPORTED, ids=str)
    @pytest.mark.parametrize("shape", [(3,), ()], ids=str)
    def test_element_types_outside_the_eleven(self, samples, dtype, message, shape):
        a = samples.array(shape)
        bad = np.zeros(3, dtype=dtype)
        for args in ((a, bad), (bad, a), (a, bad[0:1].reshape(())), (bad.reshape(3, 1)[:, 0], a)):
            with pytest.raises(ValueError, match=f"^{message}$"):
                zandrel.dot(*args)

    @pytest.mark.parametrize("dtype", SWAPPED, ids=str)
    @pytest.mark.parametrize("side", ["left", "right"])
    def test_byte_swapped_arrays_like_native_ones(self, testing, samples, dtype, side):
        native = np.array([[3, 0, 5], [1, 4, -2.5]]).astype(dtype.newbyteorder("="))
        # The PolyArray's shape for dot(a, values); dot(values.T, a) takes the reversed one.
        for values, poly_shape in ((native, (4, 2)), (native[::-1, ::-1], (2,)), (native[1], (2, 3)), (native[:1, :1].reshape(()), (2,))):
            if side == "left":
                values, poly_shape = values.T, poly_shape[::-1]
            a = samples.array(poly_shape)
            swapped = values.astype(dtype)
            args, native_args = ((swapped, a), (values, a)) if side == "left" else ((a, swapped), (a, values))
            want = zandrel.dot(*native_args)
            assert_product(testing, zandrel.dot(*args), to_objects(testing, want) if isinstance(want, PolyArray) else want)

    @pytest.mark.parametrize("device, code, bits, lanes, message", [
        (2, 2, 64, 1, "incompatible with tensor of vectorized types or not cpu types"),
        (1, 2, 32, 4, "incompatible with tensor of vectorized types or not cpu types"),
        (1, 0, 24, 1, "incompatible with int24 tensor"),
        (1, 1, 128, 1, "incompatible with uint128 tensor"),
        (1, 6, 16, 1, "incompatible with dtype code 6 tensor"),
    ])
    def test_tensor_refusals(self, testing, samples, device, code, bits, lanes, message):
        a = samples.array((2,))
        # A DLPack capsule is taken once: each call gets its own tensor.
        for call in (lambda t: zandrel.dot(a, t), lambda t: zandrel.dot(t, a)):
            with pytest.raises(ValueError, match=f"^{message}$"):
                call(testing.dlpack_tensor(device, code, bits, lanes))

    @pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], 3, 2.5, None, (1, 2, 3), "abc", b"abc", "poly"], ids=repr)
    def test_other_operands_decline(self, samples, other):
        a = samples.array((3,))
        other = samples.polys[1] if other == "poly" else other
        for args in ((a, other), (other, a), (np.ones(3), np.ones(3)), (np.ones(3), samples.polys[1])):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                zandrel.dot(*args)

    def test_writable_buffer_is_an_array_of_its_format(self, testing, samples):
        a, a_ref = samples.array((2,)), samples.objects((2,))
        assert_product(testing, zandrel.dot(a, bytearray(b"\x01\x02")), reference(a_ref, np.array([1.0, 2.0], dtype=object)))
        assert_product(testing, zandrel.dot(bytearray(b"\x03\x00"), a), reference(np.array([3.0, 0.0], dtype=object), a_ref))

    def test_signatures(self):
        first, second = zandrel.dot.__doc__.splitlines()[:2]
        result = "Union[zandrel.Poly, zandrel.PolyArray]"
        assert first == f"dot(arg0: zandrel.PolyArray, arg1: Union[zandrel.PolyArray, numpy.ndarray], /) -> {result}"
        assert second == f"dot(arg0: numpy.ndarray, arg1: zandrel.PolyArray, /) -> {result}"


class TestElements:
    @pytest.mark.parametrize(
        "dtype, value, factor",
        [
            (np.int64, 2**53 + 1, 2.0**53),
            (np.int64, -(2**63), -(2.0**63)),
            (np.uint64, 2**64 - 1, 2.0**64),
            (np.uint64, 2**63, 2.0**63),
            (np.int8, -128, -128.0),
            (np.uint32, 2**32 - 1, 2.0**32 - 1),
            (np.int32, -(2**31), -(2.0**31)),
            (np.float32, 0.1, float(np.float32(0.1))),
            (np.float32, 1e-10, float(np.float32(1e-10))),
            (np.float64, np.nan, np.nan),
        ],
        ids=repr,
    )
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("shape", [(), (1,)], ids=str)
    def test_conversions(self, samples, dtype, value, factor, side, shape):
        x = samples.x[0]
        v = np.array(value, dtype=dtype).reshape(shape)
        a = PolyArray([x]).reshape(shape)
        p = zandrel.dot(a, v) if side == "right" else zandrel.dot(v, a)
        assert type(p) is Poly
        np.testing.assert_equal(list(p.as_dict().values()), [factor])

    @pytest.mark.parametrize("side", ["left", "right"])
    def test_bool_bytes_other_than_one_count_as_true(self, samples, side):
        x, y = samples.x[0], samples.x[1]
        v = np.array([2, 0], dtype=np.uint8).view(np.bool_)
        a = PolyArray([x, y])
        p = zandrel.dot(a, v) if side == "right" else zandrel.dot(v, a)
        assert p.as_dict() == x.as_dict()

    @pytest.mark.parametrize("zero", [0.0, -0.0, 1e-10, -1e-10, False, 0])
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("shapes", [((), ()), ((2,), ()), ((), (2,)), ((1,), (1,)), ((2, 1), (1,))], ids=str)
    def test_zero_factors_keep_the_allocator(self, testing, samples, zero, side, shapes):
        x = samples.x[0]
        a_shape, v_shape = shapes if side == "right" else shapes[::-1]
        a = PolyArray(np.full(a_shape, 2 * x + 1, dtype=object).tolist() if a_shape else 2 * x + 1)
        v = np.full(v_shape, zero)
        result = zandrel.dot(a, v) if side == "right" else zandrel.dot(v, a)
        for element in testing.array_elements(result) if isinstance(result, PolyArray) else [result]:
            assert len(element) == 0
            assert testing.allocator_id(element) == testing.allocator_id(x)

    @pytest.mark.parametrize("side", ["left", "right"])
    def test_tiny_terms_stay_element_wise_and_leave_sums(self, testing, samples, side):
        x = samples.x[0]
        cases = [(PolyArray(1e-6 * x), np.array(1e-5), 1), (PolyArray([1e-6 * x]), np.array([1e-5]), 0)]
        for a, v, terms in cases:
            p = zandrel.dot(a, v) if side == "right" else zandrel.dot(v, a)
            assert len(p) == terms and testing.allocator_id(p) == testing.allocator_id(x)
        (element,) = testing.array_elements(zandrel.dot(PolyArray([1e-6 * x]), np.array(1e-5)))
        assert list(element.as_dict().values()) == [1e-6 * 1e-5]

    @pytest.mark.parametrize("side", ["left", "right"])
    def test_cancellation_moves_the_last_term(self, samples, side):
        x, y, w = samples.x[0], samples.x[1], samples.x[2]
        polys, signs = PolyArray([x + y + w, x]), np.array([1, -1])
        p = zandrel.dot(polys, signs) if side == "right" else zandrel.dot(signs, polys)
        assert list(p.as_dict()) == list((w + y).as_dict())
        assert len(zandrel.dot(np.array([1, -1]), PolyArray([2 * x, 2 * x]))) == 0

    def test_empty_sums_have_no_allocator(self, testing, samples):
        empty = PolyArray(np.zeros((0,)))
        p = zandrel.dot(empty, empty)
        assert type(p) is Poly and len(p) == 0 and testing.allocator_id(p) == 0
        for element in testing.array_elements(zandrel.dot(samples.array((2, 0)), np.zeros((0, 3)))):
            assert len(element) == 0 and testing.allocator_id(element) == 0

    @pytest.mark.parametrize("values", [[0, 0], [1, 2]])
    def test_two_allocators_in_one_sum_fail_even_with_zeros(self, testing, samples, values):
        (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
        mixed = PolyArray([samples.x[0], z])
        v = np.array(values, dtype=np.uint8)
        for call in (
            lambda: zandrel.dot(mixed, v),
            lambda: zandrel.dot(v, mixed),
            lambda: zandrel.dot(np.array([v]), PolyArray([[samples.x[0], samples.x[1]], [z, z]])),
            lambda: zandrel.dot(mixed, PolyArray([samples.x[1], samples.x[1]])),
        ):
            with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
                call()
        # Element-wise products meet in no sum.
        assert zandrel.dot(mixed, np.array(0.0)).shape == (2,)

    def test_polynomial_products_keep_the_first_operand_on_the_left(self, testing, samples):
        a, b, c, d = samples.x[4], samples.x[5], samples.x[1], samples.x[2]
        p = zandrel.dot(PolyArray(c + d), PolyArray(a + b))
        assert list(p.as_dict()) == list(((c + d) * (a + b)).as_dict())
        (element,) = testing.array_elements(zandrel.dot(PolyArray([c + d]), PolyArray(a + b)))
        assert list(element.as_dict()) == list(((c + d) * (a + b)).as_dict())


class TestSizes:
    """Zero-stride NumPy views stand for huge operands (NumPy itself caps an array's bytes)."""

    def huge(self, shape):
        return np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.int8), shape=shape, strides=(0,) * len(shape))

    @pytest.mark.parametrize(
        "first, second",
        [
            (("huge", (2**61, 3)), (3, 8)),  # 2**64 elements: the count itself overflows
            (("huge", (2**61, 3)), (3, 4)),  # 2**63 elements: their bytes overflow
            ((8, 3), ("huge", (2**61, 3, 1))),
            ((2, 3), ("huge", (2**40, 2**21, 3, 1))),
            ((), ("huge", (2**40, 2**20))),
            (("huge", (2**40, 2**20)), ()),
        ],
        ids=str,
    )
    def test_results_too_large_raise_memory_error(self, samples, first, second):
        def make(spec):
            return self.huge(spec[1]) if spec and spec[0] == "huge" else samples.array(spec)

        with pytest.raises(MemoryError):
            zandrel.dot(make(first), make(second))

    def test_huge_empty_results(self, samples):
        assert zandrel.dot(samples.array((0, 3)), self.huge((2**20, 3, 2**20))).shape == (0, 2**20, 2**20)
        assert zandrel.dot(self.huge((2**40, 0)), samples.array((0, 0))).shape == (2**40, 0)
        # An empty result NumPy could not describe either.
        with pytest.raises(ValueError, match="^array is too big"):
            zandrel.dot(self.huge((2**62, 0)), samples.array((0, 0)))
