// The Python index argument of PolyArray's __getitem__ and __setitem__ and its parsing against a
// shape into a selection (core/array/poly_array_index.hpp).
//
// Errors, in NumPy's words: out-of-range ones ("too many indices for array: ...", "index {} is out
// of bounds for axis {} with size {}", "an index can only have a single ellipsis ('...')") and the
// Python ones raised directly (TypeError for slice parts, ValueError for a zero step, IndexError
// for tuple entries of no accepted kind).
#pragma once

#include "core/array/poly_array_index.hpp"
#include "module/casters.hpp"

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

// The range of a slice object, or nothing when a part is neither None nor an integer; ValueError
// "slice step cannot be zero".
std::optional<SliceRecord> ReadSlice(nanobind::handle slice);

// Turns an index into a selection on an array of `shape`.
IndexSelection ParseIndex(std::span<const std::size_t> shape, const PolyArrayIndex& index);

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
      if (!libtavo::ReadInteger(src, libtavo::Converting(flags), libtavo::IntConversion::IntCall, i)) return false;
      value.value = i;
    }
    return true;
  }
};

}  // namespace nanobind::detail
