// Python arguments of VariableGenerator: the variable kind by member or by name, the bounds tuple
// and the shape. Checks that raise run in the method bodies, in the order the methods need.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/array/shape_arg_binding.hpp"
#include "core/poly/variable.hpp"
#include "module/casters.hpp"
#include "module/string_or_enum.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace libtavo {

template <>
struct EnumNames<VariableType> {
  static constexpr std::string_view kName = "VariableType";
  static constexpr std::array<std::pair<std::string_view, VariableType>, 4> kEntries{{
      {"Binary", VariableType::Binary},
      {"Ising", VariableType::Ising},
      {"Integer", VariableType::Integer},
      {"Real", VariableType::Real},
  }};
};

// "Union[str, VariableType]": the kind by member or by entry name.
using VariableTypeArg = StringOrEnum<VariableType>;

// The bounds tuple, items not yet read.
struct BoundsKind {
  static bool Accepts(PyObject* o) noexcept { return PyTuple_Check(o); }
  static constexpr auto Name = nanobind::detail::const_name("tuple[Optional[float], ...]");
};
using BoundsArg = ObjectArg<BoundsKind, nanobind::tuple>;

// (lower, upper) of a two-item tuple of None or numbers; ValueError "invalid 'bounds': {}" otherwise.
std::pair<std::optional<double>, std::optional<double>> ReadBounds(const BoundsArg& bounds);

// The shape of the first form of `array`: an int (negative: ValueError "negative dimensions are not
// allowed") or a tuple read by ReadShapeTuple.
ArrayShape ReadGeneratorShape(const ShapeArg& shape);
// Non-negative integers (ints or what int() converts, never floats); ValueError "invalid 'shape': {}".
ArrayShape ReadShapeTuple(nanobind::handle tuple);

}  // namespace libtavo
