"""Shared helpers of the PolyArray operator tests: sample arrays, NumPy object-array references and
an exact comparison (shape, term order, coefficients with NaN, allocator of every element)."""

import math

import numpy as np
import pytest

import zandrel
from zandrel import Poly, VariableType

DTYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_, np.float64, np.float32]

# The element types above in the other byte order (those wider than a byte): read like native ones.
SWAPPED = [np.dtype(d).newbyteorder() for d in DTYPES if np.dtype(d).itemsize > 1]

# NumPy element types outside the eleven, with the ValueError of every operator that reads typed
# arrays; those that DLPack has no code for are described as opaque handles (code 3).
OPAQUE = "incompatible with dtype code 3 tensor"
UNSUPPORTED = [
    (np.dtype(np.float16), "incompatible with float16 tensor"),
    (np.dtype(np.complex128), "incompatible with dtype code 5 tensor"),
    (np.dtype(np.complex128).newbyteorder(), "incompatible with dtype code 5 tensor"),
    (np.dtype(np.float16).newbyteorder(), "incompatible with float16 tensor"),
    (np.dtype(object), OPAQUE),
    (np.dtype("U3"), OPAQUE),
    (np.dtype("U3").newbyteorder(), OPAQUE),
    (np.dtype("S3"), OPAQUE),
    (np.dtype("datetime64[s]"), OPAQUE),
    (np.dtype("timedelta64[s]"), OPAQUE),
    (np.dtype([("a", "<i4"), ("b", "<f8")]), OPAQUE),
] + ([(np.dtype(np.longdouble), f"incompatible with float{8 * np.dtype(np.longdouble).itemsize} tensor")]
     if np.dtype(np.longdouble).itemsize > 8 else [])

# (self shape, operand shape) pairs that broadcast; the in-place forms keep self's element count
# only for some of them.
BROADCASTING = [
    ((2, 3), (2, 3)),
    ((2, 3), (3,)),
    ((2, 1), (1, 3)),
    ((3,), (2, 3)),
    ((3,), (1, 3)),
    ((), ()),
    ((), (2, 2)),
    ((2, 3), ()),
    ((0, 3), (3,)),
    ((1,), (0,)),
    ((1, 0), (2, 0)),
]
NOT_BROADCASTING = [((3,), (4,)), ((0,), (3,)), ((2, 3), (2,)), ((2, 3), (3, 3))]

FORMS = ["plain", "reflected", "inplace"]
# Operands of every kind but numbers: "list" holds polynomials, "number list" numbers.
ARRAY_KINDS = ["PolyArray", "list"] + [np.dtype(d).name for d in DTYPES]
DIVISOR_KINDS = ["number list"] + [np.dtype(d).name for d in DTYPES]


def kind_shapes(kinds):
    """(kind, shapes) pairs of BROADCASTING; a list has at least one axis."""
    return [(kind, shapes) for kind in kinds for shapes in BROADCASTING if "list" not in kind or shapes[1] != ()]


def _read_only_copy(values, tmp_path):
    out = values.copy()
    out.flags.writeable = False
    return out


def _read_only_memmap(values, tmp_path):
    path = tmp_path / "operand.bin"
    values.tofile(path)
    return np.memmap(path, dtype=values.dtype, mode="r", shape=values.shape)


# Read-only NumPy arrays holding `values`: make(values, tmp_path).
READ_ONLY = [
    pytest.param(lambda values, tmp_path: np.broadcast_to(values, values.shape), id="broadcast_to"),
    pytest.param(_read_only_copy, id="flag"),
    pytest.param(lambda values, tmp_path: np.frombuffer(values.tobytes(), values.dtype).reshape(values.shape), id="frombuffer"),
    pytest.param(_read_only_memmap, id="memmap"),
]

# Numbers of every loadable form; NumPy arrays of one element count as numbers whatever their shape.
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


class Samples:
    """Polynomials of one allocator with varied term orders, constants and the zero polynomial."""

    def __init__(self, testing):
        self.testing = testing
        kinds = [VariableType.Binary] * 3 + [VariableType.Ising, VariableType.Integer, VariableType.Real]
        bounds = {VariableType.Integer: (0.0, 9.0)}
        x = testing.make_variables([(k, None, *bounds.get(k, (None, None))) for k in kinds])
        self.x = x
        self.polys = [
            x[0],
            2 * x[1] + 1,
            x[0] * x[2] - 3,
            Poly(5),
            Poly(),
            1.5 + x[3] - x[0],
            3 * x[4] * x[5] + x[4],
            -x[5] + 2 * x[1] * x[3],
            Poly(-2.5),
            x[2] + x[1] + x[0],
        ]

    def objects(self, shape, start=0):
        """An object array of the shape, filled row-major with the samples from `start` on."""
        out = np.empty(shape, dtype=object)
        for k, index in enumerate(np.ndindex(*shape)):
            out[index] = self.polys[(start + k) % len(self.polys)]
        return out

    def array(self, shape, start=0):
        return to_poly_array(self.objects(shape, start))


def numbers(shape, dtype, start=0):
    """A NumPy array of the shape and element type with small varied values (zeros included)."""
    values = [3, 0, -2, 7, 1, -5, 4, 2, 0, 6, -1]
    n = int(np.prod(shape, dtype=np.int64))
    data = [values[(start + k) % len(values)] for k in range(n)]
    if dtype == np.bool_:
        data = [v > 0 for v in data]
    elif np.issubdtype(dtype, np.unsignedinteger):
        data = [abs(v) for v in data]
    elif np.issubdtype(dtype, np.floating):
        data = [v * 0.75 for v in data]
    return np.array(data, dtype=dtype).reshape(shape)


def number_reference(x):
    return x.reshape(()).item() if isinstance(x, np.ndarray) else x


def array_operand(samples, kind, shape):
    """(operand, its reference for the object arithmetic, whether it acts as a number)."""
    if kind in ("PolyArray", "list"):
        objects = samples.objects(shape, start=3)
        operand = samples.array(shape, start=3) if kind == "PolyArray" else objects.tolist()
        return operand, objects, False
    if kind == "number list":
        values = numbers(shape, np.float64, start=len(shape))
        return values.tolist(), values, False
    values = numbers(shape, np.dtype(kind).type, start=len(shape))
    if values.size == 1:
        return values, values.reshape(()).item(), True
    return values, values, False


def apply(form, ops, a, x):
    """a op x, x op a or a op= x (which must return a itself); ops is (op, in-place op)."""
    op, iop = ops
    if form == "plain":
        return op(a, x)
    if form == "reflected":
        return op(x, a)
    result = iop(a, x)
    assert result is a
    return result


def check_form(testing, form, ops, a, a_objects, x, x_reference, acts_as_number):
    """Compares one form of an operator with the object arithmetic. In place, another broadcast
    shape of self's element count becomes self's shape; another element count fails unchanged."""
    before = snapshot(testing, a)
    op = ops[0]
    want = reference(op, x_reference, a_objects) if form == "reflected" else reference(op, a_objects, x_reference)
    if form == "inplace" and not acts_as_number and want.shape != a_objects.shape and want.size != a_objects.size:
        with pytest.raises(RuntimeError, match="^xbuffer_storage not resizeable$"):
            apply(form, ops, a, x)
        assert snapshot(testing, a) == before
        return
    result = apply(form, ops, a, x)
    assert_array(testing, result, want)
    if form != "inplace":
        assert snapshot(testing, a) == before
        assert not testing.same_block(result, a)


def to_poly_array(objects):
    """A PolyArray holding the elements of an object array (any shape, empty and 0-d included)."""
    if objects.size == 0:
        return zandrel.PolyArray(np.zeros(objects.shape))
    if objects.ndim == 0:
        return zandrel.PolyArray(objects[()])
    return zandrel.PolyArray(objects.tolist())


def to_objects(testing, array):
    shape, elements = testing.array_layout(array)[0], testing.array_elements(array)
    out = np.empty(len(elements), dtype=object)
    out[:] = elements
    return out.reshape(shape)


def scalar_object(value):
    """A 0-d object array holding the value (NumPy would read a Poly as a sequence of terms)."""
    out = np.empty((), dtype=object)
    out[()] = value
    return out


def reference(op, left, right):
    """NumPy object-array arithmetic, as an object array (also for 0-d results)."""
    left = left if isinstance(left, np.ndarray) else scalar_object(left)
    right = right if isinstance(right, np.ndarray) else scalar_object(right)
    with np.errstate(all="ignore"):
        result = np.frompyfunc(op, 2, 1)(left, right)
    return result if isinstance(result, np.ndarray) else scalar_object(result)


def canonical(testing, p):
    terms = tuple((k, "nan" if math.isnan(v) else v) for k, v in p.as_dict().items())
    return testing.allocator_id(p), terms


def assert_array(testing, array, expected):
    """The PolyArray holds exactly the expected polynomials (object array), term order included."""
    assert isinstance(array, zandrel.PolyArray)
    shape, elements = testing.array_layout(array)[0], testing.array_elements(array)
    assert tuple(shape) == expected.shape
    assert [canonical(testing, p) for p in elements] == [canonical(testing, p) for p in expected.flat]


def snapshot(testing, array):
    shape, elements = testing.array_layout(array)[0], testing.array_elements(array)
    return tuple(shape), [canonical(testing, p) for p in elements]
