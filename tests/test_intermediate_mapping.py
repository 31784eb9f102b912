"""IntermediateMapping as a read-only Python mapping: keys, lookups, views and text forms."""
import pytest

import zandrel as z
from conversion_support import B, I, S
from ipython_printer import Printer

QUBO = z.AcceptableDegrees({B: "Quadratic"})


@pytest.fixture
def converted(testing):
    """Variables x, y (Binary), n (Integer [0, 3]), u (Binary, unused) and the conversion of
    x y + n x."""
    x, y, n, u = testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 3), (B, "u", None, None)])
    im, mapping = z.Model(x * y + n * x).to_intermediate_model(QUBO)
    return {"x": x, "y": y, "n": n, "u": u, "model": im, "mapping": mapping}


def test_entries(converted):
    m = converted["mapping"]
    assert len(m) == 3 and bool(m)
    assert [str(k) for k in m] == ["x", "y", "n"]
    assert [str(p) for p in m.values()] == ["x", "y", "q_0 + 2 q_1"]
    assert [(str(k), str(p)) for k, p in m.items()] == [("x", "x"), ("y", "y"), ("n", "q_0 + 2 q_1")]
    assert str(m[converted["n"]]) == "q_0 + 2 q_1"
    assert str(m) == "{x: x, y: y, n: q_0 + 2 q_1}"
    assert repr(m) == "IntermediateMapping({Poly(x): Poly(x), Poly(y): Poly(y), Poly(n): Poly(q_0 + 2 q_1)})"


def test_keys_are_single_variables_of_the_same_allocator(converted, testing):
    m, x, y, n, u = (converted[k] for k in ("mapping", "x", "y", "n", "u"))
    assert x in m and x * x in m and str(m[x * x]) == "x"
    (other,) = testing.make_variables([(B, "x", None, None)])
    for key in [2 * x, x + 1, x * y, n * n, u, other, x * (1 + 2e-10), x * (1 - 2e-10), z.Poly(1)]:
        assert key not in m and key not in m.keys()
        with pytest.raises(KeyError) as info:
            m[key]
        assert info.value.args == (str(key),)
    assert x * (1 + 5e-11) in m
    for other_object in ["x", 1, None, 1.5]:
        assert other_object not in m and other_object not in m.keys()
    with pytest.raises(TypeError):
        m["x"]
    with pytest.raises(TypeError):
        m.__getitem__(key=x)


def test_returned_polynomials_are_copies(converted):
    m, n = converted["mapping"], converted["n"]
    p = m[n]
    p += 5
    assert str(m[n]) == "q_0 + 2 q_1"
    value = next(iter(m.values()))
    value *= 3
    assert str(m[converted["x"]]) == "x"
    assert m[n] is not m[n]


def test_views(converted):
    m = converted["mapping"]
    for view in (m.keys(), m.values(), m.items(), iter(m)):
        assert len(view) == 3 and bool(view)
        assert len(list(view)) == 3 and len(list(view)) == 3  # each for loop starts anew
    keys = m.keys()
    it = iter(keys)
    assert it is not keys and type(it) is type(keys)
    items = m.items()
    first = next(items)
    assert len(items) == 3 and [str(p) for p in first] == ["x", "x"]
    assert [str(next(items)[0]) for _ in range(2)] == ["y", "n"]
    assert [str(k) for k, _ in items] == ["x", "y", "n"]  # a for loop iterates a new view
    with pytest.raises(StopIteration):
        next(items)
    with pytest.raises(StopIteration):
        next(items)
    assert len(items) == 3
    assert converted["x"] in m.keys() and converted["u"] not in m.keys()


def test_views_keep_the_mapping_alive(testing):
    (x,) = testing.make_variables([(B, "x", None, None)])
    view = z.Model(x).to_intermediate_model(QUBO)[1].values()
    assert [str(p) for p in view] == ["x"]


def test_no_constructor_and_read_only(converted):
    m = converted["mapping"]
    with pytest.raises(TypeError):
        type(m)()
    with pytest.raises((TypeError, ValueError)):
        m[converted["x"]] = converted["y"]
    assert not hasattr(m, "__setitem__") and not hasattr(m, "update")
    with pytest.raises(AttributeError):
        m.extra = 1
    assert {type(m.keys()).__name__, type(m.values()).__name__, type(m.items()).__name__} == {
        "KeysView", "ValuesView", "ItemsView"
    }


def test_empty_mapping():
    _, m = z.Model().to_intermediate_model(QUBO)
    assert len(m) == 0 and not m and not m.keys()
    assert str(m) == "{}" and repr(m) == "IntermediateMapping({})"
    assert list(m.items()) == []
    with pytest.raises(KeyError):
        m[z.Poly(1)]
    printer = Printer()
    m._repr_pretty_(printer, False)
    assert printer.calls == [
        ("group", 4, "IntermediateMapping({", "})"), ("breakable", ""), ("breakable", ""), ("exit", None, None, None)
    ]


def test_pretty_form(converted):
    m = converted["mapping"]
    printer = Printer()
    assert m._repr_pretty_(printer, False) is None
    assert printer.calls == [
        ("group", 4, "IntermediateMapping({", "})"),
        ("breakable", ""),
        ("text", "Poly(x): Poly(x)"),
        ("text", ","),
        ("breakable",),
        ("text", "Poly(y): Poly(y)"),
        ("text", ","),
        ("breakable",),
        ("text", "Poly(n): Poly(q_0 + 2 q_1)"),
        ("breakable", ""),
        ("exit", None, None, None),
    ]
    printer = Printer()
    m._repr_pretty_(printer, True)
    assert printer.calls == [("text", "IntermediateMapping(...)")]
    with pytest.raises(TypeError):
        m._repr_pretty_(Printer(), 1)


def test_ising_and_encoded_values(testing):
    s, x = testing.make_variables([(S, "s", None, None), (B, "x", None, None)])
    _, m = z.Model(s * x).to_intermediate_model(QUBO)
    assert [(str(k), str(p)) for k, p in m.items()] == [("s", "2 q_0 - 1"), ("x", "x")]
