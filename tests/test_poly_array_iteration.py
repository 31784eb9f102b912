"""PolyArray iteration, len and deep copies."""

import copy

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableType


def array_of(testing, shape, prefix="x"):
    n = int(np.prod(shape, dtype=np.int64))
    a = PolyArray(testing.make_variables([(VariableType.Binary, f"{prefix}{i}", None, None) for i in range(n)]))
    a.shape = shape
    return a


@pytest.mark.parametrize(
    "shape,length,items",
    [
        ((), 0, ["x0"]),
        ((3,), 3, ["x0", "x1", "x2"]),
        ((0,), 0, []),
        ((0, 3), 0, []),
        ((2, 3), 2, ["[x0, x1, x2]", "[x3, x4, x5]"]),
        ((3, 1), 3, ["[x0]", "[x1]", "[x2]"]),
    ],
)
def test_len_and_items(testing, shape, length, items):
    a = array_of(testing, shape)
    assert len(a) == length
    got = list(a)
    assert [str(x) for x in got] == items
    kind = Poly if len(shape) <= 1 else PolyArray
    assert all(type(x) is kind for x in got)


def test_iterator_protocol(testing):
    a = array_of(testing, (2,))
    it = iter(a)
    assert type(it) is PolyArray.Iterator
    assert iter(it) is it
    assert [str(next(it)), str(next(it))] == ["x0", "x1"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_items_of_three_axes_are_views(testing):
    a = array_of(testing, (2, 3, 4))
    items = list(a)
    assert [v.shape for v in items] == [(3, 4), (3, 4)]
    assert str(items[1][2, 3]) == "x23"
    (q,) = testing.make_variables([(VariableType.Binary, "q", None, None)])
    items[0][0] = q
    assert str(a[0, 0]) == "[q, q, q, q]"


def test_reversed_and_strided_views(testing):
    a = array_of(testing, (4,))
    assert [str(e) for e in a[::-1]] == ["x3", "x2", "x1", "x0"]
    b = array_of(testing, (3, 4))
    assert [str(e) for e in b.T[1]] == ["x1", "x5", "x9"]
    assert [str(row) for row in b[:, ::-2]] == ["[x3, x1]", "[x7, x5]", "[x11,  x9]"]


def test_yielded_elements_refer_into_the_array(testing):
    a = array_of(testing, (3,))
    for e in a:
        e += 1
    assert str(a) == "[x0 + 1, x1 + 1, x2 + 1]"
    it = iter(a)
    first = next(it)
    a[0] = 5
    assert str(first) == "5"


def test_independent_iterators(testing):
    a = array_of(testing, (3,))
    i, j = iter(a), iter(a)
    seen = [(str(next(i)), str(next(j))) for _ in range(3)]
    assert seen == [("x0", "x0"), ("x1", "x1"), ("x2", "x2")]


def test_iterator_and_items_keep_the_array_alive(testing):
    a = array_of(testing, (2, 2))
    it = iter(a)
    del a
    row = next(it)
    del it
    assert str(row) == "[x0, x1]"


def test_shape_change_during_iteration(testing):
    # The iterator walks the array as it was when iteration began.
    a = array_of(testing, (6,))
    it = iter(a)
    next(it)
    a.shape = (2, 3)
    assert [str(e) for e in it] == ["x1", "x2", "x3", "x4", "x5"]
    b = array_of(testing, (2, 3))
    it = iter(b)
    b.shape = (6,)
    assert [r.shape for r in it] == [(3,), (3,)]


def test_deepcopy(testing):
    a = array_of(testing, (2, 2))
    c = copy.deepcopy(a)
    assert type(c) is PolyArray and c.shape == (2, 2)
    assert str(c) == str(a)
    c[0, 0] = 9
    a[1, 1] += 1
    assert str(a) == "[[    x0,     x1],\n [    x2, x3 + 1]]"
    assert str(c) == "[[ 9, x1],\n [x2, x3]]"
    t = copy.deepcopy(a.T)
    assert str(t[0, 1]) == "x2"


def test_deepcopy_memo_must_be_a_dict(testing):
    a = array_of(testing, (2,))

    class Memo(dict):
        pass

    assert a.__deepcopy__(Memo()).shape == (2,)
    with pytest.raises(TypeError):
        a.__deepcopy__([])
