// Binding helpers of the Python class PolyArray. BindPolyArray calls the member groups in the
// order in which the class binds its members; each group lives with the code it binds.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <variant>

namespace libtavo {

using PolyArrayClass = nanobind::class_<PolyArray>;

// "Union[numpy.ndarray, list, Poly]": the argument of PolyArray.__init__. The array alternative
// takes whatever the binding layer's array import accepts; the Poly alternative is borrowed.
struct PolyArraySource {
  std::variant<std::monostate, nanobind::ndarray<>, nanobind::list, const Poly*> value;
};

// "numpy.ndarray[Any, numpy.dtype[numpy.bool_]]": an array of booleans; in the converting pass an
// array of another element type is converted by NumPy (nonzero is true).
struct BoolNdArrayArg {
  nanobind::ndarray<bool> array;
};

// "int": a signed 32-bit integer. An exact int within range; with conversion, anything but a float
// that Python's int() reads (a bool, a NumPy integer, __index__ or __int__, a string of digits).
struct Int32Arg {
  std::int32_t value = 0;
};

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
    make_caster<ndarray<>> array;
    if (array.from_python(src, flags, cleanup)) {
      value.value = std::move(array.value);
      return true;
    }
    if (PyList_Check(src.ptr())) {
      value.value = borrow<list>(src);
      return true;
    }
    make_caster<libtavo::Poly> poly;
    if (poly.from_python(src, flags_for_local_caster<libtavo::Poly*>(flags), cleanup)) {
      value.value = static_cast<const libtavo::Poly*>(poly.operator libtavo::Poly*());
      return true;
    }
    return false;
  }
};

template <>
struct type_caster<libtavo::Int32Arg> {
  NB_TYPE_CASTER(libtavo::Int32Arg, const_name("int"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    PyObject* integer = nullptr;
    if (PyLong_CheckExact(o)) {
      integer = Py_NewRef(o);
    } else if ((flags & (uint32_t)cast_flags::convert) && !PyFloat_Check(o)) {
      integer = PyNumber_Long(o);
    }
    if (!integer) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    Py_DECREF(integer);
    if (overflow != 0 || (v == -1 && PyErr_Occurred()) || v < INT32_MIN || v > INT32_MAX) {
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<std::int32_t>(v);
    return true;
  }
};

template <>
struct type_caster<libtavo::BoolNdArrayArg> {
  NB_TYPE_CASTER(libtavo::BoolNdArrayArg, const_name("numpy.ndarray[Any, numpy.dtype[numpy.bool_]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<ndarray<bool>> array;
    if (!array.from_python(src, flags, cleanup)) return false;
    value.array = std::move(array.value);
    return true;
  }
};

}  // namespace nanobind::detail
