import math
import sys

import numpy as np
import pytest

import zandrel
from zandrel import Poly, PolyArray, VariableType

from elementwise_support import READ_ONLY
from isolated import nest, run_isolated

B = VariableType.Binary
INHOMOGENEOUS = "^The requested array has an inhomogeneous shape$"
DEVICE_OR_LANES = "^incompatible with tensor of vectorized types or not cpu types$"


def make(testing, n):
    return testing.make_variables([(B, None, None, None)] * n)


def terms(p):
    return list(p.as_dict().items())


def constants(testing, a):
    """The shape and the constant values of a, in row-major order."""
    shape, _, _ = testing.array_layout(a)
    values = []
    for p in testing.array_elements(a):
        t = terms(p)
        assert t == [] or (len(t) == 1 and t[0][0] == ())
        values.append(t[0][1] if t else 0.0)
    return tuple(shape), values


DTYPES = ["int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8", "bool", "float64", "float32"]


class TestFromNdArray:
    @pytest.mark.parametrize("index,dtype", list(enumerate(DTYPES)))
    def test_element_types(self, testing, index, dtype):
        source = np.array([[0, 1, 2], [3, 0, 5]]).astype(dtype)
        assert testing.typed_operand(source)[0] == index
        shape, values = constants(testing, PolyArray(source))
        assert shape == (2, 3)
        assert values == [float(v) for v in source.ravel()]

    @pytest.mark.parametrize(
        "source,expected",
        [
            (np.array([-5, -128], dtype=np.int8), [-5.0, -128.0]),
            (np.array([2**63 - 1, -(2**63)], dtype=np.int64), [2.0**63, -(2.0**63)]),
            (np.array([2**64 - 1], dtype=np.uint64), [2.0**64]),
            (np.array([0.1], dtype=np.float32), [float(np.float32(0.1))]),
            (np.array([True, False]), [1.0, 0.0]),
            (np.array([1e-11, -1e-10, 1e-9]), [0.0, 0.0, 1e-9]),
        ],
    )
    def test_values(self, testing, source, expected):
        assert constants(testing, PolyArray(source))[1] == expected

    def test_false_and_tiny_values_have_no_terms(self, testing):
        elements = testing.array_elements(PolyArray(np.array([False, 1e-11, 0.0])))
        assert [len(p) for p in elements] == [0, 0, 0]

    def test_nan_and_infinity_stay_constants(self, testing):
        _, values = constants(testing, PolyArray(np.array([np.nan, np.inf])))
        assert math.isnan(values[0]) and values[1] == math.inf

    def test_bool_bytes_other_than_one_are_true(self, testing):
        source = np.frombuffer(bytes([0, 2, 255]), dtype=np.bool_).copy()
        assert constants(testing, PolyArray(source))[1] == [0.0, 1.0, 1.0]

    def test_zero_dimensional(self, testing):
        assert constants(testing, PolyArray(np.array(7, dtype=np.int64))) == ((), [7.0])
        assert constants(testing, PolyArray(np.array(2.5))) == ((), [2.5])

    @pytest.mark.parametrize("shape", [(2, 0), (0,), (0, 3, 1)])
    def test_empty(self, testing, shape):
        assert constants(testing, PolyArray(np.zeros(shape))) == (shape, [])

    @pytest.mark.parametrize(
        "view",
        [
            lambda a: a.T,
            lambda a: a[::-1],
            lambda a: a[:, ::-2],
            lambda a: np.asfortranarray(a),
            lambda a: a[:, 1:2],
            lambda a: a[np.newaxis, :, ::2],
        ],
    )
    def test_logical_order_of_strided_arrays(self, testing, view):
        source = view(np.arange(12, dtype=np.float64).reshape(3, 4))
        shape, values = constants(testing, PolyArray(source))
        assert shape == source.shape
        assert values == list(source.ravel().astype(float))

    def test_result_is_contiguous_row_major(self, testing):
        a = PolyArray(np.arange(6).reshape(3, 1, 2).transpose(2, 1, 0))
        assert testing.array_layout(a) == ([2, 1, 3], [3, 0, 1], [3, 0, 2])
        assert testing.array_is_row_major(a)

    def test_extent_one_axes_have_stride_zero_in_operand(self, testing):
        source = np.zeros((3, 1, 2), dtype=np.float32)[:, :, ::-1]
        assert testing.typed_operand(source) == (10, [3, 1, 2], [2, 0, -1])

    def test_independent_of_source(self, testing):
        source = np.array([1.0, 2.0])
        a = PolyArray(source)
        source[0] = 9.0
        assert constants(testing, a)[1] == [1.0, 2.0]

    @pytest.mark.parametrize(
        "dtype,message",
        [
            (np.float16, "^incompatible with float16 tensor$"),
            (np.complex128, "^incompatible with dtype code 5 tensor$"),
            (np.complex64, "^incompatible with dtype code 5 tensor$"),
        ],
    )
    def test_unsupported_element_types(self, dtype, message):
        with pytest.raises(ValueError, match=message):
            PolyArray(np.zeros(2, dtype=dtype))

    @pytest.mark.parametrize(
        "device,code,bits,lanes,message",
        [
            (2, 2, 64, 1, DEVICE_OR_LANES),  # float64 on a GPU
            (2, 2, 16, 1, DEVICE_OR_LANES),  # the device test comes before the element type
            (1, 2, 32, 4, DEVICE_OR_LANES),  # four lanes
            (1, 0, 128, 1, "^incompatible with int128 tensor$"),
            (1, 1, 1, 1, "^incompatible with uint1 tensor$"),
            (1, 4, 16, 1, "^incompatible with dtype code 4 tensor$"),
            (1, 6, 16, 1, "^incompatible with dtype code 6 tensor$"),
        ],
    )
    def test_dlpack_refusals(self, testing, device, code, bits, lanes, message):
        with pytest.raises(ValueError, match=message):
            PolyArray(testing.dlpack_tensor(device, code, bits, lanes))

    def test_dlpack_capsule_on_cpu(self, testing):
        assert constants(testing, PolyArray(testing.dlpack_tensor(1, 0, 64, 1))) == ((2,), [0.0, 0.0])


@pytest.mark.parametrize("make", READ_ONLY)
def test_read_only_arrays_build_and_assign(testing, tmp_path, make):
    values = np.array([[0.0, 1.5, -2.0], [3.0, 0.0, 4.0]])
    operand = make(values, tmp_path)
    assert not operand.flags.writeable
    assert constants(testing, PolyArray(operand)) == constants(testing, PolyArray(values.copy()))
    target = PolyArray(np.zeros((2, 3)))
    target[:] = operand
    assert constants(testing, target) == ((2, 3), list(values.ravel()))
    target[1] = operand[0]
    assert constants(testing, target)[1][3:] == list(values[0])


@pytest.mark.parametrize("buffer", [b"ab", memoryview(b"ab")])
def test_other_read_only_buffers_are_no_arrays(buffer):
    with pytest.raises(TypeError):
        PolyArray(buffer)
    target = PolyArray(np.zeros(2))
    with pytest.raises(TypeError):
        target[:] = buffer
    assert PolyArray(bytearray(b"ab")).shape == (2,)  # a writable buffer still loads


class TestFromPoly:
    def test_copy_in_zero_dimensional_array(self, testing):
        x, y = make(testing, 2)
        p = 2 * x * y + x + 1
        a = PolyArray(p)
        assert testing.array_layout(a) == ([], [], [])
        (element,) = testing.array_elements(a)
        assert terms(element) == terms(p)
        assert element == p  # same allocator: no mismatch
        p += x
        assert terms(testing.array_elements(a)[0]) == terms(2 * x * y + x + 1)

    def test_constant_without_allocator(self, testing):
        (element,) = testing.array_elements(PolyArray(Poly(3)))
        assert terms(element) == [((), 3.0)]

    @pytest.mark.parametrize("arg", [3.0, 3, (1, 2), None, "abc", {1: 2}])
    def test_refused(self, arg):
        with pytest.raises(TypeError):
            PolyArray(arg)

    def test_poly_array_refused(self):
        with pytest.raises(TypeError):
            PolyArray(PolyArray([1.0]))

    def test_signature(self):
        assert PolyArray.__init__.__doc__.splitlines()[0] == (
            "__init__(self, object: Union[numpy.ndarray, list, zandrel.Poly]) -> None"
        )


class TestFromList:
    @pytest.mark.parametrize(
        "source,shape",
        [([], (0,)), ([[], []], (2, 0)), ([[[]]], (1, 1, 0)), ([1], (1,)), ([[[1], [2]]], (1, 2, 1))],
    )
    def test_shapes(self, testing, source, shape):
        assert constants(testing, PolyArray(source))[0] == shape

    @pytest.mark.parametrize(
        "make_source",
        [
            lambda: [[1, 2], [3, 4]],
            lambda: [(1, 2), (3, 4)],
            lambda: [range(1, 3), iter([3, 4])],
            lambda: [np.array([1, 2]), (x for x in (3, 4))],
            lambda: [[np.float64(1), np.int8(2)], [np.array(3), np.array(4.0)]],
            lambda: [["1", b"2"], [3, 4]],
        ],
    )
    def test_nested_containers(self, testing, make_source):
        assert constants(testing, PolyArray(make_source())) == ((2, 2), [1.0, 2.0, 3.0, 4.0])

    def test_iterator_is_consumed(self, testing):
        it = iter([3, 4])
        PolyArray([[1, 2], it])
        assert list(it) == []

    def test_list_subclass(self, testing):
        class MyList(list):
            pass

        assert constants(testing, PolyArray(MyList([1, MyList([2])[0]]))) == ((2,), [1.0, 2.0])

    def test_zero_dimensional_arrays_are_leaves(self, testing):
        assert constants(testing, PolyArray([np.array(1.5), np.array(2)])) == ((2,), [1.5, 2.0])

    def test_mixed_polynomials_and_numbers(self, testing):
        x, y = make(testing, 2)
        a = PolyArray([[x, 2.5, 3], [True, False, x * y], [0, 1e-11, Poly(4)]])
        elements = testing.array_elements(a)
        assert testing.array_layout(a)[0] == [3, 3]
        assert [terms(p) for p in elements] == [
            terms(x), [((), 2.5)], [((), 3.0)],
            [((), 1.0)], [], terms(x * y),
            [], [], [((), 4.0)],
        ]  # fmt: skip

    def test_polynomials_of_different_allocators(self, testing):
        (x,) = make(testing, 1)
        (z,) = make(testing, 1)
        elements = testing.array_elements(PolyArray([x, z]))
        assert elements[0] == x and elements[1] == z
        with pytest.raises(ValueError):
            elements[0] == z

    def test_elements_are_copies(self, testing):
        x, y = make(testing, 2)
        p = x + y
        a = PolyArray([[p, x]])
        p += 1
        assert terms(testing.array_elements(a)[0]) == terms(x + y)

    @pytest.mark.parametrize(
        "source",
        [
            [[1, 2], [3]],
            [[1, 2, 3], [4], [5, 6]],
            [[1], 2],
            [1, [2]],
            [[], [[]]],
            [[1, 2], [[3], [4]]],
            [[[1, 2]], [[3]]],
        ],
    )
    def test_inhomogeneous(self, source):
        with pytest.raises(ValueError, match=INHOMOGENEOUS):
            PolyArray(source)

    @pytest.mark.parametrize(
        "source,text",
        [
            ([[1, 2], [3, "x"]], "x"),
            ([[1, 2], "x"], "x"),
            (["abc"], "abc"),
            (["1.5"], "1.5"),
            ([None], "None"),
            ([{1: 2}], "{1: 2}"),
            ([{3}], "{3}"),
            ([[1], [2, 3], ["y"]], "y"),  # reported before the shape problem
        ],
    )
    def test_unconvertible_items(self, source, text):
        with pytest.raises(TypeError) as info:
            PolyArray(source)
        assert str(info.value) == f"cannot cast an element of sequence from {text} to Poly "

    def test_error_of_iteration_propagates(self):
        def failing():
            yield 1
            raise KeyError("stop")

        with pytest.raises(KeyError):
            PolyArray([failing()])

    @pytest.mark.parametrize("make", [
        lambda: (lambda a: a.append(a) or a)([1]),           # contains itself
        lambda: (lambda b: b.append([b]) or b)([]),
        lambda: nest([], 65),                                # one dimension too many
        lambda: nest([], sys.getrecursionlimit() + 10),      # deeper than the recursion limit
    ])
    def test_nesting_beyond_64_dimensions(self, make):
        with pytest.raises(ValueError, match="would exceed the maximum number of dimension of 64"):
            PolyArray(make())

    def test_deep_list_on_a_small_thread_stack(self):
        # Used to overflow a 256 KiB stack before the depth limit was reached.
        script = """
import threading, zandrel
threading.stack_size(256 * 1024)
deep = []
for _ in range(9990): deep = [deep]
out = []
def run():
    try: zandrel.PolyArray(deep)
    except ValueError as e: out.append(str(e))
t = threading.Thread(target=run); t.start(); t.join()
print(out[0])
"""
        assert "maximum number of dimension of 64" in run_isolated(script)

    def test_deep_but_allowed_nesting(self, testing):
        deep = [1.0]
        for _ in range(60):
            deep = [deep]
        shape, values = constants(testing, PolyArray(deep))
        assert shape == (1,) * 61 and values == [1.0]


class TestTypedListConversions:
    def test_double_list(self, testing):
        assert testing.double_list([[1, 2.5], (True, "3")]) == ([2, 2], [1.0, 2.5, 1.0, 3.0])
        assert testing.double_list([]) == ([0], [])

    def test_double_list_refusal(self, testing):
        with pytest.raises(TypeError, match="^cannot cast an element of sequence from 1.5 to double $"):
            testing.double_list(["1.5"])

    def test_bool_list(self, testing):
        assert testing.bool_list([[True, False], [False, True]]) == ([2, 2], [1, 0, 0, 1])

    def test_bool_list_refuses_integers(self, testing):
        with pytest.raises(TypeError, match="^cannot cast an element of sequence from 1 to bool $"):
            testing.bool_list([1, 0])

    def test_bool_list_inhomogeneous(self, testing):
        with pytest.raises(ValueError, match=INHOMOGENEOUS):
            testing.bool_list([True, [False]])


class TestLoaders:
    def test_load_poly_value(self, testing):
        (x,) = make(testing, 1)
        assert testing.load_poly_value(x, False) == x
        assert testing.load_poly_value(2.5, False) is None
        assert terms(testing.load_poly_value(2.5, True)) == [((), 2.5)]
        assert terms(testing.load_poly_value("12", True)) == [((), 12.0)]
        assert testing.load_poly_value("abc", True) is None

    def test_load_double_value(self, testing):
        assert testing.load_double_value(np.float32(0.5), False, True) == 0.5
        assert testing.load_double_value("12", False, True) is None
        assert testing.load_double_value("12", True, True) == 12.0
        assert testing.load_double_value(-1, False, True) == -1.0

    def test_load_number_from_handle(self, testing):
        assert testing.load_number_from_handle(2.5, False, True) is None
        assert testing.load_number_from_handle(np.array(2.5), False, True) == 2.5
        assert testing.load_number_from_handle([2.5], False, True) is None
        it = iter([1, 2])
        assert testing.load_number_from_handle(it, False, True) is None
        assert list(it) == [1, 2]


class _Raises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("error,seen", [
    (KeyboardInterrupt, KeyboardInterrupt),
    (MemoryError, MemoryError),
    (ZeroDivisionError, ZeroDivisionError),
    (ValueError, TypeError),        # "not a number": the element is refused
    (OverflowError, TypeError),
])
@pytest.mark.parametrize("read", [
    lambda x: PolyArray([x]),
    lambda x: PolyArray([1.0]) + [x],
])
def test_errors_of_number_conversion_in_lists(error, seen, read):
    with pytest.raises(seen):
        read(_Raises(error))
