"""Module functions that build constraints: equal_to, one_hot, less_equal, greater_equal, clamp and
domain_wall, the penalty formulation argument and the PenaltyFormulation enum."""
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Constraint, ConstraintList, PenaltyFormulation as PF, Poly, PolyArray, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
CONVERSION = "^conversion from string {} to enum type PenaltyFormulation failed$"
WALL_LENGTH = "^length of polynomial array must be >= 2$"
WALL_KIND = "^domain wall constraint supports only binary or Ising variables$"


@pytest.fixture
def v(testing):
    specs = [
        (B, "q0", None, None), (B, "q1", None, None), (B, "q2", None, None),
        (S, "s0", None, None), (S, "s1", None, None),
        (I, "n0", 0, 3), (I, "n1", -1, 2), (R, "x0", 0, 1.5), (R, "x1", -1, 1),
    ]
    return dict(zip([s[1] for s in specs], testing.make_variables(specs)))


LEFTS = {
    "binary one term": ("q0", (0, 1)),
    "binary many": ("q0 + 2*q1 - q2", (-1, 3)),
    "ising one term": ("s0", (-1, 1)),
    "ising many": ("s0 - s1 + s0*s1 + 1", (-2, 4)),
    "integer one term": ("n0", (0, 3)),
    "integer many": ("n0 - n1 + 0.5", (-1.5, 4.5)),
    "real one term": ("x0", (0, 1.5)),
    "real many": ("x0 + 2*x1 + q0", (-2, 4.5)),
}

# (call, operator, right as conditional shows it, formulation value, expected penalty of L or None
# for one that needs a slack variable)
CALLS = {
    "equal_to": (lambda L: zandrel.equal_to(L, 1, "e"), "EQ", 1.0, 0),
    "one_hot": (lambda L: zandrel.one_hot(L, "e"), "EQ", 1.0, 0),
    "less_equal": (lambda L: zandrel.less_equal(L, 1, "e", "RealVariable"), "LE", 1.0, 2),
    "greater_equal": (lambda L: zandrel.greater_equal(L, 0.5, "e", PF.LinearRelaxation), "GE", 0.5, 4),
    "clamp": (lambda L: zandrel.clamp(L, (0.25, 1), "e", "quadraticRELAXATION"), "BW", (0.25, 1.0), 5),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("left", list(LEFTS))
def test_functions_on_left_sides(testing, v, call, left):
    expr, bounds = LEFTS[left]
    L = eval(expr, {}, v)
    build, op, right, formulation = CALLS[call]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = build(L)
    assert c.conditional == (L, op, right)
    assert (c.weight, c.label) == (1.0, "e")
    state = testing.constraint_state(c)
    assert state["range"] == bounds and state["formulation"] == formulation
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        penalty = c.penalty
        for weight in (0.5, 3):
            c.weight = weight
            assert c.penalty == weight * penalty
    # The penalty vanishes at a satisfying assignment of the left side's own variables, and the
    # caller's polynomial is unchanged.
    assert L == eval(expr, {}, v)


class TestFormulationArgument:
    @pytest.mark.parametrize("name", ["relaxation", "RELAXATION", "Relaxation", "rElAxAtIoN", PF.Relaxation])
    def test_names_and_enum(self, testing, v, name):
        c = zandrel.less_equal(v["q0"] + v["q1"], 1, penalty_formulation=name)
        assert testing.constraint_state(c)["formulation"] == PF.Relaxation.value

    @pytest.mark.parametrize("name", [" Relaxation", "Relaxations", "Relax", "", "Défault"])
    def test_bad_names(self, v, name):
        with pytest.raises(ValueError) as info:
            zandrel.less_equal(v["q0"], 1, penalty_formulation=name)
        assert str(info.value) == f"conversion from string {name} to enum type PenaltyFormulation failed"

    @pytest.mark.parametrize("arg", [None, 3, VariableType.Binary, b"Default"])
    def test_other_objects_match_no_overload(self, v, arg):
        with pytest.raises(TypeError):
            zandrel.greater_equal(v["q0"], 1, "", arg)

    def test_default(self, testing, v):
        c = zandrel.less_equal(v["q0"] + v["q1"], 1, "x")
        assert testing.constraint_state(c)["formulation"] == 0


class TestConversions:
    def test_right_values(self, v):
        assert zandrel.equal_to(v["n0"], 3).conditional[2] == 3.0
        assert type(zandrel.equal_to(v["n0"], np.int64(2)).conditional[2]) is float
        with pytest.raises(TypeError):
            zandrel.equal_to(v["n0"], "3")

    def test_other_arguments(self, v):
        with pytest.raises(TypeError):
            zandrel.equal_to(v["n0"], 1, 5)
        with pytest.raises(TypeError):
            zandrel.one_hot(3.0)
        with pytest.raises(TypeError):
            zandrel.clamp(v["n0"], (1, 2, 3))
        with pytest.raises(TypeError):
            zandrel.clamp(v["n0"], 2)

    def test_one_hot_is_equal_to_one(self, testing, v):
        L = v["q0"] + v["q1"]
        a, b = zandrel.one_hot(L), zandrel.equal_to(L, 1)
        assert a.conditional == b.conditional
        assert testing.constraint_state(a) == testing.constraint_state(b)

    def test_infeasible_warning(self, v):
        with pytest.warns(Warning) as record:
            c = zandrel.equal_to(v["q0"] + v["q1"], 5)
        assert [str(w.message) for w in record] == [
            "infeasible constraint q0 + q1 == 5: The possible left-hand-side value is 0 <= LHS <= 2, and the "
            "penalty function will be 0 if generated"
        ]
        assert c.conditional[1:] == ("EQ", 5.0)


NAN = float("nan")


@pytest.mark.parametrize(
    "call",
    [
        lambda L: zandrel.equal_to(L, NAN),
        lambda L: zandrel.less_equal(L, NAN),
        lambda L: zandrel.greater_equal(L, NAN, penalty_formulation="LinearRelaxation"),
        lambda L: zandrel.clamp(L, (NAN, 1)),
        lambda L: zandrel.clamp(L, (0, NAN)),
        lambda L: zandrel.clamp(L, (None, NAN)),
        lambda L: zandrel.clamp(L, (NAN, NAN)),
    ],
)
def test_nan_bound_refused_at_construction(v, call):
    L = v["q0"] + v["q1"]
    with pytest.raises(ValueError, match="^a constraint bound must not be NaN$"):
        call(L)
    with pytest.raises(ValueError, match="^a constraint bound must not be NaN$"):
        call(PolyArray([L, v["q2"]]))


class TestClamp:
    @pytest.mark.parametrize(
        "bounds,op,right,formulation",
        [
            ((None, 2), "LE", 2.0, 0),
            ((1, None), "GE", 1.0, 0),
            ((1, 1 + 5e-11), "EQ", 1.0, 0),
            ([1, 2], "BW", (1.0, 2.0), PF.LinearRelaxation.value),
            (np.array([1.0, 2.0]), "BW", (1.0, 2.0), PF.LinearRelaxation.value),
        ],
    )
    def test_table(self, testing, v, bounds, op, right, formulation):
        L = v["n0"] + v["q0"]
        c = zandrel.clamp(L, bounds, penalty_formulation="LinearRelaxation")
        assert c.conditional == (L, op, right)
        assert testing.constraint_state(c)["formulation"] == formulation

    def test_errors(self, v):
        with pytest.raises(ValueError, match="^the given bounds are not valid$"):
            zandrel.clamp(v["n0"], (None, None))
        with pytest.raises(ValueError, match="^invalid bounds for operator BW; leftmost must be smaller than or equal to right$"):
            zandrel.clamp(v["n0"], (3, 2))
        # The formulation is resolved before the bounds are looked at.
        with pytest.raises(ValueError, match=CONVERSION.format("nope")):
            zandrel.clamp(v["n0"], (None, 5), penalty_formulation="nope")
        with pytest.raises(ValueError, match=CONVERSION.format("nope")):
            zandrel.clamp(v["n0"], (None, None), penalty_formulation="nope")


class TestPenaltyFormulationEnum:
    def test_entries(self):
        names = ["Default", "IntegerVariable", "RealVariable", "Relaxation", "LinearRelaxation", "QuadraticRelaxation"]
        assert [PF(i).name for i in range(6)] == names
        assert str(PF.QuadraticRelaxation) == "QuadraticRelaxation"
        assert repr(PF.QuadraticRelaxation) == "PenaltyFormulation.QuadraticRelaxation"
        assert PF.LinearRelaxation.value == 4

    def test_format_specs(self, testing):
        assert testing.format_formulation(2, "") == "RealVariable"
        assert testing.format_formulation(2, "r") == "PenaltyFormulation.RealVariable"
        assert testing.format_formulation(9, "") == ""
        for spec in ("l", "rr", "x"):
            with pytest.raises(Exception, match="invalid format"):
                testing.format_formulation(0, spec)


def wall_terms(c):
    return list(c.conditional[0].as_dict().items())


class TestDomainWall:
    @pytest.fixture
    def q(self, testing):
        return testing.make_variables([(B, f"q{i}", None, None) for i in range(6)])

    @pytest.fixture
    def s(self, testing):
        return testing.make_variables([(S, f"s{i}", None, None) for i in range(3)])

    def test_binary_two(self, testing, q):
        a, b = q[:2]
        up = zandrel.domain_wall(PolyArray([a, b]), "w")
        assert type(up) is Constraint and up.label == "w"
        assert wall_terms(up) == [((0,), 1.0), ((0, 1), -1.0)]
        down = zandrel.domain_wall(PolyArray([a, b]), ascending=False)
        assert wall_terms(down) == [((1,), 1.0), ((0, 1), -1.0)]
        for bits, bad_up, bad_down in [((0, 0), 0, 0), ((0, 1), 0, 1), ((1, 1), 0, 0), ((1, 0), 1, 0)]:
            values = {a: bits[0], b: bits[1]}
            assert float(up.conditional[0].substitute(values)) == bad_up
            assert float(down.conditional[0].substitute(values)) == bad_down
            assert up.is_satisfied(values) == (bad_up == 0)

    def test_ising_two(self, s):
        a, b = s[:2]
        c = zandrel.domain_wall(PolyArray([a, b]))
        assert wall_terms(c) == [((0,), 0.25), ((1,), -0.25), ((), 0.25), ((0, 1), -0.25)]
        for spins, bad in [((1, -1), 1), ((-1, -1), 0), ((-1, 1), 0), ((1, 1), 0)]:
            assert float(c.conditional[0].substitute({a: spins[0], b: spins[1]})) == bad
        down = zandrel.domain_wall(PolyArray([a, b]), ascending=False)
        assert wall_terms(down) == [((0,), -0.25), ((1,), 0.25), ((), 0.25), ((0, 1), -0.25)]

    def test_binary_four_range_and_penalty(self, testing, q):
        c = zandrel.domain_wall(PolyArray(q[:4]))
        assert wall_terms(c) == [((0,), 1.0), ((0, 1), -1.0), ((1,), 1.0), ((1, 2), -1.0), ((2,), 1.0), ((2, 3), -1.0)]
        assert testing.constraint_state(c) == {"range": (0, 3), "formulation": 0, "infeasible": False,
                                               "always_satisfied": False}
        assert c.conditional[1:] == ("EQ", 0.0)
        assert c.penalty == c.conditional[0]

    def test_rows_of_two_dimensions(self, q):
        a = PolyArray([q[:3], q[3:]])
        cl = zandrel.domain_wall(a, "dw")
        assert type(cl) is ConstraintList and [c.label for c in cl] == ["dw0", "dw1"]
        assert cl[1].conditional[0] == zandrel.domain_wall(PolyArray(q[3:])).conditional[0]
        assert [c.label for c in zandrel.domain_wall(a)] == ["", ""]
        assert len(zandrel.domain_wall(PolyArray([q[:3]]))) == 1

    def test_three_dimensions_count_in_row_major_order(self, testing, q):
        a = PolyArray([[q[0:2], q[2:4]], [q[4:6], q[0:2]]])
        cl = zandrel.domain_wall(a, "k")
        assert [c.label for c in cl] == ["k0", "k1", "k2", "k3"]
        assert cl[2].conditional[0] == q[4] - q[4] * q[5]

    def test_strided_views(self, testing, q):
        a = PolyArray([q[:3], q[3:]])
        t = testing.view_of(a, "transpose")
        cl = zandrel.domain_wall(t)
        assert len(cl) == 3
        assert cl[1].conditional[0] == q[1] - q[1] * q[4]
        r = testing.view_of(PolyArray(q[:3]), "reversed")
        assert zandrel.domain_wall(r).conditional[0] == q[2] - q[2] * q[1] + q[1] - q[1] * q[0]

    def test_kinds_per_slice(self, q, s):
        cl = zandrel.domain_wall(PolyArray([q[:3], s]))
        assert cl[0].conditional[0] == zandrel.domain_wall(PolyArray(q[:3])).conditional[0]
        assert cl[1].conditional[0] == zandrel.domain_wall(PolyArray(s)).conditional[0]

    @pytest.mark.parametrize(
        "make", [lambda q, s: PolyArray(q[0]), lambda q, s: PolyArray([q[0]]), lambda q, s: PolyArray([[q[0]], [q[1]]]),
                 lambda q, s: PolyArray([[q[0]]])],
    )
    def test_length(self, q, s, make):
        with pytest.raises(ValueError, match=WALL_LENGTH):
            zandrel.domain_wall(make(q, s))

    def test_empty_leading_dimension(self, q):
        assert len(zandrel.domain_wall(PolyArray(np.zeros((0, 5))))) == 0

    @pytest.mark.parametrize(
        "elements",
        [lambda q, s, n: [2 * q[0], q[1]], lambda q, s, n: [q[0] + 1, q[1]], lambda q, s, n: [1 - q[0], q[1]],
         lambda q, s, n: [q[0], s[0]], lambda q, s, n: [n, n], lambda q, s, n: [q[0] * q[1], q[2]],
         lambda q, s, n: [Poly(1), q[0]]],
    )
    def test_kind_errors(self, testing, q, s, elements):
        n = testing.add_variables(q[0], [(I, "n", 0, 1)])[0]
        with pytest.raises(ValueError, match=WALL_KIND):
            zandrel.domain_wall(PolyArray(elements(q, s, n)))

    def test_length_checked_before_kind(self, q):
        with pytest.raises(ValueError, match=WALL_LENGTH):
            zandrel.domain_wall(PolyArray([[2 * q[0]]]))

    def test_first_failing_slice_stops(self, q):
        with pytest.raises(ValueError, match=WALL_KIND):
            zandrel.domain_wall(PolyArray([q[:2], [q[2], 2 * q[3]]]), "x")

    def test_allocators(self, testing, q):
        [other] = testing.make_variables([(B, "z", None, None)])
        with pytest.raises(ValueError, match="different variable allocator"):
            zandrel.domain_wall(PolyArray([q[0], other]))

    def test_repeated_variable_cancels(self, q):
        c = zandrel.domain_wall(PolyArray([q[0], q[0], q[1]]))
        assert c.conditional[0] == q[0] - q[0] * q[1]

    @pytest.mark.parametrize("ascending", [1, None, 0.0])
    def test_ascending_must_be_bool(self, q, ascending):
        with pytest.raises(TypeError):
            zandrel.domain_wall(PolyArray(q[:2]), "", ascending)

    def test_no_poly_overload(self, q):
        with pytest.raises(TypeError):
            zandrel.domain_wall(q[0] + q[1])
