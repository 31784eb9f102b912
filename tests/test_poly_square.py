"""Squaring a polynomial by itself takes a shortcut; it must agree with the general product."""
import random

import pytest

import zandrel

VT = zandrel.VariableType


def polys(testing, kind, seed):
    rng = random.Random(seed)
    xs = testing.make_variables([(kind, None, None, None)] * 6)
    out = []
    for _ in range(20):
        p = zandrel.Poly(0.0)
        for _ in range(rng.randint(1, 8)):
            term = zandrel.Poly(float(rng.choice([-2, -1, 1, 0.5, 3])))
            for _ in range(rng.choice([0, 1, 1, 1, 2])):
                term = term * rng.choice(xs)
            p += term
        out.append(p)
    # Cancellations that remove a term and append it again later.
    x, y = xs[0], xs[1]
    out += [x + y - 1, x - 1, 2 * x + y - x * y - 2, x + y + 1e-11]
    # For binary x, x * xy = xy: the pair (x, y) shares its key with other pairs, whose sum cancels
    # in between and moves the term.
    out.append(2 + 2 * y + x * y - x)
    return out


@pytest.mark.parametrize("kind", [VT.Binary, VT.Ising, VT.Integer, VT.Real])
def test_square_matches_general_product(testing, kind):
    for p in polys(testing, kind, seed=str(kind)):
        other = p + 0  # a distinct object: the general product
        square, general = p * p, p * other
        assert str(square) == str(general)
        assert [(str(k), v) for k, v in square.as_dict().items()] == [
            (str(k), v) for k, v in general.as_dict().items()
        ]
        assert str(p**2) == str(general)
        q = p + 0
        q *= q
        assert str(q) == str(general)
