import warnings

import numpy as np
import pytest

import zandrel
from zandrel import ConstraintList, Poly, PolyArray

ALLOCATOR = "^arithmetic operation between polynomials with different variable allocator is invalid$"
GUIDE = "Use zandrel.sum\\(iterable, func\\) instead. Please see the migration guide for details: https://"


def terms(p):
    return list(p.as_dict().items())


@pytest.fixture
def q():
    return zandrel.VariableGenerator().array("Binary", 6)


@pytest.fixture
def constraints(q):
    return zandrel.equal_to(q[0] + q[1], 1), zandrel.less_equal(q[1] + q[2], 1)


class Recorder:
    """A func that records its arguments and returns q[k % 6] * (k + 1) for an int k."""

    def __init__(self, q, fail_after=None):
        self.q, self.calls, self.fail_after = q, [], fail_after

    def __call__(self, k):
        self.calls.append(k)
        if self.fail_after is not None and len(self.calls) > self.fail_after:
            raise KeyError("enough")
        return self.q[k % 6] * (k + 1) if isinstance(k, int) else self.q[0]


class TestMixedSum:
    @pytest.mark.parametrize("make", [list, iter], ids=["list", "iterator"])
    @pytest.mark.parametrize("items,expected", [([], 0), ([1, 2.5], 3.5), ([1, 2], 3), ([[1], (2,)], None)])
    def test_without_polynomials_is_pythons_sum(self, make, items, expected):
        if expected is None:
            with pytest.raises(TypeError, match="unsupported operand"):
                zandrel.sum(make(items))
            return
        result = zandrel.sum(make(items))
        assert result == expected and type(result) is type(expected)

    def test_numbers_join_the_polynomial_once_after_it(self, q):
        for items in ([q[0], 1, 2], [2, q[0], 1], [1, q[0] + q[1], np.float64(2)]):
            result = zandrel.sum(items)
            assert isinstance(result, Poly)
            assert terms(result)[-1] == ((), 3.0)
        p = q[0] + 5
        assert terms(zandrel.sum([1, p, 2, q[1]])) == [((0,), 1.0), ((), 8.0), ((1,), 1.0)]

    def test_polynomials_add_in_place(self, q):
        result = zandrel.sum([q[0], q[1], 2 * q[0], q[2] * q[3]])
        assert terms(result) == [((0,), 3.0), ((1,), 1.0), ((2, 3), 1.0)]
        assert terms(q[0]) == [((0,), 1.0)]  # the elements are not changed
        zero = zandrel.sum([q[0], -q[0]])
        assert isinstance(zero, Poly) and terms(zero) == []

    def test_list_is_read_from_its_own_storage(self, q):
        class Items(list):
            def __iter__(self):
                raise AssertionError("not used")

        assert terms(zandrel.sum(Items([q[0], q[1]]))) == [((0,), 1.0), ((1,), 1.0)]

    def test_generator_and_iterator_errors(self, q):
        assert terms(zandrel.sum(x for x in (q[0], 1))) == [((0,), 1.0), ((), 1.0)]

        def failing():
            yield q[0]
            raise KeyError("stop")

        with pytest.raises(KeyError, match="stop"):
            zandrel.sum(failing())

    def test_constraints_are_shared_not_copied(self, constraints):
        c1, c2 = constraints
        result = zandrel.sum([c1, c2])
        assert isinstance(result, ConstraintList) and len(result) == 2
        assert result[0] is c1 and result[1] is c2
        result = zandrel.sum([c1, ConstraintList()])
        assert isinstance(result, ConstraintList) and len(result) == 1
        result = zandrel.sum(iter([ConstraintList([c2, c1]), c1]))
        assert [c is e for c, e in zip(result, (c2, c1, c1))] == [True] * 3
        assert isinstance(zandrel.sum([ConstraintList()]), ConstraintList)

    def test_polynomial_and_constraints_add_in_python(self, q, constraints):
        c1, c2 = constraints
        objective = q[0] + 2 * q[1]

        def outcome(fn):
            try:
                value = fn()
            except Exception as e:  # the Python addition decides the result and its errors
                return type(e), str(e)
            return type(value), str(value)

        assert outcome(lambda: zandrel.sum([objective, c1, c2])) == outcome(
            lambda: objective + ConstraintList([c1, c2]))
        assert outcome(lambda: zandrel.sum([c1, 1, objective, 2])) == outcome(
            lambda: (objective + 3) + ConstraintList([c1]))

    def test_constraints_and_other_objects(self, constraints):
        c1, _ = constraints

        class Other:
            def __radd__(self, other):
                return self if other == 0 else ("radd", type(other).__name__)

        result = zandrel.sum([c1, Other()])
        assert result == ("radd", "ConstraintList")

    def test_polynomial_and_object_that_is_not_a_number(self, q):
        class Other:
            def __radd__(self, other):
                if isinstance(other, int) and other == 0:
                    return self
                return ("radd", type(other).__name__, terms(other) if isinstance(other, Poly) else other)

        assert zandrel.sum([q[0], Other()]) == ("radd", "Poly", [((0,), 1.0)])

    def test_python_addition_errors_propagate_at_once(self, q):
        with pytest.raises(TypeError, match="unsupported operand"):
            zandrel.sum([q[0], "a", q[1]])
        with pytest.raises(ValueError, match=ALLOCATOR):
            zandrel.sum([q[0], zandrel.VariableGenerator().array("Binary", 1)[0]])

    def test_builtin_sum_takes_the_rest(self, q):
        assert terms(zandrel.sum((q[0], q[1]))) == [((0,), 1.0), ((1,), 1.0)]
        assert terms(zandrel.sum(np.array([q[0], q[1]], dtype=object))) == [((0,), 1.0), ((1,), 1.0)]
        assert zandrel.sum((1, 2, 3), start=10) == 16
        assert zandrel.sum((1, 2), 10) == 13
        with pytest.raises(TypeError, match="'bool' object is not iterable"):
            zandrel.sum(True, lambda k: q[0])
        with pytest.raises(TypeError):
            zandrel.sum()


class TestArraySum:
    @pytest.fixture
    def arr(self):
        return zandrel.VariableGenerator().array("Binary", (2, 3))

    def test_forms(self, arr):
        everything = [((i,), 1.0) for i in range(6)]
        assert terms(zandrel.sum(arr)) == everything
        assert terms(zandrel.sum(arr, None)) == everything
        assert terms(zandrel.sum(array=arr, axis=None)) == everything
        rows = zandrel.sum(arr, 1)
        assert isinstance(rows, PolyArray) and rows.shape == (2,)
        assert terms(rows[1]) == [((3,), 1.0), ((4,), 1.0), ((5,), 1.0)]
        columns = zandrel.sum(arr, axis=0)
        assert columns.shape == (3,) and terms(columns[0]) == [((0,), 1.0), ((3,), 1.0)]
        assert terms(zandrel.sum(arr, axis=(0, 1))) == everything
        assert terms(zandrel.sum(arr[:0])) == []

    def test_axis_errors(self, arr):
        with pytest.raises(IndexError, match="^axis 2 is out of bounds for array of dimension 2$"):
            zandrel.sum(arr, 2)
        with pytest.raises(ValueError, match="^duplicate value in 'axis'$"):
            zandrel.sum(arr, (0, 0))


class TestCallableSum:
    def test_sequences_iterables_and_iterators(self, q):
        f = Recorder(q)
        assert terms(zandrel.sum(range(3), f)) == [((0,), 1.0), ((1,), 2.0), ((2,), 3.0)]
        assert f.calls == [0, 1, 2]
        f = Recorder(q)
        zandrel.sum({4: "a", 2: "b"}, f)  # a dict is iterable, not a sequence: its keys
        assert f.calls == [4, 2]
        f = Recorder(q)
        zandrel.sum(iter([5, 1]), func=f)
        assert f.calls == [5, 1]
        f = Recorder(q)
        zandrel.sum(iterable={1}, func=f)
        assert f.calls == [1]
        assert terms(zandrel.sum([], f)) == []
        assert terms(zandrel.sum("ab", lambda c: q[0] if c == "a" else q[1])) == [((0,), 1.0), ((1,), 1.0)]

    def test_results_are_moved_into_the_total(self, q):
        shared = q[0] + q[1]
        result = zandrel.sum([0, 1], lambda k: shared)
        assert terms(result) == [((0,), 2.0), ((1,), 2.0)]
        assert terms(shared) == [((0,), 1.0), ((1,), 1.0)]

    def test_result_must_be_a_poly(self, q):
        with pytest.raises(RuntimeError, match="^bad cast$"):
            zandrel.sum([1, 2], lambda k: 1.0)
        with pytest.raises(RuntimeError, match="^bad cast$"):
            zandrel.sum(iter([1]), lambda k: "x")

    def test_none_declines_the_form(self, q):
        calls = []

        def f(k):
            calls.append(k)
            return None

        # The sequence form declines, then the iterable form, then the built-in sum takes the call.
        with pytest.raises(TypeError):
            zandrel.sum([7, 8], f)
        assert calls == [7, 7]

    def test_errors_propagate(self, q):
        with pytest.raises(KeyError, match="enough"):
            zandrel.sum(range(5), Recorder(q, fail_after=2))

        class Broken:
            def __getitem__(self, i):
                raise KeyError("broken")

        with pytest.raises(ValueError, match="^failed to convert to list$"):
            zandrel.sum(Broken(), lambda k: q[0])

        class BadIterator:
            def __iter__(self):
                return self

            def __next__(self):
                raise KeyError("next")

        with pytest.raises(KeyError, match="next"):
            zandrel.sum(BadIterator(), lambda k: q[0])
        with pytest.raises(ValueError, match=ALLOCATOR):
            zandrel.sum([0, 1], lambda k: q[0] if k == 0 else zandrel.VariableGenerator().array("Binary", 1)[0])


class TestRangeSum:
    @pytest.mark.parametrize(
        "args,form,expected",
        [
            ((3,), "start, func", [0, 1, 2]),
            ((2, 5), "start, stop, func", [2, 3, 4]),
            ((10, 0, -3), "start, stop, step, func", [10, 7, 4, 1]),
            ((0, 10, 4), "start, stop, step, func", [0, 4, 8]),
            ((5, 5), "start, stop, func", []),
            ((-3,), "start, func", []),
            ((5, 0), "start, stop, func", []),
            ((0, 5, -1), "start, stop, step, func", []),
            ((-(2**63), 2**63 - 1, 2**62), "start, stop, step, func", [-(2**63), -(2**62), 0, 2**62]),
            ((2**63 - 1, -(2**63), -(2**63)), "start, stop, step, func", [2**63 - 1, -1]),
        ],
    )
    def test_values_and_warning(self, q, args, form, expected):
        f = Recorder(q)
        with pytest.warns(DeprecationWarning) as record:
            result = zandrel.sum(*args, f)
        assert f.calls == expected
        assert len(record) == 1
        lines = str(record[0].message).split("\n")
        assert lines[0] == (f"zandrel.sum({form}) is deprecated since zandrel v1.0.0 and will no longer support "
                            "in the near future.")
        assert len(lines) == 2 and lines[1].startswith(GUIDE.replace("\\", ""))
        assert isinstance(result, Poly)
        if not expected:
            assert terms(result) == []

    def test_keywords(self, q):
        f = Recorder(q)
        with pytest.warns(DeprecationWarning):
            zandrel.sum(start=1, stop=3, func=f)
            zandrel.sum(stop=2, func=f)
        assert f.calls == [1, 2, 0, 1]

    def test_counts_beyond_32_bits(self, q):
        # A count truncated to 32 bits would end the loop early (or skip it).
        for args in ((2**32 + 3,), (2**31 + 5,), (0, 2**40), (2**40, 0, -1)):
            f = Recorder(q, fail_after=4)
            with pytest.warns(DeprecationWarning), pytest.raises(KeyError, match="enough"):
                zandrel.sum(*args, f)
            assert len(f.calls) == 5

    def test_step_zero(self, q):
        f = Recorder(q)
        with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="^'step' must not be zero$"):
            zandrel.sum(0, 5, 0, f)
        assert f.calls == []

    def test_warning_as_error_stops_before_any_term(self, q):
        f = Recorder(q)
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
                zandrel.sum(3, f)
        assert f.calls == []

    def test_only_exact_ints(self, q):
        f = Recorder(q)
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            for args in ((np.int64(3),), (3.0,), (2**63,)):
                with pytest.raises(TypeError):
                    zandrel.sum(*args, f)
        assert f.calls == []

    def test_func_result_rules(self, q):
        with pytest.warns(DeprecationWarning), pytest.raises(RuntimeError, match="^bad cast$"):
            zandrel.sum(2, lambda k: k)
        with pytest.warns(DeprecationWarning), pytest.raises(TypeError):
            zandrel.sum(2, lambda k: None)  # declined: the built-in sum cannot iterate an int


def test_signatures():
    lines = [line for line in zandrel.sum.__doc__.splitlines()[:12]]
    assert lines == [
        "sum(arg: list, /) -> Any",
        "sum(arg: Iterator, /) -> Any",
        "sum(array: zandrel.PolyArray) -> zandrel.Poly",
        "sum(array: zandrel.PolyArray, axis: Literal[None]) -> zandrel.Poly",
        "sum(array: zandrel.PolyArray, axis: Union[int, tuple[int, ...]] | None) -> Union[zandrel.PolyArray, zandrel.Poly]",
        "sum(stop: int, func: Callable[[int], zandrel.Poly]) -> zandrel.Poly",
        "sum(start: int, stop: int, func: Callable[[int], zandrel.Poly]) -> zandrel.Poly",
        "sum(start: int, stop: int, step: int, func: Callable[[int], zandrel.Poly]) -> zandrel.Poly",
        "sum(sequence: Sequence[Any], func: Callable[[Any], zandrel.Poly]) -> zandrel.Poly",
        "sum(iterable: Iterable[Any], func: Callable[[Any], zandrel.Poly]) -> zandrel.Poly",
        "sum(iterator: Iterator[Any], func: Callable[[Any], zandrel.Poly]) -> zandrel.Poly",
        "sum(*args, **kwargs) -> Any",
    ]
