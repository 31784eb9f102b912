/*
 * Reads a Python index argument against an array's shape into an IndexSelection, raising NumPy's
 * messages on bad input. ParseIndex dispatches on the loaded variant: a bare None, slice, Ellipsis
 * or integer becomes a one-record slice list, or a plain integer on a 1-D array. A tuple goes to
 * ReadTuple, which counts its entries in one pass and converts them in a second. Integer positions
 * are bounds-tested and made non-negative here, so the selection code uses them directly.
 */
#include "core/array/poly_array_index_binding.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

constexpr const char* kSliceIndexType = "slice indices must be integers or None or have an __index__ method";
constexpr const char* kInvalidIndexEntry =
    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are "
    "valid indices";

[[noreturn]] void ThrowTooManyIndices(std::size_t ndim, std::size_t used) {
  throw std::out_of_range(
      fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", ndim, used));
}

// i counted from the end when negative; out_of_range outside [-n, n).
std::int64_t BoundedPosition(std::int64_t i, std::size_t axis, std::size_t n) {
  // Example: with n = 5, i = -2 gives 3, while 5 and -6 both raise.
  const auto extent = static_cast<std::int64_t>(n);
  const std::int64_t j = i < 0 ? i + extent : i;
  if (j < 0 || j >= extent) {
    throw std::out_of_range(fmt::format("index {} is out of bounds for axis {} with size {}", i, axis, n));
  }
  return j;
}

// The integer rule of indices.
bool ReadIndexInteger(PyObject* o, std::int64_t& out) noexcept {
  return ReadInteger(nb::handle(o), true, IntConversion::IntCall, out);
}

// A slice part: None is absent; otherwise the integer rule.
bool ReadSlicePart(PyObject* part, bool& present, std::int64_t& out) {
  // A None part leaves `out` at the record's default and succeeds.
  present = part != Py_None;
  return !present || ReadIndexInteger(part, out);
}

// Parses a tuple into `result`: an element position when it is all-integer, else a slice list.
void ReadTuple(std::span<const std::size_t> shape, PyObject* tuple, IndexSelection& result) {
  const std::size_t ndim = shape.size();
  const Py_ssize_t count = PyTuple_GET_SIZE(tuple);
  // First pass: count the entries without converting them.
  bool ellipsis = false;
  std::size_t new_axes = 0, used = 0, integers = 0;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* entry = PyTuple_GET_ITEM(tuple, k);
    if (entry == Py_Ellipsis) {
      if (ellipsis) throw std::out_of_range("an index can only have a single ellipsis ('...')");
      ellipsis = true;
    } else if (entry == Py_None) {
      ++new_axes;
    } else {
      ++used;
      if (!PySlice_Check(entry)) ++integers;
    }
  }
  // This check runs before any entry is converted, so an oversized tuple reports too many indices
  // even when an entry is not an integer.
  if (used > ndim) ThrowTooManyIndices(ndim, used);
  ElementPosition* position = nullptr;
  SliceList* slices = nullptr;
  // Since integers never exceed used, and used cannot exceed ndim past the check above, integers
  // == ndim also rules out slices; an empty tuple on a 0-d array takes this path and names its
  // single element.
  if (new_axes == 0 && !ellipsis && integers == ndim) {
    position = &result.emplace<ElementPosition>();
  } else {
    slices = &result.emplace<SliceList>();
  }

  std::size_t axis = 0;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* entry = PyTuple_GET_ITEM(tuple, k);
    SliceRecord record;
    if (entry == Py_None) {
      record.kind = SliceRecord::Kind::NewAxis;
    } else if (entry == Py_Ellipsis) {
      record.kind = SliceRecord::Kind::Ellipsis;
      // The ellipsis stands for the axes no entry uses, so later entries are tested against the
      // right axis: on shape (2, 3, 4), (..., 1) tests 1 against length 4.
      axis += ndim - used;
    } else if (PySlice_Check(entry)) {
      std::optional<SliceRecord> range = ReadSlice(nb::handle(entry));
      if (!range) throw nb::type_error(kSliceIndexType);
      record = *range;
      ++axis;
    } else {
      std::int64_t i = 0;
      // An entry that is not None, Ellipsis or a slice, and that ReadIndexInteger rejects, raises
      // IndexError.
      if (!ReadIndexInteger(entry, i)) throw nb::index_error(kInvalidIndexEntry);
      const std::int64_t j = BoundedPosition(i, axis, shape[axis]);
      ++axis;
      // In the element-position case no slice list exists, so no record is pushed.
      if (position) {
        position->push_back(j);
        continue;
      }
      record.kind = SliceRecord::Kind::Integer;
      record.start = j;
    }
    slices->push_back(record);
  }
}

}  // namespace

std::optional<SliceRecord> ReadSlice(nb::handle slice) {
  // The first part that is neither None nor an integer ends the read; the zero-step test runs only
  // after all three parts are read.
  nb::object start = slice.attr("start"), stop = slice.attr("stop"), step = slice.attr("step");
  SliceRecord record;
  record.kind = SliceRecord::Kind::Range;
  if (!ReadSlicePart(start.ptr(), record.has_start, record.start) ||
      !ReadSlicePart(stop.ptr(), record.has_stop, record.stop) ||
      !ReadSlicePart(step.ptr(), record.has_step, record.step)) {
    return std::nullopt;
  }
  if (record.has_step && record.step == 0) throw nb::value_error("slice step cannot be zero");
  return record;
}

IndexSelection ParseIndex(std::span<const std::size_t> shape, const PolyArrayIndex& index) {
  const std::size_t ndim = shape.size();
  IndexSelection result;
  SliceRecord record;
  switch (index.value.index()) {
    case 0:
      record.kind = SliceRecord::Kind::NewAxis;
      break;
    case 1:
      ReadTuple(shape, std::get<1>(index.value).ptr(), result);
      return result;
    case 2: {
      // A slice or integer needs an axis, while None and Ellipsis are accepted on a 0-d array.
      if (ndim == 0) ThrowTooManyIndices(0, 1);
      std::optional<SliceRecord> range = ReadSlice(std::get<2>(index.value));
      if (!range) throw nb::type_error(kSliceIndexType);
      record = *range;
      break;
    }
    case 3:
      record.kind = SliceRecord::Kind::Ellipsis;
      break;
    default: {
      if (ndim == 0) ThrowTooManyIndices(0, 1);
      const std::int64_t j = BoundedPosition(std::get<4>(index.value), 0, shape[0]);
      // Only on a 1-D array does one integer name an element; with more axes it selects a
      // sub-array through a slice list.
      if (ndim == 1) {
        result = j;
        return result;
      }
      record.kind = SliceRecord::Kind::Integer;
      record.start = j;
      break;
    }
  }
  result.emplace<SliceList>().push_back(record);
  return result;
}

}  // namespace libtavo
