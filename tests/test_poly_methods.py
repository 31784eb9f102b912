import math
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Poly, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"
NUMBER_TEXT = "^only constant Poly can be converted to a number value$"
BOOL_TEXT = "^only constant Poly with 0 or 1 can be converted to a bool value$"
NOT_VARIABLE = "^Not a single variable but a polynomial or constant$"
NAN = float("nan")


def make(testing, *specs):
    full = [s if isinstance(s, tuple) else (s, None, None, None) for s in specs]
    return testing.make_variables(full)


def terms(p):
    return list(p.as_dict().items())


class TestNumbers:
    def test_len(self, testing):
        (x,) = make(testing, B)
        assert len(Poly()) == 0
        assert len(x + 1) == 2

    @pytest.mark.parametrize("value,expected", [(2.7, 2), (-2.7, -2), (0, 0), (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31))])
    def test_int(self, value, expected):
        assert int(Poly(value)) == expected
        assert Poly(value).__index__() == expected

    def test_index(self):
        assert [10, 20, 30][Poly(1)] == 20

    @pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 1e300, math.inf, -math.inf])
    def test_int_out_of_range(self, value):
        with pytest.raises(OverflowError, match="to a 32-bit integer$"):
            int(Poly(value))

    def test_int_nan(self):
        with pytest.raises(ValueError, match="^cannot convert nan to a 32-bit integer$"):
            int(Poly(NAN))

    def test_float(self, testing):
        (x,) = make(testing, B)
        assert float(Poly(3)) == 3.0
        assert float(Poly()) == 0.0
        for f in (int, float, lambda p: p.__index__()):
            with pytest.raises(ValueError, match=NUMBER_TEXT):
                f(x)
            with pytest.raises(ValueError, match=NUMBER_TEXT):
                f(Poly(1) + x)

    def test_bool(self, testing):
        (x,) = make(testing, B)
        assert bool(Poly()) is False
        assert bool(Poly(1)) is True
        assert bool(Poly(1 + 5e-11)) is True
        for p in (Poly(2), Poly(0.5), x, x * 1e-6 * 1e-6):
            with pytest.raises(ValueError, match=BOOL_TEXT):
                bool(p)
        with pytest.raises(ValueError, match=BOOL_TEXT):
            if x:
                pass


class TestText:
    @pytest.fixture
    def q(self, testing):
        return make(testing, (B, "q_0", None, None), (B, "q_1", None, None), (I, "n_0", None, None), (B, "q_2", None, None))

    def test_examples(self, q):
        q0, q1, n0, q2 = q
        p = 2.5 * q0 * n0**2 - q1 + 3
        assert str(p) == "2.5 q_0 n_0^2 - q_1 + 3"
        assert repr(p) == "Poly(2.5 q_0 n_0^2 - q_1 + 3)"
        assert p._repr_latex_() == "$\\displaystyle 2.5 q_0 n_0^2 - q_1 + 3$"
        assert str(-q0 * q1 + 0.5) == "- q_0 q_1 + 0.5"
        assert str(q0 / 3) == "0.333333333333333 q_0"
        assert str(Poly(-1 / 3)) == "-0.3333333333333333"
        assert str(Poly()) == "0"
        assert repr(Poly()) == "Poly(0)"
        assert Poly()._repr_latex_() == "$\\displaystyle 0$"

    @pytest.mark.parametrize(
        "build,text",
        [
            (lambda q0, q1, n0, q2: q0 * 1.00000000005, "q_0"),
            (lambda q0, q1, n0, q2: q0 * 1.0000000002, "1.0000000002 q_0"),
            (lambda q0, q1, n0, q2: q1 - q0, "- q_0 + q_1"),
            (lambda q0, q1, n0, q2: q0 - q1, "q_0 - q_1"),
            (lambda q0, q1, n0, q2: q1 * q2 + q0 * q2, "q_0 q_2 + q_1 q_2"),
            (lambda q0, q1, n0, q2: 1 + q2 + q0 * q1, "q_0 q_1 + q_2 + 1"),
            (lambda q0, q1, n0, q2: n0**12, "n_0^12"),
            (lambda q0, q1, n0, q2: q0 * NAN, "- nan q_0"),
            (lambda q0, q1, n0, q2: q0 * math.inf - 2, "inf q_0 - 2"),
            (lambda q0, q1, n0, q2: q0 * 1e20 + 1e20, "1e+20 q_0 + 1e+20"),
            (lambda q0, q1, n0, q2: Poly(NAN), "nan"),
        ],
    )
    def test_forms(self, q, build, text):
        assert str(build(*q)) == text

    def test_many_variables_names(self, testing):
        xs = make(testing, *[B] * 11)
        assert str(xs[9] + xs[10]) == "q_9 + q_{10}"
        assert xs[10]._repr_latex_() == "$\\displaystyle q_{10}$"


class TestIteration:
    def test_terms(self, testing):
        x, y, n = make(testing, B, B, I)
        items = list(3 * x * y + 2)
        assert [(tuple(v.id for v in t), c) for t, c in items] == [((0, 1), 3.0), ((), 2.0)]
        assert all(isinstance(v, Poly) and v.is_variable() for v in items[0][0])
        ((t, c),) = list(n**2)
        assert [v.id for v in t] == [2, 2] and c == 1.0
        assert list(Poly()) == []

    def test_iterator_protocol(self, testing):
        (x,) = make(testing, B)
        it = iter(x + 1)  # the temporary stays alive through the iterator
        assert iter(it) is it
        assert next(it)[1] == 1.0
        assert next(it) == ((), 1.0)
        with pytest.raises(StopIteration):
            next(it)
        with pytest.raises(StopIteration):
            next(it)
        with pytest.raises(TypeError):
            Poly.Iterator()

    @pytest.mark.parametrize("change", ["p += z", "p -= x", "p *= 0", "p |= True", "p **= 2", "p &= False"])
    def test_structural_change_during_iteration_raises(self, testing, change):
        x, y, z = make(testing, I, I, I)
        p = x + y
        seen = []
        with pytest.raises(RuntimeError, match="^Poly changed during iteration$"):
            for t in p:
                seen.append(t)
                exec(change)
        assert len(seen) == 1

    def test_coefficient_change_during_iteration_is_seen(self, testing):
        x, y = make(testing, B, B)
        p = x + y
        coefs = []
        for _, c in p:
            coefs.append(c)
            p *= 2
        assert coefs == [1.0, 2.0]


class TestVariableAccessors:
    def test_read(self, testing):
        x, n = make(testing, B, (I, "count", 0, 7))
        assert (x.id, x.type, x.name, x.lower_bound, x.upper_bound) == (0, B, "q_0", None, None)
        assert (n.id, n.type, n.name, n.lower_bound, n.upper_bound) == (1, I, "count", 0.0, 7.0)
        assert (x * 1.00000000005).id == 0
        v = n.as_variable()
        assert isinstance(v, zandrel.Variable) and v.id == 1

    @pytest.mark.parametrize("attr", ["id", "type", "name", "lower_bound", "upper_bound"])
    def test_not_a_variable(self, testing, attr):
        x, n = make(testing, B, I)
        for p in (2 * x, -x, x + 1, n * n, Poly(1), Poly()):
            with pytest.raises(RuntimeError, match=NOT_VARIABLE):
                getattr(p, attr)
        with pytest.raises(RuntimeError, match=NOT_VARIABLE):
            (x + 1).as_variable()
        if attr not in ("id", "type"):
            with pytest.raises(RuntimeError, match=NOT_VARIABLE):
                setattr(2 * x, attr, "z" if attr == "name" else None)

    def test_read_only(self, testing):
        (x,) = make(testing, B)
        for attr in ("id", "type", "variables"):
            with pytest.raises(AttributeError):
                setattr(x, attr, 1)

    def test_rename(self, testing):
        x, y = make(testing, B, B)
        p = x + y
        x.name = "flag"
        assert str(p) == "flag + q_1"
        assert p.variables[0].name == "flag"

    def test_bounds(self, testing):
        x, r = make(testing, B, (R, None, None, 1))
        x.lower_bound = 5
        assert x.lower_bound is None
        with pytest.raises(ValueError, match="^the lower bound must be less than or equal to the upper bound$"):
            r.lower_bound = 2
        assert r.lower_bound is None
        r.lower_bound = -1
        with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
            r.upper_bound = -2
        assert r.upper_bound == 1.0
        r.upper_bound = None
        r.lower_bound = None
        assert (r.lower_bound, r.upper_bound) == (None, None)
        with pytest.raises(ValueError, match="^the lower bound must not be NaN$"):
            r.lower_bound = NAN  # also without another bound: never stored
        assert r.lower_bound is None
        (n,) = make(testing, I)
        n.upper_bound = 2.5  # no integrality test on bounds
        assert n.upper_bound == 2.5

    def test_variables(self, testing):
        x, y = make(testing, B, B)
        p = y + x * y + 1
        assert [v.id for v in p.variables] == [0, 1]
        assert all(isinstance(v, zandrel.Variable) for v in p.variables)
        assert Poly(3).variables == []
        assert Poly().variables == []


class TestEvaluate:
    @pytest.mark.parametrize("kind,default", [(B, 0), (S, -1), (I, 0), (R, 0)])
    def test_defaults(self, testing, kind, default):
        (x,) = make(testing, kind)
        values = testing.make_values(x, [])
        assert (2 * x + 1).evaluate(values) == 1.0 + 2 * default

    def test_values_and_default_argument(self, testing):
        x, r = make(testing, I, R)
        v = testing.make_values(x, [3])
        assert (2 * x + 1).evaluate(v) == 7.0
        assert (2 * r + 1).evaluate(v, 5) == 11.0
        assert (2 * r + 1).evaluate(values=v, default=5.0) == 11.0
        assert (x * r).evaluate(testing.make_values(x, [NAN, 2]), 4) == 8.0
        assert Poly().evaluate(v) == 0.0

    def test_partial(self, testing):
        x, y = make(testing, B, B)
        result = (x + y).evaluate(testing.make_values(x, [1, NAN]), None)
        assert isinstance(result, Poly)
        assert result == y + 1
        assert (x + y).evaluate(testing.make_values(x, []), default=None) == x + y
        assert terms((3 * x * y).evaluate(testing.make_values(x, [NAN, 1]), None)) == [((0,), 3.0)]

    def test_allocators(self, testing):
        (x,) = make(testing, B)
        (w_var,) = make(testing, B)
        w = testing.make_values(w_var, [1])
        assert Poly(4).evaluate(w) == 4.0
        assert Poly(4).evaluate(testing.make_values(None, [1])) == 4.0
        assert x.evaluate(testing.make_values(None, [1])) == 1.0
        for args in ((w,), (w, 2.0), (w, None)):
            with pytest.raises(ValueError, match=MISMATCH):
                x.evaluate(*args)

    def test_out_of_bounds_warning(self, testing):
        (x,) = make(testing, B)
        v = testing.make_values(x, [0.5])
        with pytest.warns(Warning, match=r"^Substituting variable q_0 with 0.5 is out of bounds\.$") as record:
            assert (2 * x).evaluate(v) == 1.0
        assert len(record) == 1 and record[0].category is Warning
        (n,) = make(testing, (I, None, 0, 2))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert (n**2).evaluate(testing.make_values(n, []), 3) == 9.0
            assert (n**2).evaluate(testing.make_values(n, [3]), None) == 9
        assert [str(w.message) for w in caught] == ["Substituting variable n_0 with 3 is out of bounds."] * 4

    def test_decode(self, testing):
        x, y = make(testing, B, B)
        (other,) = make(testing, B)
        w = testing.make_values(other, [1, 1])
        message = (
            r"^Poly\.decode is deprecated since zandrel v1\.0\.0 and will no longer support in the near future\.\n"
            r"Use Poly\.evaluate instead\. Please see the migration guide for details: https://\S+/docs/zandrel/v1/migration\.html$"
        )
        with pytest.warns(DeprecationWarning, match=message):
            assert (x + 2 * y).decode(w) == 3.0
        with pytest.warns(DeprecationWarning):
            assert (x + 2 * y).decode(testing.make_values(x, [1]), 0) == 1.0
        with pytest.warns(DeprecationWarning):
            assert (x + y).decode(values=testing.make_values(x, [1]), default=None) == y + 1

    def test_refused_arguments(self, testing):
        (x,) = make(testing, B)
        v = testing.make_values(x, [1])
        for args in (([1.0],), (v, "a"), (None,)):
            with pytest.raises(TypeError):
                x.evaluate(*args)


class TestSubstitute:
    def test_numbers(self, testing):
        x, y = make(testing, R, R)
        assert (x * y).substitute({x: 2}) == 2 * y
        assert terms((x * y + y).substitute({x: 0})) == [((1,), 1.0)]
        assert (x + y).substitute({}) == x + y
        assert (x + y).substitute({x: Poly(3), y: Poly()}) == 3
        assert (x + y).substitute({x: np.float64(0.5), y: True}) == 1.5

    def test_polynomials(self, testing):
        x, y, z = make(testing, B, B, B)
        assert (x * y).substitute({x: y}) == y
        result = (x + y).substitute({x: 1, y: z})
        assert terms(result) == [((), 1.0), ((2,), 1.0)]
        n, m = make(testing, I, I)
        assert terms((n**2).substitute({n: m + 1})) == [((1, 1), 1.0), ((1,), 2.0), ((), 1.0)]
        (b,) = testing.add_variables(n, [(B, None, None, None)])
        assert terms((n**2).substitute({n: b + 1})) == [((2,), 3.0), ((), 1.0)]

    def test_later_key_wins(self, testing):
        (x,) = make(testing, R)
        assert x.substitute({x: 1, x * 1.00000000005: 2}) == 2

    def test_dict_subclass(self, testing):
        x, y = make(testing, B, B)

        class Mapping(dict):
            pass

        assert (x + y).substitute(Mapping({x: 1})) == y + 1

    def test_out_of_bounds_warning(self, testing):
        (s,) = make(testing, S)
        with pytest.warns(Warning, match=r"^Substituting variable s_0 with 0 is out of bounds\.$"):
            assert s.substitute({s: 0}) == 0

    def test_key_errors(self, testing):
        x, y = make(testing, B, B)
        with pytest.raises(TypeError, match="^key must be a single variable$"):
            x.substitute({2 * x: 1})
        with pytest.raises(TypeError, match="^key must be a single variable$"):
            x.substitute({x: y, x + y: 1})
        for bad in ({"x": 1}, {x: "1"}, {x: None}, [(x, 1)], {1: x}):
            with pytest.raises(TypeError, match="substitute"):
                x.substitute(bad)

    def test_allocators(self, testing):
        x, y = make(testing, B, B)
        (other,) = make(testing, B)
        for mapping in ({x: 1, other: 1}, {other: 1}, {x: y, other: 1}, {other: other}):
            with pytest.raises(ValueError, match=MISMATCH):
                (x + y).substitute(mapping)
        # A value of another allocator replacing a variable, while others stay, is refused too.
        with pytest.raises(ValueError, match=MISMATCH):
            (x + y).substitute({x: other})
        assert Poly(3).substitute({other: 1}) == 3


class TestShape:
    def test_predicates(self, testing):
        x, y = make(testing, B, B)
        cases = [
            (Poly(), (True, False, True, True, -1)),
            (Poly(3), (True, False, True, True, 0)),
            (x, (False, True, True, True, 1)),
            (2 * x, (False, False, True, True, 1)),
            (x * y + x, (False, False, False, True, 2)),
            (x * y * (make(testing, B)[0] * 0 + 1), (False, False, False, True, 2)),
        ]
        for p, expected in cases:
            assert (p.is_number(), p.is_variable(), p.is_linear(), p.is_quadratic(), p.degree()) == expected
        (n,) = make(testing, I)
        assert (n**3).degree() == 3 and not (n**3).is_quadratic()

    def test_as_dict(self, testing):
        x, y = make(testing, B, B)
        p = 3 * x * y + 2
        assert p.as_dict() == {(0, 1): 3.0, (): 2.0}
        assert p.asdict() == p.as_dict()
        assert all(type(k) is tuple and all(type(i) is int for i in k) for k in p.as_dict())
        assert Poly().as_dict() == {}
        assert "alias of :meth:`~zandrel.Poly.as_dict`" in Poly.asdict.__doc__
