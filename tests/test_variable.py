import pytest

import zandrel
from zandrel import Variable, VariableType

from ipython_printer import Printer

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
INF = float("inf")
INTEGER_BOUNDS = "^the bounds of an Integer variable must hold an integer$"


def make(testing, *specs):
    """Single-variable polynomials on a fresh allocator; a spec is a kind or (kind, name, lower, upper)."""
    full = [s if isinstance(s, tuple) else (s, None, None, None) for s in specs]
    return testing.make_variables(full)


def test_variable_type_entries():
    assert [(t.name, t.value) for t in VariableType] == [
        ("Binary", 0),
        ("Ising", 1),
        ("Integer", 2),
        ("Real", 3),
    ]
    assert str(B) == "Binary"
    assert repr(R) == "VariableType.Real"


def test_no_constructor():
    with pytest.raises(TypeError):
        Variable()


@pytest.mark.parametrize(
    "spec,text",
    [
        (B, "{name: q_0, id: 0, type: Binary}"),
        (S, "{name: s_0, id: 0, type: Ising}"),
        (I, "{name: n_0, id: 0, type: Integer, lower_bound: -inf, upper_bound: inf}"),
        ((I, None, 0, 10), "{name: n_0, id: 0, type: Integer, lower_bound: 0, upper_bound: 10}"),
        ((R, "r", -1.5, None), "{name: r, id: 0, type: Real, lower_bound: -1.5, upper_bound: inf}"),
        ((B, "b", 0, 5), "{name: b, id: 0, type: Binary}"),
    ],
)
def test_text_forms(testing, spec, text):
    (x,) = make(testing, spec)
    v = x.as_variable()
    assert str(v) == text
    assert repr(v) == f"Variable({text})"


def test_properties(testing):
    x, n = make(testing, B, (I, "count", 1, 4))
    v = n.as_variable()
    assert (v.id, v.type, v.name, v.lower_bound, v.upper_bound) == (1, I, "count", 1.0, 4.0)
    assert x.as_variable().lower_bound is None
    with pytest.raises(AttributeError):
        v.id = 3


def test_rename_shows_in_polynomials(testing):
    x, y = make(testing, B, B)
    p = x + y
    x.as_variable().name = "alpha"
    assert str(p) == "alpha + q_1"
    assert x.name == "alpha"


class TestBounds:
    def test_lower_above_upper_refused(self, testing):
        (n,) = make(testing, (I, None, None, 3))
        v = n.as_variable()
        with pytest.raises(ValueError, match="^the lower bound must be less than or equal to the upper bound$"):
            v.lower_bound = 5
        assert v.lower_bound is None
        v.lower_bound = 3
        assert v.lower_bound == 3.0

    def test_upper_below_lower_refused(self, testing):
        (r,) = make(testing, (R, None, 2, None))
        v = r.as_variable()
        for bad in (1, float("nan")):
            with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
                v.upper_bound = bad
        assert v.upper_bound is None

    def test_none_removes_and_kinds_without_bounds_ignore(self, testing):
        x, r = make(testing, B, (R, None, 0, 1))
        xv, rv = x.as_variable(), r.as_variable()
        xv.upper_bound = 1
        assert xv.upper_bound is None
        rv.lower_bound = None
        rv.upper_bound = None
        assert (rv.lower_bound, rv.upper_bound) == (None, None)
        rv.upper_bound = 7  # any object convertible to float
        assert rv.upper_bound == 7.0
        with pytest.raises(TypeError):
            rv.lower_bound = "low"

    @pytest.mark.parametrize("kind", [I, R])
    @pytest.mark.parametrize("side", ["lower_bound", "upper_bound"])
    def test_nan_refused_without_other_bound(self, testing, kind, side):
        (p,) = make(testing, kind)
        v = p.as_variable()
        with pytest.raises(ValueError, match=f"^the {side.split('_')[0]} bound must not be NaN$"):
            setattr(v, side, float("nan"))
        assert (v.lower_bound, v.upper_bound) == (None, None)

    @pytest.mark.parametrize(
        "kept,side,value",
        [
            ((None, None), "lower_bound", INF), ((None, None), "upper_bound", -INF),
            ((0.2, None), "upper_bound", 0.8), ((None, 0.8), "lower_bound", 0.2),
        ],
    )
    def test_integer_bounds_without_an_integer_refused(self, testing, kept, side, value):
        (n,) = make(testing, (I, None, *kept))
        v = n.as_variable()
        with pytest.raises(ValueError, match=INTEGER_BOUNDS):
            setattr(v, side, value)
        assert (v.lower_bound, v.upper_bound) == kept
        (r,) = make(testing, (R, None, *kept))  # a Real variable takes them
        setattr(r.as_variable(), side, value)
        assert getattr(r.as_variable(), side) == value

    @pytest.mark.parametrize("bounds", [(INF, INF), (-INF, -INF), (0.2, 0.8), (INF, None), (None, -INF)])
    def test_integer_bounds_without_an_integer_refused_at_creation(self, bounds):
        g = zandrel.VariableGenerator()
        with pytest.raises(ValueError, match=INTEGER_BOUNDS):
            g.scalar(I, bounds)
        with pytest.raises(ValueError, match=INTEGER_BOUNDS):
            g.array(I, 2, bounds)
        assert g.variables == []
        assert g.scalar(I, (0.2, 1.8)).lower_bound == 0.2  # holds 1
        assert g.scalar(R, bounds).as_variable().lower_bound == bounds[0]

    def test_change_seen_through_every_handle(self, testing):
        (n,) = make(testing, I)
        n.as_variable().upper_bound = 9
        assert n.upper_bound == 9.0
        assert n.variables[0].upper_bound == 9.0


def test_equality(testing):
    x, y = make(testing, B, B)
    (other,) = make(testing, B)
    assert x.as_variable() == x.as_variable()
    assert x.as_variable() == (x + y).variables[0]
    assert x.as_variable() != y.as_variable()
    assert not (x.as_variable() == other.as_variable())
    assert x.as_variable() != other.as_variable()
    assert x.as_variable() != "q_0"
    assert not (x.as_variable() == 0)


class TestReprPretty:
    def test_binary(self, testing):
        (x,) = make(testing, B)
        p = Printer()
        assert x.as_variable()._repr_pretty_(p, False) is None
        assert p.calls == [
            ("group", 4, "Variable({", "})"),
            ("breakable", ""),
            ("text", '"name": q_0,'),
            ("breakable",),
            ("text", '"id": 0,'),
            ("breakable",),
            ("text", '"type": Binary,'),
            ("breakable", ""),
            ("exit", None, None, None),
        ]

    def test_bounded_and_cycle(self, testing):
        (r,) = make(testing, (R, None, None, 2.5))
        p = Printer()
        r.as_variable()._repr_pretty_(p, False)
        texts = [c[1] for c in p.calls if c[0] == "text"]
        assert texts[-2:] == ['"lower_bound": -inf,', '"upper_bound": 2.5,']
        p = Printer()
        r.as_variable()._repr_pretty_(p, True)
        assert p.calls == [("text", "Variable(...)")]

    def test_cycle_must_be_bool(self, testing):
        (x,) = make(testing, B)
        with pytest.raises(TypeError):
            x.as_variable()._repr_pretty_(Printer(), 1)
