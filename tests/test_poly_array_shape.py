"""PolyArray size, shape and reshaping; transposition and views; diagonal, fill, flatten, roll."""

import logging

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableType

from isolated import run_isolated

COPY_WARNING = "Incompatible shape for in-place modification; returning copy"
NEEDS_COPY = r"^Incompatible shape for in-place modification\.$"


def array_of(testing, shape, prefix="x"):
    n = int(np.prod(shape, dtype=np.int64))
    a = PolyArray(testing.make_variables([(VariableType.Binary, f"{prefix}{i}", None, None) for i in range(n)]))
    a.shape = shape
    return a


def names(a):
    """The element names of an array as a NumPy array of its shape."""
    out = np.empty(a.size, dtype=object)
    out[:] = [str(p) for p in a.flatten()]
    return out.reshape(a.shape)


def reference(shape, prefix="x"):
    n = int(np.prod(shape, dtype=np.int64))
    return np.array([f"{prefix}{i}" for i in range(n)], dtype=object).reshape(shape)


@pytest.fixture
def copy_records(testing, caplog):
    # The test extension keeps its own log channel: route it to Python as the module does.
    testing.install_python_outputs()
    caplog.set_level(logging.WARNING, logger="zandrel")

    def records():
        return [r.getMessage() for r in caplog.records if r.name == "zandrel"]

    return records


# --- size, ndim, shape, ravel, flat ------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(), (0,), (3,), (2, 0, 3), (2, 3, 4)])
def test_size_ndim_shape(testing, shape):
    a = PolyArray(np.zeros(shape))
    assert a.size == int(np.prod(shape, dtype=np.int64))
    assert a.ndim == len(shape)
    assert a.shape == shape and type(a.shape) is tuple


def test_ravel_of_contiguous_is_a_view(testing, copy_records):
    a = array_of(testing, (2, 3))
    for r in (a.ravel(), a.flat):
        assert r.shape == (6,)
        assert testing.shares_block(a, r)
    r = a.ravel()
    r[4] = 7
    assert str(a[1, 1]) == "7"
    assert copy_records() == []
    z = array_of(testing, ())
    assert z.ravel().shape == (1,) and testing.shares_block(z, z.ravel())
    e = PolyArray(np.zeros((0, 3)))
    assert e.ravel().shape == (0,) and testing.shares_block(e, e.ravel())


def test_ravel_of_transpose_copies_and_logs(testing, copy_records):
    a = array_of(testing, (2, 3))
    r = a.T.ravel()
    assert names(r).tolist() == ["x0", "x3", "x1", "x4", "x2", "x5"]
    assert not testing.shares_block(a, r)
    assert copy_records() == [COPY_WARNING]
    f = a.T.flat
    assert names(f).tolist() == ["x0", "x3", "x1", "x4", "x2", "x5"]
    assert copy_records() == [COPY_WARNING, COPY_WARNING]


def test_ravel_keeps_self_alive(testing):
    a = array_of(testing, (2, 2))
    r = a.ravel()
    del a
    assert str(r) == "[x0, x1, x2, x3]"


@pytest.mark.parametrize(
    "start,value,expected",
    [
        ((6,), -1, (6,)),
        ((2, 3), -1, (6,)),
        ((6,), (2, -1), (2, 3)),
        ((6,), (-2, 3), (2, 3)),
        ((6,), (3, 1, 2), (3, 1, 2)),
        ((1,), (), ()),
        ((), (1, 1), (1, 1)),
        ((2, 3), np.int64(6), (6,)),
        ((2, 3), (np.int32(3), True + 1), (3, 2)),
        ((0, 3), (-1,), (0,)),
        ((0, 3), (3, 0), (3, 0)),
    ],
)
def test_shape_setter(testing, start, value, expected):
    a = array_of(testing, start)
    before = names(a).ravel().tolist()
    a.shape = value
    assert a.shape == expected
    assert names(a).ravel().tolist() == before


@pytest.mark.parametrize(
    "value,error,message",
    [
        ((-1, -1), ValueError, "^can only specify one unknown dimension$"),
        ((-1, 0, -3), ValueError, "^can only specify one unknown dimension$"),
        ((0, -1), ValueError, r"^cannot reshape array of size 6 into shape \(0, -1\)$"),
        ((4, -1), ValueError, r"^cannot reshape array of size 6 into shape \(4, -1\)$"),
        (5, ValueError, r"^cannot reshape array of size 6 into shape \(5\)$"),
        ((), ValueError, r"^cannot reshape array of size 6 into shape \(\)$"),
        ((2**31 - 1, 2**31 - 1, 2**31 - 1), ValueError, "^cannot reshape array of size 6"),
        ((2.0, 3), TypeError, "^shape must be int or tuple of ints$"),
        ((2, 2**31), TypeError, "^shape must be int or tuple of ints$"),
        ([2, 3], TypeError, None),
        (2.0, TypeError, None),
        ("6", TypeError, None),
    ],
)
def test_shape_setter_errors(testing, value, error, message):
    a = array_of(testing, (2, 3))
    with pytest.raises(error, match=message):
        a.shape = value
    assert a.shape == (2, 3)


def test_shape_setter_needs_a_view(testing, copy_records):
    a = array_of(testing, (2, 3))
    t = a.T
    with pytest.raises(RuntimeError, match=NEEDS_COPY):
        t.shape = 6
    assert t.shape == (3, 2)
    assert names(t).tolist() == reference((2, 3)).T.tolist()
    # Every second column of a 3 x 4 array is uniformly strided with stride 2.
    b = array_of(testing, (3, 4))
    s = b[:, ::2]
    s.shape = 6
    assert names(s).tolist() == reference((3, 4))[:, ::2].ravel().tolist()
    s[5] = 0
    assert str(b[2, 2]) == "0"
    assert copy_records() == []


def test_shape_setter_leaves_other_views(testing):
    a = array_of(testing, (2, 3))
    v = a.view()
    a.shape = (3, 2)
    assert v.shape == (2, 3)
    a[2, 1] = 1
    assert str(v[1, 2]) == "1"


@pytest.mark.parametrize(
    "make,new_shape,strides,view",
    [
        (lambda a: a, (3, 2), [2, 1], True),
        (lambda a: a, (6,), [1], True),
        (lambda a: a.ravel()[::2], (3, 1), [2, 0], True),
        (lambda a: a.ravel()[::-1][:4], (1, 4), [0, -1], True),
        (lambda a: a[:1, :1], (1,), [0], True),
        (lambda a: a.T, (6,), None, False),
        (lambda a: a.T, (3, 1, 2), None, False),
    ],
)
def test_reshape_routine(testing, copy_records, make, new_shape, strides, view):
    base = array_of(testing, (2, 3))
    a = make(base)
    expected = names(a).ravel().tolist()
    r = testing.reshape_poly_array(a, list(new_shape), True)
    assert r.shape == new_shape
    assert names(r).ravel().tolist() == expected
    assert testing.shares_block(base, r) == view
    if view:
        assert testing.poly_array_strides(r) == strides
        assert copy_records() == []
    else:
        assert copy_records() == [COPY_WARNING]
        with pytest.raises(RuntimeError, match=NEEDS_COPY):
            testing.reshape_poly_array(a, list(new_shape), False)


def test_reshape_routine_edges(testing, copy_records):
    e = PolyArray(np.zeros((0, 3)))
    assert testing.shares_block(e, testing.reshape_poly_array(e, [3, 0], False))
    z = array_of(testing, ())
    r = testing.reshape_poly_array(z, [1, 1], False)
    assert r.shape == (1, 1) and testing.poly_array_strides(r) == [0, 0]
    fresh = array_of(testing, (2, 1, 3))
    assert testing.poly_array_strides(testing.reshape_poly_array(fresh, [2, 3], False)) == [3, 1]
    with pytest.raises(ValueError, match=r"^cannot reshape array of size 6 into shape \(4\)$"):
        testing.reshape_poly_array(fresh, [4], True)
    assert copy_records() == []


# --- T, view, transpose, swapaxes ------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.T,
        lambda a: a.transpose(),
        lambda a: a.transpose(None),
        lambda a: a.transpose(axes=None),
        lambda a: a.transpose((1, 0)),
        lambda a: a.transpose(axes=(1, 0)),
        lambda a: a.transpose(1, 0),
        lambda a: a.transpose(-1, 0),
        lambda a: a.transpose((np.int64(1), False)),
        lambda a: a.swapaxes(0, 1),
        lambda a: a.swapaxes(-1, -2),
    ],
)
def test_transposed_views(testing, call):
    a = array_of(testing, (2, 3))
    t = call(a)
    assert t.shape == (3, 2)
    assert names(t).tolist() == reference((2, 3)).T.tolist()
    assert testing.shares_block(a, t)
    t[2, 1] = 0
    assert str(a[1, 2]) == "0"


@pytest.mark.parametrize(
    "call,shape",
    [
        (lambda a: a.transpose((1, 2, 0)), (3, 4, 2)),
        (lambda a: a.transpose(2, 0, 1), (4, 2, 3)),
        (lambda a: a.swapaxes(0, 2), (4, 3, 2)),
        (lambda a: a.swapaxes(1, 1), (2, 3, 4)),
        (lambda a: a.swapaxes(0, -3), (2, 3, 4)),
        (lambda a: a.T, (4, 3, 2)),
        (lambda a: a.T.T, (2, 3, 4)),
        (lambda a: a.view(), (2, 3, 4)),
    ],
)
def test_axis_views_match_numpy(testing, call, shape):
    a = array_of(testing, (2, 3, 4))
    v = call(a)
    assert v.shape == shape
    assert names(v).tolist() == call(reference((2, 3, 4))).tolist()


def test_views_of_small_arrays(testing):
    z = array_of(testing, ())
    assert z.T.shape == () and z.transpose(()).shape == ()
    v = array_of(testing, (3,))
    assert v.T.shape == (3,) and v.transpose(0).shape == (3,)
    assert v.T is not v.T


def test_views_keep_the_source_alive(testing):
    a = array_of(testing, (2, 3))
    views = [a.T, a.view(), a.transpose(1, 0), a.swapaxes(0, 1)]
    del a
    assert [str(v[2, 1]) for v in views[:1]] == ["x5"]
    assert str(views[1]) == "[[x0, x1, x2],\n [x3, x4, x5]]"


def test_fill_and_assignment_through_views(testing):
    a = array_of(testing, (2, 3))
    v = a.view()
    a.T.fill(1)
    assert str(v) == "[[1, 1, 1],\n [1, 1, 1]]"
    a.swapaxes(0, 1)[0] = 2
    assert str(a[:, 0]) == "[2, 2]"


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda a: a.transpose([1, 0]), TypeError, "^axes must be a tuple of ints$"),
        (lambda a: a.transpose((1, 0.0)), TypeError, "^axes must be a tuple of ints$"),
        (lambda a: a.transpose((5, 1.5)), TypeError, "^axes must be a tuple of ints$"),
        (lambda a: a.transpose(0), ValueError, "^Wrong permutation$"),
        (lambda a: a.transpose((0, 0)), ValueError, "^Wrong permutation$"),
        (lambda a: a.transpose((0,)), ValueError, "^Wrong permutation$"),
        (lambda a: a.transpose(()), ValueError, "^Wrong permutation$"),
        (lambda a: a.transpose((0, 1, 1)), ValueError, "^Wrong permutation$"),
        (lambda a: a.transpose((2, 0)), ValueError, "^axis 2 is out of bounds for self of dimension 2$"),
        (lambda a: a.transpose(-3, 0), ValueError, "^axis -3 is out of bounds for self of dimension 2$"),
        (lambda a: a.swapaxes(0, 2), ValueError, "^axis2: axis 2 is out of bounds for array of dimension 2$"),
        (lambda a: a.swapaxes(-3, 5), ValueError, "^axis1: axis -3 is out of bounds for array of dimension 2$"),
        (lambda a: a.swapaxes(0.0, 1), TypeError, None),
    ],
)
def test_axis_errors(testing, call, error, message):
    a = array_of(testing, (2, 3))
    with pytest.raises(error, match=message):
        call(a)


def test_swapaxes_on_0d(testing):
    with pytest.raises(ValueError, match="^axis1: axis 0 is out of bounds for array of dimension 0$"):
        array_of(testing, ()).swapaxes(0, 0)


# --- diagonal ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,args",
    [
        ((3, 3), {}),
        ((3, 3), {"offset": 1}),
        ((3, 3), {"offset": -1}),
        ((3, 3), {"offset": 2}),
        ((3, 3), {"offset": 3}),
        ((3, 3), {"offset": -3}),
        ((2, 3, 4), {}),
        ((2, 3, 4), {"offset": 1, "axis1": 1, "axis2": 2}),
        ((2, 3), {"offset": 1, "axis1": 1, "axis2": 0}),
        ((2, 3, 4), {"offset": -1, "axis1": 2, "axis2": -3}),
        ((3, 0), {}),
    ],
)
def test_diagonal_matches_numpy(testing, shape, args):
    a = array_of(testing, shape)
    d = a.diagonal(**args)
    expected = reference(shape).diagonal(**args)
    assert d.shape == expected.shape
    assert names(d).tolist() == expected.tolist()
    if d.size:
        d[(0,) * d.ndim] = 0
        assert names(a).tolist() == reference(shape).tolist()


@pytest.mark.parametrize(
    "shape,args,message",
    [
        ((3,), {}, "^axis2: axis 1 is out of bounds for array of dimension 1$"),
        ((), {}, "^axis1: axis 0 is out of bounds for array of dimension 0$"),
        ((2, 2), {"axis1": -3}, "^axis1: axis -3 is out of bounds for array of dimension 2$"),
        ((2, 2), {"axis1": 0, "axis2": -2}, "^axis1 and axis2 cannot be the same$"),
    ],
)
def test_diagonal_errors(testing, shape, args, message):
    with pytest.raises(ValueError, match=message):
        array_of(testing, shape).diagonal(**args)


# --- fill, flatten ----------------------------------------------------------------------------------


@pytest.mark.parametrize("value,text", [(2.5, "2.5"), (0, "0"), (1e-11, "0"), (3, "3"), (2**40, "1099511627776"),
                                        (True, "1"), (np.float32(0.5), "0.5"), (np.int64(4), "4")])
def test_fill_numbers(testing, value, text):
    a = array_of(testing, (2, 2))
    assert a.fill(value) is None
    assert names(a).tolist() == [[text, text], [text, text]]


def test_fill_with_poly(testing):
    a = array_of(testing, (2, 2))
    (p,) = testing.make_variables([(VariableType.Binary, "p", None, None)])
    (other,) = testing.make_variables([(VariableType.Binary, "o", None, None)])
    a.fill(p + 1)
    a[0, 0] += p
    assert str(a) == "[[2 p + 1,   p + 1],\n [  p + 1,   p + 1]]"
    a.fill(a[0, 0])
    assert str(a[1, 1]) == "2 p + 1"
    with pytest.raises(ValueError, match="different variable allocator"):
        a[1, 0] + other


def test_fill_views_and_empty(testing):
    a = array_of(testing, (2, 3))
    a[:, 1].fill(0)
    assert names(a).tolist() == [["x0", "0", "x2"], ["x3", "0", "x5"]]
    e = PolyArray(np.zeros((0, 2)))
    e.fill(1)
    with pytest.raises(TypeError):
        a.fill("1")


def test_flatten(testing):
    a = array_of(testing, (2, 3))
    assert names(a.flatten()).tolist() == ["x0", "x1", "x2", "x3", "x4", "x5"]
    assert names(a.T.flatten()).tolist() == ["x0", "x3", "x1", "x4", "x2", "x5"]
    assert array_of(testing, ()).flatten().shape == (1,)
    f = a.flatten()
    f[0] = 1
    assert str(a[0, 0]) == "x0"
    assert not testing.shares_block(a, f)


# --- roll -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,shift,axis",
    [
        ((4,), 1, None),
        ((4,), -1, None),
        ((4,), 5, None),
        ((4,), 0, None),
        ((4,), 4, None),
        ((4,), -9, 0),
        ((2, 2), 1, None),
        ((2, 2), 1, 0),
        ((2, 2), 1, 1),
        ((2, 2), -1, -1),
        ((2, 3, 4), 2, 1),
        ((2, 3, 4), -5, 2),
        ((2, 3, 4), 7, None),
        ((3, 4), 9, 1),
        ((), 3, None),
    ],
)
def test_roll_matches_numpy(testing, shape, shift, axis):
    a = array_of(testing, shape)
    r = a.roll(shift) if axis is None else a.roll(shift, axis=axis)
    assert names(r).tolist() == np.roll(reference(shape), shift, axis=axis).tolist()
    if r.size:
        r[(0,) * r.ndim] = 0
        assert names(a).tolist() == reference(shape).tolist()


def test_roll_of_a_view(testing):
    a = array_of(testing, (2, 3))
    assert names(a.T.roll(1)).tolist() == np.roll(reference((2, 3)).T, 1).tolist()
    assert names(a[:, ::-1].roll(-1, 1)).tolist() == np.roll(reference((2, 3))[:, ::-1], -1, 1).tolist()


@pytest.mark.parametrize("shape,shift,axis", [((0,), -1, 0), ((2, 0), -3, 1), ((0, 2), 5, None), ((0,), -1, None)])
def test_roll_without_elements(testing, shape, shift, axis):
    r = PolyArray(np.zeros(shape)).roll(shift, axis)
    assert r.shape == shape


@pytest.mark.parametrize(
    "shape,axis,message",
    [
        ((2, 2), 2, r"^\*axis: \*axis 2 is out of bounds for array of dimension 2$"),
        ((2, 2), -3, r"^\*axis: \*axis -3 is out of bounds for array of dimension 2$"),
        ((), 0, r"^\*axis: \*axis 0 is out of bounds for array of dimension 0$"),
    ],
)
def test_roll_errors(testing, shape, axis, message):
    with pytest.raises(ValueError, match=message):
        array_of(testing, shape).roll(1, axis)
    with pytest.raises(TypeError):
        array_of(testing, shape).roll(1.5)


def _one(testing):
    return array_of(testing, (1,))


TOO_MANY_DIMS = "^maximum supported dimension for an ndarray is currently 64, found 65$"


@pytest.mark.parametrize("make,error,message", [
    (lambda a: a.reshape((1,) * 65), ValueError, TOO_MANY_DIMS),
    (lambda a: setattr(a, "shape", (1,) * 65), ValueError, TOO_MANY_DIMS),
    (lambda a: a[(None,) * 65], IndexError,
     r"^number of dimensions must be within \[0, 64\], indexing result would have 66$"),
    (lambda a: a.reshape((1,) * 64)[None], IndexError, "would have 65$"),
    (lambda a: PolyArray([a.reshape((1,) * 64)]), ValueError, "would exceed the maximum number of dimension of 64.$"),
])
def test_more_than_64_dimensions_refused(testing, make, error, message):
    a = _one(testing)
    with pytest.raises(error, match=message):
        make(a)
    assert a.shape == (1,)


def test_former_crashes_of_many_dimensions():
    # to_numpy aborted at 129 dimensions, str overflowed the stack at about 100,000.
    script = """
import zandrel
x = zandrel.VariableGenerator().array("Binary", 1)
for call in (lambda: x.reshape((1,) * 129).to_numpy(), lambda: str(x.reshape((1,) * 100000))):
    try: call()
    except ValueError as e: print(e)
"""
    assert run_isolated(script).split("\n")[:2] == [
        "maximum supported dimension for an ndarray is currently 64, found 129",
        "maximum supported dimension for an ndarray is currently 64, found 100000"]


def test_64_dimensions_work_everywhere(testing):
    a = _one(testing).reshape((1,) * 64)
    assert PolyArray(np.ones((1,) * 64)).to_numpy().shape == (1,) * 64
    assert str(a).startswith("[" * 64) and repr(a) == f"PolyArray({a})"
    assert len(a.tolist()) == 1 and a[(0,) * 64] is not None


@pytest.mark.parametrize("shape", [(0, 2**62, 2**62), (2**61, 0, 4), (0, 2**31, 2**31, 2**31)])  # empty; non-empty: MemoryError
def test_shape_product_overflow_refused(shape):
    from zandrel import VariableGenerator
    with pytest.raises(ValueError, match=r"^array is too big; `arr.size \* arr.dtype.itemsize` is larger"):
        VariableGenerator().array("Binary", shape)
