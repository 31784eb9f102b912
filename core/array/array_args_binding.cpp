/*
 * Reads Python integer sequences for the array methods, and reduces a PolyArray according to
 * whichever alternative the axis caster stored.
 */
#include "core/array/poly_or_poly_array_binding.hpp"
#include "core/array/array_args_binding.hpp"
#include "module/sequence_reading.hpp"

#include <fmt/format.h>

namespace nb = nanobind;

namespace libtavo {
std::optional<std::vector<std::int64_t>> LoadInt64List(nb::handle list) {
  std::vector<std::int64_t> result;
  // List items are always read with conversion, whatever the caller's flags; LoadIntSequence
  // follows the flags it is given.
  if (!ReadSequence(list, result, [](nb::handle item, std::int64_t& out) {
        return ReadInteger(item, true, IntConversion::Index, out);
      }))
    return std::nullopt;
  return result;
}

std::optional<std::vector<std::int32_t>> LoadIntSequence(nb::handle sequence, std::uint32_t flags) {
  std::vector<std::int32_t> result;
  if (!ReadSequence(sequence, result, [flags](nb::handle item, std::int32_t& out) {
        return ReadInteger(item, Converting(flags), IntConversion::Index, out);
      }))
    return std::nullopt;
  return result;
}

PolyOrPolyArray SumByAxisArg(const PolyArray& array, const AxisArg& axis) {
  PolyOrPolyArray result;
  if (std::holds_alternative<std::monostate>(axis.value)) {
    // No axis sums every element into a single Poly, starting from an empty one.
    result.value = SumAll(array, Poly());
    return result;
  }
  PolyArray reduced = [&] {
    if (const std::int32_t* single = std::get_if<std::int32_t>(&axis.value)) return SumAlongAxis(array, *single);
    const nb::tuple& tuple = std::get<nb::tuple>(axis.value);
    // Tuple items are read with conversion enabled.
    auto axes = LoadIntSequence(tuple, static_cast<std::uint32_t>(nb::detail::cast_flags::convert));
    if (!axes) {
      throw nb::type_error(
          fmt::format("argument {} cannot be interpreted as axes", nb::str(tuple).c_str()).c_str());
    }
    return SumAlongAxes(array, *axes);
  }();
  // A reduction that leaves no dimensions, such as summing a 1-D array along axis 0, is returned
  // as its single Poly rather than as a 0-d array.
  if (reduced.dimension() == 0) {
    result.value = std::move(FirstElement(reduced));
  } else {
    result.value = std::move(reduced);
  }
  return result;
}

}  // namespace libtavo
