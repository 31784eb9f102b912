"""The matrix product of PolyArray: a @ b, b @ a, a @= b and zandrel.matmul with PolyArrays and NumPy
arrays of every element type on either side, compared with NumPy's object-array matmul (term order
and allocators included); the shape messages, declined operands, element conversions, zero rules,
pruning and sizes too large to allocate."""

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableType
from elementwise_support import DTYPES, SWAPPED, UNSUPPORTED, Samples, assert_array, canonical, numbers, to_objects

OPERAND0 = (
    "matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)"
)
OPERAND1 = OPERAND0.replace("operand 0", "operand 1")
MISMATCH = "arithmetic operation between polynomials with different variable allocator is invalid"
KINDS = ["PolyArray"] + [np.dtype(d).name for d in DTYPES]


def core(right, left):
    return (
        "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
        f"(n?,k),(k,m?)->(n?,m?) (size {right} is different from {left})"
    )


# (left shape, right shape) pairs that multiply: 1-D on either side, broadcasting batches, empty axes.
SHAPES = [
    ((3,), (3,)),
    ((0,), (0,)),
    ((1,), (1,)),
    ((3,), (3, 4)),
    ((4, 3), (3,)),
    ((2, 3), (3, 4)),
    ((1, 3), (3,)),
    ((3,), (3, 1)),
    ((1,), (1, 4)),
    ((2, 1, 3), (3,)),
    ((3,), (5, 3, 2)),
    ((2, 5, 3), (3,)),
    ((2, 1, 3, 2), (4, 2, 3)),
    ((1, 2, 3), (4, 3, 2)),
    ((3, 1, 2, 2), (2, 2)),
    ((2, 2), (3, 2, 2)),
    ((2, 0), (0, 3)),
    ((0, 2, 3), (3, 4)),
    ((0,), (0, 3)),
    ((2, 3), (3, 0)),
    ((2, 0, 3), (3,)),
    ((1, 2, 3), (0, 3, 2)),
]


@pytest.fixture
def samples(testing):
    return Samples(testing)


def operand(samples, kind, shape, start):
    """(operand, its object-array reference): sample polynomials, or numbers as Python floats."""
    if kind == "PolyArray":
        return samples.array(shape, start), samples.objects(shape, start)
    values = numbers(shape, np.dtype(kind).type, start=start)
    return values, values.astype(np.float64).astype(object)


def reference(left, right):
    """NumPy's object-array matmul, its integer 0 of an empty sum read as the zero polynomial."""
    result = np.matmul(left, right)
    if not isinstance(result, np.ndarray):
        return Poly() if isinstance(result, int) else result
    out = np.empty(result.shape, dtype=object)
    for index in np.ndindex(*result.shape):
        out[index] = Poly() if isinstance(result[index], int) else result[index]
    return out


def assert_product(testing, result, expected):
    if isinstance(expected, np.ndarray):
        assert_array(testing, result, expected)
    else:
        assert isinstance(result, Poly)
        assert canonical(testing, result) == canonical(testing, expected)


def mixed_variables(testing, kinds):
    """Variables of the given kinds; the Integer ones bounded to [0, 5]."""
    return testing.make_variables([(k, None, 0.0 if k == VariableType.Integer else None,
                                    5.0 if k == VariableType.Integer else None) for k in kinds])


def assert_products(testing, threads, *pairs):
    """left @ right against NumPy's object matmul for each (left, right) pair of object arrays, on a
    pool of `threads` threads; a pair of one array multiplies one PolyArray by itself."""
    arrays = {}
    def array(objects):
        return arrays.setdefault(id(objects), PolyArray(objects.tolist()))
    zandrel.set_num_threads(threads)
    try:
        for left, right in pairs:
            assert_product(testing, array(left) @ array(right), reference(left, right))
    finally:
        zandrel.set_num_threads(0)


def operands(samples, kind, side, shapes):
    """The two operands and their references; the operand of `kind` stands on `side`, a PolyArray on the other."""
    (left_shape, right_shape) = shapes
    if side == "left":
        left, left_ref = operand(samples, kind, left_shape, 1)
        right, right_ref = operand(samples, "PolyArray", right_shape, 4)
    else:
        left, left_ref = operand(samples, "PolyArray", left_shape, 1)
        right, right_ref = operand(samples, kind, right_shape, 4)
    return left, right, left_ref, right_ref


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
    def test_operator_and_function(self, testing, samples, kind, side, shapes):
        left, right, left_ref, right_ref = operands(samples, kind, side, shapes)
        before = (snapshot(testing, left), snapshot(testing, right))
        expected = reference(left_ref, right_ref)
        result = left @ right
        assert_product(testing, result, expected)
        assert_product(testing, zandrel.matmul(left, right), expected)
        assert unchanged(testing, left, before[0]) and unchanged(testing, right, before[1])
        if isinstance(result, PolyArray):
            for x in (left, right):
                assert not isinstance(x, PolyArray) or not testing.same_block(result, x)

    @pytest.mark.parametrize("shapes", SHAPES, ids=str)
    def test_reflected_method_puts_the_other_operand_first(self, testing, samples, shapes):
        left, right, left_ref, right_ref = operands(samples, "PolyArray", "left", shapes)
        assert_product(testing, right.__rmatmul__(left), reference(left_ref, right_ref))

    @pytest.mark.parametrize("kind", ["PolyArray", "float64", "int8", "bool"])
    def test_views_read_through_their_strides(self, testing, samples, kind):
        big, big_ref = operand(samples, kind, (4, 6), 2)
        tall, tall_ref = operand(samples, "PolyArray", (6, 4), 5)
        wide, wide_ref = operand(samples, "PolyArray", (3, 6), 6)
        for view, view_ref in [(big[::-1], big_ref[::-1]), (big[:, ::2], big_ref[:, ::2]), (big[1:3, ::-3], big_ref[1:3, ::-3])]:
            k = view.shape[1]
            assert_product(testing, view @ tall[:k], reference(view_ref, tall_ref[:k]))
            assert_product(testing, wide[:, :k] @ view.T, reference(wide_ref[:, :k], view_ref.T))
        vector, vector_ref = big[1, ::-2], big_ref[1, ::-2]
        assert_product(testing, vector @ tall[:3], reference(vector_ref, tall_ref[:3]))
        assert_product(testing, tall[:3, :3].T @ vector, reference(tall_ref[:3, :3].T, vector_ref))
        assert_product(testing, tall[::-2, 1] @ vector, reference(tall_ref[::-2, 1], vector_ref))

    @pytest.mark.parametrize("threads", [1, 3, 0])
    def test_large_products_do_not_depend_on_the_pool(self, testing, threads):
        """Products large enough for the worker pool and for the kernels' shortcuts: repeated keys
        within a row, cancellations and zeros in the numbers."""
        x = testing.make_variables([(VariableType.Binary, None, None, None)] * 60)
        rng = np.random.default_rng(7)
        polys = np.empty((6, 40), dtype=object)
        for index in np.ndindex(*polys.shape):
            i, j = rng.integers(0, 60, size=2)
            polys[index] = x[i] + (x[j] if index[1] % 3 else 0.5) * float(rng.integers(-2, 3))
        numbers_ = rng.integers(-2, 3, size=(40, 300)).astype(np.float64)
        numbers_[:, ::2] = rng.integers(1, 3, size=(40, 150))
        a = PolyArray(polys.tolist())
        zandrel.set_num_threads(threads)
        try:
            assert_product(testing, a @ numbers_, reference(polys, numbers_.astype(object)))
            assert_product(testing, numbers_.T @ a.T, reference(numbers_.T.astype(object), polys.T))
            assert_product(testing, a @ a.T, reference(polys, polys.T))
            assert_product(testing, a[0] @ a[1], reference(polys[0], polys[1]))
        finally:
            zandrel.set_num_threads(0)

    @pytest.mark.parametrize("threads", [1, 0])
    def test_long_columns_of_numbers(self, testing, threads):
        """Sums over 300 numbers read down the columns of a row-major matrix (each on a page of its
        own, copied a block of columns at a time): repeated keys, cancellations and zeros, more
        results than one block, on either side."""
        x = testing.make_variables([(VariableType.Binary, None, None, None)] * 50)
        rng = np.random.default_rng(23)
        polys = np.empty((2, 300), dtype=object)
        for index in np.ndindex(*polys.shape):
            polys[index] = x[int(rng.integers(0, 50))] * float(rng.integers(1, 4)) + float(rng.integers(-1, 2))
        numbers_ = rng.integers(-2, 3, size=(300, 150)).astype(np.float64)
        a = PolyArray(polys.tolist())
        zandrel.set_num_threads(threads)
        try:
            assert_product(testing, a @ numbers_, reference(polys, numbers_.astype(object)))
            assert_product(testing, numbers_.T @ a.T, reference(numbers_.T.astype(object), polys.T))
        finally:
            zandrel.set_num_threads(0)

    @pytest.mark.parametrize("threads", [1, 0])
    def test_long_sums_of_polynomial_products(self, testing, threads):
        """Sums of thousands of pair products: products whose pairs share keys (x * x = x for a
        binary x, a constant times x), constants and zeros on either side, cancellations, and the
        square of one polynomial."""
        kinds = [VariableType.Binary] * 40 + [VariableType.Integer] * 10 + [VariableType.Ising] * 10
        x = mixed_variables(testing, kinds)
        rng = np.random.default_rng(11)

        def poly(terms):
            p = Poly(float(rng.integers(-1, 2)))
            for _ in range(terms):
                i, j = rng.integers(0, len(x), size=2)
                p = p + float(rng.integers(-3, 4)) * (x[i] * x[j] if rng.random() < 0.5 else x[i])
            return p

        # About 10^5 pair products.
        left = np.empty(150, dtype=object)
        right = np.empty(150, dtype=object)
        for k in range(150):
            left[k] = poly(60)
            right[k] = [x[k % 60], Poly(2.5), Poly(0), Poly(1e-11), poly(3), x[k % 60] + 1, -left[k]][k % 7]
        stacked = np.empty((2, 150), dtype=object)
        stacked[0], stacked[1] = left, right
        assert_products(testing, threads, (left, right), (right, left), (left, left), (stacked, left))

    @pytest.mark.parametrize("threads", [3, 0])
    def test_bulk_sums_of_products(self, testing, threads):
        """Sums of enough pair products to be built in bulk on the pool, without cancellation: a
        quadratic form over 240 binary variables, and products whose keys mix degrees 1 to 4."""
        x = testing.make_variables([(VariableType.Binary, None, None, None)] * 240)
        rng = np.random.default_rng(13)
        q = rng.normal(size=(240, 240))
        q[q < -0.8] = 0
        objects = np.empty(240, dtype=object)
        objects[:] = x
        left = np.empty(120, dtype=object)
        right = np.empty(120, dtype=object)
        for k in range(120):
            left[k] = x[k] * x[k + 1] + 2.0 * x[k + 2] - 0.5 * x[k + 3] * x[k + 4]
            right[k] = Poly(1.5)
            for i in rng.choice(200, size=100, replace=False):
                right[k] = right[k] + float(rng.normal()) * (x[i] if i % 2 else x[i] * x[(i + 7) % 200])
        zandrel.set_num_threads(threads)
        try:
            assert_product(testing, PolyArray(x) @ q @ PolyArray(x), reference(reference(objects, q.astype(object)), objects))
            assert_product(testing, PolyArray(left.tolist()) @ PolyArray(right.tolist()), reference(left, right))
        finally:
            zandrel.set_num_threads(0)

    @pytest.mark.parametrize("threads", [1, 3, 0])
    def test_sums_of_linear_products_over_few_variables(self, testing, threads):
        """Long sums of products of linear polynomials over few variables (summed by index
        arithmetic): every kind (x * x reduces by kind), constant terms (for a binary v, the
        products 1 * v and v * v share a key), constant and zero factors, products that cancel
        (the last term moves), the square of one array (more pair products than the pool writes
        ahead at once) and keys of degree 3 (no shortcut), also in the square's last product."""
        kinds = [VariableType.Binary] * 20 + [VariableType.Ising] * 10 + [VariableType.Integer] * 10 + [VariableType.Real] * 10
        x = mixed_variables(testing, kinds)
        rng = np.random.default_rng(17)

        def linear(n):
            p = Poly(float(rng.integers(-1, 2)))
            for i in rng.choice(len(x), size=n, replace=False):
                p = p + float(rng.integers(-3, 4)) * x[i]
            return p

        left = np.empty(600, dtype=object)
        right = np.empty(600, dtype=object)
        for k in range(600):
            left[k] = linear(45)
            right[k] = [x[k % 50], x[k % 50] + 1.0, linear(3), Poly(2.0), Poly(0), -x[(k + 7) % 50]][k % 6]
            if k % 10 == 9:
                left[k], right[k] = -left[k - 1], right[k - 1]
        cubic = right.copy()
        cubic[5] = x[0] * x[1]
        late = left.copy()
        late[590] = left[590] * x[3]
        assert_products(testing, threads, (left, right), (right, left), (left, left), (left, cubic), (left, late))

    def test_quadratic_form(self, testing):
        x = testing.make_variables([(VariableType.Binary, None, None, None)] * 30)
        q = np.random.default_rng(3).normal(size=(30, 30))
        q[q < 0] = 0
        objects = np.empty(30, dtype=object)
        objects[:] = x
        assert_product(testing, PolyArray(x) @ q @ PolyArray(x), reference(reference(objects, q.astype(object)), objects))
        assert_product(testing, PolyArray(x) @ (q @ PolyArray(x)), reference(objects, reference(q.astype(object), objects)))


class TestMessages:
    @pytest.mark.parametrize(
        "shapes, message",
        [
            (((), (3,)), OPERAND0),
            (((), ()), OPERAND0),
            (((), (2, 3)), OPERAND0),
            (((3,), ()), OPERAND1),
            (((2, 3), ()), OPERAND1),
            (((3,), (2,)), core(2, 3)),
            (((0,), (3,)), core(3, 0)),
            (((2, 3), (4, 5)), core(4, 3)),
            (((3,), (4, 5)), core(4, 3)),
            (((2, 3), (4,)), core(4, 3)),
            (((2, 3, 4), (5, 4)), core(5, 4)),
            (((1,), (3, 2)), core(3, 1)),
            (((2, 2, 3), (3, 4, 4)), core(4, 3)),
            (((0, 3, 4), (2, 5, 6)), core(5, 4)),
            (((2, 2, 3), (3, 3, 4)), "Invalid operand shapes"),
            (((2, 3, 4), (5, 4, 6)), "Invalid operand shapes"),
            (((0, 3, 4), (2, 4, 5)), "Invalid operand shapes"),
            (((2, 1, 2, 3), (3, 3, 4)), None),
        ],
        ids=str,
    )
    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("kind", KINDS)
    def test_shape_errors(self, testing, samples, kind, side, shapes, message):
        left, right, _, _ = operands(samples, kind, side, shapes)
        if message is None:
            assert (left @ right).shape == (2, 3, 2, 4)
            return
        for call in (lambda: left @ right, lambda: zandrel.matmul(left, right)):
            with pytest.raises(ValueError) as error:
                call()
            assert str(error.value) == message

    @pytest.mark.parametrize("dtype, message", UNSUPPORTED, ids=str)
    def test_element_types_outside_the_eleven(self, samples, dtype, message):
        a = samples.array((3,))
        bad = np.zeros(3, dtype=dtype)
        scalar = PolyArray(samples.polys[0])  # 0-d: the conversion error comes first
        calls = (lambda: a @ bad, lambda: bad @ a, lambda: zandrel.matmul(a, bad), lambda: zandrel.matmul(bad, a),
                 lambda: a.__rmatmul__(bad), lambda: scalar @ bad)
        for call in calls:
            with pytest.raises(ValueError, match=f"^{message}$"):
                call()

    @pytest.mark.parametrize("dtype", SWAPPED, ids=str)
    @pytest.mark.parametrize("side", ["left", "right"])
    def test_byte_swapped_arrays_multiply_like_native_ones(self, testing, samples, dtype, side):
        native = np.array([[3, 0, 5], [1, 4, -2.5]]).astype(dtype.newbyteorder("="))
        # The PolyArray's shape for a @ values; values.T @ a takes the reversed one.
        for values, poly_shape in ((native, (4, 2)), (native[::-1, ::-1], (2,)), (native[1], (2, 3)), (native[:1, :1], (1,))):
            if side == "left":
                values, poly_shape = values.T, poly_shape[::-1]
            a = samples.array(poly_shape)
            swapped = values.astype(dtype)
            pairs = [(swapped, a), (values, a)] if side == "left" else [(a, swapped), (a, values)]
            want = pairs[1][0] @ pairs[1][1]
            want = to_objects(testing, want) if isinstance(want, PolyArray) else want
            assert_product(testing, pairs[0][0] @ pairs[0][1], want)
            assert_product(testing, zandrel.matmul(*pairs[0]), want)

    @pytest.mark.parametrize("device, lanes", [(2, 1), (1, 4)])
    def test_device_and_lanes(self, testing, samples, device, lanes):
        a = samples.array((2,))
        # A DLPack capsule is taken once: each call gets its own.
        for call in (lambda t: a @ t, lambda t: zandrel.matmul(a, t), lambda t: zandrel.matmul(t, a), a.__rmatmul__):
            with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
                call(testing.dlpack_tensor(device, 2, 64, lanes))

    @pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], 3, 2.5, None, (1, 2, 3), "abc"], ids=repr)
    def test_other_operands_decline(self, samples, other):
        a = samples.array((3,))
        assert a.__matmul__(other) is NotImplemented
        assert a.__rmatmul__(other) is NotImplemented
        with pytest.raises(TypeError):
            a @ other
        with pytest.raises(TypeError):
            other @ a
        with pytest.raises(TypeError, match="incompatible function arguments"):
            zandrel.matmul(a, other)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            zandrel.matmul(other, a)

    def test_poly_operands_decline(self, samples):
        a, p = samples.array((3,)), samples.polys[1]
        for call in (lambda: a @ p, lambda: p @ a, lambda: zandrel.matmul(a, p), lambda: zandrel.matmul(np.ones(3), np.ones(3))):
            with pytest.raises(TypeError):
                call()

    def test_signatures(self):
        text = "(self, arg: Union[zandrel.PolyArray, numpy.ndarray], /) -> Union[zandrel.Poly, zandrel.PolyArray]"
        assert PolyArray.__matmul__.__doc__.splitlines()[0] == "__matmul__" + text
        assert PolyArray.__rmatmul__.__doc__.splitlines()[0] == "__rmatmul__" + text
        first, second = zandrel.matmul.__doc__.splitlines()[:2]
        assert first == "matmul(arg0: zandrel.PolyArray, arg1: Union[zandrel.PolyArray, numpy.ndarray], /) -> Union[zandrel.Poly, zandrel.PolyArray]"
        assert second == "matmul(arg0: numpy.ndarray, arg1: zandrel.PolyArray, /) -> Union[zandrel.Poly, zandrel.PolyArray]"


class TestElements:
    def test_vector_times_numbers_in_order(self, testing, samples):
        x, y = samples.x[0], samples.x[1]
        p = PolyArray([x, y]) @ np.array([2, 3])
        assert list(p.as_dict().items()) == list((2 * x + 3 * y).as_dict().items())
        (key_x,), (key_y,) = x.as_dict(), y.as_dict()
        assert list(p.as_dict()) == [key_x, key_y]

    def test_polynomial_arrays(self, testing, samples):
        x, y = samples.x[0], samples.x[1]
        result = PolyArray([x, y]) @ PolyArray([[y, Poly(1)], [x, Poly(2)]])
        first, second = testing.array_elements(result)
        assert first.as_dict() == (2 * x * y).as_dict()
        assert list(second.as_dict()) == list((x + 2 * y).as_dict())

    @pytest.mark.parametrize(
        "dtype, value, factor",
        [
            (np.int64, 2**53 + 1, 2.0**53),
            (np.int64, -(2**63), -(2.0**63)),
            (np.uint64, 2**64 - 1, 2.0**64),
            (np.uint64, 2**63, 2.0**63),
            (np.int8, -128, -128.0),
            (np.uint8, 255, 255.0),
            (np.uint16, 65535, 65535.0),
            (np.int32, -(2**31), -(2.0**31)),
            (np.float32, 0.1, float(np.float32(0.1))),
            (np.float32, 1e-10, float(np.float32(1e-10))),
        ],
        ids=repr,
    )
    @pytest.mark.parametrize("side", ["left", "right"])
    def test_conversions(self, samples, dtype, value, factor, side):
        x = samples.x[0]
        v = np.array([value], dtype=dtype)
        a = PolyArray([x])
        p = a @ v if side == "right" else v @ a
        assert p.as_dict() == {next(iter(x.as_dict())): factor}

    @pytest.mark.parametrize("side", ["left", "right"])
    def test_bool_bytes_other_than_one_count_as_true(self, samples, side):
        x, y = samples.x[0], samples.x[1]
        v = np.array([2, 0], dtype=np.uint8).view(np.bool_)
        a = PolyArray([x, y])
        p = a @ v if side == "right" else v @ a
        assert p.as_dict() == x.as_dict()

    @pytest.mark.parametrize("zero", [0.0, -0.0, 1e-10, -1e-10, 1e-11])
    @pytest.mark.parametrize("side", ["left", "right"])
    def test_zero_numbers_add_no_terms_and_keep_the_allocator(self, testing, samples, zero, side):
        x = samples.x[0]
        v = np.array([[zero]])
        a = PolyArray([[2 * x + 1]])
        (element,) = testing.array_elements(a @ v if side == "right" else v @ a)
        assert len(element) == 0
        assert testing.allocator_id(element) == testing.allocator_id(x)

    def test_nan_and_inf_scale_every_coefficient(self, testing, samples):
        x, y = samples.x[0], samples.x[1]
        a = PolyArray([x + 1, y])
        p = a @ np.array([np.nan, 2.0])
        values = list(p.as_dict().values())
        assert np.isnan(values[0]) and np.isnan(values[1]) and values[2] == 2.0
        (q,) = testing.array_elements(np.array([[np.inf, 1.0]]) @ PolyArray([[x], [y]]))
        assert list(q.as_dict().values()) == [np.inf, 1.0]

    @pytest.mark.parametrize("side", ["left", "right"])
    def test_cancellation_moves_the_last_term(self, testing, samples, side):
        x, y, w = samples.x[0], samples.x[1], samples.x[2]
        polys, signs = PolyArray([x + y + w, x]), np.array([1, -1])
        if side == "right":
            p = polys @ signs
        else:
            p = signs @ polys
        assert list(p.as_dict()) == list((w + y).as_dict())
        (element,) = testing.array_elements(np.array([[1, -1]]) @ PolyArray([[y], [y]]))
        assert len(element) == 0 and testing.allocator_id(element) == testing.allocator_id(y)

    def test_tiny_products_are_skipped(self, samples):
        x, y = samples.x[0], samples.x[1]
        p = PolyArray([1e-6 * x + y]) @ np.array([1e-5])
        assert p.as_dict() == (1e-5 * y).as_dict()

    @pytest.mark.parametrize("side", ["left", "right"])
    @pytest.mark.parametrize("values", [[0, 0], [1, 2]])
    def test_two_allocators_in_one_sum_fail_even_with_zeros(self, testing, samples, side, values):
        (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
        polys = PolyArray([[samples.x[0]], [z]])
        numbers_ = np.array([values], dtype=np.int64)
        with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
            numbers_ @ polys if side == "left" else polys.T @ numbers_.T
        with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
            PolyArray([samples.x[0], z]) @ PolyArray([samples.x[1], samples.x[1]])

    def test_no_product_no_allocator_check(self, testing, samples):
        (z,) = testing.make_variables([(VariableType.Binary, None, None, None)])
        polys = PolyArray([[samples.x[0], z]])
        assert (polys @ np.zeros((2, 0))).shape == (1, 0)
        element = PolyArray(np.zeros((2, 0))) @ np.zeros((0, 3))
        assert all(testing.allocator_id(p) == 0 and len(p) == 0 for p in testing.array_elements(element))

    def test_changing_an_operand_later_leaves_the_result(self, testing, samples):
        a = samples.array((2, 2))
        q = np.array([[1.0, 2.0], [3.0, 4.0]])
        result = a @ q
        before = snapshot(testing, result)
        q[0, 0] = 9.0
        a[0, 0] = samples.x[5]
        assert snapshot(testing, result) == before


class TestInPlace:
    @pytest.mark.parametrize(
        "shapes, shape",
        [(((2, 3), (3, 4)), (2, 4)), (((3,), (3, 4)), (4,)), (((2, 3), (3,)), (2,)), (((2, 2), (3, 2, 2)), (3, 2, 2)), (((3,), (3,)), None)],
        ids=str,
    )
    @pytest.mark.parametrize("kind", ["PolyArray", "float64", "uint8"])
    def test_rebinds_to_the_product(self, testing, samples, kind, shapes, shape):
        a, b, a_ref, b_ref = operands(samples, kind, "right", shapes)
        original = a
        before = snapshot(testing, a)
        a @= b
        assert a is not original and unchanged(testing, original, before)
        assert_product(testing, a, reference(a_ref, b_ref))
        if shape is None:
            assert isinstance(a, Poly)
        else:
            assert a.shape == shape

    def test_numpy_array_on_the_left_becomes_a_poly_array(self, testing, samples):
        q = np.array([[1.0, 2.0], [3.0, 4.0]])
        a, a_ref = samples.array((2, 3)), samples.objects((2, 3))
        original = q
        q @= a
        assert isinstance(q, PolyArray) and q.shape == (2, 3)
        assert_product(testing, q, reference(original.astype(object), a_ref))
        assert original[0, 0] == 1.0

    def test_failure_leaves_the_name_bound(self, samples):
        a = samples.array((2, 3))
        with pytest.raises(ValueError, match="size 2 is different from 3"):
            a @= np.ones((2, 2))
        assert a.shape == (2, 3)


class TestSizes:
    """Zero-stride NumPy views stand for huge operands (NumPy itself caps an array's bytes)."""

    def huge(self, shape):
        return np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.int8), shape=shape, strides=(0,) * len(shape))

    @pytest.mark.parametrize(
        "huge_shape, shape",
        [((2**40, 2**22, 1, 1), (1, 4)), ((2**40, 2**20, 1, 1), (1, 16)), ((2**62, 1, 1), (1, 1)), ((2**61, 1, 1), (1, 3))],
        ids=str,
    )
    def test_results_too_large_raise_memory_error(self, samples, huge_shape, shape):
        a = samples.array(shape)
        huge = self.huge(huge_shape)
        with pytest.raises(MemoryError):
            huge @ a
        with pytest.raises(MemoryError):
            zandrel.matmul(huge, a)
        with pytest.raises(MemoryError):
            a.T @ huge.swapaxes(-1, -2)

    def test_huge_batches_of_empty_products(self, samples):
        a = samples.array((1, 0))
        result = self.huge((2**30, 2**22, 1, 1)) @ a
        assert result.shape == (2**30, 2**22, 1, 0) and result.size == 0
        assert (a.T @ self.huge((2**56, 1, 0))).shape == (2**56, 0, 0)
        with pytest.raises(MemoryError):
            a @ self.huge((2**60, 0, 5))


@pytest.mark.parametrize("make", [
    lambda: np.broadcast_to(np.arange(3.0), (3, 3)),
    lambda: np.frombuffer(np.arange(9.0).tobytes(), dtype=float).reshape(3, 3),
])
def test_read_only_operands_on_either_side(make):
    x = zandrel.VariableGenerator().array("Binary", 3)
    q = make()
    assert not q.flags.writeable
    w = np.array(q)
    assert str(zandrel.matmul(x, q)) == str(zandrel.matmul(x, w))
    assert str(q @ x) == str(w @ x)
