"""Integer encoding: coefficients of each method, bounds, expansion of products, one encoding per
variable, Matrix objectives over Integer variables, and refused bounds."""
import numpy as np
import pytest

import zandrel as z
from conversion_support import B, I, S, check_equivalent, names_of, named_terms

QUBO = z.AcceptableDegrees({B: "Quadratic"})
INFINITE = "^The conversion from Integer variables to Binary variables does not support infinite bounds$"


def encode(testing, lower, upper, method="Default", objective=lambda n: n):
    """The mapped polynomial of an Integer variable n in [lower, upper] of a QUBO conversion, as
    (constant, coefficients in the order of the new variables, their names)."""
    (n,) = testing.make_variables([(I, "n", lower, upper)])
    im, mapping = z.Model(objective(n)).to_intermediate_model(QUBO, integer_encoding_method=method)
    names = names_of(im)
    terms = mapping[n].as_dict()
    linear = sorted((ids[0], c) for ids, c in terms.items() if ids)
    return terms.get((), 0.0), [c for _, c in linear], [names[i] for i, _ in linear]


TABLE = [
    # d, Unary, Linear, Binary, Default
    (1, [1], [1], [1], "Unary"),
    (2, [1, 1], [1, 1], [1, 1], "Unary"),
    (3, [1] * 3, [1, 2], [1, 2], "Linear"),
    (4, [1] * 4, [1, 2, 1], [1, 2, 1], "Linear"),
    (6, [1] * 6, [1, 2, 3], [1, 2, 3], "Linear"),
    (7, [1] * 7, [1, 2, 3, 1], [1, 2, 4], "Binary"),
    (10, [1] * 10, [1, 2, 3, 4], [1, 2, 4, 3], "Linear"),
    (11, [1] * 11, [1, 2, 3, 4, 1], [1, 2, 4, 4], "Binary"),
    (16, [1] * 16, [1, 2, 3, 4, 5, 1], [1, 2, 4, 8, 1], "Binary"),
]


@pytest.mark.parametrize("d, unary, linear, binary, default", TABLE)
def test_coefficients_of_each_method(testing, d, unary, linear, binary, default):
    expected = {"Unary": unary, "Linear": linear, "Binary": binary}
    for method, coefficients in expected.items():
        assert encode(testing, 0, d, method)[1] == coefficients
    assert encode(testing, 0, d)[1] == expected[default]


def test_new_variables_are_an_automatically_named_array(testing):
    _, _, names = encode(testing, 0, 11, "Unary")
    assert names == [f"q_{k}" for k in range(10)] + ["q_{10}"]
    x, n, m = testing.make_variables([(B, "x", None, None), (I, "n", 0, 3), (I, "m", 0, 3)])
    im, mapping = z.Model(n * x + m).to_intermediate_model(QUBO)
    names = names_of(im)
    assert [sorted(names[ids[0]] for ids in mapping[k].as_dict()) for k in (n, m)] == [["q_0", "q_1"], ["q'_0", "q'_1"]]


@pytest.mark.parametrize(
    "lower, upper, method, constant, coefficients",
    [
        (0, 7, "Default", 0.0, [1, 2, 4]),
        (-2, 3, "Binary", -2.0, [1, 2, 2]),
        (1.5, 4.2, "Default", 2.0, [1, 1]),
        (5, 5, "Default", 5.0, []),
        (-3, -3, "Unary", -3.0, []),
        (0, 2**31 + 5, "Binary", 0.0, [2.0**k for k in range(31)] + [6.0]),
    ],
)
def test_bounds(testing, lower, upper, method, constant, coefficients):
    assert encode(testing, lower, upper, method)[:2] == (constant, coefficients)


def test_products_expand_with_binary_squares(testing):
    x, n = testing.make_variables([(B, "x", None, None), (I, "n", 0, 3)])
    im, mapping = z.Model(n * n + 3 * x).to_intermediate_model(QUBO, integer_encoding_method="Linear")
    names = names_of(im)
    b1, b2 = (names[ids[0]] for ids in sorted(mapping[n].as_dict()))
    assert named_terms(mapping[n], names) == {(b1,): 1.0, (b2,): 2.0}
    assert named_terms(im.objective, names) == {(b1,): 1.0, (b1, b2): 4.0, (b2,): 4.0, ("x",): 3.0}


def test_zero_range_clears_its_terms(testing):
    x, n = testing.make_variables([(B, "x", None, None), (I, "n", 0, 0)])
    im, mapping = z.Model(3 * n * x + x).to_intermediate_model(QUBO)
    assert str(im.objective) == "x" and mapping[n].as_dict() == {}


def test_one_encoding_serves_every_polynomial(testing):
    x, y, n = testing.make_variables([(B, "x", None, None), (B, "y", None, None), (I, "n", 0, 5)])
    model = z.Model(n * x) + z.equal_to(n + x, 2) + z.less_equal(n + y, 4)
    im, mapping = model.to_intermediate_model(QUBO)
    bits = {ids[0] for ids in mapping[n].as_dict()}
    assert len(bits) == 3
    for c in im.constraints:
        assert {i for ids in c.conditional[0].as_dict() for i in ids} - bits <= {0, 1}


def test_encoding_then_kind_conversion(testing):
    s, n = testing.make_variables([(S, "s", None, None), (I, "n", 0, 3)])
    model = z.Model(n * s + n)
    im, mapping = check_equivalent(model, [s, n], z.AcceptableDegrees({S: "Quadratic"}), integer_encoding_method="Linear")
    # n = b1 + 2 b2 with b = s'/2 + 1/2.
    names = names_of(im)
    assert sorted(named_terms(mapping[n], names).values()) == [0.5, 1.0, 1.5]
    assert {v.type for v in im.get_variables()} == {S}


def test_integers_that_the_solver_accepts_stay(testing):
    x, n = testing.make_variables([(B, "x", None, None), (I, "n", 0, 5)])
    gurobi = {B: "Quadratic", I: "Quadratic", z.VariableType.Real: "Quadratic"}
    im, mapping = z.Model(n * x + n).to_intermediate_model(z.AcceptableDegrees(gurobi, gurobi, gurobi))
    (var,) = [v for v in im.get_variables() if v.type == I]
    assert (var.name, var.lower_bound, var.upper_bound) == ("n", 0, 5)
    assert str(mapping[n]) == "n"


class TestRefusedBounds:
    @pytest.mark.parametrize("lower, upper", [(0, None), (None, 3), (None, None)])
    def test_infinite(self, testing, lower, upper):
        x, n = testing.make_variables([(B, "x", None, None), (I, "n", lower, upper)])
        with pytest.raises(ValueError, match=INFINITE):
            z.Model(x, z.equal_to(n * n + x, 1)).to_intermediate_model(QUBO)

    def test_no_integer_between_the_bounds(self, testing):
        # Such bounds are refused when the variable is made, before any conversion.
        with pytest.raises(ValueError, match="^the bounds of an Integer variable must hold an integer$"):
            encode(testing, 0.2, 0.8)

    @pytest.mark.parametrize("lower, upper", [(-1e19, 0), (0, 2.0**63), (-1e300, 1e300)])
    def test_beyond_64_bits(self, testing, lower, upper):
        with pytest.raises(ValueError, match="^The bounds of Integer variable n are too large to encode"):
            encode(testing, lower, upper, "Binary")

    def test_more_variables_than_ids(self, testing):
        with pytest.raises(ValueError, match="variable ids are 32-bit"):
            encode(testing, 0, 2**40, "Unary")

    def test_a_wide_range_within_64_bits(self, testing):
        constant, coefficients, _ = encode(testing, -(2.0**62), 2.0**62, "Binary")
        assert constant == -(2.0**62) and len(coefficients) == 64 and sum(coefficients) == 2.0**63


class TestMatrix:
    def make(self, testing, bounds, n=2):
        variables = testing.make_variables([(B, "x", None, None)] + [(I, None, *bounds)] * n)
        matrix = testing.make_matrix(variables[1], variables[1].id, [n])
        matrix.quadratic = np.arange(1.0, n * n + 1).reshape(n, n) - 2
        matrix.linear = np.arange(n, dtype=float) - 1
        matrix.constant = 1.5
        return matrix, variables

    def test_encoded_matrix(self, testing):
        matrix, variables = self.make(testing, (0, 3))
        model = z.Model(matrix) + z.less_equal(variables[0] + variables[1], 2) * 100
        im, mapping = check_equivalent(model, variables, QUBO)
        q = im.objective.quadratic
        assert q.shape == (7, 7) and (np.tril(q, -1) == 0).all()
        assert [sorted(p.as_dict().values()) for p in (mapping[variables[1]], mapping[variables[2]])] == [[1, 2]] * 2

    def test_unbounded(self, testing):
        matrix, _ = self.make(testing, (0, None))
        with pytest.raises(RuntimeError, match="^Unbounded integer variable exists$"):
            z.Model(matrix).to_intermediate_model(QUBO)

    def test_no_integer_between_the_bounds(self, testing):
        matrix, variables = self.make(testing, (0.5, 1.7))
        with pytest.raises(ValueError, match="^the bounds of an Integer variable must hold an integer$"):
            variables[1].upper_bound = 0.7
        z.Model(matrix).to_intermediate_model(QUBO)  # the bounds kept hold 1


def test_encoding_method_outside_the_enum(testing):
    (n,) = testing.make_variables([(I, "n", 0, 3)])
    with pytest.raises(RuntimeError, match="^Unknown IntegerEncodingMethod$"):
        testing.convert_with_raw_options(z.Model(n), QUBO, 9, 0)
