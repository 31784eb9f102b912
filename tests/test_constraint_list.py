"""ConstraintList: identity of its elements, concatenation, reweighting, the list API, iteration and
text forms."""
import copy
import gc
import warnings

import numpy as np
import pytest

import zandrel
from zandrel import Constraint, ConstraintList, VariableType

B = VariableType.Binary
NEGATIVE = "^penalty weight cannot be set to a negative value$"


@pytest.fixture
def cs(testing):
    x, y, z = testing.make_variables([(B, n, None, None) for n in "xyz"])
    return [zandrel.one_hot(x + y, "a"), zandrel.less_equal(x + z, 1, "b"), zandrel.greater_equal(y + z, 1, "c")]


@pytest.fixture
def cl(cs):
    return ConstraintList(cs)


def same(lst, objs):
    return len(lst) == len(objs) and all(a is b for a, b in zip(lst, objs))


class TestConstruction:
    @pytest.mark.parametrize("kind", [list, tuple, ConstraintList, lambda s: np.array(s, dtype=object)])
    def test_holds_the_objects(self, cs, kind):
        cl = ConstraintList(kind(cs))
        assert same(cl, cs)
        cs[0].weight = 4
        assert cl[0].weight == 4

    def test_empty(self):
        assert len(ConstraintList()) == 0 and len(ConstraintList([])) == 0

    @pytest.mark.parametrize("arg", [[1], ["ab"], [None], [[]]])
    def test_items_must_be_constraints(self, cs, arg):
        with pytest.raises(TypeError, match="^argument must be a list of Constraint$"):
            ConstraintList(arg)
        with pytest.raises(TypeError, match="^argument must be a list of Constraint$"):
            ConstraintList(cs + arg)
        with pytest.raises(TypeError, match="^argument must be a list of Constraint$"):
            ConstraintList("ab")

    @pytest.mark.parametrize("arg", [lambda cs: (c for c in cs), set, lambda cs: dict.fromkeys(cs), lambda cs: 5])
    def test_non_sequences_match_no_overload(self, cs, arg):
        with pytest.raises(TypeError, match="incompatible"):
            ConstraintList(arg(cs))

    def test_unlistable_sequence(self):
        class Broken:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                raise RuntimeError("broken")

        with pytest.raises(ValueError, match="^failed to convert to list$"):
            ConstraintList(Broken())

    def test_list_keeps_python_objects_alive(self, testing):
        x, y = testing.make_variables([(B, n, None, None) for n in "xy"])
        cl = ConstraintList([zandrel.one_hot(x + y, "kept")])
        gc.collect()
        assert cl[0].label == "kept"
        assert cl[0] is cl[0]


class TestConcatenation:
    def test_add(self, cs, cl):
        d = cs[0]
        assert same(cl + ConstraintList([d]), cs + [d])
        assert same(cl + d, cs + [d])
        assert same(d + cl, cs + [d])
        assert same(cl, cs)

    def test_iadd(self, cs, cl):
        alias = cl
        cl += cs[1]
        assert cl is alias and same(cl, cs + [cs[1]])
        cl += cl
        assert same(cl, (cs + [cs[1]]) * 2)

    @pytest.mark.parametrize("other", [1, "a", [1], 2.0])
    def test_other_operands(self, cl, other):
        with pytest.raises(TypeError):
            cl + other

    def test_builtin_sum(self, cs, cl):
        second = ConstraintList([cs[0]])
        with pytest.warns(FutureWarning) as record:
            total = sum([cl, second])
        assert [str(w.message) for w in record] == [
            "zandrel.sum() is recommended instead of built-in sum() for concatenating ConstraintList"
        ]
        assert same(total, cs + [cs[0]]) and same(cl, cs)

    def test_radd_int(self, cl):
        with pytest.warns(FutureWarning):
            assert (0 + cl) is cl
        with pytest.raises(ValueError, match=r"^unsupported operand type\(s\) for \+: 'int'$"):
            5 + cl
        with pytest.raises(TypeError):
            2**40 + cl


class TestReweighting:
    def test_mul_copies(self, cs, cl):
        for doubled in (cl * 2.0, 2.0 * cl, cl * 2, cl / 0.5):
            assert [c.weight for c in doubled] == [2.0] * 3
            assert not any(a is b for a, b in zip(doubled, cs))
        assert [c.weight for c in cs] == [1.0] * 3

    def test_imul_in_place_seen_everywhere(self, cs, cl):
        other = ConstraintList([cs[0]])
        alias = cl
        cl *= 2.0
        assert cl is alias
        assert [c.weight for c in cs] == [2.0] * 3 and other[0].weight == 2.0
        cl /= 4
        assert [c.weight for c in cs] == [0.5] * 3

    def test_negative(self, cs, cl):
        with pytest.raises(ValueError, match=NEGATIVE):
            cl * -1.0
        assert [c.weight for c in cs] == [1.0] * 3
        cs[0].weight = 0
        with pytest.raises(ValueError, match=NEGATIVE):
            cl *= -1.0
        # The failing element stops the loop; the one before it keeps its new weight.
        assert [c.weight for c in cs] == [0.0, 1.0, 1.0]
        zeros = ConstraintList([cs[0]])
        assert [c.weight for c in zeros * -1.0] == [0.0]
        assert [c.weight for c in cl * 0.0] == [0.0] * 3

    def test_division_by_zero(self, cl):
        assert [c.weight for c in cl / 0] == [float("inf")] * 3
        with pytest.raises(ValueError, match=NEGATIVE):
            cl / -0.0

    def test_tolerance_keeps_caches(self, testing, cl):
        before = [testing.cache_addresses(c, True) for c in cl]
        cl *= 1.0 + 1e-11
        assert [c.weight for c in cl] == [1.0] * 3
        assert [testing.cache_addresses(c, False) for c in cl] == before
        keep = copy.copy(cl) * 1.0
        cl *= 1.0 + 1e-9
        assert [c.weight for c in cl] == [1.0 + 1e-9] * 3
        assert [testing.cache_addresses(c, True)[1] for c in cl] != [b[1] for b in before]
        assert len(keep) == 3


class TestListApi:
    def test_index_rules(self, cs, cl):
        assert cl[-3] is cs[0] and cl[2] is cs[2]
        for key in (3, -4):
            with pytest.raises(IndexError, match="^list index out of range$"):
                cl[key]
            with pytest.raises(IndexError, match="^list index out of range$"):
                cl[key] = cs[0]
        cl[-1] = cs[0]
        assert same(cl, [cs[0], cs[1], cs[0]])
        with pytest.raises(TypeError):
            cl[0:1]
        with pytest.raises(TypeError):
            cl[0] = 1

    def test_insert(self, cs, cl):
        d = cs[1] * 1.0
        cl.insert(-1, d)
        assert cl[0] is d
        e = cs[2] * 1.0
        cl.insert(10, e)
        assert cl[4] is e
        cl.insert(1, e)
        assert cl[1] is e and len(cl) == 6

    def test_pop(self, cs, cl):
        with pytest.raises(IndexError, match="^pop index out of range$"):
            cl.pop(-1)
        with pytest.raises(IndexError, match="^pop index out of range$"):
            cl.pop(3)
        assert cl.pop() is cs[2]
        assert cl.pop(None) is cs[1]
        assert cl.pop(0) is cs[0]
        with pytest.raises(IndexError, match="^pop from empty list$"):
            cl.pop()

    def test_identity_searches(self, cs, cl):
        d = copy.deepcopy(ConstraintList([cs[0]]))[0]
        assert d == cs[0]
        assert cl.count(cs[0]) == 1 and cl.count(d) == 0
        with pytest.raises(ValueError, match="^ConstraintList.remove\\(x\\): x not in ConstraintList$"):
            cl.remove(d)
        with pytest.raises(ValueError, match="^a: x \\+ y == 1 \\(weight: 1\\) is not in ConstraintList$"):
            cl.index(d)
        cl.append(cs[0])
        cl.remove(cs[0])
        assert same(cl, [cs[1], cs[2], cs[0]])

    def test_index_ranges(self, cs, cl):
        cl.append(cs[0])
        assert cl.index(cs[0]) == 0
        assert cl.index(cs[0], 1) == 3
        assert cl.index(cs[0], -5) == 0
        assert cl.index(cs[1], 1, 2) == 1
        assert cl.index(cs[0], 0, 100) == 0
        for args in ((2, 1), (1, 3), (10,)):
            with pytest.raises(ValueError, match="is not in ConstraintList"):
                cl.index(cs[0], *args)

    def test_extend(self, cs, cl):
        cl.extend((cs[0],))
        assert same(cl, cs + [cs[0]])
        with pytest.raises(TypeError, match="^ConstraintList.extend\\(x\\): x must be a list of Constraint$"):
            cl.extend([cs[0], 1])
        assert len(cl) == 4
        cl.extend(cl)
        assert same(cl, (cs + [cs[0]]) * 2)
        with pytest.raises(TypeError):
            cl.extend(iter(cs))

    def test_reverse_clear_copy(self, cs, cl):
        cl.reverse()
        assert same(cl, cs[::-1])
        for shallow in (copy.copy(cl), cl.copy()):
            assert shallow is not cl and same(shallow, cs[::-1])
        cl.clear()
        assert len(cl) == 0

    def test_deepcopy(self, cs, cl):
        for deep in (copy.deepcopy(cl), cl.__deepcopy__(), cl.__deepcopy__({})):
            assert deep == cl
            assert not any(a is b for a, b in zip(deep, cl))
            deep[0].weight = 9
            assert cs[0].weight == 1
            assert deep != cl


class TestEquality:
    def test_equality(self, cs, cl):
        assert ConstraintList() == ConstraintList()
        assert cl == ConstraintList(cs) and not (cl != ConstraintList(cs))
        assert cl != ConstraintList(cs[:2])
        assert (cl == cs) is False
        assert cl != ConstraintList([cs[0], cs[1], cs[1]])


class TestIteration:
    def test_iterates_the_objects(self, cs, cl):
        it = iter(cl)
        assert type(it) is ConstraintList.Iterator and iter(it) is it
        assert [c for c in it] == cs and all(a is b for a, b in zip(iter(cl), cs))
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.args == ()

    def test_append_while_iterating(self, cs, cl):
        for c in cl:
            cl.append(c)
        assert same(cl, cs * 2)

    def test_shrink_while_iterating(self, cs, cl):
        seen = []
        for c in cl:
            seen.append(c)
            cl.clear()
        assert same(seen, cs[:1])
        it = iter(cl)
        cl.extend(cs)
        with pytest.raises(StopIteration):
            next(it)

    def test_exhausted_stays_exhausted(self, cs, cl):
        it = iter(cl)
        list(it)
        cl.append(cs[0])
        with pytest.raises(StopIteration):
            next(it)

    def test_iterator_keeps_list_alive(self, cs):
        it = iter(ConstraintList(cs))
        gc.collect()
        assert next(it) is cs[0]


class TestText:
    def test_forms(self, cl):
        assert str(cl) == "[a: x + y == 1 (weight: 1),\n b: x + z <= 1 (weight: 1),\n c: y + z >= 1 (weight: 1)]"
        assert repr(cl) == (
            'ConstraintList([Constraint({conditional: x + y == 1, weight: 1, label: "a"}),\n'
            '                Constraint({conditional: x + z <= 1, weight: 1, label: "b"}),\n'
            '                Constraint({conditional: y + z >= 1, weight: 1, label: "c"})])'
        )
        assert cl._repr_latex_() == (
            "$\\displaystyle \\begin{array}{l}\\text{a}\\colon\\ x + y = 1\\ (\\text{weight}\\colon\\ 1)\\\\"
            "\\text{b}\\colon\\ x + z \\le 1\\ (\\text{weight}\\colon\\ 1)\\\\"
            "\\text{c}\\colon\\ y + z \\ge 1\\ (\\text{weight}\\colon\\ 1)\\end{array}$"
        )

    def test_empty(self):
        cl = ConstraintList()
        assert (str(cl), repr(cl), cl._repr_latex_()) == (
            "[]", "ConstraintList([])", "$\\displaystyle \\begin{array}{l}\\end{array}$")

    def test_array_priority(self):
        assert ConstraintList.__array_priority__ == 10 and type(ConstraintList.__array_priority__) is int
