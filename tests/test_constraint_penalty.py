"""Penalty generation: every formulation, slack variables, the no-range path, the warnings and the
two penalty caches."""
import copy
import warnings

import pytest

import zandrel
from zandrel import PenaltyFormulation as PF, Poly, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
EQ, LE, GE, LT, GT, BW = range(6)

INTEGER_ONLY = (
    "infeasible constraint {}: The LHS always takes an integer value, but the constraint requires to take a "
    "non-integer value. The penalty function will be 0"
)
NOT_LARGE_ENOUGH = (
    "the range of the value which LHS of the constraint can take is not large enough and cannot handled by "
    "`PenaltyFormulation.IntegerVariable. The penalty will be 0"
)
REAL_COEFFICIENTS = (
    "Inequality constraints for real coefficients polynomials or for real value may not be accurately represented "
    "by integer. Relaxation methods or real value encoding may be useful."
)
LINEAR_FALLBACK = (
    "the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation method will be "
    "used instead"
)
INACCURATE = "penalty function will be generated using relaxation method, but the penalty function will probably be inaccurate"
NO_RANGE = "failed to generate penalty: cannot estimate the range of possible values for the LHS of the condition"
HIGH_ORDER = "estimating min and max value for high-order polynomials of integer or real variables is currently NOT supported"


SPECS = [
    (B, "q0", None, None), (B, "q1", None, None), (B, "q2", None, None),
    (S, "s0", None, None), (S, "s1", None, None),
    (I, "n", 0, 4), (I, "m", -2, 2), (I, "k", 0.5, 3.7),
    (R, "x", 0, 2), (R, "y", -1, 1),
]


@pytest.fixture
def v(testing):
    return dict(zip([s[1] for s in SPECS], testing.make_variables(SPECS)))


def slack_variables(penalty, known):
    """The variables of a penalty that are not among the fixture's, as (name, type, lower, upper)."""
    names = {p.name for p in known.values()}
    return [(w.name, w.type, w.lower_bound, w.upper_bound) for w in penalty.variables if w.name not in names]


def slack(penalty, known):
    """The single slack variable of a penalty, as a polynomial."""
    for term, _ in penalty:
        for var in term:
            if var.name not in {p.name for p in known.values()}:
                return var
    raise AssertionError("no slack variable")


# (builder, expected penalty of (L, v, s) with s the slack variable or None, expected slack (type, lower, upper))
CASES = {
    # binary left sides
    "one_hot": (lambda v: zandrel.one_hot(v["q0"] + v["q1"] + v["q2"]), lambda L, v, s: (L - 1) ** 2, None),
    "eq at min": (lambda v: zandrel.equal_to(v["q0"] + v["q1"], 0), lambda L, v, s: L, None),
    "eq at max": (lambda v: zandrel.equal_to(v["q0"] + v["q1"], 2), lambda L, v, s: 2 - L, None),
    "eq inside": (lambda v: zandrel.equal_to(2 * v["q0"] + v["q1"], 1), lambda L, v, s: (L - 1) ** 2, None),
    "le unit width": (lambda v: zandrel.less_equal(v["q0"] + v["q1"] + v["q2"], 1), lambda L, v, s: 0.5 * L * (L - 1), None),
    "le integer slack": (
        lambda v: zandrel.less_equal(v["q0"] + v["q1"] + v["q2"], 2), lambda L, v, s: (L - s) ** 2, (I, 0, 2)),
    "ge integer slack": (
        lambda v: zandrel.greater_equal(v["q0"] + v["q1"] + v["q2"], 1), lambda L, v, s: (L - s) ** 2, (I, 1, 3)),
    "ge unit width": (
        lambda v: zandrel.greater_equal(v["q0"] + v["q1"] + v["q2"], 2), lambda L, v, s: 0.5 * (L - 2) * (L - 3), None),
    "le real coefficients": (
        lambda v: zandrel.less_equal(0.5 * v["q0"] + v["q1"], 1), lambda L, v, s: (L - s) ** 2, (R, 0, 1)),
    "le real variable": (
        lambda v: zandrel.less_equal(v["q0"] + v["q1"] + v["q2"], 1, penalty_formulation=PF.RealVariable),
        lambda L, v, s: (L - s) ** 2, (R, 0, 1)),
    "bw rounded": (
        lambda v: zandrel.clamp(v["q0"] + v["q1"] + v["q2"], (0.5, 2.5)), lambda L, v, s: 0.5 * (L - 1) * (L - 2), None),
    "bw integer slack": (
        lambda v: zandrel.clamp(v["q0"] + v["q1"] + v["q2"], (1, 3)), lambda L, v, s: (L - s) ** 2, (I, 1, 3)),
    "ge linear relaxation": (
        lambda v: zandrel.greater_equal(v["q0"] + v["q1"] + v["q2"], 1, penalty_formulation="LinearRelaxation"),
        lambda L, v, s: (3 - L) / 2, None),
    "le linear relaxation": (
        lambda v: zandrel.less_equal(v["q0"] + v["q1"] + v["q2"], 2, penalty_formulation="LinearRelaxation"),
        lambda L, v, s: L / 2, None),
    "ge quadratic relaxation": (
        lambda v: zandrel.greater_equal(v["q0"] + v["q1"] + v["q2"], 1, penalty_formulation=PF.QuadraticRelaxation),
        lambda L, v, s: (L - 2) ** 2 / 1, None),
    "ge relaxation of linear": (
        lambda v: zandrel.greater_equal(v["q0"] + v["q1"] + v["q2"], 1, penalty_formulation=PF.Relaxation),
        lambda L, v, s: (L - 2) ** 2, None),
    "ge relaxation of quadratic": (
        lambda v: zandrel.greater_equal(v["q0"] * v["q1"] + v["q2"], 1, penalty_formulation=PF.Relaxation),
        lambda L, v, s: (2 - L) / 1, None),
    "bw relaxation inside": (
        lambda v: zandrel.clamp(v["q0"] * v["q1"] + v["q2"] + v["q0"], (1, 2), penalty_formulation=PF.Relaxation),
        lambda L, v, s: (L - 1.5) ** 2 / 0.25, None),
    "eq relaxation single point": (
        lambda v: zandrel.clamp(v["q0"] + v["q1"], (1, 1), penalty_formulation=PF.Relaxation),
        lambda L, v, s: (L - 1) ** 2, None),
    # Ising left sides
    "ising eq inside": (lambda v: zandrel.equal_to(v["s0"] + v["s1"], 0), lambda L, v, s: L ** 2, None),
    "ising eq at min": (lambda v: zandrel.equal_to(v["s0"] + v["s1"], -2), lambda L, v, s: L + 2, None),
    "ising le": (lambda v: zandrel.less_equal(v["s0"] + v["s1"], 0), lambda L, v, s: (L - s) ** 2, (I, -2, 0)),
    "ising ge real slack": (
        lambda v: zandrel.greater_equal(0.5 * v["s0"] + 0.5 * v["s1"], 0),
        lambda L, v, s: (L - s) ** 2, (R, 0, 1)),
    # integer left sides with bounds
    "integer le": (lambda v: zandrel.less_equal(v["n"], 2), lambda L, v, s: (L - s) ** 2, (I, 0, 2)),
    "integer ge unit width": (lambda v: zandrel.greater_equal(v["n"], 3), lambda L, v, s: 0.5 * (L - 3) * (L - 4), None),
    "integer eq": (lambda v: zandrel.equal_to(v["n"] + v["q0"], 3), lambda L, v, s: (L - 3) ** 2, None),
    "integer rounded bounds": (lambda v: zandrel.equal_to(v["k"], 1), lambda L, v, s: L - 1, None),
    "integer square at 0": (lambda v: zandrel.equal_to(v["m"] * v["m"], 0), lambda L, v, s: L, None),
    "integer product ge": (
        lambda v: zandrel.greater_equal(v["m"] * v["n"], 7), lambda L, v, s: 0.5 * (L - 7) * (L - 8), None),
    "integer product le": (
        lambda v: zandrel.less_equal(v["m"] * v["n"] - v["q0"], 5), lambda L, v, s: (L - s) ** 2, (I, -9, 5)),
    # real left sides
    "real le": (lambda v: zandrel.less_equal(v["x"], 1), lambda L, v, s: (L - s) ** 2, (R, 0, 1)),
    "real eq": (lambda v: zandrel.equal_to(v["x"], 1), lambda L, v, s: (L - 1) ** 2, None),
    "real ge integer variable": (
        lambda v: zandrel.greater_equal(v["x"] + v["q0"], 1, penalty_formulation="IntegerVariable"),
        lambda L, v, s: (L - s) ** 2, (I, 1, 3)),
    "real bw quadratic": (
        lambda v: zandrel.clamp(v["x"] + v["q0"], (2.5, 4), penalty_formulation="quadraticrelaxation"),
        lambda L, v, s: (L - 2.75) ** 2 / 0.0625, None),
    "real square": (lambda v: zandrel.less_equal(v["y"] * v["y"], 0.25), lambda L, v, s: (L - s) ** 2, (R, 0, 0.25)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_penalty(v, name):
    build, expected, slack_spec = CASES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = build(v)
        penalty = c.penalty
    L = c.conditional[0]
    created = slack_variables(penalty, v)
    if slack_spec is None:
        assert created == []
        s = None
    else:
        assert [(t, lo, hi) for _, t, lo, hi in created] == [slack_spec]
        s = slack(penalty, v)
    assert penalty == expected(L, v, s)


def test_penalty_vanishes_exactly_where_satisfied(testing, v):
    """Brute force over all assignments of a few binary left sides and every formulation."""
    import itertools

    q = [v["q0"], v["q1"], v["q2"]]
    lefts = [q[0] + q[1] + q[2], 2 * q[0] + q[1] - q[2], q[0] * q[1] + q[2]]
    for left, (fn, arg) in itertools.product(
        lefts, [("equal_to", 1), ("less_equal", 1), ("greater_equal", 2), ("clamp", (1, 2))]
    ):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = getattr(zandrel, fn)(left, arg)
            penalty = c.penalty
        slack_vars = slack_variables(penalty, v)
        for bits in itertools.product([0, 1], repeat=3):
            values = {q[i]: bits[i] for i in range(3)}
            if slack_vars:
                # Minimise over the slack variable's integer values.
                s = slack(penalty, v)
                lo, hi = int(s.lower_bound), int(s.upper_bound)
                best = min(penalty.substitute({**values, s: t}).__float__() for t in range(lo, hi + 1))
            else:
                best = float(penalty.substitute(values))
            assert best >= -1e-9
            assert (abs(best) < 1e-9) == c.is_satisfied(values), (fn, str(left), bits)


# (left side, operator, bounds within 1e-10 of the range's end, those bounds on the end) with the
# range's (min, max) given to the last. 0.7 + 0.2 + 0.1 sums to 0.9999999999999999, 1 - 0.7 - 0.2 - 0.1
# to 1.1102230246251565e-16.
WITHIN_TOLERANCE = [
    (lambda q: 0.7 * q[0] + 0.2 * q[1] + 0.1 * q[2], GE, (0, 1.0), lambda m, M: (0, M)),
    (lambda q: 0.7 * q[0] + 0.2 * q[1] + 0.1 * q[2], GE, (0, 1 + 5e-11), lambda m, M: (0, M)),
    (lambda q: 0.7 * q[0] + 0.2 * q[1] + 0.1 * q[2], EQ, (0, 1.0), lambda m, M: (0, M)),
    (lambda q: 1 - 0.7 * q[0] - 0.2 * q[1] - 0.1 * q[2], EQ, (0, 0.0), lambda m, M: (0, m)),
    (lambda q: 1 - 0.7 * q[0] - 0.2 * q[1] - 0.1 * q[2], LE, (0, 0.0), lambda m, M: (0, m)),
    (lambda q: 0.7 * q[0] + 0.2 * q[1] + 0.1 * q[2], BW, (1.0, 2.0), lambda m, M: (M, 2.0)),
    (lambda q: 1 - 0.7 * q[0] - 0.2 * q[1] - 0.1 * q[2], BW, (-1.0, 0.0), lambda m, M: (-1.0, m)),
    (lambda q: q[0] + q[1] + q[2], GE, (0, 3 + 5e-11), lambda m, M: (0, 3)),
    (lambda q: q[0] + q[1] + q[2], LE, (0, -5e-11), lambda m, M: (0, 0)),
    (lambda q: q[0] + q[1] + q[2], BW, (3 + 5e-11, 4), lambda m, M: (3, 4)),
]


@pytest.mark.parametrize("formulation", list(PF.__members__.values()))
@pytest.mark.parametrize("left,op,within,on_end", WITHIN_TOLERANCE)
def test_bounds_within_the_tolerance_are_penalised_as_on_the_range_end(testing, v, left, op, within, on_end,
                                                                        formulation):
    L = left([v["q0"], v["q1"], v["q2"]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        near = testing.make_constraint(L, op, *within, formulation.value)
        m, M = testing.constraint_state(near)["range"]
        at_end = testing.make_constraint(L, op, *on_end(m, M), formulation.value)
        penalty = near.penalty
        assert penalty == at_end.penalty
    assert penalty.as_dict() and slack_variables(penalty, v) == []


class TestStrictOperators:
    """LT and GT come from the model conversion; an integer-valued left side at an integral bound must
    exclude the bound itself."""

    @pytest.mark.parametrize(
        "op,right,same_as",
        [(LT, 2, ("less_equal", 1)), (LT, 1.5, ("less_equal", 1)), (LT, 1.0000000002, ("less_equal", 1)),
         (GT, 1, ("greater_equal", 2)), (GT, 1.5, ("greater_equal", 2)), (GT, 1.9999999998, ("greater_equal", 2))],
    )
    def test_integer_left_side(self, testing, v, op, right, same_as):
        L = v["q0"] + v["q1"] + v["q2"]
        strict = testing.make_constraint(L, op, 0, right, 0)
        fn, bound = same_as
        assert strict.penalty == getattr(zandrel, fn)(L, bound).penalty

    def test_bound_itself_is_penalised(self, testing, v):
        L = v["q0"] + v["q1"] + v["q2"]
        c = testing.make_constraint(L, LT, 0, 2, 0)
        at_bound = {v["q0"]: 1, v["q1"]: 1, v["q2"]: 0}
        assert not c.is_satisfied(at_bound)
        assert float(c.penalty.substitute(at_bound)) > 0

    def test_integer_variable_formulation(self, testing, v):
        L = 0.5 * v["q0"] + v["q1"] + v["q2"]
        c = testing.make_constraint(L, GT, 0, 0.5, 1)
        with pytest.warns(Warning, match=REAL_COEFFICIENTS):
            penalty = c.penalty
        assert slack_variables(penalty, v) == []
        assert penalty == 0.5 * (L - 1) * (L - 2)

    def test_real_left_side_keeps_the_tolerance_shift(self, testing, v):
        c = testing.make_constraint(v["x"], LT, 0, 1, 0)
        penalty = c.penalty
        [(name, t, lo, hi)] = slack_variables(penalty, v)
        assert (t, lo, hi) == (R, 0, 1 - 1e-10)


class TestWarnings:
    def test_integer_left_side_needs_non_integer(self, v):
        c = zandrel.equal_to(v["q0"] + v["q1"], 0.5)
        with pytest.warns(Warning) as record:
            penalty = c.penalty
        assert [str(w.message) for w in record] == [INTEGER_ONLY.format("q0 + q1 == 0.5")]
        assert len(penalty) == 0

    def test_integer_variable_not_large_enough(self, v):
        c = zandrel.clamp(0.5 * v["q0"] + v["q1"], (0.2, 0.8), penalty_formulation="IntegerVariable")
        with pytest.warns(Warning) as record:
            penalty = c.penalty
        assert [str(w.message) for w in record] == [NOT_LARGE_ENOUGH]
        assert len(penalty) == 0

    def test_integer_variable_with_real_coefficients(self, v):
        L = 0.5 * v["q0"] + v["q1"]
        c = zandrel.less_equal(L, 1, penalty_formulation=PF.IntegerVariable)
        with pytest.warns(Warning) as record:
            penalty = c.penalty
        assert [str(w.message) for w in record] == [REAL_COEFFICIENTS]
        assert penalty == 0.5 * L * (L - 1)

    def test_linear_relaxation_falls_back(self, v):
        L = v["q0"] + v["q1"] + v["q2"]
        c = zandrel.clamp(L, (1, 2), penalty_formulation=PF.LinearRelaxation)
        with pytest.warns(Warning) as record:
            penalty = c.penalty
        assert [str(w.message) for w in record] == [LINEAR_FALLBACK]
        assert penalty == (L - 1.5) ** 2 / 0.25

    def test_warned_once_per_object(self, v):
        c = zandrel.equal_to(v["q0"] + v["q1"], 0.5)
        with pytest.warns(Warning):
            c.penalty
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            c.penalty
            c.weight = 3
            assert len(c.penalty) == 0


class TestNoRange:
    @pytest.fixture
    def cube(self, v):
        return v["k"] ** 3

    def make(self, fn, *args, **kwargs):
        with pytest.warns(Warning, match=HIGH_ORDER):
            return getattr(zandrel, fn)(*args, **kwargs)

    def test_equality_squares(self, cube):
        assert self.make("equal_to", cube, 8).penalty == (cube - 8) ** 2

    @pytest.mark.parametrize("formulation", ["Default", "IntegerVariable", "RealVariable"])
    def test_inequality_fails(self, cube, formulation):
        c = self.make("less_equal", cube, 8, penalty_formulation=formulation)
        with pytest.raises(RuntimeError, match=f"^{NO_RANGE}$"):
            c.penalty
        with pytest.raises(RuntimeError, match=f"^{NO_RANGE}$"):
            c.penalty

    @pytest.mark.parametrize(
        "fn,arg,expected",
        [("less_equal", 8, lambda L: L), ("greater_equal", 8, lambda L: -L),
         ("clamp", (1, 8), lambda L: (L - 4.5) ** 2)],
    )
    @pytest.mark.parametrize("formulation", ["Relaxation", "LinearRelaxation", "QuadraticRelaxation"])
    def test_relaxation_warns(self, cube, fn, arg, expected, formulation):
        c = self.make(fn, cube, arg, penalty_formulation=formulation)
        with pytest.warns(Warning) as record:
            penalty = c.penalty
        assert [str(w.message) for w in record] == [INACCURATE]
        assert penalty == expected(cube)

    def test_strict_operators(self, testing, cube):
        with pytest.warns(Warning, match=HIGH_ORDER):
            lt = testing.make_constraint(cube, LT, 0, 8, PF.Relaxation.value)
            gt = testing.make_constraint(cube, GT, 0, 8, PF.Relaxation.value)
        with pytest.warns(Warning, match=INACCURATE):
            assert lt.penalty == cube
            assert gt.penalty == -cube


class TestSuppliedRange:
    """Ranges supplied by the model conversion are used as given."""

    def test_nan_range(self, testing, v):
        c = testing.make_constraint_with_range(v["q0"] + v["q1"], LE, 0, 1, float("nan"), 2, None)
        with pytest.raises(ValueError, match="^NaN cannot be set to left_min_max$"):
            c.penalty

    def test_range_decides_the_penalty(self, testing, v):
        L = v["q0"] + v["q1"]
        c = testing.make_constraint_with_range(L, EQ, 0, 1, 1, 5, None)
        assert testing.constraint_state(c)["range"] == (1, 5)
        assert c.penalty == L - 1

    def test_given_penalty(self, testing, v):
        c = testing.make_constraint_with_range(v["q0"], GE, 0, 1, 0, 1, v["q1"])
        assert c.penalty == v["q1"]


class TestSlackVariables:
    def test_automatic_names_continue(self, v):
        L = v["q0"] + v["q1"] + v["q2"]
        names = [slack_variables(zandrel.less_equal(L, 2).penalty, v)[0][0] for _ in range(2)]
        names += [slack_variables(zandrel.less_equal(0.5 * L, 1).penalty, v)[0][0] for _ in range(2)]
        assert names == ["n_0", "n_1", "x_0", "x_1"]

    def test_generated_once_and_shared_by_copies(self, v):
        L = v["q0"] + v["q1"] + v["q2"]
        c = zandrel.less_equal(L, 2)
        early = copy.deepcopy(zandrel.ConstraintList([c]))[0]
        first = c.penalty
        late = c * 2.0
        assert slack_variables(first, v) == slack_variables(c.penalty, v)
        assert late.penalty == 2 * first
        # A copy made before generation generates its own slack variable.
        assert slack_variables(early.penalty, v)[0][0] != slack_variables(first, v)[0][0]

    def test_explicit_penalty_is_never_generated(self, v):
        L = v["q0"] + v["q1"] + v["q2"]
        c = zandrel.Constraint(L, le=2, penalty=v["q0"] * v["q1"])
        assert c.penalty == v["q0"] * v["q1"]
        assert slack_variables(c.penalty, v) == []
        c.weight = 3
        assert c.penalty == 3 * v["q0"] * v["q1"]


class TestCaches:
    def test_weighted_penalty_cached_until_weight_changes(self, testing, v):
        c = zandrel.one_hot(v["q0"] + v["q1"])
        penalty, weighted = testing.cache_addresses(c, True)
        # At weight 1 the weighted penalty is the penalty itself.
        assert penalty == weighted
        assert testing.cache_addresses(c, True) == (penalty, weighted)
        c.weight = 1.00000000005
        assert c.weight == 1.0
        assert testing.cache_addresses(c, True) == (penalty, weighted)
        # A copy keeps the old weighted penalty alive, so that its address cannot be reused.
        keep = c * 1.0
        c.weight = 2
        p2, w2 = testing.cache_addresses(c, True)
        assert p2 == penalty and w2 != weighted
        assert testing.cache_addresses(keep, False) == (penalty, weighted)
        assert c.penalty == 2 * (v["q0"] + v["q1"] - 1) ** 2

    def test_zero_weight_keeps_allocator(self, v, testing):
        c = zandrel.one_hot(v["q0"] + v["q1"])
        c.weight = 0
        assert len(c.penalty) == 0
        [other] = testing.make_variables([(B, "z", None, None)])
        with pytest.raises(ValueError, match="different variable allocator"):
            c.penalty + other

    @pytest.mark.parametrize("right", [2, 5])
    def test_trivial_constraints_have_zero_penalty(self, v, right):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = zandrel.less_equal(v["q0"] + v["q1"], 2) if right == 2 else zandrel.equal_to(v["q0"], right)
        c.weight = 7
        assert len(c.penalty) == 0

    def test_prepared_constraints_are_read_alike_on_workers(self, testing, v):
        L = v["q0"] + v["q1"] + v["q2"]
        cl = zandrel.ConstraintList([zandrel.less_equal(L, 2), zandrel.one_hot(L), zandrel.clamp(L, (1, 2))])
        seen = testing.read_on_workers(cl, 8)
        assert all(s == seen[0] for s in seen)
        # The prepared caches are the ones every later reader gets.
        assert [testing.cache_addresses(c, False)[1] for c in cl] == seen[0]
        assert len(slack_variables(cl[0].penalty, v)) == 1

    def test_prepare_fills_unit_sum_form(self, testing, v):
        c = zandrel.one_hot(v["q0"] + v["q1"])
        d = zandrel.ConstraintList([c])[0]
        testing.prepare_constraint(c)
        assert testing.unit_sum_form(c) == (0.0, [0, 1], True)


class TestFinite:
    def test_finite(self, testing, v):
        assert testing.is_finite(zandrel.one_hot(v["q0"] + v["q1"]))

    def test_nan_weight_needs_no_penalty(self, testing, v):
        with pytest.warns(Warning, match=HIGH_ORDER):
            c = zandrel.less_equal(v["k"] ** 3, 8)
        c.weight = float("nan")
        assert not testing.is_finite(c)

    def test_infinite_right(self, testing, v):
        assert not testing.is_finite(zandrel.less_equal(v["q0"], float("inf")))

    def test_infinite_penalty_coefficient(self, testing, v):
        c = zandrel.Constraint(v["q0"], le=1, penalty=v["q0"] * 1e308 * 10)
        assert not testing.is_finite(c)


def _terms(p):
    return [(str(k), c) for k, c in p.as_dict().items()]


# (L, target) over the named variables and `many` (600 binaries): the penalty (L - target)^2 is
# built without the polynomial L - target, and must hold the terms of d * d in the same order.
SQUARES = {
    "binary": lambda v, many: (0.5 * v["q0"] - 1.5 * v["q1"] + 2.5 * v["q2"] + many[0] + many[1], 0.7),
    # a^2 - 2ta = 0 for a = 0.5, t = 0.25: the linear term of q0 cancels and moves the last one.
    "cancelling linear term": lambda v, many: (0.5 * v["q0"] + 0.5 * v["q1"] + many[0] + 1.5 * many[1], 0.25),
    # L's constant equals the target: the constant term goes and the last term moves into its place.
    "constant cancels": lambda v, many: (v["q0"] + 0.25 - v["q1"] + 0.5 * v["q2"] + many[0] + many[1], 0.25),
    "constant shifted": lambda v, many: (0.75 + v["q0"] - v["q1"] + 0.5 * v["q2"] + many[0], 0.25),
    "ising": lambda v, many: (v["s0"] - 0.5 * v["s1"] + 0.5 * v["q0"] + many[0], 0.3),
    "integer": lambda v, many: (v["n"] + 0.5 * v["m"] - v["q0"] + many[0] + 0.1, 1.3),
    "target zero": lambda v, many: (0.5 * v["q0"] - v["q1"] + v["q2"] + many[0] + 0.2, 0.0),
    "few terms": lambda v, many: (0.5 * v["q0"] + v["q1"], 0.7),
    "beyond the table": lambda v, many: (sum(many[1:], 0.5 * many[0]), 0.7),
}


@pytest.mark.parametrize("name", list(SQUARES))
def test_square_penalty_keeps_the_terms_and_order_of_the_product(testing, name):
    variables = testing.make_variables(SPECS + [(B, None, None, None)] * 600)
    v, many = dict(zip([s[1] for s in SPECS], variables)), variables[len(SPECS):]
    L, target = SQUARES[name](v, many)
    d = L - target
    assert _terms(zandrel.equal_to(L, target).penalty) == _terms(d * d)
    # The quadratic relaxation squares L minus the middle of its range.
    lo, hi = target - 0.1, target + 0.1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        relaxed = zandrel.clamp(L, (lo, hi), penalty_formulation=PF.QuadraticRelaxation).penalty
    middle = L - (0.5 * hi + 0.5 * lo)
    assert _terms(relaxed) == _terms(middle * middle / ((hi - lo) * (hi - lo) * 0.25))
