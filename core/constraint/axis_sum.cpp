/*
 * Sums a PolyArray for the array forms of the constraint functions. SumByAxis takes the
 * whole-array sum for a None axis, or calls SumAlong with one int or with a tuple of ints read by
 * TupleAxes. SumAlong normalises and checks the axes, builds the result shape from the kept axes,
 * and adds each input element into its target in one row-major walk. When no axes remain, the sum
 * comes back as a single Poly rather than an array.
 */
#include "core/constraint/axis_sum.hpp"

#include "module/text_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

[[noreturn]] void AxisOutOfBounds(std::int64_t axis, std::size_t nd) {
  throw std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, nd));
}

// The items of an axis tuple as 32-bit ints, or TypeError with the tuple's text.
std::vector<std::int32_t> TupleAxes(const nb::tuple& axes) {
  std::vector<std::int32_t> result;
  result.reserve(axes.size());
  for (nb::handle item : axes) {
    nb::detail::make_caster<std::int32_t> integer;
    // Floats are refused before conversion so that 1.0 is not taken as axis 1; anything else that
    // converts to a 32-bit int is accepted.
    if (PyFloat_Check(item.ptr()) || !integer.from_python(item, (uint32_t)nb::detail::cast_flags::convert, nullptr))
      throw nb::type_error(fmt::format("argument {} cannot be interpreted as axes", nb::handle(axes)).c_str());
    result.push_back(integer.value);
  }
  return result;
}

// The sum over the (normalised, sorted, distinct) axes; a 0-d result is its single element.
PolyOrArray SumAlong(const PolyArray& array, std::vector<std::int32_t> axes) {
  const std::size_t nd = array.dimension();
  // A 0-d array with an empty axis list, or a single 0 or -1, yields its only element as a Poly.
  if (nd == 0 && (axes.empty() || (axes.size() == 1 && (axes[0] == 0 || axes[0] == -1)))) return Poly(*array.data());
  for (std::int32_t& axis : axes) {
    // Normalising in 64 bits keeps axis + nd from overflowing, and the error reports the
    // normalised value. For example, axis -5 on a 3-d array reports -2.
    const std::int64_t normalised = axis < 0 ? std::int64_t{axis} + static_cast<std::int64_t>(nd) : axis;
    if (normalised < 0 || normalised >= static_cast<std::int64_t>(nd)) AxisOutOfBounds(normalised, nd);
    axis = static_cast<std::int32_t>(normalised);
  }
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
    throw std::invalid_argument("duplicate value in 'axis'");
  ArrayShape shape;
  for (std::size_t d = 0; d < nd; ++d)
    if (!std::binary_search(axes.begin(), axes.end(), static_cast<std::int32_t>(d))) shape.push_back(array.shape()[d]);
  PolyArray result = CreatePolyArray(shape);
  if (array.size() > 0) {
    // Each input axis steps the result by its row-major stride, or not at all when it is summed.
    const ArrayStrides result_strides = RowMajorStrides(shape);
    ArrayStrides target(nd, 0);
    for (std::size_t d = 0, k = 0; d < nd; ++d)
      if (!std::binary_search(axes.begin(), axes.end(), static_cast<std::int32_t>(d))) target[d] = result_strides[k++];
    const Poly* in = array.data();
    Poly* out = result.data();
    ForEachRowMajor<2>(std::span(array.shape().data(), nd), {array.strides().data(), target.data()},
                       [&](const std::array<std::ptrdiff_t, 2>& o) { out[o[1]] += in[o[0]]; });
  }
  // Summing every axis leaves the shape empty, and the single element is moved out as a Poly.
  if (shape.empty()) return std::move(*result.data());
  return result;
}

}  // namespace

Poly SumAllElements(const PolyArray& array) {
  Poly sum;
  const Poly* data = array.data();
  ForEachOffset(array.shape(), array.strides().data(), [&](std::ptrdiff_t offset) { sum += data[offset]; });
  return sum;
}

PolyOrArray SumByAxis(const PolyArray& array, const ConstraintAxis& axis) {
  if (std::holds_alternative<std::monostate>(axis)) return SumAllElements(array);
  if (const std::int32_t* single = std::get_if<std::int32_t>(&axis)) return SumAlong(array, {*single});
  return SumAlong(array, TupleAxes(std::get<nb::tuple>(axis)));
}

}  // namespace libtavo::detail
