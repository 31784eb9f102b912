import gc

import numpy as np
import pytest

import zandrel
from zandrel import PolyArray

NOT_RESIZEABLE = "^xbuffer_storage not resizeable$"


def values(testing, a):
    result = []
    for p in testing.array_elements(a):
        d = p.as_dict()
        result.append(d.get((), 0.0))
    return result


def arange(*shape):
    return PolyArray(np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape))


class TestClass:
    def test_array_priority(self):
        assert PolyArray.__array_priority__ == 10
        assert type(PolyArray.__array_priority__) is int

    def test_member_order(self):
        names = [
            "__init__", "__pos__", "__neg__", "__pow__", "__ipow__", "__index__", "__int__", "__float__",
            "__bool__", "__invert__", "__copy__", "copy",
        ]  # fmt: skip
        bound = [name for name in PolyArray.__dict__ if name in names]
        assert bound == names

    def test_newaxis(self):
        assert zandrel.newaxis is None
        with pytest.raises(AttributeError):
            PolyArray.newaxis

    def test_broadcast_error_translation(self, testing):
        assert testing.broadcast_shapes([2, 3], [3]) == [2, 3]
        with pytest.raises(ValueError, match="^operands could not be broadcast together$"):
            testing.broadcast_shapes([2, 3], [4])


class TestFactories:
    @pytest.mark.parametrize(
        "shape,strides,backstrides",
        [
            ([], [], []),
            ([4], [1], [3]),
            ([3, 1, 2], [2, 0, 1], [4, 0, 1]),
            ([2, 0, 3], [0, 3, 1], [0, -3, 2]),
        ],
    )
    def test_create(self, testing, shape, strides, backstrides):
        a = testing.create_poly_array(shape)
        assert testing.array_layout(a) == (shape, strides, backstrides)
        assert testing.array_is_row_major(a)
        size = int(np.prod(shape)) if shape else 1
        assert [len(p) for p in testing.array_elements(a)] == [0] * size

    @pytest.mark.parametrize(
        "shape", [[2**32, 2**32], [2**63, 2, 0], [2**62, 4], [2**64 - 1, 2]]
    )
    def test_overflowing_shapes(self, testing, shape):
        if 0 in shape:
            assert testing.element_count(shape) == 0
            return
        with pytest.raises(MemoryError, match="^bad array new length$"):
            testing.element_count(shape)
        with pytest.raises(MemoryError, match="^bad array new length$"):
            testing.create_poly_array(shape)

    def test_block_too_large_in_bytes(self, testing):
        with pytest.raises(MemoryError, match="^bad array new length$"):
            testing.create_poly_array([2**60])

    def test_copy_flatten(self, testing):
        a = arange(2, 3)
        t = testing.view_of(a, "transpose")
        flat = testing.copy_poly_array(t, True)
        assert testing.array_layout(flat) == ([6], [1], [5])
        assert values(testing, flat) == [0, 3, 1, 4, 2, 5]
        assert testing.array_layout(testing.copy_poly_array(PolyArray(np.array(1.0)), True))[0] == [1]


class TestSharing:
    def test_value_copy_shares_block(self, testing):
        a = arange(2, 2)
        b = testing.value_copy(a)
        assert testing.same_block(a, b)
        assert testing.element_address(a) == testing.element_address(b)
        testing.set_element(b, [1, 0], zandrel.Poly(9))
        assert values(testing, a) == [0, 1, 9, 3]
        c = testing.copy_poly_array(a, False)
        testing.set_element(a, [0, 0], zandrel.Poly(7))
        assert values(testing, c) == [0, 1, 9, 3]

    @pytest.mark.parametrize("kind", ["self", "transpose", "step", "reverse"])
    def test_views_share_and_keep_block(self, testing, kind):
        a = arange(3, 2)
        expected = {
            "self": [0, 1, 2, 3, 4, 5],
            "transpose": [0, 2, 4, 1, 3, 5],
            "step": [0, 1, 4, 5],
            "reverse": [4, 5, 2, 3, 0, 1],
        }[kind]
        v = testing.view_of(a, kind)
        assert testing.same_block(a, v)
        assert testing.block_use_count(a) == 2
        assert values(testing, v) == expected
        testing.set_element(v, [0, 0], zandrel.Poly(42))
        assert 42 in values(testing, a)
        del a
        gc.collect()
        assert testing.block_use_count(v) == 1
        assert values(testing, v)[0] == 42
        assert values(testing, v)[1:] == expected[1:]

    def test_copies_release_block(self, testing):
        a = arange(2)
        b = +a
        assert testing.block_use_count(a) == 1 and testing.block_use_count(b) == 1


class TestAssignment:
    def test_other_count_refused_before_any_change(self, testing):
        a = arange(3)
        with pytest.raises(RuntimeError, match=NOT_RESIZEABLE):
            testing.assign(a, arange(2, 3))
        assert testing.array_layout(a)[0] == [3]
        assert values(testing, a) == [0, 1, 2]

    def test_same_shape_writes_through_views(self, testing):
        a = arange(3)
        v = testing.view_of(a, "self")
        testing.assign(a, PolyArray([5.0, 6.0, 7.0]))
        assert values(testing, v) == [5, 6, 7]

    def test_owning_target_takes_new_shape(self, testing):
        a = arange(3)
        testing.assign(a, PolyArray([[5.0, 6.0, 7.0]]))
        assert testing.array_layout(a) == ([1, 3], [0, 1], [0, 2])
        assert values(testing, a) == [5, 6, 7]

    @pytest.mark.parametrize("assign", ["assign", "assign_moved"])
    def test_stepped_view_writes_only_viewed_elements(self, testing, assign):
        a = arange(3, 2)
        v = testing.view_of(a, "step")  # rows 0 and 2
        with pytest.raises(RuntimeError, match=NOT_RESIZEABLE):
            getattr(testing, assign)(v, PolyArray([10.0, 11.0, 12.0, 13.0]))
        assert testing.array_layout(v)[0] == [2, 2]
        assert values(testing, a) == [0, 1, 2, 3, 4, 5]
        getattr(testing, assign)(v, PolyArray([[[10.0, 11.0]], [[12.0, 13.0]]]))
        assert testing.array_layout(v) == ([2, 1, 2], [4, 0, 1], [4, 0, 1])
        assert values(testing, v) == [10, 11, 12, 13]
        assert values(testing, a) == [10, 11, 2, 3, 12, 13]

    def test_transposed_view_in_its_own_shape(self, testing):
        a = arange(2, 3)
        t = testing.view_of(a, "transpose")
        testing.assign(t, PolyArray(np.arange(10, 16, dtype=float).reshape(3, 2)))
        assert values(testing, a) == [10, 12, 14, 11, 13, 15]

    def test_view_that_cannot_take_the_shape_is_refused(self, testing):
        a = arange(2, 3)
        t = testing.view_of(a, "transpose")
        with pytest.raises(RuntimeError, match=NOT_RESIZEABLE):
            testing.assign(t, PolyArray(np.arange(6, dtype=float)))
        assert testing.array_layout(t)[0] == [3, 2]
        assert values(testing, a) == [0, 1, 2, 3, 4, 5]

    def test_overlapping_source(self, testing):
        a = arange(2, 2)
        testing.assign(a, testing.view_of(a, "transpose"))
        assert values(testing, a) == [0, 2, 1, 3]

    @pytest.mark.parametrize(
        "shape,strides,new_shape,expected",
        [
            ([2, 3], [3, 1], [6], [1]),
            ([2, 3], [3, 1], [3, 2], [2, 1]),
            ([2, 3], [1, 2], [6], None),
            ([3, 2], [4, 1], [6], None),
            ([3, 2], [4, 1], [3, 1, 2], [4, 0, 1]),
            ([4], [-2], [2, 2], [-4, -2]),
            ([2, 0], [0, 1], [0, 5], [5, 1]),
            ([1, 1], [0, 0], [1], [0]),
        ],
    )
    def test_no_copy_reshape_strides(self, testing, shape, strides, new_shape, expected):
        assert testing.no_copy_reshape_strides(shape, strides, new_shape) == expected
