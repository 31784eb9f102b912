// Python arguments of VariableGenerator: the variable kind by member or by name, the bounds tuple
// and the shape. Checks that raise run in the method bodies, in the order the methods need.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/array/shape_arg.hpp"
#include "core/poly/variable.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace libtavo {

// "Union[str, VariableType]": an entry name as written, or a member of the Python enum.
struct VariableTypeArg {
  std::variant<std::monostate, std::string, VariableType> value;
};

// The kind named by the argument: a name matches an entry of the same length with ASCII letters
// compared without regard to case; otherwise ValueError "conversion from string {} to enum type
// VariableType failed".
VariableType ResolveVariableType(const VariableTypeArg& arg);

// "tuple[Optional[float], ...]": the bounds tuple, items not yet read.
struct BoundsArg {
  nanobind::tuple tuple;
};

// (lower, upper) of a two-item tuple of None or numbers; ValueError "invalid 'bounds': {}" otherwise.
std::pair<std::optional<double>, std::optional<double>> ReadBounds(const BoundsArg& bounds);

// The shape of the first form of `array`: an int (negative: ValueError "negative dimensions are not
// allowed") or a tuple read by ReadShapeTuple.
ArrayShape ReadGeneratorShape(const ShapeArg& shape);
// Non-negative integers (ints or what int() converts, never floats); ValueError "invalid 'shape': {}".
ArrayShape ReadShapeTuple(nanobind::handle tuple);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::VariableTypeArg> {
  NB_TYPE_CASTER(libtavo::VariableTypeArg, const_name("Union[str, ") + make_caster<libtavo::VariableType>::Name +
                                               const_name("]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (PyUnicode_Check(src.ptr())) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
      if (!data) {
        PyErr_Clear();
        return false;
      }
      value.value = std::string(data, static_cast<std::size_t>(size));
      return true;
    }
    if (src.is_none()) return false;
    // Members of the enum's own Python type only.
    make_caster<libtavo::VariableType> member;
    if (!member.from_python(src, flags & ~(uint32_t)cast_flags::convert, cleanup)) return false;
    value.value = member.value;
    return true;
  }
};

template <>
struct type_caster<libtavo::BoundsArg> {
  NB_TYPE_CASTER(libtavo::BoundsArg, const_name("tuple[Optional[float], ...]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (!PyTuple_Check(src.ptr())) return false;
    value.tuple = borrow<nanobind::tuple>(src);
    return true;
  }
};

}  // namespace nanobind::detail
