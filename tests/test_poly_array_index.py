"""PolyArray indexing and item assignment, compared with NumPy object arrays."""

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableType

TOO_MANY_0D = "^too many indices for array: array is 0-dimensional, but 1 were indexed$"
VALID_INDICES = (
    r"^only integers, slices \(`:`\), ellipsis \(`\.\.\.`\), numpy.newaxis \(`None`\) "
    r"and integer or boolean arrays are valid indices$"
)
SLICE_TYPE = "^slice indices must be integers or None or have an __index__ method$"
NOT_POLY = r"^setting an array element with a not-Poly object\.$"


def variables(testing, prefix, n):
    return testing.make_variables([(VariableType.Binary, f"{prefix}{i}", None, None) for i in range(n)])


def array_of(testing, shape, prefix="x"):
    """A PolyArray of distinct variables and the NumPy object array of their names."""
    n = int(np.prod(shape, dtype=np.int64))
    xs = variables(testing, prefix, n)
    a = PolyArray(xs)
    a.shape = shape
    names = np.empty(n, dtype=object)
    names[:] = [str(x) for x in xs]
    return a, names.reshape(shape)


def names_of(result):
    """The element names of an indexing result, as a NumPy object array."""
    if isinstance(result, Poly):
        return np.array(str(result), dtype=object)
    out = np.empty(result.size, dtype=object)
    out[:] = [str(p) for p in result.flatten()]
    return out.reshape(result.shape)


def assert_same(result, expected):
    got = names_of(result)
    assert got.shape == np.shape(expected)
    assert got.tolist() == np.asarray(expected, dtype=object).tolist()


INDEX_TABLE = [
    ((5,), [0, -1, 4, -5, slice(None), slice(1, 4), slice(None, None, -1), slice(3, None, -1),
            slice(-2, None), slice(None, -10), slice(-10, None), slice(5, 2), slice(5, 2, 1), slice(2, 5, -1),
            slice(None, None, 2), slice(4, 0, -2), slice(10**18, -10**18, -1), slice(-10**18, 10**18, 3),
            None, Ellipsis, (), (None,), (Ellipsis,), (1,), (slice(None), None), (None, 2), (Ellipsis, None)]),
    ((2, 3), [0, -1, (1, 2), (-1, -3), (1, slice(None)), (slice(None), 1), (None, 0), (Ellipsis, 0), (0, Ellipsis),
              Ellipsis, (), None, (slice(None, None, -1), slice(None, None, -2)), (slice(1, None), -1),
              (0, None, slice(None)), (slice(None), None, slice(None)), (Ellipsis, None), (None, Ellipsis, None),
              (slice(3, None), 0)]),
    ((2, 3, 4), [1, (1, 2), (1, 2, 3), (-1, -1, -1), (Ellipsis, 1), (0, Ellipsis, 1), (slice(None), 1, slice(None, None, -1)),
                 (None, 1, None, 2), (slice(None, None, -1), Ellipsis), (1, slice(0, 3, 2), Ellipsis, None),
                 (slice(None), slice(None), slice(None), None), (Ellipsis, slice(1, 3), slice(3, 0, -2))]),
    ((4, 1, 3), [(slice(None), 0), (2, 0, 1), (Ellipsis, 0, slice(None)), (slice(None, None, -3), slice(None), 2)]),
    ((), [(), Ellipsis, None, (None, None), (Ellipsis, None)]),
    ((0, 3), [Ellipsis, (slice(None), 1), (slice(None, None, -1),), (None, slice(2, 5))]),
]


@pytest.mark.parametrize(
    "shape,index", [(shape, index) for shape, indices in INDEX_TABLE for index in indices], ids=repr
)
def test_getitem_matches_numpy(testing, shape, index):
    a, names = array_of(testing, shape)
    result = a[index]
    assert_same(result, names[index])
    if isinstance(result, PolyArray):
        # A view: writing through it changes the source where NumPy's view does.
        (q,) = variables(testing, "w", 1)
        result.fill(q)
        view = names[index]
        view[...] = "w0"
        assert_same(a, names)


@pytest.mark.parametrize(
    "shape,index,message",
    [
        ((3,), 3, "^index 3 is out of bounds for axis 0 with size 3$"),
        ((3,), -4, "^index -4 is out of bounds for axis 0 with size 3$"),
        ((2, 3), (0, 0, 0), "^too many indices for array: array is 2-dimensional, but 3 were indexed$"),
        ((2, 3), (0, 5), "^index 5 is out of bounds for axis 1 with size 3$"),
        ((2, 3), (slice(None), -4), "^index -4 is out of bounds for axis 1 with size 3$"),
        ((2, 3), (Ellipsis, 0, Ellipsis), r"^an index can only have a single ellipsis \('\.\.\.'\)$"),
        ((2, 3), (Ellipsis, Ellipsis, 1.5, 0, 0), r"^an index can only have a single ellipsis \('\.\.\.'\)$"),
        ((2, 3), (1.5, 0, 0), "^too many indices for array: array is 2-dimensional, but 3 were indexed$"),
        ((2, 3), (0, 1.5), VALID_INDICES),
        ((2, 3), (9, 1.5), "^index 9 is out of bounds for axis 0 with size 2$"),
        ((3,), (1.5,), VALID_INDICES),
        ((3,), ([0, 1],), VALID_INDICES),
        ((), 0, TOO_MANY_0D),
        ((), slice(None), TOO_MANY_0D),
        ((), (0,), "^too many indices for array: array is 0-dimensional, but 1 were indexed$"),
    ],
)
def test_index_errors(testing, shape, index, message):
    a, _ = array_of(testing, shape)
    with pytest.raises(IndexError, match=message):
        a[index]
    with pytest.raises(IndexError, match=message):
        a[index] = 0


@pytest.mark.parametrize(
    "index,error,message",
    [
        (slice(None, None, 0), ValueError, "^slice step cannot be zero$"),
        (slice(0.5, None), TypeError, SLICE_TYPE),
        (slice(None, 10**20), TypeError, SLICE_TYPE),
        ((slice(None, None, 0),), ValueError, "^slice step cannot be zero$"),
        ((slice("a", None),), TypeError, SLICE_TYPE),
        (1.5, TypeError, None),
        ([0, 1], TypeError, None),
        (np.float64(1.0), TypeError, None),
        (10**20, TypeError, None),
    ],
)
def test_slice_and_argument_errors(testing, index, error, message):
    a, _ = array_of(testing, (4,))
    with pytest.raises(error, match=message):
        a[index]


def test_integer_like_indices(testing):
    a, names = array_of(testing, (4,))
    (q,) = variables(testing, "p", 1)
    assert str(a[True]) == "x1"
    assert str(a[np.int64(2)]) == "x2"
    assert str(a[Poly(1)]) == "x1"
    assert str(a["3"]) == "x3"
    assert str(a[(np.int32(-1),)]) == "x3"
    assert_same(a[np.int64(1) : np.int8(3)], names[1:3])
    with pytest.raises(TypeError):
        a[q]


def test_element_is_a_reference(testing):
    a, _ = array_of(testing, (3,))
    (q,) = variables(testing, "q", 1)
    e = a[0]
    a[0] = q
    assert str(e) == "q0"
    e += 1
    assert str(a[0]) == "q0 + 1"
    b, _ = array_of(testing, (2, 3))
    b[1, 2] *= 3
    assert str(b[1][2]) == "3 x5"


def test_views_keep_the_source_alive(testing):
    a, _ = array_of(testing, (2, 3))
    v = a[1:]
    e = a[0, 1]
    del a
    assert str(v) == "[[x3, x4, x5]]"
    assert str(e) == "x1"
    v[0, 0] = 7
    assert str(v[0, 0]) == "7"


@pytest.mark.parametrize(
    "shape,index",
    [
        ((2**31 + 5, 3), (2**31 + 1, -1)),
        ((2**40,), -1),
        ((2**33, 2**33), (-1, 2**32)),
    ],
)
def test_positions_are_64_bit(testing, shape, index):
    kind, position = testing.parse_index(list(shape), index)
    expected = [i + n if i < 0 else i for i, n in zip(index if isinstance(index, tuple) else (index,), shape)]
    assert (kind, position if isinstance(position, list) else [position]) == (
        "element" if isinstance(index, tuple) else "single",
        expected,
    )


def test_parse_index_records(testing):
    assert testing.parse_index([2, 3], (None, 1, slice(None, 2), Ellipsis)) == (
        "slices",
        [("newaxis",), ("int", 1), ("range", None, 2, None), ("ellipsis",)],
    )
    assert testing.parse_index([], ()) == ("element", [])
    assert testing.parse_index([4], slice(-1, None, -2)) == ("slices", [("range", -1, None, -2)])


# --- item assignment -------------------------------------------------------------------------------

SETITEM_TABLE = [
    ((3,), 0, "p"),
    ((3,), -1, 2.5),
    ((3,), slice(1, None), "p"),
    ((3,), slice(None, None, -1), ["y0", "y1", "y2"]),
    ((3,), Ellipsis, ["y0"]),
    ((2, 3), 0, "p"),
    ((2, 3), (slice(None), 1), ["y0", "y1"]),
    ((2, 3), (slice(None), slice(1, 2)), [["y0"], ["y1"]]),
    ((2, 3), (Ellipsis, slice(None, None, -2)), ["y0", "y1"]),
    ((2, 3), (None, 1), [["y0", "y1", "y2"]]),
    ((2, 3), (), [["y0", "y1", "y2"], ["y3", "y4", "y5"]]),
    ((2, 3, 4), (slice(None), 1, slice(None, None, 3)), [["y0", "y1"]]),
    ((2, 3, 4), (1, Ellipsis), [["y0"], ["y1"], ["y2"]]),
    ((2, 3, 4), (slice(None, None, -1), slice(0, 2)), "p"),
    ((4,), slice(5, 2), "p"),
    ((0, 3), Ellipsis, ["y0", "y1", "y2"]),
    ((), (), "p"),
    ((), Ellipsis, 3),
]


def value_forms(testing, value):
    """(zandrel value, NumPy value) pairs for a table value: names become variables."""
    if value == "p":
        (p,) = variables(testing, "p", 1)
        return [(p, "p0")]
    if isinstance(value, list):
        shape = np.shape(value)
        flat = np.asarray(value, dtype=object).ravel().tolist()
        ys = testing.make_variables([(VariableType.Binary, n, None, None) for n in flat])
        nested = np.empty(len(ys), dtype=object)
        nested[:] = ys
        as_array = PolyArray(ys)
        as_array.shape = shape
        return [(nested.reshape(shape).tolist(), np.asarray(value, dtype=object)), (as_array, np.asarray(value, dtype=object))]
    text = "0" if value == 0 else f"{value:g}"
    return [(value, text), (np.float32(value), text)]


@pytest.mark.parametrize("shape,index,value", SETITEM_TABLE, ids=repr)
def test_setitem_matches_numpy(testing, shape, index, value):
    for ours, theirs in value_forms(testing, value):
        a, names = array_of(testing, shape)
        a[index] = ours
        names[index] = theirs
        assert_same(a, names)


def test_setitem_numbers_and_ndarrays(testing):
    a, names = array_of(testing, (2, 3))
    a[0] = np.array([1.0, 2.0, 3.0])
    a[1, 1:] = np.array([[4], [5]], dtype=np.int8)[0]
    a[1, 0] = 1e-12
    assert str(a) == "[[1, 2, 3],\n [0, 4, 4]]"
    assert len(a[1, 0]) == 0


def test_setitem_number_keeps_element_allocator(testing):
    a, _ = array_of(testing, (2,))
    (other,) = variables(testing, "z", 1)
    a[0] = 3
    # The element keeps its allocator: adding a variable of another allocator fails.
    with pytest.raises(ValueError, match="different variable allocator"):
        a[0] + other
    a[1:] = 3
    assert str(a[1] + other) == "z0 + 3"


def test_setitem_copies_the_value(testing):
    a, _ = array_of(testing, (3,))
    (p,) = variables(testing, "p", 1)
    a[0] = p
    a[1:] = p
    p += 1
    assert str(a) == "[p0, p0, p0]"
    a[2] += 5
    assert str(a) == "[    p0,     p0, p0 + 5]"


@pytest.mark.parametrize(
    "target,index,source",
    [
        ((3,), slice(1, None), slice(None, -1)),
        ((3,), slice(None, None, -1), Ellipsis),
        ((2, 3), (slice(None), slice(None, None, -1)), Ellipsis),
        ((2, 3), 0, 1),
        ((4,), slice(None, 2), slice(2, None)),
    ],
)
def test_setitem_from_overlapping_view(testing, target, index, source):
    a, names = array_of(testing, target)
    a[index] = a[source]
    names[index] = names[source].copy()
    assert_same(a, names)


def test_setitem_fill_from_own_element(testing):
    a, names = array_of(testing, (2, 3))
    a[...] = a[1, 1]
    assert_same(a, np.full((2, 3), "x4", dtype=object))


@pytest.mark.parametrize(
    "shape,index,value_shape,message",
    [
        ((3,), slice(None), (1, 3), r"^could not broadcast input array from shape \(1, 3\) into shape \(3\)$"),
        ((4,), slice(5, 2), (3,), r"^could not broadcast input array from shape \(3\) into shape \(0\)$"),
        ((2, 3), Ellipsis, (2,), r"^could not broadcast input array from shape \(2\) into shape \(2, 3\)$"),
        ((), Ellipsis, (2,), r"^could not broadcast input array from shape \(2\) into shape \(\)$"),
    ],
)
def test_setitem_broadcast_error(testing, shape, index, value_shape, message):
    a, names = array_of(testing, shape)
    for value in (np.zeros(value_shape), np.zeros(value_shape).tolist()):
        with pytest.raises(ValueError, match=message):
            a[index] = value
    b = PolyArray(np.zeros(value_shape))
    with pytest.raises(ValueError, match=message):
        a[index] = b
    assert_same(a, names)


def test_setitem_broadcast_shapes(testing):
    a, _ = array_of(testing, (3,))
    a[:] = PolyArray(np.array([7.0]))
    assert str(a) == "[7, 7, 7]"
    a[:] = PolyArray(Poly(2))
    assert str(a) == "[2, 2, 2]"


@pytest.mark.parametrize(
    "shape,index,value",
    [
        ((3,), 0, "list"),
        ((2, 3), (1, 2), np.array([1.0, 2.0])),
        ((2, 3), (1, 2), "array"),
        ((2, 3), (1, 2), np.array([5.0])),
    ],
)
def test_setitem_element_refuses_arrays(testing, shape, index, value):
    a, names = array_of(testing, shape)
    if isinstance(value, str):
        (p, q) = variables(testing, "p", 2)
        value = [p] if value == "list" else PolyArray([p, q])
    with pytest.raises(ValueError, match=NOT_POLY):
        a[index] = value
    assert_same(a, names)


def test_setitem_scalar_like_values(testing):
    a, _ = array_of(testing, (2, 3))
    a[1, 2] = np.array(5.0)
    a[0, 0] = PolyArray(np.array(6.0))
    a[0, 1] = "7"
    a[0, 2] = True
    assert str(a) == "[[ 6,  7,  1],\n [x3, x4,  5]]"


@pytest.mark.parametrize("value", [None, {}, 10**400, "x"])
def test_setitem_bad_values(testing, value):
    a, _ = array_of(testing, (3,))
    with pytest.raises(TypeError):
        a[0] = value
    with pytest.raises(TypeError):
        a[...] = value


def test_setitem_ragged_list(testing):
    a, names = array_of(testing, (2, 2))
    with pytest.raises(ValueError, match="inhomogeneous"):
        a[...] = [[1, 2], [3]]
    assert_same(a, names)


def test_setitem_through_view(testing):
    a, _ = array_of(testing, (6,))
    v = a[::2]
    v[...] = 0
    assert str(a) == "[ 0, x1,  0, x3,  0, x5]"


def test_newaxis():
    assert zandrel.newaxis is None
    with pytest.raises(AttributeError):
        PolyArray.newaxis
