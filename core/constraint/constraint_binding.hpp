// Binding helpers of the constraint types and their registration steps.
#pragma once

#include "core/constraint/constraint.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace libtavo {

// Registration steps, in the order BindConstraint runs them.
void BindPenaltyFormulation(nanobind::module_& m);
void BindConstraintClass(nanobind::module_& m);
void BindConstraintListClass(nanobind::module_& m);
void BindConstraintFunctions(nanobind::module_& m);

// "Tuple[Optional[float], Optional[float]]": any sequence of exactly two items, each None or a number.
struct OptionalBounds {
  std::optional<double> lower;
  std::optional<double> upper;
};

// The constraint held by a Python Constraint object (the same object, kept alive by the reference),
// or nothing for any other object. Never raises.
std::optional<SharedConstraint> LoadConstraintConverting(nanobind::handle obj) noexcept;
// The constraints of a Python sequence, in order, or nothing when an item is not a Constraint.
// Throws std::invalid_argument("failed to convert to list") when iterating the sequence fails.
std::optional<std::vector<SharedConstraint>> LoadConstraintSequence(nanobind::handle sequence);

// The start check of built-in sum support, without its FutureWarning: ValueError for a non-zero start.
void CheckSumStart(int start);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::OptionalBounds> {
  NB_TYPE_CASTER(libtavo::OptionalBounds, const_name("Tuple[Optional[float], Optional[float]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail
