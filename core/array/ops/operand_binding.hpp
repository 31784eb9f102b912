// The other operand of the PolyArray operators, loaded from a Python object into a closed variant,
// and its conversion into the engine's operand (ops/operand.hpp).
//
// Loading only classifies and holds: polynomials and arrays are borrowed from their Python objects,
// a list or an imported array is held by reference, and nothing is converted or copied here; the
// operators convert lists and arrays themselves. The loaders try the alternatives in index order:
//   PolyArray, Poly, double, int, list, array   (PolyArrayOperand)
//   Poly, double, int, list, array              (PolyArrayReflectedOperand)
//   double, int, list, array                    (PolyArrayDivisor)
// With conversion allowed, anything with a float conversion (ints, bools, NumPy scalars) and any
// tensor of exactly one element load as a double; the int alternative takes what only Python's
// int() reads (a string of decimal digits). Operands are only read, so the read-only arrays of array
// libraries (NumPy's) load too; other read-only buffers (bytes) do not. Every NumPy array loads as
// an array: one that the binding layer's import refuses is imported as a native copy when it holds
// bools or numbers (byte-swapped ones), else described by its element type alone, so that the
// operators raise the typed operand's ValueError for it rather than declining. A loader that fails
// leaves no Python error set.
#pragma once

#include "core/array/ops/operand.hpp"
#include "core/array/poly_array.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <variant>

namespace libtavo {

// An imported array of any element type; read-only arrays of array libraries are accepted.
using OperandNdArray = nanobind::ndarray<nanobind::ro>;

struct PolyArrayOperand {
  std::variant<const PolyArray*, const Poly*, double, std::int32_t, nanobind::list, OperandNdArray> value;
};

struct PolyArrayReflectedOperand {
  std::variant<const Poly*, double, std::int32_t, nanobind::list, OperandNdArray> value;
};

struct PolyArrayDivisor {
  std::variant<double, std::int32_t, nanobind::list, OperandNdArray> value;
};

// "numpy.ndarray": an array operand alone, loaded as the array step of the loaders above loads it.
struct NdArrayOperand {
  OperandNdArray array;
};

// "numpy.ndarray": only what the binding layer's array import takes itself (Poly's operators, which
// leave other arrays to NumPy's reflected operators).
struct ImportedNdArray {
  OperandNdArray array;
};

// The engine's operand: a list becomes an array of polynomials (of doubles for a divisor) and an
// array a typed view of its buffer; an int becomes a double.
elementwise::Operand ToEngineOperand(const PolyArrayOperand& operand);
elementwise::ReflectedOperand ToEngineOperand(const PolyArrayReflectedOperand& operand);
elementwise::Divisor ToEngineOperand(const PolyArrayDivisor& operand);

namespace detail {
// The loader steps shared by the three variants; each returns false without a Python error set.
bool LoadOperandDouble(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                       double& out) noexcept;
// The binding layer's import alone.
bool ImportOperandArray(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                        OperandNdArray& out) noexcept;
// The import, then the NumPy arrays it refuses: a native copy, else a description of the element type
// that the typed operand refuses with its ValueError (no element is ever read through it).
bool LoadOperandArray(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                      OperandNdArray& out) noexcept;

// The numeric steps, the list step and the array step, in that order, into any of the variants.
template <class Variant>
bool LoadNumberListOrArray(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                           Variant& value) noexcept {
  double x;
  if (LoadOperandDouble(src, flags, cleanup, x)) {
    value = x;
    return true;
  }
  std::int32_t k;
  if (ReadInteger(src, Converting(flags), IntConversion::IntCall, k)) {
    value = k;
    return true;
  }
  if (PyList_Check(src.ptr())) {
    value = nanobind::borrow<nanobind::list>(src);
    return true;
  }
  OperandNdArray array;
  if (LoadOperandArray(src, flags, cleanup, array)) {
    value = std::move(array);
    return true;
  }
  return false;
}
}  // namespace detail

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyArrayOperand> {
  NB_TYPE_CASTER(libtavo::PolyArrayOperand, const_name("Union[") + make_caster<libtavo::PolyArray>::Name +
                                                const_name(", ") + make_caster<libtavo::Poly>::Name +
                                                const_name(", float, int, list, numpy.ndarray]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const auto* array = libtavo::LoadInstance<libtavo::PolyArray>(src)) {
      value.value = array;
      return true;
    }
    if (const auto* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    return libtavo::detail::LoadNumberListOrArray(src, flags, cleanup, value.value);
  }
};

template <>
struct type_caster<libtavo::PolyArrayReflectedOperand> {
  NB_TYPE_CASTER(libtavo::PolyArrayReflectedOperand, const_name("Union[") + make_caster<libtavo::Poly>::Name +
                                                         const_name(", float, int, list, numpy.ndarray]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const auto* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    return libtavo::detail::LoadNumberListOrArray(src, flags, cleanup, value.value);
  }
};

template <>
struct type_caster<libtavo::NdArrayOperand> {
  NB_TYPE_CASTER(libtavo::NdArrayOperand, const_name("numpy.ndarray"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    return libtavo::detail::LoadOperandArray(src, flags, cleanup, value.array);
  }
};

template <>
struct type_caster<libtavo::ImportedNdArray> {
  NB_TYPE_CASTER(libtavo::ImportedNdArray, const_name("numpy.ndarray"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    return libtavo::detail::ImportOperandArray(src, flags, cleanup, value.array);
  }
};

template <>
struct type_caster<libtavo::PolyArrayDivisor> {
  NB_TYPE_CASTER(libtavo::PolyArrayDivisor, const_name("Union[float, int, list, numpy.ndarray]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    return libtavo::detail::LoadNumberListOrArray(src, flags, cleanup, value.value);
  }
};

}  // namespace nanobind::detail
