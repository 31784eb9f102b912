// Binding helpers for Poly operands, shared by the classes that take polynomials from Python.
//
// The operand casters decide cheaply: a Poly instance, an exact float or an exact int is accepted in
// the binding layer's first (non-converting) pass, so arithmetic with numbers never runs through the
// failed attempts of later overloads. No later overload accepts an exact int in the first pass, so
// the outcome is the one of strict float matching. In the converting pass any object that Python's
// float conversion accepts is taken; its error is discarded.
#pragma once

#include "core/poly/poly.hpp"
#include "core/poly/values.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>

#include <string_view>
#include <variant>

namespace libtavo {

// "Union[Poly, float]": a polynomial (borrowed) or a number.
struct PolyOrNumber {
  const Poly* poly = nullptr;
  double number = 0.0;
};

// "float": a number.
struct Number {
  double value = 0.0;
};

// "Union[Poly, bool]": a polynomial (borrowed), or exactly True or False.
struct PolyOrBool {
  const Poly* poly = nullptr;
  bool value = false;
};

// "bool": exactly True or False (no integers, no NumPy booleans).
using StrictBool = Exact<bool>;

// The mapping of substitute.
using SubstitutionDict = TypedDict<Poly, Union<Poly, double, int>>;

// A substitution read from a dict keyed by single variables: numbers, or (when some value is a
// non-constant polynomial) polynomials.
struct SubstitutionMapping {
  std::variant<IdValueMap, IdPolyMap> map;
  AllocatorPtr key_allocator;
};

namespace detail {
bool LoadNumber(PyObject* src, bool convert, double& out) noexcept;
}  // namespace detail

// Reads a substitution dict. A key that is a Poly but not a single variable raises TypeError "key must
// be a single variable"; keys of two allocators raise ValueError (kAllocatorMismatch); a key or value
// that fits neither form throws nanobind::next_overload.
SubstitutionMapping ReadSubstitutionMapping(nanobind::handle dict);
// Substitutes into p; raises ValueError when the keys' allocator and p's differ.
Poly ApplySubstitution(const Poly& p, const SubstitutionMapping& mapping);

// The address of the migration guide named by deprecation warnings.
inline constexpr const char* kMigrationGuideUrl = "https://docs.kelvorth.com/docs/zandrel/v1/migration.html";

// Throws the allocator-mismatch error when both `p` and `values` have an allocator and they differ.
void CheckValuesAllocator(const Poly& p, const Values& values);
// The deprecation warning of `{class_name}.decode`.
void WarnDecodeDeprecated(std::string_view class_name);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyOrNumber> {
  NB_TYPE_CASTER(libtavo::PolyOrNumber,
                 const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", float]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    value.poly = libtavo::LoadInstance<libtavo::Poly>(src);
    return value.poly || libtavo::detail::LoadNumber(src.ptr(), flags & (uint32_t)cast_flags::convert, value.number);
  }
};

template <>
struct type_caster<libtavo::Number> {
  NB_TYPE_CASTER(libtavo::Number, const_name("float"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    return libtavo::detail::LoadNumber(src.ptr(), flags & (uint32_t)cast_flags::convert, value.value);
  }
};

template <>
struct type_caster<libtavo::PolyOrBool> {
  NB_TYPE_CASTER(libtavo::PolyOrBool, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", bool]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (src.ptr() == Py_True || src.ptr() == Py_False) {
      value.poly = nullptr;
      value.value = src.ptr() == Py_True;
      return true;
    }
    value.poly = libtavo::LoadInstance<libtavo::Poly>(src);
    return value.poly != nullptr;
  }
};

}  // namespace nanobind::detail
