// Reduction of a PolyArray by addition for the array forms of the constraint functions: the whole
// array, or along an int or tuple `axis` with NumPy's rules. Stands in for the array sums until the
// PolyArray reductions (SumAll, SumAlongAxis, SumAlongAxes, SumByAxisArg) exist; the semantics are
// theirs.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <variant>

namespace libtavo::detail {

// The loaded `axis`: none, one int, or a Python tuple read when used.
using ConstraintAxis = std::variant<std::monostate, std::int32_t, nanobind::tuple>;
// A sum: one polynomial, or an array with at least one dimension.
using PolyOrArray = std::variant<Poly, PolyArray>;

// Every element added, in row-major order, into the zero polynomial.
Poly SumAllElements(const PolyArray& array);
// The sum along `axis`. Throws std::out_of_range "axis {} is out of bounds for array of dimension
// {}", std::invalid_argument "duplicate value in 'axis'", or TypeError "argument {} cannot be
// interpreted as axes" for a tuple with a non-integer item.
PolyOrArray SumByAxis(const PolyArray& array, const ConstraintAxis& axis);

}  // namespace libtavo::detail

namespace nanobind::detail {

// None, an int (32 bits; with conversion anything but a float that converts), or a tuple.
template <>
struct type_caster<libtavo::detail::ConstraintAxis> {
  NB_TYPE_CASTER(libtavo::detail::ConstraintAxis, const_name("Union[int, tuple[int, ...]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (src.is_none()) {
      value = std::monostate{};
      return true;
    }
    make_caster<std::int32_t> integer;
    if (!PyFloat_Check(src.ptr()) && integer.from_python(src, flags, cleanup)) {
      value = integer.value;
      return true;
    }
    if (PyTuple_Check(src.ptr())) {
      value = borrow<nanobind::tuple>(src);
      return true;
    }
    return false;
  }
};

}  // namespace nanobind::detail
