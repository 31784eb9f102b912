import operator

import numpy as np
import pytest

from zandrel import Poly, PolyArray, VariableType

from elementwise_support import READ_ONLY

B = VariableType.Binary
BOOL_ARRAY = "numpy.ndarray[Any, numpy.dtype[numpy.bool_]]"


def terms(p):
    return list(p.as_dict().items())


@pytest.fixture
def xy(testing):
    return testing.make_variables([(B, None, None, None)] * 2)


def combine(name, p, array):
    return getattr(p, name)(array)


# (operator, element for True, element for False) with p = x + 2y (terms x, y).
CASES = [
    ("__and__", "p", "zero"),
    ("__rand__", "p", "zero"),
    ("__or__", "one", "p"),
    ("__ror__", "one", "p"),
    ("__xor__", "complement", "p"),
    ("__rxor__", "complement", "p"),
]


class TestElements:
    @pytest.mark.parametrize("name,if_true,if_false", CASES)
    def test_table(self, testing, xy, name, if_true, if_false):
        x, y = xy
        p = x + 2 * y
        expected = {
            "p": terms(p),
            "zero": [],
            "one": [((), 1.0)],
            "complement": [((x.id,), -1.0), ((y.id,), -2.0), ((), 1.0)],
        }
        result = combine(name, p, np.array([[True, False], [False, True]]))
        assert type(result) is PolyArray
        assert testing.array_layout(result) == ([2, 2], [2, 1], [2, 1])
        assert [terms(e) for e in testing.array_elements(result)] == [
            expected[if_true], expected[if_false], expected[if_false], expected[if_true]
        ]

    @pytest.mark.parametrize("name", [c[0] for c in CASES])
    def test_results_keep_allocator(self, testing, xy, name):
        x, _ = xy
        (z,) = testing.make_variables([(B, None, None, None)])
        for element in testing.array_elements(combine(name, x, np.array([True, False]))):
            with pytest.raises(ValueError):
                element == z

    @pytest.mark.parametrize("name", [c[0] for c in CASES])
    def test_constant_without_allocator(self, testing, xy, name):
        (z,) = testing.make_variables([(B, None, None, None)])
        for element in testing.array_elements(combine(name, Poly(3), np.array([True, False]))):
            assert element.as_dict().keys() <= {()}
            element == z  # no allocator: no mismatch

    def test_xor_term_order(self, testing, xy):
        x, _ = xy
        (element,) = testing.array_elements(x ^ np.array([True]))
        assert terms(element) == [((x.id,), -1.0), ((), 1.0)]
        assert str(element) == "- q_0 + 1"


class TestOperands:
    @pytest.mark.parametrize(
        "make_array",
        [
            lambda: np.array([True, False, True, True])[::-1],
            lambda: np.array([[True, False], [True, True]]).T.ravel(order="K")[::-1],
            lambda: np.array([False, True, False, True, True, False, True])[1::2],
        ],
    )
    def test_logical_order(self, testing, xy, make_array):
        x, _ = xy
        array = make_array()
        elements = testing.array_elements(x & array)
        assert [len(e) == 1 for e in elements] == list(array)

    def test_zero_dimensional_and_empty(self, testing, xy):
        x, _ = xy
        assert testing.array_layout(x | np.array(True))[0] == []
        assert testing.array_elements(x | np.array(True))[0] == Poly(1)
        assert testing.array_layout(x | np.zeros((2, 0), dtype=bool))[0] == [2, 0]

    def test_integer_array_through_conversion(self, testing, xy):
        x, _ = xy
        elements = testing.array_elements(x & np.array([0, 3, -1]))
        assert [len(e) for e in elements] == [0, 1, 1]

    def test_bool_bytes_other_than_one(self, testing, xy):
        x, _ = xy
        array = np.frombuffer(bytes([0, 2]), dtype=np.bool_).copy()
        assert [terms(e) for e in testing.array_elements(x & array)] == [[], terms(x)]

    @pytest.mark.parametrize("op", [operator.and_, operator.or_, operator.xor])
    def test_array_on_the_left(self, testing, xy, op):
        x, _ = xy
        left = op(np.array([True, False]), x)
        right = op(x, np.array([True, False]))
        assert type(left) is PolyArray
        assert [terms(e) for e in testing.array_elements(left)] == [
            terms(e) for e in testing.array_elements(right)
        ]

    @pytest.mark.parametrize("make", READ_ONLY)
    @pytest.mark.parametrize("name", [name for name, _, _ in CASES])
    def test_read_only_arrays(self, testing, xy, tmp_path, make, name):
        x, y = xy
        p = x + 2 * y
        values = np.array([[True, False, True], [False, False, True]])
        operand = make(values, tmp_path)
        assert not operand.flags.writeable
        got = combine(name, p, operand)
        assert [terms(e) for e in testing.array_elements(got)] == [
            terms(e) for e in testing.array_elements(combine(name, p, values.copy()))
        ]

    @pytest.mark.parametrize("operand", [[True, False], (True,), "a", 1.5])
    def test_other_operands_not_accepted(self, xy, operand):
        x, _ = xy
        with pytest.raises(TypeError):
            x & operand
        assert x.__and__(operand) is NotImplemented

    def test_device_refusal(self, testing, xy):
        x, _ = xy
        with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
            x & testing.dlpack_tensor(2, 6, 8, 1)

    def test_signatures(self):
        for name in ("__and__", "__rand__", "__or__", "__ror__", "__xor__", "__rxor__"):
            lines = getattr(Poly, name).__doc__.splitlines()
            assert f"{name}(self, arg: {BOOL_ARRAY}, /) -> zandrel.PolyArray" in lines
