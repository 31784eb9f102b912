// Binding helpers of Matrix and Model: the argument holders that several classes share
// (objective, constraint argument, model operand) and the registration steps of the subsystem.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/model/model.hpp"
#include "module/casters.hpp"
#include "module/string_or_enum.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>

#include <span>
#include <variant>

namespace libtavo {

// "Union[Constraint, ConstraintList]": a shared constraint (keeping its Python object alive), or the
// list inside a Python ConstraintList (borrowed for the call).
struct ConstraintArgument {
  std::variant<SharedConstraint, const ConstraintList*> value;

  std::span<const SharedConstraint> items() const noexcept {
    if (const auto* c = std::get_if<SharedConstraint>(&value)) return {c, 1};
    return std::get<const ConstraintList*>(value)->items;
  }
};

// "Union[Poly, Matrix]": the very object, shared (the holder keeps the Python object alive).
struct ObjectiveArg {
  Objective value;
};

// "Union[Poly, Constraint, ConstraintList]": the operand of a model's additions; the polynomial is
// borrowed for the call.
struct ModelOperand {
  const Poly* poly = nullptr;
  ConstraintArgument constraints;
};

// A float64 array (other element types are converted by NumPy in the converting pass).
using Float64NdArrayArg = TypedNdArray<double>;

// Fills `out` from a Constraint or a ConstraintList; false for any other object.
bool LoadConstraintArgument(nanobind::handle src, ConstraintArgument& out) noexcept;

// Registration steps, in the order BindModel runs them.
void BindConversionEnums(nanobind::module_& m);
void BindAcceptableDegrees(nanobind::module_& m);
void BindModelClass(nanobind::module_& m);
// Poly + Constraint/ConstraintList -> Model, appended as the last overloads of Poly.__add__/__radd__.
void BindPolyModelOperators(nanobind::handle poly_class);
// VariableGenerator.matrix, appended to the generator class when it is registered.
void BindVariableGeneratorMatrix(nanobind::handle generator_class);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::ConstraintArgument> {
  NB_TYPE_CASTER(libtavo::ConstraintArgument, const_name("Union[") + make_caster<libtavo::Constraint>::Name +
                                                  const_name(", ") + make_caster<libtavo::ConstraintList>::Name +
                                                  const_name("]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    return libtavo::LoadConstraintArgument(src, value);
  }
};

template <>
struct type_caster<libtavo::ObjectiveArg> {
  NB_TYPE_CASTER(libtavo::ObjectiveArg, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", ") +
                                            make_caster<libtavo::Matrix>::Name + const_name("]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (auto poly = libtavo::LoadShared<libtavo::Poly>(src)) {
      value.value = std::move(poly);
      return true;
    }
    if (auto matrix = libtavo::LoadShared<libtavo::Matrix>(src)) {
      value.value = std::move(matrix);
      return true;
    }
    return false;
  }
};

template <>
struct type_caster<libtavo::ModelOperand> {
  NB_TYPE_CASTER(libtavo::ModelOperand, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", ") +
                                            make_caster<libtavo::Constraint>::Name + const_name(", ") +
                                            make_caster<libtavo::ConstraintList>::Name + const_name("]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    value.poly = libtavo::LoadInstance<libtavo::Poly>(src);
    return value.poly || libtavo::LoadConstraintArgument(src, value.constraints);
  }
};

}  // namespace nanobind::detail
