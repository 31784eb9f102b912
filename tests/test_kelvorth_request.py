"""The JSON request of the maker's annealing service, byte for byte."""
import math
import warnings

import pytest

import zandrel as z

EQ, LE, GE, LT, GT, BW = range(6)
FIRST_ID_WARNING = "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver."
PENALTY_DEGREE = "the degree of the penalty polynomial is too high to solve"


@pytest.fixture
def x():
    return z.VariableGenerator().array("Binary", 6)


def constraint(testing, left, op, right, penalty, lower=0.0, weight=None):
    """A constraint with the given penalty (its range spans the left side's values)."""
    c = testing.make_constraint_with_range(left, op, lower, right, -10.0, 10.0, penalty)
    if weight is not None:
        c.weight = weight
    return c


def matrix(testing, source, first, n, quadratic=None, linear=None, constant=0.0):
    m = testing.make_matrix(source, first, [n])
    for (i, j), v in (quadratic or {}).items():
        m.quadratic[i, j] = v
    for i, v in (linear or {}).items():
        m.linear[i] = v
    m.constant = constant
    return m


class TestHead:
    HEAD = {"outputs": {"spins": True, "num_outputs": 3}, "timeout": 4294967296000, "penalty_calibration": False}
    TEXT = '{"outputs":{"spins":true,"num_outputs":3},"timeout":4294967296000,"penalty_calibration":false,'

    def test_head_members_open_the_request(self, testing, x):
        c = constraint(testing, x[0], EQ, 1.0, 1 - x[0])
        assert testing.kelvorth_request(x[0] * x[1], head=self.HEAD) == self.TEXT + '"polynomial":[[0,1,1.0]]}'
        assert testing.kelvorth_request(x[0] * x[1], [c], head=self.HEAD).startswith(self.TEXT + '"constraints":[{')
        m = matrix(testing, x[0], 0, 1)
        assert testing.kelvorth_request(m, head=self.HEAD) == self.TEXT + '"matrix":[[0.0]],"constant":0.0}'


class TestPolynomial:
    def test_terms_in_insertion_order_with_shortest_reals(self, testing, x):
        p = 0.1 * x[3] + 1e-7 * x[1] + 1e21 * x[2] - 2.5 * x[0] * x[4] + 1 / 3 + 100 * x[5]
        assert testing.kelvorth_request(p) == (
            '{"outputs":{},"polynomial":[[3,0.1],[1,1e-7],[2,1e21],[0,4,-2.5],[0.3333333333333333],[5,100.0]]}'
        )

    @pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
    def test_non_finite_coefficient_fails_when_written(self, testing, x, value):
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            testing.kelvorth_request(x[0] * value + x[1])

    @pytest.mark.parametrize(
        "objective, message",
        [
            (lambda x, g: x[0] * x[1] * x[2], "the degree of the objective polynomial is too high to solve."),
            (lambda x, g: x[0] + g.scalar("Ising"), "the degree of the objective polynomial is too high to solve."),
            (lambda x, g: x[0] + g.scalar("Integer", (0, 3)), "the degree of the objective polynomial"),
            (lambda x, g: x[0] + g.scalar("Real", (0, 1)), "the degree of the objective polynomial"),
        ],
    )
    def test_objective_must_be_binary_quadratic(self, testing, objective, message):
        g = z.VariableGenerator()
        x = g.array("Binary", 3)
        with pytest.raises(ValueError, match=message) as info:
            testing.kelvorth_request(objective(x, g))
        assert str(info.value).endswith("The binary quadratic polynomial or binary matrix is required.")

    def test_converted_skips_the_checks(self, testing):
        g = z.VariableGenerator()
        x = g.array("Binary", 3)
        assert testing.kelvorth_request(z.Poly(), converted=True) == '{"outputs":{},"polynomial":[]}'
        assert testing.kelvorth_request(x[0] * x[1] * x[2] + g.scalar("Ising"), converted=True) == (
            '{"outputs":{},"polynomial":[[0,1,2,1.0],[3,1.0]]}'
        )


class TestTrivialModel:
    @pytest.mark.parametrize("objective", [lambda x: z.Poly(), lambda x: z.Poly(3.0), lambda x: x[0] - x[0] + 2])
    def test_no_variables_and_nothing_to_violate(self, testing, x, objective):
        satisfied = z.less_equal(x[0] + x[1], 2)  # holds for every assignment
        for constraints in ([], [satisfied]):
            with pytest.raises(ValueError, match="^KelvorthClient cannot treat models with no variables$"):
                testing.kelvorth_request(objective(x), constraints)

    def test_constant_objective_with_a_violable_constraint(self, testing, x):
        c = constraint(testing, x[0] + x[1], EQ, 1.0, x[0] * x[1])
        tail = ',"constraints":[{"penalty":[[0,1,1.0]],"multiplier":1.0,"condition":{"left":[[0,1.0],[1,1.0]],' \
               '"op":"EQ","right":1.0}}],"polynomial":'
        assert testing.kelvorth_request(z.Poly(2.5), [c]) == '{"outputs":{}' + tail + "[[2.5]]}"
        assert testing.kelvorth_request(z.Poly(), [c]) == '{"outputs":{}' + tail + "[]}"


class TestConstraints:
    @pytest.mark.parametrize("op, name", [(EQ, "EQ"), (LE, "LE"), (GE, "GE"), (LT, "LT"), (GT, "GT")])
    def test_one_sided_entry(self, testing, x, op, name):
        c = constraint(testing, 2 * x[0] + x[1] * x[2], op, 1.5, x[0] * x[1] - 0.5 * x[2] + 3, weight=2.0)
        assert testing.kelvorth_request(x[3], [c]) == (
            '{"outputs":{},"constraints":[{"penalty":[[0,1,1.0],[2,-0.5],[3.0]],"multiplier":2.0,'
            '"condition":{"left":[[0,2.0],[1,2,1.0]],"op":"' + name + '","right":1.5}}],"polynomial":[[3,1.0]]}'
        )

    def test_two_sided_becomes_ge_then_le_with_half_penalty(self, testing, x):
        c = z.clamp(x[0] + x[1] + x[2], (1, 2))
        c.weight = 3.0
        penalty = "[[0,-0.5],[0,1,0.5],[0,2,0.5],[1,-0.5],[1,2,0.5],[2,-0.5],[0.5]]"
        left = "[[0,1.0],[1,1.0],[2,1.0]]"
        assert testing.kelvorth_request(x[3], [c]) == (
            '{"outputs":{},"constraints":['
            '{"penalty":' + penalty + ',"multiplier":3.0,"condition":{"left":' + left + ',"op":"GE","right":1.0}},'
            '{"penalty":' + penalty + ',"multiplier":3.0,"condition":{"left":' + left + ',"op":"LE","right":2.0}}'
            '],"polynomial":[[3,1.0]]}'
        )

    def test_constraints_in_order_with_the_head_first(self, testing, x):
        cs = [constraint(testing, x[0], LE, 0.0, x[0]), constraint(testing, x[1], GE, 1.0, 1 - x[1])]
        assert testing.kelvorth_request(x[2], cs, converted=True, head={"outputs": {}, "timeout": 5}) == (
            '{"outputs":{},"timeout":5,"constraints":['
            '{"penalty":[[0,1.0]],"multiplier":1.0,"condition":{"left":[[0,1.0]],"op":"LE","right":0.0}},'
            '{"penalty":[[1,-1.0],[1.0]],"multiplier":1.0,"condition":{"left":[[1,1.0]],"op":"GE","right":1.0}}'
            '],"polynomial":[[2,1.0]]}'
        )

    def test_unsent_penalty_is_folded_first_and_summed(self, testing, x):
        cubic = constraint(testing, x[0] * x[1] * x[2], EQ, 1.0, x[3] * x[4] + 2 * x[0] - 1, weight=3.0)
        objective = x[0] + x[5]
        assert testing.kelvorth_request(objective, [cubic]) == (
            '{"outputs":{},"constraints":[],"polynomial":[[3,4,3.0],[0,7.0],[-3.0],[5,1.0]]}'
        )
        # A two-sided constraint that is not sent folds its whole weighted penalty.
        two_sided = constraint(testing, x[0] * x[1] * x[2], BW, 1.0, x[3], lower=0.0, weight=2.0)
        assert testing.kelvorth_request(x[5], [two_sided]) == (
            '{"outputs":{},"constraints":[],"polynomial":[[3,2.0],[5,1.0]]}'
        )

    def test_always_satisfied_cubic_constraint_adds_nothing(self, testing, x):
        c = z.less_equal(x[0] * x[1] * x[2], 1)
        assert c.penalty.as_dict() == {}
        assert testing.kelvorth_request(x[3], [c]) == '{"outputs":{},"constraints":[],"polynomial":[[3,1.0]]}'

    def test_constraint_list_object(self, testing, x):
        cs = z.ConstraintList([constraint(testing, x[0], EQ, 1.0, 1 - x[0])])
        assert '"constraints":[{' in testing.kelvorth_request(x[1], cs)

    def test_penalty_must_be_binary_quadratic(self, testing, x):
        # The default penalty of this inequality uses an integer slack variable.
        c = z.less_equal(x[0] + 2 * x[1] + x[2], 2)
        with pytest.raises(ValueError, match=f"^{PENALTY_DEGREE}$"):
            testing.kelvorth_request(x[3], [c])
        cubic = constraint(testing, x[0] + x[1], EQ, 1.0, x[0] * x[1] * x[2])
        with pytest.raises(ValueError, match=f"^{PENALTY_DEGREE}$"):
            testing.kelvorth_request(x[3], [cubic])
        # Converted: sent as it is.
        assert '"penalty":[[0,1,2,1.0]]' in testing.kelvorth_request(x[3], [cubic], converted=True)

    def test_one_allocator(self, testing, x):
        other = z.VariableGenerator().array("Binary", 2)
        c = constraint(testing, other[0] + other[1], EQ, 1.0, other[0] * other[1])
        with pytest.raises(ValueError, match="different variable allocator"):
            testing.kelvorth_request(x[0], [c])
        # A constant objective has no allocator: the first constraint's allocator becomes the reference.
        c2 = constraint(testing, x[0] + x[1], EQ, 1.0, x[0] * x[1])
        with pytest.raises(ValueError, match="different variable allocator"):
            testing.kelvorth_request(z.Poly(1.0), [c, c2])


class TestMatrix:
    def test_user_layout_sums_both_triangles(self, testing, x):
        m = matrix(testing, x[0], 0, 3, {(0, 1): 1.0, (1, 0): 2.0, (2, 0): 0.5, (1, 1): 4.0}, {0: 1.0, 2: -1.0}, 7.0)
        assert testing.kelvorth_request(m) == (
            '{"outputs":{},"matrix":[[1.0,3.0,0.5],[4.0,0.0],[-1.0]],"constant":7.0}'
        )
        assert testing.kelvorth_request(m, converted=True) == (
            '{"outputs":{},"matrix":[[1.0,1.0,0.0],[4.0,0.0],[-1.0]],"constant":7.0}'
        )

    def test_first_id_not_zero_pads_and_warns(self, testing, x):
        m = matrix(testing, x[0], 3, 2, {(0, 1): 2.0, (1, 0): 3.0, (0, 0): 1.0, (1, 1): 0.25}, {0: 1.0, 1: 1.0})
        rows = '[[0.0,0.0,0.0,0.0,0.0],[0.0,0.0,0.0,0.0],[0.0,0.0,0.0],[2.0,{}],[1.25]]'
        with pytest.warns(Warning, match=FIRST_ID_WARNING):
            text = testing.kelvorth_request(m)
        assert text == '{"outputs":{},"matrix":' + rows.format("5.0") + ',"constant":0.0}'
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert testing.kelvorth_request(m, converted=True) == (
                '{"outputs":{},"matrix":' + rows.format("2.0") + ',"constant":0.0}'
            )

    def test_checks(self, testing):
        g = z.VariableGenerator()
        b = g.array("Binary", 2)
        g.scalar("Ising")
        with pytest.raises(ValueError, match="^the degree of the matrix is too high to solve. A binary matrix is required.$"):
            testing.kelvorth_request(testing.make_matrix(b[0], 0, [3]))
        empty = testing.make_matrix(b[0], 0, [0])
        with pytest.raises(ValueError, match="^KelvorthClient cannot treat models with no variables$"):
            testing.kelvorth_request(empty)
        assert testing.kelvorth_request(empty, converted=True) == '{"outputs":{},"matrix":[],"constant":0.0}'
        other = z.VariableGenerator().array("Binary", 2)
        c = constraint(testing, other[0], EQ, 1.0, 1 - other[0])
        with pytest.raises(ValueError, match="different variable allocator"):
            testing.kelvorth_request(testing.make_matrix(b[0], 0, [2]), [c])

    def test_sent_constraint_inside_the_matrix_leaves_it(self, testing, x):
        m = matrix(testing, x[0], 0, 2, {(0, 1): 1.0})
        c = constraint(testing, x[0] + x[1], EQ, 1.0, x[0] * x[1])
        assert testing.kelvorth_request(m, [c]) == (
            '{"outputs":{},"constraints":[{"penalty":[[0,1,1.0]],"multiplier":1.0,"condition":'
            '{"left":[[0,1.0],[1,1.0]],"op":"EQ","right":1.0}}],"matrix":[[0.0,1.0],[0.0]],"constant":0.0}'
        )

    def test_constraint_beyond_the_matrix_grows_it(self, testing, x):
        m = matrix(testing, x[0], 1, 2, {(0, 1): 1.0}, {1: 2.0})
        c = constraint(testing, x[1] + x[3], EQ, 1.0, x[1] * x[3])
        with pytest.warns(Warning, match=FIRST_ID_WARNING):
            text = testing.kelvorth_request(m, [c])
        assert text.endswith(
            '"matrix":[[0.0,0.0,0.0,0.0],[0.0,1.0,0.0],[2.0,0.0],[0.0]],"constant":0.0}'
        )

    def test_unsent_penalty_folds_into_the_matrix(self, testing, x):
        m = matrix(testing, x[0], 0, 2, {(0, 1): 1.0, (1, 0): 1.0}, {0: 1.0}, 1.0)
        cubic = constraint(testing, x[0] * x[1] * x[2], EQ, 1.0, x[0] * x[2] - x[1] + 0.5, weight=2.0)
        assert testing.kelvorth_request(m, [cubic]) == (
            '{"outputs":{},"constraints":[],"matrix":[[1.0,2.0,2.0],[-2.0,0.0],[0.0]],"constant":2.0}'
        )
        inside = constraint(testing, x[0] * x[1] * x[2], EQ, 1.0, x[0] * x[1] - x[1] + 0.5, weight=2.0)
        assert testing.kelvorth_request(m, [inside]) == (
            '{"outputs":{},"constraints":[],"matrix":[[1.0,4.0],[-2.0]],"constant":2.0}'
        )
        # Converted: the folded terms join the upper triangle, which alone is read.
        assert testing.kelvorth_request(m, [inside], converted=True) == (
            '{"outputs":{},"constraints":[],"matrix":[[1.0,3.0],[-2.0]],"constant":2.0}'
        )

    def test_converted_penalty_outside_the_matrix_is_refused(self, testing, x):
        m = matrix(testing, x[0], 0, 2, {(0, 1): 1.0})
        cubic = constraint(testing, x[0] * x[1] * x[2], EQ, 1.0, x[0] * x[4])
        with pytest.raises(ValueError, match="variable id 4 .* outside the matrix of 2 variables"):
            testing.kelvorth_request(m, [cubic], converted=True)
        high = constraint(testing, x[0] * x[1] * x[2], EQ, 1.0, x[0] * x[1] * x[2])
        with pytest.raises(ValueError, match=f"^{PENALTY_DEGREE}$"):
            testing.kelvorth_request(m, [high], converted=True)
