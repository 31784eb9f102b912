"""VariableGenerator: kinds by member or name, automatic names, ids, bounds and argument checks."""
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableGenerator, VariableType

from nested_lists import flat

B, S, N, X = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
BOUNDS_WARNING = "setting `bounds` will be ignored when Binary or Ising is specified."


def records(g):
    return [(v.name, v.id, v.type) for v in g.variables]


def names(g):
    return [v.name for v in g.variables]


@pytest.fixture
def g():
    return VariableGenerator()


def test_naming_call_by_call(g, recwarn):
    assert str(g.scalar(B)) == "q_0"
    assert str(g.scalar("Binary")) == "q_1"
    g.array(B, 3)
    g.array(B, (2, 2))
    n = g.scalar(N, bounds=(0, 10))
    g.array(X, 12, name="y")
    s = g.array("Ising", ())
    assert names(g) == (
        ["q_0", "q_1", "q'_0", "q'_1", "q'_2", "q''_{0,0}", "q''_{0,1}", "q''_{1,0}", "q''_{1,1}", "n_0"]
        + [f"y_{i}" for i in range(10)]
        + ["y_{10}", "y_{11}", "s"]
    )
    assert [v.id for v in g.variables] == list(range(23))
    assert (n.lower_bound, n.upper_bound) == (0, 10)
    assert [v.type for v in g.variables] == [B] * 9 + [N] + [X] * 12 + [S]
    assert str(s.to_list()) == "s" and isinstance(s.to_list(), Poly)
    assert len(recwarn) == 0


def test_array_first_takes_the_prefix_before_the_scalar_stem(g):
    g.array(B, 2)
    g.scalar(B)
    g.scalar(B)
    g.array(B, 1)
    g.array(B, 1)
    assert names(g) == ["q_0", "q_1", "q'_0", "q'_1", "q''_0", "q'''_0"]


def test_kinds_have_their_own_prefixes(g):
    for kind in (B, S, N, X):
        g.array(kind, 1)
        g.array(kind, 1)
        g.scalar(kind)
    assert names(g) == ["q_0", "q'_0", "q''_0", "s_0", "s'_0", "s''_0", "n_0", "n'_0", "n''_0", "x_0", "x'_0", "x''_0"]


def test_scalar_counter_continues_past_nine(g):
    for _ in range(11):
        g.scalar(S)
    assert names(g)[9:] == ["s_9", "s_{10}"]


@pytest.mark.parametrize(
    "shape, expected",
    [
        (11, [f"q_{i}" for i in range(10)] + ["q_{10}"]),
        ((1, 1), ["q_{0,0}"]),
        ((2, 1, 2), ["q_{0,0,0}", "q_{0,0,1}", "q_{1,0,0}", "q_{1,0,1}"]),
        ((1, 12), [f"q_{{0,{i}}}" for i in range(12)]),
        ((), ["q"]),
    ],
)
def test_array_names_carry_the_index(g, shape, expected):
    a = g.array(B, shape)
    assert names(g) == expected
    assert [str(p) for p in flat(a.to_list())] == expected


def test_named_array_and_scalar(g):
    g.array(N, (2,), name="k")
    g.array(N, (), name="k")
    g.scalar(N, name="k")
    g.scalar(B, name="")
    assert names(g) == ["k_0", "k_1", "k", "k", "q_0"]


def test_elements_are_monomials_of_consecutive_ids(g):
    g.scalar(B)
    a = g.array(N, (2, 3))
    ids = [p.id for p in flat(a.to_list())]
    assert ids == list(range(1, 7))
    assert all(p.is_variable() for p in flat(a.to_list()))


def test_empty_shape_consumes_the_prefix(g):
    a = g.array(B, (2, 0))
    assert a.to_list() == [] and g.variables == []
    g.array(B, 0)
    g.array(B, 1)
    assert names(g) == ["q''_0"]


@pytest.mark.parametrize("name", ["Binary", "BINARY", "binary", "bInArY"])
def test_type_names_ignore_case(g, name):
    assert g.scalar(name).type == B


@pytest.mark.parametrize("name", ["bin", " Binary", "Binary ", "Binar", "Reals", ""])
def test_bad_type_names(g, name):
    msg = f"conversion from string {name} to enum type VariableType failed"
    with pytest.raises(ValueError) as e:
        g.scalar(name)
    assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        g.array(name, 2)
    assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        g.array(name, 2, 3)
    assert str(e.value) == msg
    assert g.variables == []


@pytest.mark.parametrize("kind", [None, 0, 1.0, b"Binary"])
def test_type_of_wrong_kind(g, kind):
    with pytest.raises(TypeError):
        g.scalar(kind)


@pytest.mark.parametrize("kind", [B, S])
@pytest.mark.parametrize("bounds", [(0, None), (None, 1), (0, 1)])
def test_bounds_ignored_for_binary_and_ising(g, kind, bounds):
    with pytest.warns(Warning) as record:
        p = g.scalar(kind, bounds)
    assert [str(w.message) for w in record] == [BOUNDS_WARNING]
    assert p.lower_bound is None and p.upper_bound is None
    with pytest.warns(Warning) as record:
        a = g.array(kind, (2, 3), bounds)
    assert [str(w.message) for w in record] == [BOUNDS_WARNING]
    assert all(v.lower_bound is None and v.upper_bound is None for v in g.variables)
    assert len(flat(a.to_list())) == 6


def test_no_bounds_no_warning(g):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.scalar(B, (None, None))
        g.array(S, 3, (None, None))
        g.array(B, 2, 3)


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ((0, 10), (0, 10)),
        ((None, 3), (None, 3)),
        ((-1.5, None), (-1.5, None)),
        ((np.int64(2), np.float32(4.5)), (2, 4.5)),
        ((False, True), (0, 1)),
        ((3, 3), (3, 3)),
    ],
)
@pytest.mark.parametrize("kind", [N, X])
def test_bounds_of_integer_and_real(g, kind, bounds, expected):
    p = g.scalar(kind, bounds)
    assert (p.lower_bound, p.upper_bound) == expected
    g.array(kind, (2, 2), bounds)
    g.array(kind, (), bounds, "z")
    assert all((v.lower_bound, v.upper_bound) == expected for v in g.variables)
    assert len(g.variables) == 6


def test_bounds_through_index_and_float_protocols(g):
    class Idx:
        def __index__(self):
            return 2

    class Flt:
        def __float__(self):
            return 7.5

    p = g.scalar(X, (Idx(), Flt()))
    assert (p.lower_bound, p.upper_bound) == (2, 7.5)


@pytest.mark.parametrize("bounds", [(5, 1), (float("nan"), 1), (0, float("nan"))])
def test_crossed_bounds(g, bounds):
    with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
        g.scalar(N, bounds)
    with pytest.raises(ValueError, match="^the upper bound must be greater than or equal to the lower bound$"):
        g.array(X, (2, 2), bounds)
    assert g.variables == []
    # The counter value and the array prefix stay consumed.
    p = g.scalar(N)
    assert (str(p), p.id) == ("n_1", 0)
    g.array(X, 1)
    assert names(g)[-1] == "x'_0"


def test_crossed_bounds_on_fresh_generator_then_scalar(g):
    with pytest.raises(ValueError):
        g.scalar(N, (5, 1))
    p = g.scalar(N)
    assert (str(p), p.id) == ("n_1", 0)


def test_crossed_bounds_on_empty_array_create_nothing(g):
    a = g.array(N, (0, 2), (5, 1))
    assert a.to_list() == [] and g.variables == []


@pytest.mark.parametrize("bounds", [(), (1,), (0, 1, 2), (0, "1"), ("a", None), (0, [1])])
def test_invalid_bounds(g, bounds):
    msg = f"invalid 'bounds': {bounds}"
    with pytest.raises(ValueError) as e:
        g.scalar(N, bounds)
    assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        g.array(B, 2, bounds)
    assert str(e.value) == msg
    assert g.variables == []


@pytest.mark.parametrize("bounds", [[0, 1], None, 1.0])
def test_bounds_not_a_tuple(g, bounds):
    with pytest.raises(TypeError):
        g.scalar(N, bounds)
    with pytest.raises(TypeError):
        g.scalar(N, bounds=bounds)


def test_bounds_list_sends_array_to_the_shape_form(g):
    with pytest.raises(ValueError) as e:
        g.array(N, 3, [0, 1])
    assert str(e.value) == "invalid 'shape': (3, [0, 1])"


def test_check_order(g):
    # array: shape, then bounds, then the type name; scalar: bounds, then the type name.
    with pytest.raises(ValueError, match="shape"):
        g.array("bad", (2, -1), (1, 2, 3))
    with pytest.raises(ValueError, match="bounds"):
        g.array("bad", 2, (1, 2, 3))
    with pytest.raises(ValueError, match="bounds"):
        g.scalar("bad", (1, 2, 3))
    with pytest.raises(ValueError, match="shape"):
        g.array("bad", 2.0)
    assert g.variables == []


def test_shape_forms(g):
    cases = [
        (g.array(B, 2, 3), 6),
        (g.array(B, (2, 3)), 6),
        (g.array(B, shape=(2, 3)), 6),
        (g.array(B, np.int64(3)), 3),
        (g.array(B, (np.int64(2), np.uint8(2))), 4),
        (g.array(B, ("2", True)), 2),
        (g.array(B), 1),
        (g.array(B, ()), 1),
    ]
    assert [len(flat(a.to_list())) for a, _ in cases] == [n for _, n in cases]
    assert isinstance(cases[0][0], PolyArray)


def test_shape_form_with_ints_has_no_bounds(g):
    g.array(N, 2, 3)
    assert names(g)[:2] == ["n_{0,0}", "n_{0,1}"]
    assert all(v.lower_bound is None for v in g.variables)


def test_numpy_shape_with_positional_bounds_goes_to_the_shape_form(g):
    with pytest.raises(ValueError) as e:
        g.array(N, np.int64(3), (0, 1))
    assert str(e.value) == f"invalid 'shape': {(np.int64(3), (0, 1))}"
    a = g.array(N, np.int64(3), bounds=(0, 1))
    assert len(a.to_list()) == 3
    assert all((v.lower_bound, v.upper_bound) == (0, 1) for v in g.variables)


@pytest.mark.parametrize(
    "args, message",
    [
        ((-1,), "negative dimensions are not allowed"),
        ((3.0,), "invalid 'shape': (3.0,)"),
        (((2, -1),), "invalid 'shape': (2, -1)"),
        (((2, 1.5),), "invalid 'shape': (2, 1.5)"),
        (((2, "x"),), "invalid 'shape': (2, 'x')"),
        (((2, None),), "invalid 'shape': (2, None)"),
        (([2, 3],), "invalid 'shape': ([2, 3],)"),
        ((2, -3), "invalid 'shape': (2, -3)"),
        ((2, 3, (0, 1), "n", 4), "invalid 'shape': (2, 3, (0, 1), 'n', 4)"),
        ((2, (0, 1), 5), "invalid 'shape': (2, (0, 1), 5)"),
    ],
)
def test_invalid_shapes(g, args, message):
    with pytest.raises(ValueError) as e:
        g.array(B, *args)
    assert str(e.value) == message
    assert g.variables == []


def test_keyword_arguments_of_the_wrong_kind(g):
    with pytest.raises(TypeError):
        g.array(B, shape=[2, 3])
    with pytest.raises(TypeError):
        g.array(B, 2, name=3)
    with pytest.raises(TypeError):
        g.scalar(B, name=None)


def test_two_generators_are_independent():
    g1, g2 = VariableGenerator(), VariableGenerator()
    x, y = g1.scalar(B), g2.scalar(B)
    assert (str(x), x.id) == (str(y), y.id) == ("q_0", 0)
    with pytest.raises(ValueError, match="different variable allocator"):
        x + y
    assert len(g1.variables) == len(g2.variables) == 1


def test_variables_lists_other_records_of_the_allocator(g, testing):
    x = g.scalar(N)
    testing.add_variables(x, [(X, "aux", 0.0, 1.0)])
    g.scalar(B)
    assert records(g) == [("n_0", 0, N), ("aux", 1, X), ("q_0", 2, B)]
    assert all(isinstance(v, zandrel.Variable) for v in g.variables)
    assert g.variables is not g.variables


def test_large_array_names(g):
    a = g.array(B, 1000, 3)
    vs = g.variables
    assert len(vs) == 3000
    assert (vs[0].name, vs[2999].name, vs[1234].name) == ("q_{0,0}", "q_{999,2}", "q_{411,1}")
    assert vs[2999].id == 2999
    assert len(a.to_list()) == 1000
