import itertools

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray


def terms(p):
    return list(p.as_dict().items())


@pytest.fixture
def threads():
    """Sets the worker count for a test; the hardware count is restored afterwards."""
    yield zandrel.set_num_threads
    zandrel.set_num_threads(0)


@pytest.fixture(scope="module")
def pool():
    """Variables of three kinds from one generator: products reduce Binary powers to one copy,
    Ising powers modulo 2, and keep Integer powers."""
    g = zandrel.VariableGenerator()
    binary = list(g.array("Binary", 6))
    ising = list(g.array("Ising", 3))
    integer = list(g.array("Integer", 3, bounds=(0, 5)))
    return binary + ising + integer


def poly_elements(pool, shape, seed):
    """An object array of polynomials with one to three terms, constants included."""
    rng = np.random.default_rng(seed)
    out = np.empty(shape, dtype=object)
    for index in np.ndindex(*shape):
        p = Poly(float(rng.integers(-2, 3)))
        for v in rng.choice(len(pool), size=rng.integers(1, 3), replace=False):
            p = p + float(rng.integers(1, 5)) * pool[v]
        out[index] = p
    return out


def to_poly_array(objects):
    return PolyArray(objects.tolist()) if objects.ndim else PolyArray(objects[()])


def as_dict(value):
    if isinstance(value, Poly):
        return value.as_dict()
    value = float(value)
    return {(): value} if value != 0 else {}


def assert_same(actual, expected):
    a, e = as_dict(actual), as_dict(expected)
    assert a.keys() == e.keys()
    for key in a:
        assert a[key] == pytest.approx(e[key], rel=1e-9, abs=1e-9)


def assert_matches_numpy(result, expected):
    if isinstance(expected, np.ndarray) and expected.ndim:
        assert isinstance(result, PolyArray)
        assert result.shape == expected.shape
        for index in np.ndindex(*expected.shape):
            assert_same(result[index], expected[index])
    else:
        assert isinstance(result, Poly)
        assert_same(result, expected[()] if isinstance(expected, np.ndarray) else expected)


# (subscripts, operand shapes, kinds: "p" a PolyArray, "f" a float64 array)
CASES = [
    ("ij,jk->ik", [(2, 3), (3, 4)], "pp"),
    ("ij,jk->ik", [(2, 3), (3, 4)], "pf"),
    ("ij,jk->ik", [(2, 3), (3, 4)], "fp"),
    ("ij,jk", [(2, 3), (3, 4)], "pp"),
    ("i,i", [(3,), (3,)], "pf"),
    ("i,i->i", [(3,), (3,)], "fp"),
    ("i,j->ij", [(3,), (4,)], "pp"),
    ("i,i,i->", [(4,), (4,), (4,)], "ppp"),
    ("i,i,i->i", [(4,), (4,), (4,)], "pfp"),
    ("ii", [(3, 3)], "p"),
    ("ii->i", [(3, 3)], "p"),
    ("ij->ji", [(2, 3)], "p"),
    ("ba", [(2, 3)], "p"),
    ("Ba", [(2, 3)], "p"),
    ("ij->", [(3, 4)], "p"),
    ("ij->j", [(3, 4)], "p"),
    ("...ij->...ji", [(5, 2, 3)], "p"),
    ("...i,...i->...", [(2, 1, 3), (4, 3)], "pp"),
    ("...i,...i->...", [(2, 1, 3), (4, 3)], "fp"),
    ("i...,i...->...", [(3, 2), (3, 1)], "pp"),
    ("bij,bjk->bik", [(2, 2, 3), (2, 3, 2)], "pp"),
    ("ij,jk,kl->il", [(2, 3), (3, 2), (2, 3)], "pfp"),
    ("ij,ki,kj->", [(4, 4), (5, 4), (5, 4)], "fpp"),
    ("ij,ki,kj->k", [(4, 4), (5, 4), (5, 4)], "fpp"),
    ("ijk,jl->kil", [(2, 3, 2), (3, 2)], "pf"),
    ("i,i", [(3,), (1,)], "pp"),
    ("i,i->i", [(1,), (3,)], "fp"),
    ("ij,ij->", [(12, 5), (12, 5)], "pf"),
    (",", [(), ()], "pf"),
    (",", [(), ()], "pp"),
    ("->", [()], "p"),
    ("", [()], "p"),
    ("i,->i", [(3,), ()], "pp"),
]


@pytest.mark.parametrize("subscripts,shapes,kinds", CASES)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_matches_numpy_on_object_arrays(pool, threads, subscripts, shapes, kinds, num_threads):
    threads(num_threads)
    rng = np.random.default_rng(7)
    ours, reference = [], []
    for k, (shape, kind) in enumerate(zip(shapes, kinds)):
        if kind == "p":
            objects = poly_elements(pool, shape, seed=k)
            ours.append(to_poly_array(objects))
            reference.append(objects)
        else:
            values = np.asarray(rng.integers(-3, 4, size=shape) + 0.5, dtype=np.float64)
            ours.append(values)
            reference.append(values)
    result = zandrel.einsum(subscripts, *ours)
    expected = np.einsum(subscripts, *reference)
    assert_matches_numpy(result, expected)


def test_numeric_operands_of_other_types_and_layouts(pool):
    objects = poly_elements(pool, (3, 4), seed=3)
    q = to_poly_array(objects)
    ints = np.arange(12, dtype=np.int64).reshape(4, 3)
    read_only = ints.astype(np.float64)
    read_only.flags.writeable = False
    for numeric in (ints, ints.astype(np.float32), np.asfortranarray(ints), ints[::-1, ::-1],
                    np.arange(24.0).reshape(4, 6)[:, ::2], read_only, np.broadcast_to(np.arange(3.0), (4, 3))):
        expected = np.einsum("ij,jk->ik", objects, numeric.astype(np.float64))
        assert_matches_numpy(zandrel.einsum("ij,jk->ik", q, numeric), expected)


def test_poly_array_views(pool):
    objects = poly_elements(pool, (5, 4), seed=4)
    q = to_poly_array(objects)
    d = np.arange(16.0).reshape(4, 4)
    expected = np.einsum("ij,ki,kj->", d, objects[:-1], objects[1:])
    assert_matches_numpy(zandrel.einsum("ij,ki,kj->", d, q[:-1], q[1:]), expected)
    expected = np.einsum("ij,jk->ik", objects[::-2].T, objects[1:4, ::-1])
    assert_matches_numpy(zandrel.einsum("ij,jk->ik", q[::-2].T, q[1:4, ::-1]), expected)


class TestSmallResults:
    @pytest.fixture
    def q(self):
        return zandrel.VariableGenerator().array("Binary", 3)

    def test_dot_keeps_term_order(self, q):
        result = zandrel.einsum("i,i", q, np.array([1.0, 2.0, 3.0]))
        assert isinstance(result, Poly)
        assert terms(result) == [((0,), 1.0), ((1,), 2.0), ((2,), 3.0)]

    def test_element_wise_and_outer(self, q):
        result = zandrel.einsum("i,i->i", q, np.array([1.0, 2.0, 3.0]))
        assert [terms(result[i]) for i in range(3)] == [[((0,), 1.0)], [((1,), 2.0)], [((2,), 3.0)]]
        outer = zandrel.einsum("i,j->ij", q, np.array([1.0, 2.0, 3.0]))
        assert outer.shape == (3, 3)
        assert terms(outer[2, 1]) == [((2,), 2.0)]

    def test_matrix_product_adds_in_index_order(self, q):
        a = PolyArray([[q[0], q[1]]])
        b = PolyArray([[q[2]], [q[0]]])
        result = zandrel.einsum("ij,jk->ik", a, b)
        assert terms(result[0, 0]) == [((0, 2), 1.0), ((0, 1), 1.0)]

    def test_numbers_only(self):
        result = zandrel.einsum("i,i", np.array([1.0, 2.0]), np.array([3.0, 4.0]))
        assert isinstance(result, Poly) and terms(result) == [((), 11.0)]
        result = zandrel.einsum("i,i->i", np.array([1.0, 2.0]), np.array([3.0, 4.0]))
        assert [terms(result[i]) for i in range(2)] == [[((), 3.0)], [((), 8.0)]]

    def test_tiny_numeric_factor_skips_the_product(self, q):
        result = zandrel.einsum("i,i", np.array([1e-11]), PolyArray([1e12 * q[0]]))
        assert terms(result) == []

    def test_cancelled_term_is_removed(self, q):
        result = zandrel.einsum("i,i", PolyArray([q[0], q[0]]), np.array([1.0, -1.0]))
        assert isinstance(result, Poly) and terms(result) == []

    def test_cancellation_moves_the_last_term(self, q):
        # q0 enters, q1 enters, q0 cancels (q1 moves into its place), q0 enters again last.
        a = PolyArray([q[0], q[1], q[0], q[0]])
        result = zandrel.einsum("i,i", a, np.array([1.0, 1.0, -1.0, 2.0]))
        assert terms(result) == [((1,), 1.0), ((0,), 2.0)]

    def test_operand_without_elements(self, q):
        empty = zandrel.einsum("ij,jk->ik", PolyArray([[q[0]], [q[1]]]), np.zeros((1, 0)))
        assert empty.shape == (2, 0)
        result = zandrel.einsum("ij,jk->ik", np.zeros((2, 0)), PolyArray([[q[0], q[1]]])[:0])
        assert result.shape == (2, 2)
        assert all(terms(result[i, j]) == [] for i in range(2) for j in range(2))
        total = zandrel.einsum("i,i", q[:0], np.zeros(0))
        assert isinstance(total, Poly) and terms(total) == []
        assert zandrel.einsum("...,...->...", np.zeros(0), PolyArray([q[0]])).shape == (0,)

    def test_zero_dimensional_operands(self, q):
        p = 3 * q[0] + 1
        result = zandrel.einsum(",", PolyArray(p), np.array(2.0))
        assert terms(result) == [((0,), 6.0), ((), 2.0)]
        tiny = zandrel.einsum(",", PolyArray(p), np.array(1e-11))
        assert terms(tiny) == []
        other = zandrel.VariableGenerator().array("Binary", 1)[0]
        with pytest.raises(ValueError, match="different variable allocator"):
            tiny + other  # the allocator of p stays
        assert terms(zandrel.einsum("", PolyArray(p))) == terms(p)
        assert terms(zandrel.einsum("->", PolyArray(p))) == terms(p)
        assert terms(zandrel.einsum(",,", PolyArray(p), PolyArray(q[1]), np.array(0.5))) == [
            ((0, 1), 1.5), ((1,), 0.5)]

    def test_size_one_label_is_read_at_index_zero(self, q):
        a = PolyArray([[q[0]], [q[1]], [q[2]]])
        result = zandrel.einsum("ii", a)
        assert terms(result) == [((0,), 1.0), ((1,), 1.0), ((2,), 1.0)]
        result = zandrel.einsum("i,i", q, np.array([2.0]))
        assert terms(result) == [((0,), 2.0), ((1,), 2.0), ((2,), 2.0)]


@pytest.mark.parametrize("num_threads", [1, 3, 8])
def test_allocators_must_match(threads, num_threads):
    threads(num_threads)
    a = zandrel.VariableGenerator().array("Binary", (4, 4))
    b = zandrel.VariableGenerator().array("Binary", (4, 4))
    text = "^arithmetic operation between polynomials with different variable allocator is invalid$"
    for subscripts in ("ij,jk->ik", "ij,ij->", "ij,jk->"):
        with pytest.raises(ValueError, match=text):
            zandrel.einsum(subscripts, a, b)
    with pytest.raises(ValueError, match=text):
        zandrel.einsum("i,i->", PolyArray([a[0, 0], b[0, 0]]), np.ones(2))


class TestWorkerCount:
    """Results, with their terms, term order and coefficients, are the same for every pool size."""

    @staticmethod
    def snapshot(result):
        if isinstance(result, Poly):
            return terms(result)
        return [terms(result[index]) for index in np.ndindex(*result.shape)]

    @pytest.mark.parametrize(
        "subscripts,shapes,kinds",
        [
            ("ij,ij->", [(10, 7), (10, 7)], "fp"),
            ("ij,ki,kj->", [(6, 6), (11, 6), (11, 6)], "fpp"),
            ("ij,jk->ik", [(10, 3), (3, 5)], "pp"),
            ("ij,jk->", [(2, 3), (3, 5)], "pp"),
            ("i,i", [(3,), (3,)], "pf"),
            # Enough combinations for several chunks, each summing the same few monomials.
            ("ij,ij->", [(400, 50), (400, 50)], "fp"),
        ],
    )
    def test_same_for_every_pool_size(self, pool, threads, subscripts, shapes, kinds):
        rng = np.random.default_rng(11)
        operands = []
        for k, (shape, kind) in enumerate(zip(shapes, kinds)):
            if kind == "p":
                # Few distinct monomials, so every one collects many rounded contributions.
                objects = np.empty(shape, dtype=object)
                for index in np.ndindex(*shape):
                    objects[index] = pool[int(rng.integers(0, 4))] * float(rng.normal())
                operands.append(to_poly_array(objects))
            else:
                operands.append(rng.normal(size=shape) * 1e3)
        snapshots = []
        for n in (1, 2, 3, 4, 8):
            threads(n)
            snapshots.append(self.snapshot(zandrel.einsum(subscripts, *operands)))
        assert all(s == snapshots[0] for s in snapshots[1:])

    def test_chunks_sharing_terms_midway(self, threads):
        # Each row brings new variables first, then one shared by every row, then a term that
        # cancels within the row; the rows are cut into several chunks.
        rows_count = 2000
        g = zandrel.VariableGenerator()
        own = g.array("Binary", (rows_count, 4))
        shared = g.array("Binary", 1)[0]
        rows = [[own[r, 0], own[r, 1], shared, own[r, 2], own[r, 3], own[r, 2]] for r in range(rows_count)]
        d = np.random.default_rng(5).normal(size=(rows_count, 6))
        d[:, 5] = -d[:, 3]
        snapshots = []
        for n in (1, 4):
            threads(n)
            snapshots.append(terms(zandrel.einsum("ij,ij->", d, PolyArray(rows))))
        assert snapshots[0] == snapshots[1]
        assert len(snapshots[0]) == rows_count * 3 + 1

    @pytest.mark.parametrize("cancel", [False, True])
    def test_arrays_of_variables_follow_the_sum_rule(self, threads, cancel):
        # Enough combinations of single-variable elements for the unmerged path: a variable shared by
        # every row repeats across the chunks, and with `cancel` a term cancels within its row (the
        # map then removes it and moves its last term into its place). Whole coefficients keep every
        # sum exact, so the order and values follow from adding term by term.
        rows_count = 3000
        g = zandrel.VariableGenerator()
        own = g.array("Binary", (rows_count, 4))
        shared = g.array("Binary", 1)[0]
        rows = [[own[r, 0], own[r, 1], shared, own[r, 2], own[r, 3], own[r, 2]] for r in range(rows_count)]
        d = np.random.default_rng(8).integers(1, 9, size=(rows_count, 6)).astype(float)
        d[:, 5] = -d[:, 3] if cancel else d[:, 5]
        order, sums = [], {}
        for r in range(rows_count):
            for j in range(6):
                (key, c), = (rows[r][j] * d[r, j]).as_dict().items()
                if key not in sums:
                    order.append(key)
                    sums[key] = c
                    continue
                sums[key] += c
                if sums[key] == 0:
                    del sums[key]
                    last = order.pop()
                    if last != key:
                        order[order.index(key)] = last
        expected = [(key, sums[key]) for key in order]
        for n in (1, 4):
            threads(n)
            assert terms(zandrel.einsum("ij,ij->", d, PolyArray(rows))) == expected

    def test_large_result_is_the_same(self, threads):
        q = zandrel.VariableGenerator().array("Binary", (31, 30))
        d = np.random.default_rng(2).random((30, 30))
        results = []
        for n in (1, 8):
            threads(n)
            results.append(terms(zandrel.einsum("ij,ki,kj->", d, q[:-1], q[1:])))
        assert results[0] == results[1]
        assert len(results[0]) == 30 * 30 * 30


class TestMessages:
    @pytest.fixture
    def q(self):
        return zandrel.VariableGenerator().array("Binary", (3, 3))

    STRAY = "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')"
    STRAY_OUTPUT = "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')"
    OUTPUT_DIMS = ("output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis "
                   "provided to broadcast the extra dimensions.")
    OPERAND_DIMS = ("operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis "
                    "provided to broadcast the extra dimensions.")
    REMAPPED = "operands could not be broadcast together with remapped shapes"

    @pytest.mark.parametrize(
        "subscripts,shapes,text",
        [
            ("i.j", [(3,)], STRAY),
            ("i..", [(3,)], STRAY),
            ("....", [(3,)], STRAY),
            ("i..,j", [(3,), (3,)], STRAY),
            ("i->i..", [(3,)], STRAY),
            ("......", [(3,)], STRAY),
            ("i...->......", [(3,)], STRAY_OUTPUT),
            ("i j", [(3, 3)], "invalid subscript ' ' in einstein sum subscripts string, subscripts must be letters"),
            ("i1", [(3, 3)], "invalid subscript '1' in einstein sum subscripts string, subscripts must be letters"),
            ("i->i->i", [(3,)], "invalid subscript '-' in einstein sum subscripts string, subscripts must be letters"),
            ("i,j->i,j", [(3,), (3,)],
             "invalid subscript ',' in einstein sum subscripts string, subscripts must be letters"),
            ("ié", [(3, 3)], "invalid subscript 'é' in einstein sum subscripts string, subscripts must be letters"),
            ("i\x00j", [(3, 3)],
             "invalid subscript '\\x00' in einstein sum subscripts string, subscripts must be letters"),
            ("ij->i\x1f", [(3, 3)],
             "invalid subscript '\\x1f' in einstein sum subscripts string, subscripts must be letters"),
            ("ij->kk", [(3, 3)],
             "einstein sum subscripts string included output subscript 'k' which never appeared in an input"),
            ("ij->ii", [(3, 3)], "einstein sum subscripts string includes output subscript 'i' multiple times"),
            ("ijIJ->jjII", [(1, 1, 1, 1)],
             "einstein sum subscripts string includes output subscript 'I' multiple times"),
            ("i...->i", [(3,)], OUTPUT_DIMS),
            ("i,j", [(3,)], "fewer operands provided to einstein sum function than specified in the subscripts string"),
            ("i", [(3,), (3,)], "more operands provided to einstein sum function than specified in the subscripts string"),
            ("ij", [(3,)], "einstein sum subscripts string contains too many subscripts for operand 0"),
            ("i,ij...", [(3,), (3,)], "einstein sum subscripts string contains too many subscripts for operand 1"),
            ("i", [(3, 3)], OPERAND_DIMS),
            ("i,i", [(3,), (4,)], REMAPPED),
            ("...,...->...", [(2,), (3,)], REMAPPED),
            ("ii", [(2, 3)], REMAPPED),
        ],
    )
    def test_value_errors(self, subscripts, shapes, text):
        operands = [np.ones(shape) for shape in shapes]
        with pytest.raises(ValueError) as info:
            zandrel.einsum(subscripts, *operands)
        assert str(info.value) == text

    def test_checks_run_before_operand_shapes_matter(self, q):
        with pytest.raises(ValueError, match="which never appeared"):
            zandrel.einsum("ij->kk", q, q)

    def test_too_many_broadcast_dimensions(self):
        with pytest.raises(RuntimeError) as info:
            zandrel.einsum("...", np.ones((1,) * 64))
        assert str(info.value) == ""
        assert zandrel.einsum("...", np.ones((1,) * 63)).shape == (1,) * 63

    def test_type_errors(self, q):
        with pytest.raises(TypeError, match="^must specify the einstein sum subscripts string and at least one operand$"):
            zandrel.einsum("i")
        for operand in ([1.0, 2.0], 2.0, "ab", None, {"a": 1}):
            with pytest.raises(TypeError, match="^invalid data type for einsum$"):
                zandrel.einsum("i,i", q[0], operand)
        with pytest.raises(TypeError):
            zandrel.einsum(b"i", q[0])
        with pytest.raises(TypeError):
            zandrel.einsum(1, q[0])

    def test_device_or_lanes(self, testing):
        tensor = testing.dlpack_tensor(2, 2, 64, 1)  # float64 on a CUDA device
        with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
            zandrel.einsum("i", tensor)


def test_signature():
    assert zandrel.einsum.__doc__.splitlines()[0] == (
        "einsum(subscripts: str, *operands: Union[zandrel.PolyArray, numpy.ndarray]) -> "
        "Union[zandrel.Poly, zandrel.PolyArray]")
