// Python arguments of the array methods that take integers, lists or tuples of integers: `axis`
// of sum (and of the functions that sum along axes), `indices` of take and `repeats` of repeat.
// The casters only sort an argument into its alternative; items are read by the callee.
#pragma once

#include "core/array/poly_array_sum.hpp"
#include "core/array/poly_or_poly_array_binding.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace libtavo {

// The items of a sequence as 32-bit integers by the integer rule with IntConversion::Index, or nothing when an item does not convert.
std::optional<std::vector<std::int32_t>> LoadIntSequence(nanobind::handle sequence, std::uint32_t flags);

// "Union[int, tuple[int, ...]]" with None: 0 none, 1 a 32-bit integer, 2 a tuple (items not yet read).
struct AxisArg {
  std::variant<std::monostate, std::int32_t, nanobind::tuple> value;
};

// "Union[int, list[int]]": a 64-bit integer, or a list (held, items not yet read).
struct IntOrIntList {
  std::variant<std::int64_t, nanobind::list> value;
};

// The items of a list as 64-bit integers by the integer rule with IntConversion::Index, or nothing when one does not convert.
std::optional<std::vector<std::int64_t>> LoadInt64List(nanobind::handle list);

// None: SumAll; an int: SumAlongAxis; a tuple: SumAlongAxes of its items (TypeError "argument {}
// cannot be interpreted as axes" when they are not all 32-bit integers). A result without
// dimensions is its single element as a Poly.
PolyOrPolyArray SumByAxisArg(const PolyArray& array, const AxisArg& axis);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::IntOrIntList> {
  NB_TYPE_CASTER(libtavo::IntOrIntList, const_name("Union[int, list[int]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    std::int64_t n;
    if (libtavo::ReadInteger(src, libtavo::Converting(flags), libtavo::IntConversion::Index, n)) {
      value.value = n;
      return true;
    }
    if (!PyList_Check(src.ptr())) return false;
    value.value = borrow<nanobind::list>(src);
    return true;
  }
};

template <>
struct type_caster<libtavo::AxisArg> {
  NB_TYPE_CASTER(libtavo::AxisArg, const_name("Union[int, tuple[int, ...]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    if (src.is_none()) {
      value.value = std::monostate{};
      return true;
    }
    std::int32_t n;
    if (libtavo::ReadInteger(src, libtavo::Converting(flags), libtavo::IntConversion::Index, n)) {
      value.value = n;
      return true;
    }
    if (!PyTuple_Check(src.ptr())) return false;
    value.value = borrow<nanobind::tuple>(src);
    return true;
  }
};

}  // namespace nanobind::detail
