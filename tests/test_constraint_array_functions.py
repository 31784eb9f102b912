"""The constraint functions on arrays: whole-array sums and sums along int or tuple axes."""
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Constraint, ConstraintList, PenaltyFormulation as PF, Poly, PolyArray, VariableType

B = VariableType.Binary
CONVERSION = "^conversion from string nope to enum type PenaltyFormulation failed$"


@pytest.fixture
def q(testing):
    return testing.make_variables([(B, f"q{i}", None, None) for i in range(24)])


def grid(q, *shape):
    """An array of shape `shape` holding q0, q1, ... in row-major order."""
    return PolyArray(np.array(q[: int(np.prod(shape))], dtype=object).reshape(shape).tolist())


def total(polys):
    s = Poly()
    for p in polys:
        s += p
    return s


CALLS = {
    "equal_to": (lambda a, **kw: zandrel.equal_to(a, 1, "row", **kw), "EQ", 1.0, 0),
    "one_hot": (lambda a, **kw: zandrel.one_hot(a, "row", **kw), "EQ", 1.0, 0),
    "less_equal": (lambda a, **kw: zandrel.less_equal(a, 2, "row", "Relaxation", **kw), "LE", 2.0, 3),
    "greater_equal": (lambda a, **kw: zandrel.greater_equal(a, 1, "row", PF.RealVariable, **kw), "GE", 1.0, 2),
    "clamp": (lambda a, **kw: zandrel.clamp(a, (1, 2), "row", "LinearRelaxation", **kw), "BW", (1.0, 2.0), 4),
}


@pytest.mark.parametrize("name", list(CALLS))
class TestForms:
    def test_rows(self, testing, q, name):
        build, op, right, formulation = CALLS[name]
        a = grid(q, 3, 4)
        cl = build(a, axis=1)
        assert type(cl) is ConstraintList and [c.label for c in cl] == ["row0", "row1", "row2"]
        for i, c in enumerate(cl):
            assert c.conditional == (total(q[4 * i : 4 * i + 4]), op, right)
            assert c.weight == 1.0
            assert testing.constraint_state(c)["formulation"] == formulation
        cols = build(a, axis=0)
        assert [c.label for c in cols] == [f"row{j}" for j in range(4)]
        assert cols[3].conditional[0] == q[3] + q[7] + q[11]

    def test_whole_array(self, q, name):
        build, op, right, _ = CALLS[name]
        a = grid(q, 2, 3)
        for c in (build(a), build(a, axis=None), build(a, axis=(0, 1)), build(a, axis=(-1, 0))):
            assert type(c) is Constraint and c.label == "row"
            assert c.conditional == (total(q[:6]), op, right)

    def test_three_dimensions(self, q, name):
        build = CALLS[name][0]
        a = grid(q, 2, 3, 4)
        cl = build(a, axis=1)
        assert len(cl) == 8 and cl[5].label == "row5"
        i, j = divmod(5, 4)
        assert cl[5].conditional[0] == total(q[12 * i + j : 12 * i + j + 12 : 4])
        assert [c.conditional[0] for c in build(a, axis=(2, 0))] == [c.conditional[0] for c in build(a, axis=(0, 2))]

    def test_caller_array_unchanged(self, testing, q, name):
        a = grid(q, 2, 3)
        before = testing.array_elements(a)
        CALLS[name][0](a, axis=0)
        CALLS[name][0](a)
        assert testing.array_elements(a) == before


def test_no_label_gives_empty_labels(q):
    assert [c.label for c in zandrel.one_hot(grid(q, 3, 4), axis=1)] == ["", "", ""]


def test_views(testing, q):
    a = grid(q, 2, 3)
    t = testing.view_of(a, "transpose")
    assert [c.conditional[0] for c in zandrel.one_hot(t, axis=1)] == [q[j] + q[3 + j] for j in range(3)]
    assert zandrel.one_hot(t).conditional[0] == total(q[:6])


class TestShapes:
    def test_empty_arrays(self, q):
        with pytest.warns(Warning, match="infeasible constraint 0 == 2"):
            assert zandrel.equal_to(PolyArray(np.zeros((0, 3))), 2).conditional[0] == Poly()
        rows = zandrel.clamp(PolyArray(np.zeros((0, 3))), (None, None), axis=1)
        assert type(rows) is ConstraintList and len(rows) == 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cols = zandrel.one_hot(PolyArray(np.zeros((0, 3))), axis=0)
        assert len(cols) == 3 and all(c.conditional[0] == Poly() for c in cols)

    def test_one_element(self, q):
        assert type(zandrel.one_hot(PolyArray([q[0]]), axis=0)) is Constraint
        one = zandrel.one_hot(PolyArray([[q[0]]]), "a", axis=0)
        assert type(one) is ConstraintList and [c.label for c in one] == ["a0"]

    def test_zero_dimensional(self, q):
        a = PolyArray(q[0])
        for axis in (0, -1, (), (0,)):
            assert zandrel.one_hot(a, "z", axis=axis).conditional[0] == q[0]
        with pytest.raises(IndexError, match="^axis 1 is out of bounds for array of dimension 0$"):
            zandrel.one_hot(a, axis=1)


class TestAxisErrors:
    @pytest.mark.parametrize(
        "axis,error,text",
        [
            (-3, IndexError, "^axis -1 is out of bounds for array of dimension 2$"),
            (2, IndexError, "^axis 2 is out of bounds for array of dimension 2$"),
            ((1, -1), ValueError, "^duplicate value in 'axis'$"),
            ((0, 5, 0), IndexError, "^axis 5 is out of bounds for array of dimension 2$"),
            ((0, "a"), TypeError, r"^argument \(0, 'a'\) cannot be interpreted as axes$"),
            ((0, 1.0), TypeError, r"^argument \(0, 1.0\) cannot be interpreted as axes$"),
        ],
    )
    def test_errors(self, q, axis, error, text):
        with pytest.raises(error, match=text):
            zandrel.one_hot(grid(q, 2, 3), axis=axis)

    @pytest.mark.parametrize("axis", [[0], 1.0, "0", 2**40])
    def test_no_overload(self, q, axis):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            zandrel.one_hot(grid(q, 2, 3), axis=axis)

    def test_axis_error_before_formulation(self, q):
        a = grid(q, 2, 3)
        with pytest.raises(IndexError):
            zandrel.less_equal(a, 1, "", "nope", axis=5)
        with pytest.raises(ValueError, match=CONVERSION):
            zandrel.less_equal(a, 1, "", "nope", axis=0)
        with pytest.raises(ValueError, match=CONVERSION):
            zandrel.less_equal(a, 1, "", "nope")

    def test_clamp_bounds(self, testing, q):
        a = grid(q, 2, 3)
        with pytest.raises(ValueError, match="^the given bounds are not valid$"):
            zandrel.clamp(a, (None, None))
        with pytest.raises(ValueError, match="^the given bounds are not valid$"):
            zandrel.clamp(a, (None, None), axis=0)
        with pytest.raises(ValueError, match="^invalid bounds for operator BW"):
            zandrel.clamp(a, (3, 1), axis=0)
        cl = zandrel.clamp(a, (None, 3), penalty_formulation="RealVariable", axis=0)
        assert [c.conditional[1] for c in cl] == ["LE"] * 3
        assert [testing.constraint_state(c)["formulation"] for c in cl] == [0] * 3

    def test_allocators(self, testing, q):
        [other] = testing.make_variables([(B, "z", None, None)])
        with pytest.raises(ValueError, match="different variable allocator"):
            zandrel.one_hot(PolyArray([q[0], other]))
        with pytest.raises(ValueError, match="different variable allocator"):
            zandrel.one_hot(PolyArray([[q[0]], [other]]), axis=0)


def test_infeasible_elements_warn(q):
    a = grid(q, 2, 3)
    with pytest.warns(Warning) as record:
        cl = zandrel.equal_to(a, 5, axis=1)
    assert len(cl) == 2 and len(record) == 2
    assert str(record[0].message).startswith("infeasible constraint q0 + q1 + q2 == 5:")
