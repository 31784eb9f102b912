"""PolyArray.evaluate / decode (values of every kind, defaults, domain warnings) and substitute."""
import math
import warnings

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableGenerator, VariableType

from nested_lists import flat

B, S, N, X = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
NAN, INF = float("nan"), float("inf")
MISMATCH = "arithmetic operation between polynomials with different variable allocator is invalid"
DECODE_WARNING = (
    "PolyArray.decode is deprecated since zandrel v1.0.0 and will no longer support in the near future.\n"
    "Use PolyArray.evaluate instead. Please see the migration guide for details: "
)


def bound_warnings(record):
    return [str(w.message) for w in record if "out of bounds" in str(w.message)]


@pytest.fixture
def g():
    return VariableGenerator()


@pytest.fixture
def kinds(g):
    """One variable of each kind: q_0, s_0, n_0 in [1, 5], x_0 in [-3, -1]."""
    return g.scalar(B), g.scalar(S), g.scalar(N, (1, 5)), g.scalar(X, (-3, -1))


def evaluate_one(testing, var, value, **kw):
    """evaluate(PolyArray([var])) with var's value set, and the out-of-bounds warnings it gave."""
    table = [NAN] * (var.id + 1)
    table[var.id] = value
    values = testing.make_values(var, table)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = PolyArray([var]).evaluate(values, **kw)
    return result, bound_warnings(record)


def test_values_of_every_kind(testing, kinds):
    b, s, n, x = kinds
    a = PolyArray([[b, s], [n, x]])
    values = testing.make_values(b, [1, -1, 4, -2.5])
    result = a.evaluate(values)
    assert result.dtype == np.float64 and result.shape == (2, 2)
    assert result.tolist() == [[1, -1], [4, -2.5]]
    assert result.flags.writeable and result.flags.c_contiguous
    result[0, 0] = 7.0
    assert a.evaluate(values)[0, 0] == 1.0


def test_missing_values_take_defaults(testing, kinds, g):
    b, s, n, x = kinds
    r = g.scalar(X)
    a = PolyArray([b, s, n, x, r, 2 * b + 3])
    for table in ([], [NAN] * 4, [NAN, NAN]):
        values = testing.make_values(b, table)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert a.evaluate(values).tolist() == [0, -1, 5, -1, 0, 3]


def test_given_default_replaces_missing_values(testing, kinds):
    b, s, n, x = kinds
    values = testing.make_values(b, [NAN, 1])
    a = PolyArray([s, b * 3])
    assert a.evaluate(values, 0).tolist() == [1, 0]
    assert a.evaluate(values, default=1).tolist() == [1, 3]
    assert a.evaluate(values, np.float32(1.0)).tolist() == [1, 3]


def test_infinity_is_a_value(testing, g):
    n = g.scalar(N)
    values = testing.make_values(n, [INF])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert PolyArray([n]).evaluate(values, 0).tolist() == [INF]


@pytest.mark.parametrize(
    "kind, bounds, value, valid",
    [
        (B, None, 0, True),
        (B, None, 1, True),
        (B, None, 1.00000000005, True),
        (B, None, -5e-11, True),
        (B, None, 1.0000001, False),
        (B, None, 0.5, False),
        (B, None, -1, False),
        (S, None, -1, True),
        (S, None, 1, True),
        (S, None, -0.99999999995, True),
        (S, None, 0, False),
        (N, None, 2.99999999995, True),
        (N, None, 3.00000000005, True),
        (N, None, 2.5, False),
        (N, None, INF, True),
        (N, None, -INF, True),
        (N, (0, 6.9999999999), 7, False),
        (N, (0, 7), 7, True),
        (N, (3, None), 2.99999999995, False),
        (N, (0, None), INF, True),
        (N, (None, 10), INF, False),
        (X, None, 0.123, True),
        (X, None, -INF, True),
        (X, (0, 1), 1.0000000001, False),
        (X, (0, 1), -1e-300, False),
        (X, (0, 1), 0.5, True),
    ],
)
def test_domain_test(testing, g, kind, bounds, value, valid):
    var = g.scalar(kind, bounds) if bounds else g.scalar(kind)
    result, warned = evaluate_one(testing, var, value)
    assert result[0] == value
    expected = [] if valid else [f"Substituting variable {var.name} with {value} is out of bounds."]
    if not valid and value in (1, 7, -1, 0):
        expected = [f"Substituting variable {var.name} with {int(value)} is out of bounds."]
    assert warned == expected


@pytest.mark.parametrize(
    "kind, bounds, warns",
    [(X, None, False), (X, (0, 1), True), (X, (None, 1), True), (N, None, True), (B, None, True), (S, None, True)],
)
def test_nan_default(testing, g, kind, bounds, warns):
    var = g.scalar(kind, bounds) if bounds else g.scalar(kind)
    values = testing.make_values(var, [])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = PolyArray([var, 2 * var]).evaluate(values, NAN)
    assert np.isnan(result).all()
    assert bound_warnings(record) == (
        [f"Substituting variable {var.name} with nan is out of bounds."] * 2 if warns else []
    )


def test_warning_per_occurrence(testing, g):
    n = g.scalar(N, (0, 2))
    values = testing.make_values(n, [3])
    a = PolyArray([n * n, n + 1])
    with pytest.warns(Warning) as record:
        assert a.evaluate(values).tolist() == [9, 4]
    assert bound_warnings(record) == ["Substituting variable n_0 with 3 is out of bounds."] * 3


def test_default_for_missing_binary_warns_per_missing_occurrence(testing, g):
    b, c = g.scalar(B), g.scalar(B)
    values = testing.make_values(b, [1])
    with pytest.warns(Warning) as record:
        assert PolyArray([b * c, 2 * c, b]).evaluate(values, 0.5).tolist() == [0.5, 1.0, 1.0]
    assert bound_warnings(record) == ["Substituting variable q_1 with 0.5 is out of bounds."] * 2


def test_binary_half_is_used(testing, g):
    b = g.scalar(B)
    values = testing.make_values(b, [0.5])
    with pytest.warns(Warning, match="Substituting variable q_0 with 0.5 is out of bounds."):
        assert PolyArray([2 * b]).evaluate(values).tolist() == [1.0]


@pytest.mark.parametrize("shape", [(), (2, 0), (0,), (3,), (2, 3), (2, 1, 2)])
def test_result_shape(testing, g, shape):
    a = g.array(N, shape)
    values = testing.make_values(None, list(range(1, 13)))
    result = a.evaluate(values)
    assert result.shape == shape and result.dtype == np.float64
    assert result.ravel().tolist() == list(range(1, result.size + 1))


def test_view_evaluates_in_its_own_row_major_order(testing, g):
    a = g.array(N, (2, 3))
    values = testing.make_values(None, [0, 1, 2, 3, 4, 5])
    assert a.T.evaluate(values).tolist() == [[0, 3], [1, 4], [2, 5]]
    assert a[:, ::2].evaluate(values).tolist() == [[0, 2], [3, 5]]
    assert a[::-1, 1].evaluate(values, None).to_list() == [4, 1]


def test_result_owns_a_buffer_that_outlives_the_array(testing, g):
    values = testing.make_values(None, [2.0] * 4)
    result = g.array(N, 4).evaluate(values)
    import gc

    gc.collect()
    assert result.tolist() == [2.0] * 4 and result.base is not None


def test_partial_evaluation(testing, g):
    x, y, z = g.array(N, 3).to_list()
    values = testing.make_values(x, [2, NAN])
    a = PolyArray([[x * y + z, x * x], [y, 5]])
    result = a.evaluate(values, None)
    assert isinstance(result, PolyArray)
    assert [str(p) for p in flat(result.to_list())] == ["2 n_1 + n_2", "4", "n_1", "5"]
    # Nothing missing: constants; empty table: copies.
    full = a.evaluate(testing.make_values(x, [1, 2, 3]), default=None)
    assert [p.is_number() for p in flat(full.to_list())] == [True] * 4
    copied = a.evaluate(testing.make_values(x, []), None)
    assert [str(p) for p in flat(copied.to_list())] == [str(p) for p in flat(a.to_list())]


def test_partial_evaluation_zero_and_domain_warning(testing, g):
    b, c = g.scalar(B), g.scalar(B)
    values = testing.make_values(b, [2, 0])
    with pytest.warns(Warning) as record:
        result = PolyArray([b * 3 + c, b * c]).evaluate(values, None)
    assert [str(p) for p in flat(result.to_list())] == ["6", "0"]
    assert bound_warnings(record) == ["Substituting variable q_0 with 2 is out of bounds."] * 2


def test_default_of_the_wrong_kind(testing, g):
    values = testing.make_values(None, [])
    a = g.array(B, 2)
    for default in ("1", [1], b"1"):
        with pytest.raises(TypeError):
            a.evaluate(values, default)
    with pytest.raises(TypeError):
        a.evaluate([1, 2])
    with pytest.raises(TypeError):
        a.evaluate()


def test_allocator_mismatch(testing, g):
    a = g.array(B, 2)
    other = VariableGenerator().scalar(B)
    values = testing.make_values(other, [1, 1])
    for call in (lambda: a.evaluate(values), lambda: a.evaluate(values, 0), lambda: a.evaluate(values, None)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == MISMATCH
    constants = PolyArray([1.0, 2.0])
    assert constants.evaluate(values).tolist() == [1, 2]
    assert a.evaluate(testing.make_values(None, [1, 0])).tolist() == [1, 0]


def test_mismatch_after_earlier_warnings(testing, g):
    b = g.scalar(B)
    other = VariableGenerator().array(B, 2).to_list()[1]
    values = testing.make_values(b, [0.5, 1])
    a = PolyArray([b, other])
    with pytest.warns(Warning) as record:
        with pytest.raises(ValueError, match=MISMATCH):
            a.evaluate(values)
    assert bound_warnings(record) == ["Substituting variable q_0 with 0.5 is out of bounds."]


@pytest.mark.parametrize("extra", [(), (3,), (None,)])
def test_decode_matches_evaluate_and_warns(testing, g, extra):
    a = g.array(N, (2, 2))
    values = testing.make_values(None, [1, 2])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        decoded = a.decode(values, *extra)
    assert [(w.category, str(w.message)) for w in record] == [
        (DeprecationWarning, DECODE_WARNING + "https://docs.kelvorth.com/docs/zandrel/v1/migration.html")
    ]
    evaluated = a.evaluate(values, *extra)
    if extra == (None,):
        assert [str(p) for p in flat(decoded.to_list())] == [str(p) for p in flat(evaluated.to_list())]
    else:
        assert decoded.tolist() == evaluated.tolist()


def test_decode_warns_before_a_mismatch(testing, g):
    values = testing.make_values(VariableGenerator().scalar(B), [])
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match=MISMATCH):
            g.array(B, 1).decode(values)


def test_warning_turned_into_error(testing, g):
    b = g.scalar(B)
    values = testing.make_values(b, [0.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
            PolyArray([b]).evaluate(values)


# ---------------------------------------------------------------- substitute


def strs(array):
    return [str(p) for p in flat(array.to_list())]


def test_substitute_numbers(g):
    x, y = g.array(N, 2).to_list()
    a = PolyArray([[x + y, x * y], [y, 3]])
    result = a.substitute({x: 2})
    assert strs(result) == ["n_1 + 2", "2 n_1", "n_1", "3"]
    assert strs(a) == ["n_0 + n_1", "n_0 n_1", "n_1", "3"]
    with pytest.warns(Warning, match="Substituting variable n_0 with 2.5 is out of bounds."):
        assert strs(a.substitute(mapping={x: 2.5, y: True})) == ["3.5", "2.5", "1", "3"]
    assert strs(a.substitute({x: np.int8(0)})) == ["n_1", "0", "n_1", "3"]
    assert strs(a.substitute({x: Poly(4), y: Poly(0)})) == ["4", "0", "0", "3"]


def test_substitute_number_out_of_bounds_warns_per_occurrence(g):
    b, c = g.array(B, 2).to_list()
    a = PolyArray([b + c, b * c + b, c])
    with pytest.warns(Warning) as record:
        result = a.substitute({b: 2})
    assert strs(result) == ["q_1 + 2", "2 q_1 + 2", "q_1"]
    assert bound_warnings(record) == ["Substituting variable q_0 with 2 is out of bounds."] * 3


def test_substitute_polynomials(g):
    x, y, z = g.array(N, 3).to_list()
    result = PolyArray([x * x * z, x + 2]).substitute({x: y + 1})
    assert result.to_list()[0] == y * y * z + 2 * y * z + z
    assert result.to_list()[1] == y + 3


def test_one_polynomial_value_switches_to_polynomial_substitution(g):
    b, c = g.array(B, 2).to_list()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = PolyArray([b + c]).substitute({b: 2, c: b})
    assert strs(result) == ["q_0 + 2"]


def test_repeated_variable_keys(g):
    x, y = g.array(N, 2).to_list()
    x2 = x * 1
    a = PolyArray([x])
    assert strs(a.substitute({x: 1, x2: 2})) == ["2"]
    assert strs(a.substitute({x: y, x2: y + 5})) == ["n_1 + 5"]
    assert strs(a.substitute({x: y, x2: 5})) == ["n_1"]
    assert strs(a.substitute({x: 5, x2: y})) == ["n_1"]


def test_substitute_keys(g):
    b = g.scalar(B)
    n = g.scalar(N)
    a = PolyArray([b + n])
    assert strs(a.substitute({b * b: 1})) == ["n_0 + 1"]
    for key in (n * n, 2 * b, b * n, Poly(1), Poly(0)):
        with pytest.raises(TypeError) as e:
            a.substitute({key: 1})
        assert str(e.value) == "key must be a single variable"


def test_substitute_empty_mapping_copies(g):
    other = VariableGenerator().array(N, 2)
    result = other.substitute({})
    assert strs(result) == ["n_0", "n_1"]
    result **= 2
    assert strs(result) == ["n_0^2", "n_1^2"]
    assert strs(other) == ["n_0", "n_1"]


def test_substitute_allocator_errors(g):
    b, c = g.array(B, 2).to_list()
    o = VariableGenerator().array(B, 2).to_list()
    with pytest.raises(ValueError, match=MISMATCH):
        PolyArray([b]).substitute({b: 1, o[0]: 1})
    with pytest.raises(ValueError, match=MISMATCH):
        PolyArray([b, o[0]]).substitute({c: 1})
    with pytest.raises(ValueError, match=MISMATCH):
        PolyArray([b, c]).substitute({c: o[1]})
    with pytest.raises(ValueError, match=MISMATCH):
        PolyArray([b, o[0]]).substitute({c: b})
    # Constant elements never fail; an unused foreign polynomial is never checked.
    assert strs(PolyArray([3.0]).substitute({o[0]: 1})) == ["3"]
    assert strs(PolyArray([b]).substitute({c: o[1]})) == ["q_0"]


@pytest.mark.parametrize("mapping", ["x", [1], None, ((1, 2),)])
def test_substitute_mapping_of_the_wrong_kind(g, mapping):
    with pytest.raises(TypeError):
        g.array(B, 2).substitute(mapping)


def test_substitute_bad_keys_and_values(g):
    b = g.scalar(B)
    a = PolyArray([b])
    with pytest.raises(TypeError):
        a.substitute({b: "1"})
    with pytest.raises(TypeError):
        a.substitute({b: [1]})
    with pytest.raises(TypeError):
        a.substitute({1: 1})
    with pytest.raises(TypeError):
        a.substitute({b.as_variable(): 1})
