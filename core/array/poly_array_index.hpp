// NumPy's basic indexing for polynomial arrays: the Python index argument, its parsing against a
// shape (shared by __getitem__ and __setitem__) and the strided selection it names.
//
// Errors, in NumPy's words: the out-of-range ones of the core ("too many indices for array: ...",
// "index {} is out of bounds for axis {} with size {}", "an index can only have a single ellipsis
// ('...')") and the Python ones raised directly (TypeError for slice parts, ValueError for a zero
// step, IndexError for tuple entries of no accepted kind).
#pragma once

#include "core/array/poly_array.hpp"

#include <boost/container/small_vector.hpp>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace libtavo {

// The index argument after loading: None, a tuple, a slice, Ellipsis or an integer.
struct PolyArrayIndex {
  struct NewAxis {};
  struct Ellipsis {};
  std::variant<NewAxis, nanobind::tuple, nanobind::slice, Ellipsis, std::int64_t> value;
};

// One record of a slice list.
struct SliceRecord {
  enum class Kind : std::uint8_t { Integer, Range, NewAxis, Ellipsis };
  Kind kind = Kind::NewAxis;
  bool has_start = false, has_stop = false, has_step = false;
  // Integer: start is the (non-negative, bounds-tested) position.
  std::int64_t start = 0, stop = 0, step = 1;
};

using SliceList = boost::container::small_vector<SliceRecord, 4>;
// One non-negative position per axis.
using ElementPosition = boost::container::small_vector<std::int64_t, 4>;
// A lone integer on a 1-D array, a full tuple of integers, or anything else as a slice list.
using IndexSelection = std::variant<std::int64_t, ElementPosition, SliceList>;

// A strided region of an array's block.
struct StridedSelection {
  Poly* data = nullptr;
  ArrayShape shape;
  ArrayStrides strides;
};

// The integer rule of indices: an exact int within 64 bits; with `convert`, any other object but a
// float (or float subclass) that int() turns into an int within 64 bits. Never raises.
bool LoadIndexInteger(PyObject* object, bool convert, std::int64_t& out) noexcept;

// The range of a slice object, or nothing when a part is neither None nor an integer; ValueError
// "slice step cannot be zero".
std::optional<SliceRecord> ReadSlice(nanobind::handle slice);

// Turns an index into a selection on an array of `shape`.
IndexSelection ParseIndex(std::span<const std::size_t> shape, const PolyArrayIndex& index);

// The element that a single position or an element position names.
Poly& SelectedElement(const PolyArray& array, const IndexSelection& selection);

// The region that a slice list names (positions already bounds-tested by ParseIndex).
StridedSelection SelectSlices(const PolyArray& array, const SliceList& slices);

// A view of `array` over a region of its block.
PolyArray ViewOfSelection(const PolyArray& array, StridedSelection&& selection);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyArrayIndex> {
  NB_TYPE_CASTER(libtavo::PolyArrayIndex, const_name("Union[tuple, slice, EllipsisType, int]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    if (o == Py_None) {
      value.value = libtavo::PolyArrayIndex::NewAxis{};
    } else if (PyTuple_Check(o)) {
      value.value = borrow<nanobind::tuple>(src);
    } else if (PySlice_Check(o)) {
      value.value = borrow<nanobind::slice>(src);
    } else if (o == Py_Ellipsis) {
      value.value = libtavo::PolyArrayIndex::Ellipsis{};
    } else {
      std::int64_t i = 0;
      if (!libtavo::LoadIndexInteger(o, flags & (uint32_t)cast_flags::convert, i)) return false;
      value.value = i;
    }
    return true;
  }
};

}  // namespace nanobind::detail
