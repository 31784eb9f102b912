// A constraints argument of the test functions: a ConstraintList or a sequence of Constraint.
#pragma once

#include "core/constraint/constraint_binding.hpp"

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

inline std::vector<libtavo::SharedConstraint> LoadConstraints(nanobind::handle constraints) {
  if (nanobind::isinstance<libtavo::ConstraintList>(constraints))
    return nanobind::cast<const libtavo::ConstraintList&>(constraints).items;
  auto items = libtavo::LoadConstraintSequence(constraints);
  if (!items) throw nanobind::type_error("constraints must be a list of Constraint");
  return std::move(*items);
}
