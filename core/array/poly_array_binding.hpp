// Binding helpers of the Python class PolyArray. BindPolyArray calls the member groups in the
// order in which the class binds its members; each group lives with the code it binds.
#pragma once

#include "core/array/poly_array.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <variant>

namespace libtavo {

using PolyArrayClass = nanobind::class_<PolyArray>;

// "Union[numpy.ndarray, list, Poly]": the argument of PolyArray.__init__. The array alternative
// takes whatever the binding layer's array import accepts (read-only arrays as ReadableArraySource
// says); the Poly alternative is borrowed.
struct PolyArraySource {
  std::variant<std::monostate, nanobind::ndarray<nanobind::ro>, nanobind::list, const Poly*> value;
};

// An array of booleans, read-only ones included; in the converting pass an array of another
// element type is converted by NumPy (nonzero is true).
using BoolNdArrayArg = TypedNdArray<bool, nanobind::ro>;

// A signed 32-bit integer: an exact int within range; with conversion, anything but a float that
// Python's int() reads (a bool, a NumPy integer, __index__ or __int__, a string of digits).
using Int32Arg = IntArg<std::int32_t, IntConversion::IntCall>;

// The array that PolyArray.__init__ builds from its argument (always an owning array).
PolyArray MakePolyArray(const PolyArraySource& source);

// Member groups of the class, in binding order.
void BindPolyArrayInit(PolyArrayClass& cls);                  // __init__
void BindPolyArrayPosNeg(PolyArrayClass& cls);                // __pos__, __neg__
void BindPolyArrayPowerAndConversions(PolyArrayClass& cls);   // __pow__ ... __invert__
void BindPolyArrayCopyOperator(PolyArrayClass& cls);          // __copy__
void BindPolyArrayCopyMethod(PolyArrayClass& cls);            // copy

// The Poly operators &, |, ^ (and reflected) with a bool NumPy array, appended to class Poly.
void BindPolyBoolArrayOperators(nanobind::handle poly_class);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyArraySource> {
  NB_TYPE_CASTER(libtavo::PolyArraySource,
                 const_name("Union[numpy.ndarray, list, ") + make_caster<libtavo::Poly>::Name + const_name("]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<ndarray<ro>> array;
    if (libtavo::ReadableArraySource(src) && array.from_python(src, flags, cleanup)) {
      value.value = std::move(array.value);
      return true;
    }
    if (PyList_Check(src.ptr())) {
      value.value = borrow<list>(src);
      return true;
    }
    if (const libtavo::Poly* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    return false;
  }
};

}  // namespace nanobind::detail
