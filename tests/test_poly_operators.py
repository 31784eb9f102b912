import math
import textwrap
import time

import numpy as np
import pytest

import zandrel
from isolated import run_isolated
from zandrel import Poly, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
MISMATCH = "^arithmetic operation between polynomials with different variable allocator is invalid$"


def make(testing, *kinds):
    return testing.make_variables([(k, None, None, None) for k in kinds])


def terms(p):
    """The terms in storage order, as (ids, coefficient)."""
    return list(p.as_dict().items())


class TestConstruction:
    @pytest.mark.parametrize("args", [(), (0,), (0.0,), (1e-11,), (-1e-10,)])
    def test_zero(self, args):
        p = Poly(*args)
        assert len(p) == 0
        assert p == 0

    @pytest.mark.parametrize(
        "arg,value",
        [(2, 2.0), (2.5, 2.5), (True, 1.0), (np.float64(1.5), 1.5), (np.int32(3), 3.0), (Poly(3), 3.0)],
    )
    def test_constant(self, arg, value):
        p = Poly(arg)
        assert terms(p) == [((), value)]

    def test_object_with_float(self):
        class Half:
            def __float__(self):
                return 0.5

        assert terms(Poly(Half())) == [((), 0.5)]

    @pytest.mark.parametrize("arg", ["3", None, [1.0]])
    def test_refused(self, arg):
        with pytest.raises(TypeError):
            Poly(arg)

    def test_non_constant_poly_refused(self, testing):
        (x,) = make(testing, B)
        with pytest.raises(TypeError):
            Poly(x)

    def test_array_priority(self):
        assert Poly.__array_priority__ == 10
        assert type(Poly.__array_priority__) is int


class TestArithmetic:
    def test_sums_and_term_order(self, testing):
        x, y, z = make(testing, B, B, B)
        assert terms((x + y) - x) == [((1,), 1.0)]
        assert terms((x + y + z) - x) == [((2,), 1.0), ((1,), 1.0)]
        p = Poly(5) + x + y
        p += -5
        assert terms(p) == [((1,), 1.0), ((0,), 1.0)]

    @pytest.mark.parametrize(
        "expr,expected",
        [
            (lambda x: x + 2, [((0,), 1.0), ((), 2.0)]),
            (lambda x: 2 + x, [((0,), 1.0), ((), 2.0)]),
            (lambda x: x - 2, [((0,), 1.0), ((), -2.0)]),
            (lambda x: 2 - x, [((0,), -1.0), ((), 2.0)]),
            (lambda x: x * 3, [((0,), 3.0)]),
            (lambda x: 3 * x, [((0,), 3.0)]),
            (lambda x: x / 4, [((0,), 0.25)]),
            (lambda x: -x, [((0,), -1.0)]),
            (lambda x: +x, [((0,), 1.0)]),
            (lambda x: x + 1e-11, [((0,), 1.0)]),
            (lambda x: x * True, [((0,), 1.0)]),
            (lambda x: x + np.float64(0.5), [((0,), 1.0), ((), 0.5)]),
        ],
    )
    def test_with_numbers(self, testing, expr, expected):
        (x,) = make(testing, B)
        assert terms(expr(x)) == expected
        assert terms(x) == [((0,), 1.0)]

    def test_products_reduce_powers(self, testing):
        x, s, n = make(testing, B, S, I)
        assert terms(x * x) == [((0,), 1.0)]
        assert terms((x + 1) * (x + 1)) == [((0,), 3.0), ((), 1.0)]
        assert terms(s * s) == [((), 1.0)]
        assert terms(n * n) == [((2, 2), 1.0)]

    def test_scaling_keeps_terms(self, testing):
        (x,) = make(testing, B)
        assert terms(x * 1e-6 * 1e-6) == [((0,), 1e-12)]
        assert terms(x / 0) == [((0,), math.inf)]
        assert len(Poly() / 0) == 0

    def test_zero_factor_keeps_allocator(self, testing):
        (x,) = make(testing, B)
        (y,) = make(testing, B)
        zero = x * 0
        assert len(zero) == 0
        with pytest.raises(ValueError, match=MISMATCH):
            zero + y
        assert terms(Poly(0) + y) == [((0,), 1.0)]
        assert terms(Poly(3) * y) == [((0,), 3.0)]

    @pytest.mark.parametrize("op", ["+", "-", "*", "=="])
    def test_allocator_mismatch(self, testing, op):
        (x,) = make(testing, B)
        (y,) = make(testing, B)
        with pytest.raises(ValueError, match=MISMATCH):
            eval(f"x {op} y")

    @pytest.mark.parametrize("op", ["+=", "-=", "*=", "|=", "^=", "&="])
    def test_failed_in_place_leaves_self(self, testing, op):
        (x,) = make(testing, B)
        (y,) = make(testing, B)
        p = x + 2
        with pytest.raises(ValueError, match=MISMATCH):
            exec(f"p {op} y + 1")
        assert terms(p) == [((0,), 1.0), ((), 2.0)]

    def test_in_place_returns_self(self, testing):
        x, y = make(testing, B, B)
        p = x + 0
        q = p
        for op in ("__iadd__", "__isub__", "__imul__", "__iand__", "__ior__", "__ixor__"):
            assert getattr(p, op)(y) is p
        for op, arg in (("__iadd__", 1), ("__isub__", 1.5), ("__imul__", 2), ("__iand__", True)):
            assert getattr(p, op)(arg) is p
        p += 1
        assert p is q

    def test_true_division_in_place_gives_new_object(self, testing):
        (x,) = make(testing, B)
        p = 2 * x
        q = p
        p /= 2
        assert p is not q
        assert terms(q) == [((0,), 1.0)]
        assert terms(p) == [((0,), 1.0)]

    def test_self_operand(self, testing):
        x, y = make(testing, I, I)
        p = x + y
        p += p
        assert terms(p) == [((0,), 2.0), ((1,), 2.0)]
        p -= p
        assert len(p) == 0
        q = x + 1
        q *= q
        assert terms(q) == [((0, 0), 1.0), ((0,), 2.0), ((), 1.0)]

    @pytest.mark.parametrize("other", ["a", None, [1], 10**400])
    def test_unsupported_operands(self, testing, other):
        (x,) = make(testing, B)
        # (A sequence times x is the sequence's repetition, which goes through x.__index__.)
        for op in ("+", "-"):
            with pytest.raises(TypeError):
                eval(f"x {op} other")
            with pytest.raises(TypeError):
                eval(f"other {op} x")
        for name in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__"):
            assert getattr(x, name)(other) is NotImplemented
        with pytest.raises(TypeError):
            x / other

    def test_sequence_repeat_uses_index(self, testing):
        (x,) = make(testing, B)
        assert "ab" * Poly(2) == "abab"
        with pytest.raises(ValueError, match="^only constant Poly can be converted to a number value$"):
            "ab" * x


class TestComparison:
    @pytest.mark.parametrize(
        "left,right,equal",
        [
            (Poly(3), 3, True),
            (Poly(3), Poly(3), True),
            (Poly(3), 3 + 5e-11, True),
            (Poly(3), 3 + 2e-10, False),
            (Poly(), 1e-11, True),
            (Poly(), Poly(0), True),
            (Poly(float("nan")), float("nan"), False),
        ],
    )
    def test_constants(self, left, right, equal):
        assert (left == right) is equal
        assert (left != right) is not equal

    def test_variables(self, testing):
        x, y = make(testing, B, B)
        assert (x == 1) is False
        assert x != y
        assert 2 * x + y == y + x * (2 + 5e-11)
        assert not (2 * x == x * (2 + 2e-10))
        assert x * math.nan != x * math.nan

    def test_other_types_fall_back_to_identity(self, testing):
        (x,) = make(testing, B)
        assert (x == "q_0") is False
        assert (x != "q_0") is True
        assert (x == None) is False  # noqa: E711

    def test_hash_by_identity(self, testing):
        x, y = make(testing, B, B)
        twin = x + 0
        assert twin == x
        d = {x: 1, twin: 2, y: 3}
        assert len(d) == 3
        assert d[x] == 1 and d[twin] == 2
        assert hash(x) == hash(x)


class TestLogic:
    def test_with_polynomials(self, testing):
        x, y = make(testing, B, B)
        assert terms(x | y) == [((0,), 1.0), ((1,), 1.0), ((0, 1), -1.0)]
        assert terms(x ^ y) == [((0,), 1.0), ((1,), 1.0), ((0, 1), -2.0)]
        assert terms(x & y) == [((0, 1), 1.0)]
        a = x + 0
        a |= y
        assert terms(a) == [((0,), 1.0), ((0, 1), -1.0), ((1,), 1.0)]
        b = x + 0
        b ^= y
        assert terms(b) == [((0,), 1.0), ((0, 1), -2.0), ((1,), 1.0)]
        c = x + 0
        c &= y
        assert terms(c) == [((0, 1), 1.0)]
        assert terms(x | x) == [((0,), 1.0)]
        assert len(x ^ x) == 0

    def test_truth_tables(self, testing):
        x, y = make(testing, B, B)
        values = [(a, b) for a in (0, 1) for b in (0, 1)]
        for expr, rule in (
            (x & y, lambda a, b: a & b),
            (x | y, lambda a, b: a | b),
            (x ^ y, lambda a, b: a ^ b),
            (~x, lambda a, b: 1 - a),
        ):
            for a, b in values:
                assert expr.substitute({x: a, y: b}) == rule(a, b)

    def test_with_booleans(self, testing):
        (x,) = make(testing, B)
        (other,) = make(testing, B)
        p = x + 2
        for r in (p | True, True | p):
            assert terms(r) == [((), 1.0)]
            with pytest.raises(ValueError, match=MISMATCH):
                r + other
        for r in (p & True, True & p, p | False, False | p, p ^ False, False ^ p):
            assert terms(r) == terms(p)
        for r in (p & False, False & p):
            assert len(r) == 0
            with pytest.raises(ValueError, match=MISMATCH):
                r + other
        assert terms(x ^ True) == [((0,), -1.0), ((), 1.0)]
        assert terms(True ^ x) == [((0,), -1.0), ((), 1.0)]
        assert terms((1 + x) ^ True) == [((0,), -1.0)]
        assert terms(~x) == [((0,), -1.0), ((), 1.0)]

    def test_in_place_with_booleans(self, testing):
        (x,) = make(testing, B)
        p = x + 2
        p &= True
        p |= False
        p ^= False
        assert terms(p) == [((0,), 1.0), ((), 2.0)]
        p ^= True
        assert terms(p) == [((0,), -1.0), ((), -1.0)]
        p |= True
        assert terms(p) == [((), 1.0)]
        p &= False
        assert len(p) == 0

    @pytest.mark.parametrize("other", [1, 0, np.bool_(True), 1.0, "a"])
    def test_only_true_and_false(self, testing, other):
        (x,) = make(testing, B)
        for op in ("and", "or", "xor"):
            for name in (f"__{op}__", f"__r{op}__", f"__i{op}__"):
                assert getattr(x, name)(other) is NotImplemented
        if not isinstance(other, np.generic):  # NumPy scalars handle the reflected call themselves
            for op in ("&", "|", "^"):
                with pytest.raises(TypeError):
                    eval(f"x {op} other")
                with pytest.raises(TypeError):
                    eval(f"other {op} x")

    def test_other_kinds(self, testing):
        s, n = make(testing, S, I)
        assert terms(s | s) == [((0,), 2.0), ((), -1.0)]
        assert terms(s ^ s) == [((0,), 2.0), ((), -2.0)]
        assert terms(n | n) == [((1,), 2.0), ((1, 1), -1.0)]

    def test_constant_of_another_allocator(self, testing):
        (y,) = make(testing, B)
        (x,) = make(testing, B)
        c = (x & False) + 0.5
        with pytest.raises(ValueError, match=MISMATCH):
            y | c
        with pytest.raises(ValueError, match=MISMATCH):
            y ^ c
        p = y + 0
        p |= c
        assert terms(p) == [((0,), 0.5), ((), 0.5)]
        with pytest.raises(ValueError, match=MISMATCH):
            c |= y
        assert terms(c) == [((), 0.5)]


class TestPower:
    def test_powers(self, testing):
        x, n = make(testing, B, I)
        (other,) = make(testing, B)
        one = x**0
        assert terms(one) == [((), 1.0)]
        assert terms(one + other) == [((), 1.0), ((0,), 1.0)]
        assert terms(x**1) == [((0,), 1.0)]
        assert terms(x**5) == [((0,), 1.0)]
        assert terms((n + 1) ** 3) == [((1, 1, 1), 1.0), ((1, 1), 3.0), ((1,), 3.0), ((), 1.0)]

    def test_single_term_powers_at_once(self, testing):
        x, s, n, r = make(testing, B, S, I, R)
        start = time.monotonic()
        assert terms(x ** (2**31 - 1)) == [((0,), 1.0)]
        assert terms((2 * x * s) ** (2**31 - 1)) == [((0, 1), float("inf"))]
        assert terms((-x * s) ** (2**31 - 2)) == [((0,), 1.0)]
        assert terms((0.5 * x) ** 40) == []  # counts as zero, as repeated products find
        assert time.monotonic() - start < 1
        for p, k in [(3 * x * n, 3), (-0.5 * s * n * r, 4), (2 * n * n * x * s, 5), (1.5 * r, 7)]:
            repeated = p
            for _ in range(k - 1):
                repeated = repeated * p
            assert terms(p**k) == terms(repeated)

    def test_multi_term_powers_keep_the_order_of_repeated_products(self, testing):
        variables = make(testing, B, S, I, R, I, R)
        rng = np.random.default_rng(19)
        cases = []
        for _ in range(150):
            kinds = rng.choice(len(variables), size=rng.integers(1, 4), replace=False)
            p = Poly()
            for _ in range(rng.integers(2, 6)):
                term = Poly(float(rng.choice([1.0, -1.0, 2.0, 0.5, -3.25, 1e-3])))
                for k in rng.choice(kinds, size=rng.integers(0, 3)):
                    term = term * variables[k]
                p = p + term
            cases.append((p, int(rng.integers(3, 8))))
        r, n = variables[3], variables[2]
        cases += [(r + 1, 60), (1 - 2 * r, 9), (r + n + 1, 12), (0.01 * r + 1, 5), (r * r + r + 1, 7)]
        for p, k in cases:
            repeated = p
            for _ in range(k - 1):
                repeated = repeated * p
            got, expected = terms(p**k), terms(repeated)
            assert [key for key, _ in got] == [key for key, _ in expected], (str(p), k)
            for (_, a), (_, b) in zip(got, expected):
                assert a == pytest.approx(b, rel=1e-12) or (math.isinf(a) and a == b)

    def test_binomial_power_is_fast(self, testing):
        # (r + 1) ** n has n + 1 terms of up to n factors: work that grows as n ** 2, 64 times from
        # n = 250 to 2000 (measured: 56, under the sanitizers 75). Repeated products grow as n ** 3,
        # 512 times (measured: 400, under the sanitizers 250); an exponential power ends in the
        # child's time-out. Processor time, the best of a few runs, is the same on a loaded machine.
        ratio = run_isolated(textwrap.dedent("""
            import time, zandrel
            r = zandrel.VariableGenerator().scalar("Real")

            def seconds(n, runs):
                best = float("inf")
                for _ in range(runs):
                    start = time.process_time()
                    (r + 1) ** n
                    best = min(best, time.process_time() - start)
                return best

            print(seconds(2000, 3) / seconds(250, 5))
        """), timeout=120)
        assert float(ratio) < 160
        (r,) = make(testing, R)
        p = (r + 1) ** 2000
        got = terms(p)
        assert [key for key, _ in got] == [(0,) * (2000 - j) for j in range(2001)]
        assert got[1][1] == 2000.0 and got[2][1] == 1999000.0 and got[1000][1] == math.inf

    def test_in_place(self, testing):
        (n,) = make(testing, I)
        (other,) = make(testing, B)
        p = n + 1
        q = p
        p **= 2
        assert p is q
        assert terms(p) == [((0, 0), 1.0), ((0,), 2.0), ((), 1.0)]
        p **= 0
        assert terms(p) == [((), 1.0)]
        assert terms(p + other) == [((), 1.0), ((0,), 1.0)]

    def test_bad_exponents(self, testing):
        (x,) = make(testing, B)
        with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
            x**-1
        for bad in (2.0, 2**31, "2"):
            with pytest.raises(TypeError):
                x**bad
        with pytest.raises(TypeError):
            2**x
        assert terms(x ** np.int64(2)) == [((0,), 1.0)]
