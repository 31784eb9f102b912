// Member groups of the Python class Poly, in the order in which BindPoly binds them.
#pragma once

#include "core/poly/poly.hpp"

#include <nanobind/nanobind.h>

namespace libtavo::detail {

using PolyClass = nanobind::class_<Poly>;

// Constructors, arithmetic and comparison with polynomials and numbers.
void BindPolyArithmetic(PolyClass& cls);
// Logic operators with polynomials and booleans.
void BindPolyLogic(PolyClass& cls);
// Length, powers, number conversions, text forms and iteration.
void BindPolyConversions(PolyClass& cls);
// Properties and methods of single-variable polynomials, and the variable list.
void BindPolyVariableAccessors(PolyClass& cls);
// Evaluation, substitution, shape predicates and the dictionary form.
void BindPolyEvaluation(PolyClass& cls);

}  // namespace libtavo::detail
