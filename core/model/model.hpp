// Model: an objective (a shared Poly or a shared Matrix) and an ordered list of shared constraints.
//
// Sharing is the rule: constructors and `+` with a constraint share the objective object, `+=` and
// `-=` change it in place, and every constraint is shared. Nothing ties the allocators of the parts
// together when a model is built; GetVariables, the polynomial sums and the conversion check them.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/conversion/intermediate_mapping.hpp"
#include "core/model/matrix.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace libtavo {

using SharedObjectivePoly = std::shared_ptr<Poly>;
using SharedMatrix = std::shared_ptr<Matrix>;
// Alternative 0: a polynomial, 1: a matrix. Never holds a null pointer.
using Objective = std::variant<SharedObjectivePoly, SharedMatrix>;

inline constexpr const char* kMatrixModelPoly = "Matrix-based models cannot handle polynomials";

// The variables of a model: ids in increasing order, each once, over `allocator` (empty when no
// part of the model has an allocator).
struct ModelVariables {
  AllocatorPtr allocator;
  std::vector<std::uint32_t> ids;
};

class Model {
 public:
  // Objective: a new empty Poly; no constraints.
  Model();
  explicit Model(Objective objective);
  explicit Model(SharedConstraint constraint);
  // A copy of the list.
  explicit Model(std::span<const SharedConstraint> constraints);
  Model(Objective objective, SharedConstraint constraint);
  Model(Objective objective, std::span<const SharedConstraint> constraints);

  // Copies share the objective and the constraints (the list is copied).
  Model(const Model&) = default;
  Model(Model&&) noexcept = default;
  Model& operator=(const Model&) = default;
  Model& operator=(Model&&) noexcept = default;
  // Releases the constraint list, then the objective.
  ~Model() = default;

  bool has_matrix_objective() const noexcept { return objective.index() == 1; }
  // The allocator of the objective (empty for a Poly without one).
  const AllocatorPtr& objective_allocator() const noexcept;

  // Same objective object, equal constraints pairwise in order.
  bool operator==(const Model& other) const;
  bool operator!=(const Model& other) const { return !(*this == other); }

  // A new model whose objective is a new Poly (objective + p or objective - p); throws
  // std::invalid_argument kMatrixModelPoly for a Matrix objective.
  Model operator+(const Poly& p) const;
  Model operator-(const Poly& p) const;
  // A new model sharing the objective, with the constraints appended to a copy of the list.
  Model operator+(const SharedConstraint& c) const;
  Model operator+(std::span<const SharedConstraint> cs) const;
  // In place: the shared objective Poly itself changes; constraints are appended to this list.
  Model& operator+=(const Poly& p);
  Model& operator-=(const Poly& p);
  Model& operator+=(SharedConstraint c);
  // `cs` may be this model's own list.
  Model& operator+=(std::span<const SharedConstraint> cs);

  // The variables of the objective and of the constraints' left sides (and, with `with_penalty`,
  // of their weighted penalties, generated first). Throws kAllocatorMismatch for two allocators.
  ModelVariables GetVariables(bool with_penalty) const;
  // The objective as a polynomial plus every weighted penalty, in constraint order.
  Poly ToUnconstrainedPoly() const;
  // A new objective and new constraints (copies).
  Model Copy() const;

  // The model conversion (filled in by the conversion subsystem). May fold a Matrix objective's
  // lower triangle into its upper triangle in place and add variables to the allocator.
  std::pair<Model, IntermediateMapping> ToIntermediateModel(const DegreeTable& objective_degrees,
                                                            const DegreeTable& equality_degrees,
                                                            const DegreeTable& inequality_degrees,
                                                            SkipPenaltyPredicate skip_penalty,
                                                            const ConversionOptions& options);
  std::pair<Model, IntermediateMapping> ToIntermediateModel(const AcceptableDegrees& degrees,
                                                            const ConversionOptions& options) {
    return ToIntermediateModel(degrees.objective, degrees.equality_constraints, degrees.inequality_constraints,
                               degrees.skip_penalty, options);
  }

  Objective objective;
  ConstraintList constraints;
};

}  // namespace libtavo
