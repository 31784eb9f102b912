"""Shared pieces of the PolyArray operator tests: sample arrays, NumPy object-array references and
an exact comparison (shape, term order, coefficients with NaN, allocator of every element)."""

import math

import numpy as np

import zandrel
from zandrel import Poly, VariableType

DTYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_, np.float64, np.float32]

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
