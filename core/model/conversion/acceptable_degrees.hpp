// What a solver accepts: per kind of variable, the highest degree of the objective, of equality
// constraints and of inequality constraints, and a predicate that lets the conversion drop the
// penalty of an intermediate constraint.
#pragma once

#include "core/model/conversion/conversion_options.hpp"

namespace libtavo {

class Constraint;

// Answers, for a constraint of the intermediate model, whether its penalty is to be left empty.
using SkipPenaltyPredicate = bool (*)(const Constraint&);

// The predicate every AcceptableDegrees built by the module holds.
inline bool NeverSkipPenalty(const Constraint&) noexcept { return false; }

struct AcceptableDegrees {
  DegreeTable objective{};
  DegreeTable equality_constraints{};
  DegreeTable inequality_constraints{};
  SkipPenaltyPredicate skip_penalty = &NeverSkipPenalty;
};

}  // namespace libtavo
