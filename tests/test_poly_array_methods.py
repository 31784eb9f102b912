"""PolyArray sum, take, nonzero, repeat, reshape, to_list and to_numpy, checked against NumPy object
arrays of the same polynomials."""
import logging

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableGenerator

from nested_lists import flat

COPY_WARNING = "Incompatible shape for in-place modification; returning copy"


def variables(shape):
    """A PolyArray of new Integer variables and the NumPy object array of the same polynomials."""
    a = VariableGenerator().array("Integer", shape)
    ref = np.empty(shape, dtype=object)
    if a.size:
        for k, p in enumerate(flat(a.to_list())):
            ref.flat[k] = p
    return a, ref


def assert_same(result, expected):
    if isinstance(expected, np.ndarray):
        assert isinstance(result, PolyArray)
        assert result.shape == expected.shape
        got = flat(result.to_list()) if result.size else []
        assert len(got) == expected.size
        assert all(r == e for r, e in zip(got, expected.flat))
    else:
        assert isinstance(result, Poly)
        assert result == expected


# Views of a (2, 3, 4) array stand next to contiguous arrays in every table.
VIEWS = {
    "T": lambda x: x.T,
    "step": lambda x: x[:, ::2],
    "rev": lambda x: x[::-1, 1:3],
}


def source(shape, view=None):
    a, ref = variables(shape)
    if view:
        a, ref = VIEWS[view](a), VIEWS[view](ref)
    return a, ref


# ---------------------------------------------------------------- sum


@pytest.mark.parametrize(
    "shape, view, axis",
    [
        ((2, 3), None, None),
        ((2, 3), None, 0),
        ((2, 3), None, 1),
        ((2, 3), None, -1),
        ((2, 3), None, -2),
        ((2, 3), None, (0, 1)),
        ((2, 3), None, (1, 0)),
        ((2, 3), None, ()),
        ((2, 3), None, (0,)),
        ((2, 3), None, (-1,)),
        ((2, 3, 4), None, (2, 0)),
        ((2, 3, 4), None, (0, 2)),
        ((2, 3, 4), None, 1),
        ((2, 3, 4), None, (0, 1, 2)),
        ((2, 3, 4), None, (-1, 1)),
        ((1, 4, 1), None, 0),
        ((1, 4, 1), None, (0, 2)),
        ((5,), None, 0),
        ((3, 0), None, 1),
        ((3, 0), None, 0),
        ((3, 0), None, None),
        ((2, 3, 4), "T", 0),
        ((2, 3, 4), "T", (0, 2)),
        ((2, 3, 4), "T", None),
        ((2, 3, 4), "step", 1),
        ((2, 3, 4), "rev", (1, 2)),
        ((2, 3, 4), "rev", ()),
    ],
)
def test_sum_against_numpy(shape, view, axis):
    a, ref = source(shape, view)
    expected = np.sum(ref, axis=axis)
    if not isinstance(expected, (np.ndarray, Poly)):
        expected = Poly(expected)  # the 0 of an empty sum
    result = a.sum(axis) if axis is not None else a.sum()
    assert_same(result, expected)
    if axis is not None:
        assert_same(a.sum(axis=axis), expected)


def test_sum_without_axis_matches_sum_over_every_axis():
    a, _ = variables((2, 3))
    assert a.sum() == a.sum((0, 1)) == a.sum(None) == a.sum(axis=None)
    empty = variables((2, 0))[0].sum()
    assert isinstance(empty, Poly) and empty == 0 and str(empty) == "0"


def test_sum_over_no_axes_is_a_new_array():
    a, _ = variables((2, 3))
    copy = a.sum(())
    copy[0, 0] = 7
    assert str(a[0, 0]) == "n_{0,0}"


@pytest.mark.parametrize("axis", [0, -1, (), (0,), (-1,)])
def test_sum_of_zero_dimensional_array(axis):
    a, _ = variables(())
    result = a.sum(axis)
    assert isinstance(result, Poly) and str(result) == "n"


@pytest.mark.parametrize(
    "shape, axis, message",
    [
        ((2, 3), -3, "axis -1 is out of bounds for array of dimension 2"),
        ((2, 3), 2, "axis 2 is out of bounds for array of dimension 2"),
        ((2, 3), 5, "axis 5 is out of bounds for array of dimension 2"),
        ((2, 3), (0, 5, 0), "axis 5 is out of bounds for array of dimension 2"),
        ((2, 3), (-3,), "axis -1 is out of bounds for array of dimension 2"),
        ((), 1, "axis 1 is out of bounds for array of dimension 0"),
        ((), (0, 0), "axis 0 is out of bounds for array of dimension 0"),
        ((), (1,), "axis 1 is out of bounds for array of dimension 0"),
    ],
)
def test_sum_axis_out_of_bounds(shape, axis, message):
    a, _ = variables(shape)
    with pytest.raises(IndexError) as e:
        a.sum(axis)
    assert str(e.value) == message


@pytest.mark.parametrize("shape, axis", [((2, 3), (1, -1)), ((2, 3), (0, 0)), ((2, 3, 4), (2, 0, 1, -1))])
def test_sum_duplicate_axes(shape, axis):
    with pytest.raises(ValueError) as e:
        variables(shape)[0].sum(axis)
    assert str(e.value) == "duplicate value in 'axis'"


@pytest.mark.parametrize("axis", [(0, "a"), (0.0,), (2**40,), (None,)])
def test_sum_axes_not_integers(axis):
    with pytest.raises(TypeError) as e:
        variables((2, 3))[0].sum(axis)
    assert str(e.value) == f"argument {axis} cannot be interpreted as axes"


@pytest.mark.parametrize("axis", [[0], 0.0, "0", 2**40])
def test_sum_axis_of_the_wrong_kind(axis):
    with pytest.raises(TypeError):
        variables((2, 3))[0].sum(axis)


def test_sum_axis_conversions():
    a, ref = variables((2, 3))
    assert_same(a.sum(np.int64(1)), np.sum(ref, axis=1))
    assert_same(a.sum((np.int32(0),)), np.sum(ref, axis=0))


def test_sum_of_different_generators():
    x = VariableGenerator().scalar("Binary")
    y = VariableGenerator().scalar("Binary")
    a = PolyArray([[x, y]])
    with pytest.raises(ValueError, match="different variable allocator"):
        a.sum()
    with pytest.raises(ValueError, match="different variable allocator"):
        a.sum(1)
    assert_same(a.sum(0), np.array([x, y], dtype=object))


# ---------------------------------------------------------------- take


@pytest.mark.parametrize(
    "shape, view, indices, axis",
    [
        ((2, 3), None, -1, None),
        ((2, 3), None, 5, None),
        ((2, 3), None, [0, 0, 5], None),
        ((2, 3), None, [], None),
        ((2, 3), None, [-6, 5, 1], None),
        ((2, 3), None, 1, -1),
        ((2, 3), None, 1, 0),
        ((3, 2), None, [2, 0], 0),
        ((3, 2), None, [1, 1, -2], 1),
        ((3,), None, 2, 0),
        ((3,), None, -3, -1),
        ((3,), None, [], 0),
        ((), None, 0, None),
        ((), None, -1, None),
        ((), None, [0, 0], None),
        ((2, 3, 4), None, [3, 0], 2),
        ((2, 3, 4), None, 2, 1),
        ((0, 3), None, [], None),
        ((0, 3), None, [2, 0], 1),
        ((2, 3, 4), "T", [0, 5], None),
        ((2, 3, 4), "T", 1, 1),
        ((2, 3, 4), "step", [1, 0, 1], 1),
        ((2, 3, 4), "rev", -1, None),
    ],
)
def test_take_against_numpy(shape, view, indices, axis):
    a, ref = source(shape, view)
    expected = np.take(ref, indices, axis=axis)
    result = a.take(indices) if axis is None else a.take(indices, axis)
    assert_same(result, expected)
    assert_same(a.take(indices=indices, axis=axis), expected)


def test_take_copies():
    a, _ = variables((2, 3))
    row = a.take(1, axis=0)
    row[0] = 5
    p = a.take(0)
    p += 1
    assert str(a[1, 0]) == "n_{1,0}" and str(a[0, 0]) == "n_{0,0}"
    assert a.take([0]).to_list()[0] == a[0, 0]


def test_take_index_conversions():
    a, ref = variables((2, 3))
    assert a.take(np.int64(1)) == a[0, 1]
    assert a.take(True) == a[0, 1]
    assert_same(a.take([np.int8(2), False], axis=np.int16(1)), np.take(ref, [2, 0], axis=1))


@pytest.mark.parametrize(
    "shape, indices, axis, error, message",
    [
        ((2, 3), 6, None, IndexError, "index 6 is out of bounds for axis 0 with size 6"),
        ((2, 3), -7, None, IndexError, "index -7 is out of bounds for axis 0 with size 6"),
        ((2, 3), [0, 9, -9], None, IndexError, "index 9 is out of bounds for axis 0 with size 6"),
        ((), 1, None, IndexError, "index 1 is out of bounds for axis 0 with size 1"),
        ((3,), 3, 0, IndexError, "index 3 is out of bounds for axis 0 with size 3"),
        ((3,), -4, -1, IndexError, "index -4 is out of bounds for axis 0 with size 3"),
        ((2, 3), [1, -4], 1, IndexError, "index -4 is out of bounds for axis 1 with size 3"),
        ((2, 3), 2, -2, IndexError, "index 2 is out of bounds for axis 0 with size 2"),
        ((3,), 0, 1, ValueError, "axis 1 is out of bounds for array of dimension 1"),
        ((2, 3), 0, -3, ValueError, "axis -3 is out of bounds for array of dimension 2"),
        ((), 0, 0, ValueError, "axis 0 is out of bounds for array of dimension 0"),
        ((), 0, -1, ValueError, "axis -1 is out of bounds for array of dimension 0"),
        ((2, 3), [0.5], 5, ValueError, "axis 5 is out of bounds for array of dimension 2"),
        ((2, 3), [0.5], None, TypeError, "indices must be an int or list of ints"),
        ((2, 3), [10, 0.5], None, TypeError, "indices must be an int or list of ints"),
        ((2, 3), [0.5], 0, TypeError, "indices must be int or list of ints"),
        ((2, 3), [9, "1"], 0, TypeError, "indices must be int or list of ints"),
    ],
)
def test_take_errors(shape, indices, axis, error, message):
    a, _ = variables(shape)
    with pytest.raises(error) as e:
        a.take(indices, axis)
    assert str(e.value) == message


@pytest.mark.parametrize("args", [(1.0,), ((0, 1),), (np.array([0]),), (0, 0.0), (0, "0"), (None,)])
def test_take_arguments_of_the_wrong_kind(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        variables((2, 3))[0].take(*args)


# ---------------------------------------------------------------- nonzero


def test_nonzero():
    x, y = VariableGenerator().array("Binary", 2).to_list()
    a = PolyArray([[0, x], [y, 0]])
    rows, cols = a.nonzero()
    assert rows.dtype == cols.dtype == np.uint64
    assert rows.tolist() == [0, 1] and cols.tolist() == [1, 0]
    assert rows.flags.owndata and rows.flags.writeable


@pytest.mark.parametrize("view", [None, "T", "step", "rev"])
def test_nonzero_against_numpy(view):
    a, ref = source((2, 3, 4), view)
    # Zero out a pattern of elements, then compare with NumPy on the mask.
    pattern = [[0, 1, 1, 0], [1, 0, 0, 1], [1, 1, 0, 0]]
    full, full_ref = variables((2, 3, 4))
    values = [[[full_ref[i, j, k] * pattern[j][k] + (5 if (i, j, k) == (1, 2, 3) else 0) for k in range(4)]
               for j in range(3)] for i in range(2)]
    b = PolyArray(values)
    b_ref = np.empty((2, 3, 4), dtype=object)
    b_ref[...] = [[[values[i][j][k] for k in range(4)] for j in range(3)] for i in range(2)]
    if view:
        b, b_ref = VIEWS[view](b), VIEWS[view](b_ref)
    mask = np.vectorize(lambda p: not p == 0, otypes=[bool])(b_ref)
    got = b.nonzero()
    assert len(got) == 3
    for g, e in zip(got, np.nonzero(mask)):
        assert g.dtype == np.uint64 and g.tolist() == e.tolist()


@pytest.mark.parametrize(
    "values, expected",
    [([5.0], [0]), ([0.0], []), ([[1.0, 0.0]], None)],
)
def test_nonzero_constants(values, expected):
    a = PolyArray(values)
    if expected is None:
        assert [r.tolist() for r in a.nonzero()] == [[0], [0]]
    else:
        assert [r.tolist() for r in a.nonzero()] == [expected]


def test_nonzero_cancelled_and_empty():
    x = VariableGenerator().scalar("Integer")
    assert [r.tolist() for r in PolyArray([x - x, x, 2 * x - x - x]).nonzero()] == [[1]]
    result = variables((2, 0))[0].nonzero()
    assert len(result) == 2 and all(r.shape == (0,) and r.dtype == np.uint64 for r in result)


def test_nonzero_of_zero_dimensional_array():
    a, _ = variables(())
    (indices,) = a.nonzero()
    assert indices.dtype == np.uint64 and indices.tolist() == [0]
    zero = PolyArray([0.0]).reshape(())
    assert [r.tolist() for r in zero.nonzero()] == [[]]


# ---------------------------------------------------------------- repeat


@pytest.mark.parametrize(
    "shape, view, repeats, axis",
    [
        ((3,), None, 2, None),
        ((3,), None, [0, 2, 1], None),
        ((3,), None, [0, 0, 3], None),
        ((3,), None, [0, 0, 0], None),
        ((3,), None, 0, 0),
        ((2, 2), None, 2, None),
        ((2, 2), None, [0, 2], 0),
        ((2, 2), None, [0, 2], 1),
        ((2, 2), None, [0, 2], -1),
        ((2, 2), None, 3, -2),
        ((), None, 3, None),
        ((), None, [2], None),
        ((2, 3, 4), None, [1, 0, 2], 1),
        ((2, 3, 4), None, 2, 2),
        ((0, 3), None, 2, 1),
        ((0, 3), None, [], 0),
        ((2, 3, 4), "T", 2, 0),
        ((2, 3, 4), "step", [2, 1], 1),
        ((2, 3, 4), "rev", [1, 2, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 3, 1], None),
    ],
)
def test_repeat_against_numpy(shape, view, repeats, axis):
    a, ref = source(shape, view)
    expected = np.repeat(ref, repeats, axis=axis)
    result = a.repeat(repeats) if axis is None else a.repeat(repeats, axis)
    assert_same(result, expected)
    assert_same(a.repeat(repeats=repeats, axis=axis), expected)


def test_repeat_copies():
    a, _ = variables((2,))
    r = a.repeat(2)
    r[0] = 9
    assert str(a[0]) == "n_0" and str(r[1]) == "n_0"


def test_repeat_without_axis_logs_when_flattening_copies(caplog):
    a, ref = variables((2, 4))
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        assert_same(a[:, ::2].repeat(1), np.repeat(ref[:, ::2], 1))
        assert not [r for r in caplog.records if r.name == "zandrel"]
        assert_same(a.T.repeat(2), np.repeat(ref.T, 2))
    assert [r.getMessage() for r in caplog.records if r.name == "zandrel"] == [COPY_WARNING]


@pytest.mark.parametrize(
    "shape, repeats, axis, error, message",
    [
        ((3,), -1, None, ValueError, "negative dimensions are not allowed"),
        ((3,), [1, -1, 1], None, ValueError, "negative dimensions are not allowed"),
        ((3,), [-1], None, ValueError, "negative dimensions are not allowed"),
        ((3,), [1, 1.5, -1], None, TypeError, "repeats must be int or list of ints"),
        ((3,), [1, -1, 1.5], None, ValueError, "negative dimensions are not allowed"),
        ((3,), ["1"], 5, TypeError, "repeats must be int or list of ints"),
        ((3,), [2], None, ValueError, "operands could not be broadcast together with shape (3,) (1,)"),
        ((2, 2), [1, 1, 1], 0, ValueError, "operands could not be broadcast together with shape (2,) (3,)"),
        ((2, 2), [1, 1, 1], None, ValueError, "operands could not be broadcast together with shape (4,) (3,)"),
        ((2, 2), 1, 2, ValueError, "axis 2 is out of bounds for array of dimension 2"),
        ((2, 2), 1, -3, ValueError, "axis -3 is out of bounds for array of dimension 2"),
        ((2, 2), [1], -3, ValueError, "axis -3 is out of bounds for array of dimension 2"),
        ((2, 2), -1, -3, ValueError, "negative dimensions are not allowed"),
        ((), 1, 0, ValueError, "axis 0 is out of bounds for array of dimension 0"),
        ((), 1, -1, ValueError, "axis -1 is out of bounds for array of dimension 0"),
    ],
)
def test_repeat_errors(shape, repeats, axis, error, message):
    a, _ = variables(shape)
    with pytest.raises(error) as e:
        a.repeat(repeats, axis)
    assert str(e.value) == message


@pytest.mark.parametrize("args", [((1, 2),), (1.0,), (1, 0.0), ("2",), (None,)])
def test_repeat_arguments_of_the_wrong_kind(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        variables((2,))[0].repeat(*args)


def test_repeat_count_conversions():
    a, ref = variables((2,))
    assert_same(a.repeat(np.int64(2)), np.repeat(ref, 2))
    assert_same(a.repeat([True, np.uint8(2)], axis=np.int8(0)), np.repeat(ref, [1, 2]))


# ---------------------------------------------------------------- reshape


@pytest.mark.parametrize(
    "args, shape",
    [
        (((2, 3),), (2, 3)),
        ((6,), (6,)),
        (((-1, 3),), (2, 3)),
        (((3, -1),), (3, 2)),
        (((-4, 2),), (3, 2)),
        ((-1, 3), (2, 3)),
        ((2, -1), (2, 3)),
        ((1, 2, 1, 3), (1, 2, 1, 3)),
        (((np.int64(3), 2),), (3, 2)),
        ((np.int32(6),), (6,)),
    ],
)
def test_reshape(args, shape):
    a, ref = variables((6,))
    result = a.reshape(*args)
    assert_same(result, ref.reshape(shape))
    assert_same(a.reshape(shape=shape), ref.reshape(shape))


def test_reshape_to_zero_dimensions():
    a, ref = variables((1,))
    assert_same(a.reshape(), ref.reshape(()))
    assert_same(a.reshape(()), ref.reshape(()))
    assert a.reshape().ndim == 0


def test_reshape_of_empty_array():
    a, ref = variables((2, 0))
    assert_same(a.reshape(0, 5), ref.reshape(0, 5))
    assert_same(a.reshape((3, 0, 7)), ref.reshape((3, 0, 7)))
    with pytest.raises(ValueError, match=r"^cannot reshape array of size 0 into shape \(3, 0, -1\)$"):
        a.reshape((3, 0, -1))


@pytest.mark.parametrize(
    "args, error, message",
    [
        (((4, -1),), ValueError, "cannot reshape array of size 6 into shape (4, -1)"),
        ((4, -1), ValueError, "cannot reshape array of size 6 into shape (4, -1)"),
        (((-1, -1),), ValueError, "can only specify one unknown dimension"),
        (((-1, 4, -2),), ValueError, "can only specify one unknown dimension"),
        (((0, -1),), ValueError, "cannot reshape array of size 6 into shape (0, -1)"),
        (((),), ValueError, "cannot reshape array of size 6 into shape ()"),
        ((), ValueError, "cannot reshape array of size 6 into shape ()"),
        ((4,), ValueError, "cannot reshape array of size 6 into shape (4)"),
        (((2, 4),), ValueError, "cannot reshape array of size 6 into shape (2, 4)"),
        (([2, 3],), TypeError, "shape must be int or tuple of ints"),
        (((2.0, 3),), TypeError, "shape must be int or tuple of ints"),
        ((2.0, 3), TypeError, "shape must be int or tuple of ints"),
        ((3.0,), TypeError, "shape must be int or tuple of ints"),
        (((2, "3"),), TypeError, "shape must be int or tuple of ints"),
        ((2**40,), TypeError, "shape must be int or tuple of ints"),
    ],
)
def test_reshape_errors(args, error, message):
    a, _ = variables((6,))
    with pytest.raises(error) as e:
        a.reshape(*args)
    assert str(e.value) == message
    assert a.shape == (6,)


def test_reshape_of_contiguous_array_is_a_view(caplog):
    a, _ = variables((2, 4))
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        r = a.reshape(4, 2)
        r[0, 1] = 5
        s = a[:, ::2].reshape(4)
    assert not [rec for rec in caplog.records if rec.name == "zandrel"]
    assert str(a[0, 1]) == "5"
    s[3] = 7
    assert str(a[1, 2]) == "7"
    assert str(r[3, 0]) == "7"


def test_reshape_of_transpose_copies_and_logs(caplog):
    a, ref = variables((2, 3))
    t = a.T
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        r = t.reshape((6,))
        t.reshape(3, 2)
    assert [rec.getMessage() for rec in caplog.records if rec.name == "zandrel"] == [COPY_WARNING] * 2
    assert_same(r, ref.T.reshape(6))
    r[0] = 9
    assert str(t[0, 0]) == "n_{0,0}" and str(a[0, 0]) == "n_{0,0}"


def test_reshape_result_keeps_its_source_alive():
    import gc
    import weakref

    a, _ = variables((2, 3))
    r = a.reshape(6)
    try:
        ref = weakref.ref(a)
    except TypeError:
        ref = None
    del a
    gc.collect()
    if ref is not None:
        assert ref() is not None
    assert str(r[5]) == "n_{1,2}"


# ---------------------------------------------------------------- to_list, to_numpy


def test_to_list_nested():
    a, ref = variables((2, 3))
    listed = a.to_list()
    assert [[str(p) for p in row] for row in listed] == [[str(p) for p in row] for row in ref.tolist()]
    assert all(isinstance(p, Poly) for row in listed for p in row)
    a[0, 0] = 1
    assert str(listed[0][0]) == "n_{0,0}"
    listed[0][1] += 3
    assert str(a[0, 1]) == "n_{0,1}"
    assert [[str(p) for p in row] for row in a.tolist()] == [[str(p) for p in row] for row in a.to_list()]


@pytest.mark.parametrize("view", ["T", "step", "rev"])
def test_to_list_of_views(view):
    a, ref = source((2, 3, 4), view)
    assert str(a.to_list()) == str(ref.tolist())


@pytest.mark.parametrize("shape", [(0,), (0, 3), (2, 0), (2, 3, 0)])
def test_to_list_of_empty_arrays(shape):
    assert variables(shape)[0].to_list() == []


def test_to_list_of_zero_dimensional_array():
    a, _ = variables(())
    p = a.to_list()
    assert isinstance(p, Poly) and str(p) == "n"
    p += 1
    assert str(a.tolist()) == "n"


def test_to_numpy():
    x = VariableGenerator().scalar("Integer")
    a = PolyArray([[0.0, 2.5], [x - x, -1.0]])
    result = a.to_numpy()
    assert result.dtype == np.float64 and result.shape == (2, 2)
    assert result.tolist() == [[0, 2.5], [0, -1]]
    assert result.flags.writeable and result.flags.c_contiguous
    result[0, 0] = 4
    assert a.to_numpy()[0, 0] == 0
    assert a.tonumpy().tolist() == a.to_numpy().tolist()
    assert a.T.to_numpy().tolist() == [[0, 0], [2.5, -1]]
    assert a[::-1, 1:].to_numpy().tolist() == [[-1], [2.5]]


@pytest.mark.parametrize("shape", [(), (2, 0), (0,)])
def test_to_numpy_shapes(shape):
    a = PolyArray([3.0]).reshape(()) if shape == () else variables(shape)[0]
    result = a.to_numpy()
    assert result.shape == shape and result.dtype == np.float64
    if shape == ():
        assert result.item() == 3.0


def test_to_numpy_bad_cast():
    x = VariableGenerator().scalar("Integer")
    for a in (PolyArray([1.0, x]), PolyArray([x + 1]), PolyArray([[2.0], [x * x]])):
        with pytest.raises(RuntimeError) as e:
            a.to_numpy()
        assert str(e.value) == "bad cast"
        with pytest.raises(RuntimeError, match="^bad cast$"):
            a.tonumpy()


def test_alias_docstrings():
    assert "alias of :meth:`~zandrel.PolyArray.to_list`" in PolyArray.tolist.__doc__
    assert "alias of :meth:`~zandrel.PolyArray.to_numpy`" in PolyArray.tonumpy.__doc__
