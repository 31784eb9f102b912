import math

import pytest

import zandrel
from zandrel import Poly, Values, VariableType

from ipython_printer import Printer

B, I, R = VariableType.Binary, VariableType.Integer, VariableType.Real
NAN = float("nan")


def make(testing, *kinds):
    return testing.make_variables([(k, None, None, None) for k in kinds])


@pytest.fixture
def xs(testing):
    return make(testing, B, I, R, B)


@pytest.fixture
def values(testing, xs):
    # Ids 0 and 2 have values, 1 is NaN, 3 is infinite, past the end nothing.
    return testing.make_values(xs[0], [1, NAN, 2.5, math.inf])


def test_no_constructor():
    with pytest.raises(TypeError):
        Values()


def test_empty(testing, xs):
    v = testing.make_values(xs[0], [NAN, NAN])
    assert len(v) == 0
    assert not v
    assert repr(v) == "Values({})"
    assert str(v) == "{}"
    assert list(v) == [] and list(v.items()) == [] and list(v.values()) == []
    p = Printer()
    v._repr_pretty_(p, False)
    assert p.calls == [("group", 4, "Values({", "})"), ("breakable", ""), ("breakable", ""), ("exit", None, None, None)]


def test_mapping(values, xs):
    x, n, r, b = xs
    assert len(values) == 2 and bool(values)
    assert values[x] == 1.0 and values[r] == 2.5
    assert [k.id for k in values] == [0, 2]
    assert all(isinstance(k, Poly) for k in values.keys())
    assert list(values.values()) == [1.0, 2.5]
    assert [(k.id, c) for k, c in values.items()] == [(0, 1.0), (2, 2.5)]
    assert x in values and r in values
    assert n not in values and b not in values


def test_text(values):
    assert repr(values) == "Values({Poly(q_0): 1, Poly(x_0): 2.5})"
    assert str(values) == "{q_0: 1, x_0: 2.5}"
    p = Printer()
    assert values._repr_pretty_(p, False) is None
    assert p.calls == [
        ("group", 4, "Values({", "})"),
        ("breakable", ""),
        ("text", "Poly(q_0): 1"),
        ("text", ","),
        ("breakable",),
        ("text", "Poly(x_0): 2.5"),
        ("breakable", ""),
        ("exit", None, None, None),
    ]
    p = Printer()
    values._repr_pretty_(p, True)
    assert p.calls == [("text", "Values(...)")]
    with pytest.raises(TypeError):
        values._repr_pretty_(Printer(), 0)


def test_order_is_by_id(testing):
    a, b, c = make(testing, R, R, R)
    v = testing.make_values(c, [3, 1, 2])
    assert [k.id for k in v] == [0, 1, 2]
    assert str(v) == "{x_0: 3, x_1: 1, x_2: 2}"


@pytest.mark.parametrize(
    "key",
    [
        lambda x, n, r, b: 2 * x,
        lambda x, n, r, b: x + 1,
        lambda x, n, r, b: x * r,
        lambda x, n, r, b: n * n,
        lambda x, n, r, b: Poly(1),
        lambda x, n, r, b: Poly(),
        lambda x, n, r, b: n,  # NaN
        lambda x, n, r, b: b,  # infinite
    ],
)
def test_keys_not_found(values, xs, key):
    k = key(*xs)
    assert k not in values
    assert k not in values.keys()
    with pytest.raises(KeyError) as e:
        values[k]
    assert e.value.args == (str(k),)


def test_nearly_one_coefficient_found(values, xs):
    assert values[xs[0] * (1 + 5e-11)] == 1.0


def test_other_allocator_and_ids_past_end(testing, values, xs):
    (other,) = make(testing, B)
    assert other.id == 0 and other not in values
    with pytest.raises(KeyError):
        values[other]
    (late,) = testing.add_variables(xs[0], [(R, None, None, None)])
    assert late.id == 4 and late not in values


def test_no_allocator(testing, xs):
    v = testing.make_values(None, [])
    assert len(v) == 0
    assert xs[0] not in v


def test_non_poly_keys(values):
    for obj in (0, "q_0", None, 1.0):
        assert (obj in values) is False
        assert (obj in values.keys()) is False
    with pytest.raises(TypeError):
        values[0]


def test_views(values):
    for view in (values.keys(), values.values(), values.items(), iter(values)):
        assert len(view) == 2 and bool(view)
        next(view)
        assert len(view) == 2
        fresh = iter(view)
        assert fresh is not view
        assert len(list(fresh)) == 2
        assert len(list(view)) == 2  # list() takes a fresh view too
        next(view)
        with pytest.raises(StopIteration):
            next(view)
        with pytest.raises(StopIteration):
            next(view)


def test_view_keeps_values_alive(testing, xs):
    view = testing.make_values(xs[0], [1, 2]).items()
    assert [c for _, c in view] == [1.0, 2.0]


def test_evaluation_reads_table(values, xs):
    x, n, r, b = xs
    assert (x + r).evaluate(values) == 3.5
    assert (x + 2 * n).evaluate(values, 10) == 21.0
