"""Conversion between Binary and Ising variables and the two degree reductions (IshikawaKZFD and
Substitute), on the examples of their rules and by brute force where the exact terms are not the
point."""
import numpy as np
import pytest

import zandrel as z
from conversion_support import B, I, S, check_equivalent, names_of, named_terms

Q = "Quadratic"
QUBO = z.AcceptableDegrees({B: Q})
ISING_ONLY = z.AcceptableDegrees({S: Q})
BOTH = z.AcceptableDegrees({B: Q, S: Q})


@pytest.fixture
def v(testing):
    """Named Binary a..f and x, y, Ising s, t, u, w, and an Integer n in [0, 3]."""
    names = ["a", "b", "c", "d", "e", "f", "x", "y", "s", "t", "u", "w", "n"]
    kinds = [B] * 8 + [S] * 4 + [I]
    made = testing.make_variables([(k, name, 0 if k == I else None, 3 if k == I else None) for name, k in zip(names, kinds)])
    return dict(zip(names, made))


def converted(model, degrees=QUBO, **options):
    im, mapping = model.to_intermediate_model(degrees, **options)
    return im, mapping, names_of(im)


def terms(d):
    """Expected terms with each key's names sorted, as named_terms gives them."""
    return {tuple(sorted(k)): c for k, c in d.items()}


def pairs(names, coefficient):
    return {tuple(sorted(p)): coefficient for p in _pairs(names)}


def _pairs(names):
    return [(a, b) for k, a in enumerate(names) for b in names[k + 1 :]]


class TestKindConversion:
    def test_ising_to_binary(self, v):
        im, mapping, names = converted(z.Model(3 * v["s"] * v["t"] - 2 * v["u"]))
        assert named_terms(im.objective, names) == {
            ("q_0", "q_1"): 12.0, ("q_0",): -6.0, ("q_1",): -6.0, ("q_2",): -4.0, (): 5.0
        }
        assert {str(k): str(p) for k, p in mapping.items()} == {"s": "2 q_0 - 1", "t": "2 q_1 - 1", "u": "2 q_2 - 1"}

    def test_binary_to_ising(self, v):
        im, mapping, names = converted(z.Model(2 * v["a"] * v["b"] + 3e-10 * v["c"] * v["d"] + v["e"]), ISING_ONLY)
        sa, sb, se = (str(mapping[v[k]]).split(" ")[0] for k in "abe")
        assert (sa, sb, se) == ("0.5", "0.5", "0.5")
        assert named_terms(im.objective, names) == {
            ("s_0", "s_1"): 0.5, ("s_0",): 0.5, ("s_1",): 0.5, ("s_2",): 0.5, (): 1.0
        }
        # The tiny term vanished with all its subsets: c and d are not in use.
        assert v["c"] not in mapping and str(mapping[v["e"]]) == "0.5 s_2 + 0.5"

    def test_one_new_variable_per_replaced_variable(self, v):
        s, t, x = v["s"], v["t"], v["x"]
        model = z.Model(s * t + x) + z.equal_to(s + x, 0) * 10
        im, mapping, _ = converted(model)
        ids_of = lambda p: {i for ids in p.as_dict() for i in ids}  # noqa: E731
        assert ids_of(im.constraints[0].penalty) == ids_of(mapping[s]) | ids_of(mapping[x])
        assert ids_of(mapping[s]) <= ids_of(im.objective)

    def test_a_replaced_variable_is_replaced_everywhere(self, v):
        # The mixed phase converts the objective (s t x holds both kinds); the Ising-only penalty
        # holds s and t too and must use the same new variables.
        s, t, x = v["s"], v["t"], v["x"]
        model = z.Model(s * t * x + 2 * x) + z.equal_to(s + t, 0) * 20
        im, mapping = check_equivalent(model, [s, t, x], BOTH)
        objective_ids = {i for ids in im.objective.as_dict() for i in ids}
        (c,) = im.constraints
        assert {i for ids in c.penalty.as_dict() for i in ids} <= objective_ids
        assert {i for ids in mapping[s].as_dict() for i in ids} <= objective_ids

    def test_ising_matrix_diagonal_stays_a_constant(self, v, testing):
        matrix = testing.make_matrix(v["s"], v["s"].id, [1])
        matrix.quadratic = np.array([[2.0]])
        im, mapping, _ = converted(z.Model(matrix))
        assert (im.objective.quadratic.tolist(), im.objective.linear.tolist(), im.objective.constant) == ([[8.0]], [-8.0], 2.0)
        assert str(mapping[v["s"]]) == "2 q_0 - 1"

    @pytest.mark.parametrize("kind, degrees", [(S, QUBO), (B, ISING_ONLY)])
    def test_matrix_conversion_keeps_the_value(self, testing, kind, degrees):
        variables = testing.make_variables([(B, "x", None, None)] + [(kind, None, None, None)] * 3)
        matrix = testing.make_matrix(variables[1], variables[1].id, [3])
        matrix.quadratic = np.array([[1.0, -2, 3], [4, -5, 6], [0, 1, 2]])
        matrix.linear = np.array([1.0, -1, 2])
        matrix.constant = 0.5
        model = z.Model(matrix) + z.equal_to(variables[0] + variables[1], 1) * 50
        im, mapping = check_equivalent(model, variables, degrees)
        assert {var.type for var in im.get_variables(with_penalty=True)} == {B if degrees is QUBO else S}


class TestIshikawaKZFD:
    @pytest.mark.parametrize(
        "factors, a, expected",
        [
            ("abc", -1, {("a", "q_0"): -1, ("b", "q_0"): -1, ("c", "q_0"): -1, ("q_0",): 2}),
            ("abc", 1, {**pairs("abc", 1), ("a", "q_0"): -1, ("b", "q_0"): -1, ("c", "q_0"): -1, ("q_0",): 1}),
            ("abcd", 1, {**pairs("abcd", 1), **{(k, "q_0"): -2 for k in "abcd"}, ("q_0",): 3}),
            (
                "abcde",
                1,
                {**pairs("abcde", 1), **{(k, "q_0"): -2 for k in "abcde"}, ("q_0",): 3,
                 **{(k, "q_1"): -1 for k in "abcde"}, ("q_1",): 3},
            ),
        ],
    )
    def test_binary_terms(self, v, factors, a, expected):
        term = z.Poly(a)
        for k in factors:
            term = term * v[k]
        im, _, names = converted(z.Model(term))
        assert named_terms(im.objective, names) == terms(expected)

    @pytest.mark.parametrize(
        "factors, a, expected",
        [
            ("stu", 1, {**pairs("stu", 1), ("s",): 1, ("t",): 1, ("u",): 1,
                        **{(k, "s_0"): -2 for k in "stu"}, ("s_0",): -2, (): 3}),
            ("stu", -1, {**pairs("stu", 1), ("s",): -1, ("t",): -1, ("u",): -1,
                         **{(k, "s_0"): -2 for k in "stu"}, ("s_0",): 2, (): 3}),
            ("stuw", 1, {**pairs("stuw", 1), **{(k, "s_0"): -2 for k in "stuw"}, (): 3}),
            ("stuw", -1, {**pairs("stuw", 1), **{(k, "s_0"): -2 for k in "stuw"}, ("s_0",): -4,
                          **{(k, "s_1"): -2 for k in "stuw"}, ("s_1",): 4, (): 9}),
        ],
    )
    def test_ising_terms(self, v, factors, a, expected):
        term = z.Poly(a)
        for k in factors:
            term = term * v[k]
        im, _, names = converted(z.Model(term), ISING_ONLY)
        assert named_terms(im.objective, names) == terms(expected)

    def test_each_term_gets_its_own_auxiliary(self, v):
        a, b, c, d = v["a"], v["b"], v["c"], v["d"]
        im, mapping, names = converted(z.Model(a * b * c + b * c * d))
        assert sorted(set(names.values()) - set("abcd")) == ["q_0", "q_1"]
        assert len(mapping) == 4

    def test_left_sides_are_not_reduced(self, v):
        a, b, c, d = v["a"], v["b"], v["c"], v["d"]
        im, _, names = converted(z.Model(a) + z.equal_to(a * b * c * d, 1))
        (constraint,) = im.constraints
        assert str(constraint.conditional[0]) == "a b c d"
        # (abcd - 1)^2 = 1 - abcd: one auxiliary by the negative rule.
        assert named_terms(constraint.penalty, names) == terms({**{(k, "q_0"): -1 for k in "abcd"}, ("q_0",): 3, (): 1})

    def test_matrix_objective_only_penalties_change(self, v, testing):
        matrix = testing.make_matrix(v["a"], v["a"].id, [2])
        matrix.quadratic = np.array([[1.0, 2], [0, 3]])
        model = z.Model(matrix) + z.equal_to(v["a"] * v["b"] * v["c"], 0) * 10
        im, _ = check_equivalent(model, [v["a"], v["b"], v["c"]], QUBO)
        assert im.objective.quadratic[:2, :2].tolist() == [[1.0, 2], [0, 3]]
        assert im.constraints[0].penalty.degree() == 2

    def test_term_with_an_integer_variable(self, v):
        degrees = z.AcceptableDegrees({B: Q, I: "Cubic"})
        with pytest.raises(ValueError, match="^Quadratization of a term other than binary-only or Ising-only is not supported$"):
            z.Model(v["a"] * v["b"] * v["n"]).to_intermediate_model(degrees)
        # A quadratic term of any kinds passes.
        im, _ = z.Model(v["a"] * v["n"] + v["a"] * v["b"] * v["c"]).to_intermediate_model(degrees)
        assert im.objective.degree() == 2


class TestSubstitute:
    def constraints(self, im, names):
        return [
            (named_terms(c.conditional[0], names), c.conditional[1], named_terms(c.penalty, names), c.weight, c.label)
            for c in im.constraints
        ]

    def test_one_product(self, v):
        a, b, c = v["a"], v["b"], v["c"]
        im, mapping, names = converted(z.Model(3 * a * b * c), quadratization_method="Substitute",
                                       substitution_multiplier=2)
        assert named_terms(im.objective, names) == terms({("c", "q_0"): 3.0})
        penalty = {("a", "b"): 1, ("a", "q_0"): -2, ("b", "q_0"): -2, ("q_0",): 3}
        assert self.constraints(im, names) == [
            ({("a", "b"): 1, ("q_0",): -1}, "EQ", {k: 6 * c for k, c in penalty.items()}, 6.0, "")
        ]
        assert "q_0" not in {str(k) for k in mapping}

    def test_shared_pair_is_reused(self, v):
        a, b, c, d = v["a"], v["b"], v["c"], v["d"]
        im, _, names = converted(z.Model(a * b * c + 2 * a * b * d), quadratization_method="Substitute")
        assert named_terms(im.objective, names) == {("c", "q_0"): 1.0, ("d", "q_0"): 2.0}
        assert [c.weight for c in im.constraints] == [3.0]

    def test_two_products_for_four_variables(self, v):
        a, b, c, d = v["a"], v["b"], v["c"], v["d"]
        im, _, names = converted(z.Model(a * b * c * d), quadratization_method="Substitute")
        assert named_terms(im.objective, names) == {("q_0", "q_1"): 1.0}
        assert [named_terms(c.conditional[0], names) for c in im.constraints] == [
            {("a", "b"): 1, ("q_0",): -1}, {("c", "d"): 1, ("q_1",): -1}
        ]

    @pytest.mark.parametrize("k", [5, 6, 7, 9])
    def test_long_terms_end_quadratic(self, testing, k):
        # Six binary variables: three products leave three product variables and an empty queue.
        xs = testing.make_variables([(B, None, None, None)] * k)
        term = z.Poly(-1)
        for x in xs:
            term = term * x
        model = z.Model(term + xs[0])
        im, _ = check_equivalent(model, xs, QUBO, quadratization_method="Substitute")
        assert im.objective.degree() <= 2
        assert all(c.conditional[0].degree() <= 2 for c in im.constraints)

    def test_zero_penalty_when_quadratic_equalities_are_accepted(self, v):
        a, b, c, d = v["a"], v["b"], v["c"], v["d"]
        cqm = {B: Q, S: Q, I: Q}
        degrees = z.AcceptableDegrees(cqm, cqm, cqm)
        model = z.Model(a) + z.equal_to(2 * b * c * d + a, 1)
        im, _, names = converted(model, degrees, quadratization_method="Substitute", substitution_multiplier=1.5)
        user, product = self.constraints(im, names)
        # The kept equality's left side is reduced; its product weighs |2| x 1.5.
        assert user[0] == {("d", "q_0"): 2.0, ("a",): 1.0} and user[2] == {}
        assert product == ({("b", "c"): 1.0, ("q_0",): -1.0}, "EQ", {}, 3.0, "")

    def test_constraint_not_kept_reduces_its_penalty_only(self, v):
        a, b, c = v["a"], v["b"], v["c"]
        im, _, names = converted(z.Model(a) + z.equal_to(a * b * c, 1) * 4, quadratization_method="Substitute")
        user, product = im.constraints
        assert str(user.conditional[0]) == "a b c"
        # (abc - 1)^2 = 1 - abc, reduced to 1 - c y; the product weighs |-1 x 4|.
        assert named_terms(user.penalty, names) == {("c", "q_0"): -4.0, (): 4.0}
        assert product.weight == 4.0

    def test_user_constraints_come_before_products(self, v):
        a, b, c, d, e = (v[k] for k in "abcde")
        model = z.Model(a * b * c + c * d * e) + z.equal_to(a + b, 1) + z.less_equal(c + d, 1) + z.equal_to(d + e, 1)
        im, _, names = converted(model, quadratization_method="Substitute")
        assert [c.conditional[1] for c in im.constraints] == ["EQ", "LE", "EQ", "EQ", "EQ"]
        assert [str(c.conditional[0]) for c in list(im.constraints)[3:]] == ["a b - q_0", "c d - q_1"]

    def test_negative_multiplier(self, v):
        with pytest.raises(ValueError, match="^penalty weight cannot be set to a negative value$"):
            z.Model(v["a"] * v["b"] * v["c"]).to_intermediate_model(
                QUBO, quadratization_method="Substitute", substitution_multiplier=-1.0
            )

    def test_cannot_reduce(self, v):
        with pytest.raises(ValueError, match="^Cannot reduce degree$"):
            z.Model(v["a"] * v["b"] * v["n"]).to_intermediate_model(
                z.AcceptableDegrees({B: Q, I: "Cubic"}), quadratization_method="Substitute"
            )

    def test_quartic_solver_keeps_quartic_terms(self, v):
        a, b, c, d, e = (v[k] for k in "abcde")
        pubo = z.AcceptableDegrees({B: "Quartic"})
        im, _, names = converted(z.Model(a * b * c * d + a * b * c * d * e), pubo, quadratization_method="Substitute")
        # Reducing the quartic term (unchanged) takes its pairs off the counts first, so the pairs of
        # the quintic term with e win.
        assert named_terms(im.objective, names) == {("a", "b", "c", "d"): 1.0, ("b", "c", "d", "q_0"): 1.0}
        assert str(im.constraints[0].conditional[0]) == "a e - q_0"

    def test_ising_variables_become_binary_first(self, v):
        s, t, u = v["s"], v["t"], v["u"]
        im, mapping = check_equivalent(z.Model(s * t * u + s), [s, t, u], BOTH, quadratization_method="Substitute")
        assert {var.type for var in im.get_variables(with_penalty=True)} == {B}

    def test_matrix_objective_only_constraints_change(self, v, testing):
        matrix = testing.make_matrix(v["a"], v["a"].id, [2])
        matrix.quadratic = np.array([[1.0, -2], [0, 3]])
        model = z.Model(matrix) + z.equal_to(v["a"] * v["b"] * v["c"] + v["d"], 1) * 10
        im, _ = check_equivalent(model, [v["a"], v["b"], v["c"], v["d"]], QUBO, quadratization_method="Substitute")
        assert im.objective.quadratic[:2, :2].tolist() == [[1.0, -2], [0, 3]]
        assert [str(c.conditional[0]) for c in im.constraints] == ["a b c + d", "a b - q_0", "c d - q_1"]
