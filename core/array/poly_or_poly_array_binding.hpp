// PolyOrPolyArray handed to Python as a new Poly or PolyArray object (None when empty).
#pragma once

#include "core/array/poly_or_poly_array.hpp"

#include <nanobind/nanobind.h>


namespace nanobind::detail {

// This caster converts PolyOrPolyArray only from C++ to Python; from_python always returns false,
// so the type cannot be taken as an argument.
template <>
struct type_caster<libtavo::PolyOrPolyArray> {
  NB_TYPE_CASTER(libtavo::PolyOrPolyArray, const_name("Union[") + make_caster<libtavo::PolyArray>::Name +
                                               const_name(", ") + make_caster<libtavo::Poly>::Name + const_name("]"))
  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
  // The held Poly or PolyArray is moved into a new Python object whatever policy is requested, and
  // the empty monostate becomes None.
  static handle from_cpp(libtavo::PolyOrPolyArray&& src, rv_policy, cleanup_list* cleanup) noexcept {
    if (auto* poly = std::get_if<libtavo::Poly>(&src.value))
      return make_caster<libtavo::Poly>::from_cpp(std::move(*poly), rv_policy::move, cleanup);
    if (auto* array = std::get_if<libtavo::PolyArray>(&src.value))
      return make_caster<libtavo::PolyArray>::from_cpp(std::move(*array), rv_policy::move, cleanup);
    return none().release();
  }
  // The value is copied first, so the move path never changes the caller's const object.
  static handle from_cpp(const libtavo::PolyOrPolyArray& src, rv_policy, cleanup_list* cleanup) noexcept {
    return from_cpp(libtavo::PolyOrPolyArray(src), rv_policy::move, cleanup);
  }
};

}  // namespace nanobind::detail
