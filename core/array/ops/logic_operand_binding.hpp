// The other operand of the PolyArray logic operators (&, |, ^), loaded from a Python object into a
// closed variant, and its conversion into the engine's operand (ops/operand.hpp). The loaders try
// the alternatives in index order:
//   PolyArray, Poly, bool, list, bool array   (PolyArrayLogicOperand: forward and in place)
//   Poly, bool, list, bool array              (PolyArrayReflectedLogicOperand)
// A bool is exactly True or False (not 0 or 1, not a NumPy bool); a list is a list or an instance
// of a list subclass (never a tuple), its items read when it is converted; a bool array is what the
// binding layer imports as one-byte booleans, and with conversion NumPy first casts an array of
// another element type (nonzero and NaN become True); a byte-swapped one is read as its native copy.
// Operands are only read, so read-only arrays load too. A loader that fails leaves no Python error set.
#pragma once

#include "core/array/ops/operand.hpp"
#include "core/array/ops/operand_binding.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <variant>

namespace libtavo {

// An imported array of one-byte booleans; read-only arrays are accepted.
using LogicNdArray = nanobind::ndarray<nanobind::ro, bool>;

struct PolyArrayLogicOperand {
  std::variant<const PolyArray*, const Poly*, bool, nanobind::list, LogicNdArray> value;
};

struct PolyArrayReflectedLogicOperand {
  std::variant<const Poly*, bool, nanobind::list, LogicNdArray> value;
};

// The engine's operand: a list becomes an array of bools (TypeError for an item other than True,
// False or a nested sequence; ValueError for ragged nesting) and an array a view of its buffer
// (ValueError for an array off the CPU or with vector lanes).
elementwise::LogicOperand ToEngineOperand(const PolyArrayLogicOperand& operand);
elementwise::ReflectedLogicOperand ToEngineOperand(const PolyArrayReflectedLogicOperand& operand);

namespace detail {
bool LoadLogicArray(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                    LogicNdArray& out) noexcept;

// The bool, list and bool-array steps, in that order, into either variant.
template <class Variant>
bool LoadBoolListOrBoolArray(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                             Variant& value) noexcept {
  if (src.ptr() == Py_True || src.ptr() == Py_False) {
    value = src.ptr() == Py_True;
    return true;
  }
  if (PyList_Check(src.ptr())) {
    value = nanobind::borrow<nanobind::list>(src);
    return true;
  }
  LogicNdArray array;
  if (LoadLogicArray(src, flags, cleanup, array)) {
    value = std::move(array);
    return true;
  }
  return false;
}
}  // namespace detail

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyArrayLogicOperand> {
  NB_TYPE_CASTER(libtavo::PolyArrayLogicOperand,
                 const_name("Union[") + make_caster<libtavo::PolyArray>::Name + const_name(", ") +
                     make_caster<libtavo::Poly>::Name +
                     const_name(", bool, list, numpy.ndarray[Any, numpy.dtype[numpy.bool_]]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const auto* array = libtavo::LoadInstance<libtavo::PolyArray>(src)) {
      value.value = array;
      return true;
    }
    if (const auto* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    return libtavo::detail::LoadBoolListOrBoolArray(src, flags, cleanup, value.value);
  }
};

template <>
struct type_caster<libtavo::PolyArrayReflectedLogicOperand> {
  NB_TYPE_CASTER(libtavo::PolyArrayReflectedLogicOperand,
                 const_name("Union[") + make_caster<libtavo::Poly>::Name +
                     const_name(", bool, list, numpy.ndarray[Any, numpy.dtype[numpy.bool_]]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const auto* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    return libtavo::detail::LoadBoolListOrBoolArray(src, flags, cleanup, value.value);
  }
};

}  // namespace nanobind::detail
