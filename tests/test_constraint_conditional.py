"""Conditionals of constraints: the range estimate, the feasibility judgements, the unit-sum form and
the text of the conditional."""
import math
import warnings

import numpy as np
import pytest

import zandrel
from conversion_support import ANSWER_RULE, OPERATOR_NAMES, assignments, evaluate
from zandrel import VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
BIG = 1.7976931348623157e308
HIGH_ORDER = "estimating min and max value for high-order polynomials of integer or real variables is currently NOT supported"


@pytest.fixture
def v(testing):
    """Variables of one allocator: binaries q0..q2, spins s0..s1, integers and reals with and without bounds."""
    specs = [
        (B, "q0", None, None), (B, "q1", None, None), (B, "q2", None, None),
        (S, "s0", None, None), (S, "s1", None, None),
        (I, "n", 0.5, 3.7), (I, "neg", -3, -1), (I, "mixed", -2, 3), (I, "free", None, None),
        (R, "x", None, None), (R, "r", -1.5, 2.5),
    ]
    vs = testing.make_variables(specs)
    return dict(zip([s[1] for s in specs], vs))


def state(testing, c):
    return testing.constraint_state(c)


def rng(testing, poly):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return state(testing, zandrel.equal_to(poly, 0.0))["range"]


RANGE_CASES = [
    ("q0 + q1 + q2", (0, 3)),
    ("2*q0 - 3*q0*q1 + 1", (-2, 3)),
    ("q0*q1*q2", (0, 1)),
    ("-q0 - q1", (-2, 0)),
    ("s0 - 2*s1 + 0.5", (-2.5, 3.5)),
    ("s0*s1 - 1", (-2, 0)),
    ("n", (1, 3)),
    ("2*n - 1", (1, 5)),
    ("n*n", (1, 9)),
    ("neg*neg", (1, 9)),
    ("-neg*neg", (-9, -1)),
    # A square over an interval holding 0 takes 0 and the larger square.
    ("mixed*mixed", (0, 9)),
    ("-2*mixed*mixed + 1", (-17, 1)),
    ("r*r", (0, 6.25)),
    ("q0*n", (0, 3)),
    ("s0*neg", (-3, 3)),
    ("n*neg - q0", (-10, -1)),
    ("x", (-BIG, BIG)),
    ("2*x", (-math.inf, math.inf)),
    ("x*n + 1", (-math.inf, math.inf)),
    ("q0 + s0", (-1, 2)),
    ("r + 0.5", (-1.0, 3.0)),
]


@pytest.mark.parametrize("expr,expected", RANGE_CASES)
def test_range_estimate(testing, v, expr, expected):
    assert rng(testing, eval(expr, {}, v)) == expected


def test_constant_and_empty_left_sides(testing, v):
    assert rng(testing, zandrel.Poly()) == (0, 0)
    assert rng(testing, zandrel.Poly(2.5)) == (2.5, 2.5)


@pytest.mark.parametrize("expr", ["n*n*n", "x*n*q0", "q0*s0*s1"])
def test_high_order_general_terms_warn_and_give_no_range(testing, v, expr):
    with pytest.warns(Warning, match=HIGH_ORDER):
        c = zandrel.less_equal(eval(expr, {}, v), 1.0, penalty_formulation="Relaxation")
    assert state(testing, c)["range"] is None


@pytest.mark.parametrize("expr", ["q0*q1*q2", "s0*s1 + s0"])
def test_high_order_binary_or_ising_alone_do_not_warn(testing, v, expr):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert state(testing, zandrel.less_equal(eval(expr, {}, v), 1.0))["range"] is not None


# (function, right, infeasible, always satisfied) on q0 + q1 (range [0, 2]); LT and GT come from
# the model conversion only, and are reached here through the bounds of a conditional below.
JUDGEMENTS = [
    ("equal_to", 3, True, False),
    ("equal_to", -0.5, True, False),
    ("equal_to", 1, False, False),
    ("less_equal", 0, False, False),
    ("less_equal", -1, True, False),
    ("less_equal", 2, False, True),
    ("greater_equal", 0, False, True),
    ("greater_equal", 2.5, True, False),
    ("greater_equal", 2, False, False),
]


@pytest.mark.parametrize("fn,right,infeasible,always", JUDGEMENTS)
def test_feasibility_judgements(testing, v, fn, right, infeasible, always):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = getattr(zandrel, fn)(v["q0"] + v["q1"], right)
    s = state(testing, c)
    assert (s["infeasible"], s["always_satisfied"]) == (infeasible, always)


@pytest.mark.parametrize(
    "bounds,infeasible,always",
    [((3, 4), True, False), ((-2, -1), True, False), ((0, 2), False, True), ((-1, 5), False, True),
     ((0.5, 1.5), False, False), ((2, 3), False, False)],
)
def test_feasibility_of_between(testing, v, bounds, infeasible, always):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = zandrel.clamp(v["q0"] + v["q1"], bounds)
    s = state(testing, c)
    assert (s["infeasible"], s["always_satisfied"]) == (infeasible, always)


def test_constant_equality_uses_tolerance(testing):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = zandrel.equal_to(zandrel.Poly(3), 3 + 5e-11)
    # Within the tolerance the constraint always holds, and is therefore not infeasible either.
    assert state(testing, c)["always_satisfied"] and not state(testing, c)["infeasible"]
    with pytest.warns(Warning, match="infeasible constraint 3 == 3.1"):
        c = zandrel.equal_to(zandrel.Poly(3), 3.1)
    assert state(testing, c)["infeasible"]


def bounds_at_the_ends(op, m, M):
    """(lower, right) at the ends of the range [m, M]: on them, within 1e-10 and beyond it. The
    equality and BW bounds lie outside the range, where its end is the nearest value."""
    for d in (0, 5e-11, 2e-10, 1e-9):
        if op == 0:
            yield from [(0, m - d), (0, M + d)]
        elif op == 5:
            yield from [(M + d, M + d + 1), (m - d - 1, m - d)]
        else:
            yield from [(0, end + sign * d) for end in (m, M) for sign in (1, -1)]


@pytest.mark.parametrize("op", range(6))
@pytest.mark.parametrize("expr", ["q0 + q1 + q2", "0.1*q0 + 0.2*q1", "s0/3 - s1/3 + 1/3", "q0 - 0.7*s0 - 0.1*s1"])
def test_judgements_agree_with_the_answers_rule(testing, v, expr, op):
    """On left sides whose range ends are values they take, a constraint is infeasible exactly when
    no assignment meets it by the rule answers are judged by, and always satisfied when all do."""
    left = eval(expr, {}, v)
    columns, rows = assignments(left.variables)
    values = evaluate(left, columns, rows)
    m, M = rng(testing, left)
    for lower, right in bounds_at_the_ends(op, m, M):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s = state(testing, testing.make_constraint(left, op, lower, right, 0))
        holds = ANSWER_RULE[OPERATOR_NAMES[op]](values, (lower, right) if op == 5 else right)
        assert (s["infeasible"], s["always_satisfied"]) == (not holds.any(), bool(holds.all())), (lower, right)


def test_no_range_means_neither_judgement(testing, v):
    with pytest.warns(Warning, match=HIGH_ORDER):
        c = zandrel.equal_to(v["n"] ** 3, 1000)
    assert state(testing, c) == {"range": None, "formulation": 0, "infeasible": False, "always_satisfied": False}


def test_infeasible_warning_text(v):
    with pytest.warns(Warning) as record:
        c = zandrel.equal_to(v["q0"] + v["q1"], 5)
    assert [str(w.message) for w in record] == [
        "infeasible constraint q0 + q1 == 5: The possible left-hand-side value is 0 <= LHS <= 2, and the penalty "
        "function will be 0 if generated"
    ]
    assert c.conditional[2] == 5.0


@pytest.mark.parametrize(
    "expr,expected",
    [
        ("q0 + q1 + q2 - 1", (-1.0, [0, 1, 2], True)),
        ("q2 + q0 + q1", (0.0, [0, 1, 2], True)),
        ("3 + q1 + 1.00000000005*q0", (3.0, [0, 1], True)),
        ("2*q0 + q1", (0.0, [], False)),
        ("q0*q1", (0.0, [], False)),
        ("q0 + n", (0.0, [], False)),
        ("q0 + s0", (0.0, [], False)),
    ],
)
def test_unit_sum_form(testing, v, expr, expected):
    c = zandrel.less_equal(eval(expr, {}, v), 10)
    assert testing.unit_sum_form(c) == expected


def test_unit_sum_form_of_constant(testing):
    assert testing.unit_sum_form(zandrel.less_equal(zandrel.Poly(1), 10)) == (0.0, [], False)


def test_between_bounds(v):
    c = zandrel.clamp(v["q0"], (1, 1.5))
    assert c.conditional[1:] == ("BW", (1.0, 1.5))
    with pytest.raises(ValueError, match="^invalid bounds for operator BW; leftmost must be smaller than or equal to right$"):
        zandrel.clamp(v["q0"], (2, 1))


class TestConditionalText:
    def test_plain_and_latex(self, testing, v):
        c = zandrel.clamp(v["q0"] + v["q1"], (0, 2))
        assert testing.format_conditional(c, "") == "0 <= q0 + q1 <= 2"
        assert testing.format_conditional(c, "l") == "0 \\le q0 + q1 \\le 2"

    @pytest.mark.parametrize(
        "fn,args,plain,latex",
        [
            ("equal_to", (0.5,), "q0 + q1 == 0.5", "q0 + q1 = 0.5"),
            ("less_equal", (1.0,), "q0 <= 1", "q0 \\le 1"),
            ("greater_equal", (-2.0,), "q0 >= -2", "q0 \\ge -2"),
        ],
    )
    def test_signs(self, testing, v, fn, args, plain, latex):
        c = getattr(zandrel, fn)(v["q0"] + v["q1"] if fn == "equal_to" else v["q0"], *args)
        assert testing.format_conditional(c, "") == plain
        assert testing.format_conditional(c, "r") == plain
        assert testing.format_conditional(c, "l") == latex

    def test_last_letter_wins(self, testing, v):
        c = zandrel.equal_to(v["q0"], 1)
        assert testing.format_conditional(c, "lr") == "q0 == 1"
        assert testing.format_conditional(c, "rl") == "q0 = 1"
        with pytest.raises(Exception, match="invalid format"):
            testing.format_conditional(c, "x")
