/*
 * Implements Model: construction, arithmetic that either builds a new model or changes the shared
 * objective in place, collection of used variables, flattening to one polynomial, and deep
 * copying. The objective is a variant of a shared Poly or a shared Matrix, and Poly arithmetic is
 * refused for a Matrix objective. Constraints are held as shared pointers, so copying the list
 * shares each constraint, while Copy duplicates them. GetVariables and ToUnconstrainedPoly join
 * the allocators of all parts and have penalties generated before they read them.
 */
#include "core/model/model.hpp"

#include <stdexcept>

namespace libtavo {
namespace {

// The constraints of `base` followed by `extra`.
ConstraintList Concatenated(const ConstraintList& base, std::span<const SharedConstraint> extra) {
  ConstraintList result;
  result.items.reserve(base.items.size() + extra.size());
  result.items.insert(result.items.end(), base.items.begin(), base.items.end());
  result.items.insert(result.items.end(), extra.begin(), extra.end());
  return result;
}

// Sets the flag of every variable id that appears in p's terms; `marks` must hold an entry for
// each such id.
void MarkTerms(const Poly& p, std::vector<char>& marks) {
  for (const Term& t : p)
    for (Symbols::index_type i : t.first) marks[i] = 1;
}

}  // namespace

// The objective starts as a new empty Poly, so the variant never holds null.
Model::Model() : objective(std::make_shared<Poly>()) {}

Model::Model(Objective objective_) : objective(std::move(objective_)) {}

Model::Model(SharedConstraint constraint) : objective(std::make_shared<Poly>()) {
  constraints.items.push_back(std::move(constraint));
}

Model::Model(std::span<const SharedConstraint> list)
    : objective(std::make_shared<Poly>()), constraints{{list.begin(), list.end()}} {}

Model::Model(Objective objective_, SharedConstraint constraint) : objective(std::move(objective_)) {
  constraints.items.push_back(std::move(constraint));
}

Model::Model(Objective objective_, std::span<const SharedConstraint> list)
    : objective(std::move(objective_)), constraints{{list.begin(), list.end()}} {}

const AllocatorPtr& Model::objective_allocator() const noexcept {
  if (const auto* m = std::get_if<SharedMatrix>(&objective)) return (*m)->allocator;
  return std::get<SharedObjectivePoly>(objective)->allocator();
}

bool Model::operator==(const Model& other) const {
  // Objectives compare by identity: two models whose objectives are equal but separate Poly
  // objects are unequal. Constraints, in contrast, compare by value.
  if (objective.index() != other.objective.index()) return false;
  const void* mine = std::visit([](const auto& p) -> const void* { return p.get(); }, objective);
  const void* theirs = std::visit([](const auto& p) -> const void* { return p.get(); }, other.objective);
  if (mine != theirs) return false;
  const auto& a = constraints.items;
  const auto& b = other.constraints.items;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (*a[i] != *b[i]) return false;
  return true;
}

Model Model::operator+(const Poly& p) const {
  if (has_matrix_objective()) throw std::invalid_argument(kMatrixModelPoly);
  // The objective is copied before p is added, so models sharing the old objective are untouched.
  auto sum = std::make_shared<Poly>(*std::get<SharedObjectivePoly>(objective));
  *sum += p;
  Model result(std::move(sum));
  // The new model shares this model's constraints.
  result.constraints = constraints;
  return result;
}

Model Model::operator-(const Poly& p) const {
  if (has_matrix_objective()) throw std::invalid_argument(kMatrixModelPoly);
  auto difference = std::make_shared<Poly>(*std::get<SharedObjectivePoly>(objective) - p);
  Model result(std::move(difference));
  result.constraints = constraints;
  return result;
}

Model Model::operator+(const SharedConstraint& c) const { return *this + std::span<const SharedConstraint>(&c, 1); }

Model Model::operator+(std::span<const SharedConstraint> cs) const {
  // The objective is shared, not copied.
  Model result(objective);
  result.constraints = Concatenated(constraints, cs);
  return result;
}

Model& Model::operator+=(const Poly& p) {
  if (has_matrix_objective()) throw std::invalid_argument(kMatrixModelPoly);
  *std::get<SharedObjectivePoly>(objective) += p;
  return *this;
}

Model& Model::operator-=(const Poly& p) {
  if (has_matrix_objective()) throw std::invalid_argument(kMatrixModelPoly);
  *std::get<SharedObjectivePoly>(objective) -= p;
  return *this;
}

Model& Model::operator+=(SharedConstraint c) {
  constraints.items.push_back(std::move(c));
  return *this;
}

Model& Model::operator+=(std::span<const SharedConstraint> cs) {
  // Read by index: `cs` may view this very list, whose storage the reservation moves.
  const std::size_t n = cs.size();
  // Only a span starting at this list's first element is recognised; for example, [c1, c2] added
  // to itself becomes [c1, c2, c1, c2].
  const bool own = cs.data() == constraints.items.data();
  constraints.items.reserve(constraints.items.size() + n);
  for (std::size_t i = 0; i < n; ++i) constraints.items.push_back(own ? constraints.items[i] : cs[i]);
  return *this;
}

ModelVariables Model::GetVariables(bool with_penalty) const {
  ModelVariables result;
  result.allocator = objective_allocator();
  // The allocators of the objective and of every constraint's left side are joined into one.
  for (const SharedConstraint& c : constraints.items) JoinAllocator(result.allocator, c->conditional().left.allocator());
  // Penalties are generated before the marks are sized: generation may append slack variables.
  if (with_penalty) {
    for (const SharedConstraint& c : constraints.items) JoinAllocator(result.allocator, c->weighted_penalty()->allocator());
  }
  // With no allocator anywhere, the result has no ids.
  if (!result.allocator) return result;

  // Uses one flag per allocated id, so the final scan yields ids in increasing order, each once.
  // For example, terms over ids 4, 1 and 4 give [1, 4].
  std::vector<char> marks(result.allocator->size(), 0);
  if (const auto* m = std::get_if<SharedMatrix>(&objective)) {
    const Matrix& matrix = **m;
    // A Matrix objective marks its whole block of ids, including variables whose coefficients are
    // all zero.
    std::fill_n(marks.begin() + matrix.first_variable_id, matrix.num_variables(), 1);
  } else {
    MarkTerms(*std::get<SharedObjectivePoly>(objective), marks);
  }
  for (const SharedConstraint& c : constraints.items) {
    MarkTerms(c->conditional().left, marks);
    if (with_penalty) MarkTerms(*c->weighted_penalty(), marks);
  }
  for (std::size_t id = 0; id < marks.size(); ++id)
    if (marks[id]) result.ids.push_back(static_cast<std::uint32_t>(id));
  return result;
}

Poly Model::ToUnconstrainedPoly() const {
  std::vector<Constraint*> pending;
  pending.reserve(constraints.items.size());
  for (const SharedConstraint& c : constraints.items) pending.push_back(c.get());
  // Penalties for all constraints are generated in one batch before any of them is read.
  GeneratePenaltiesAhead(pending);
  // The objective's terms, then each penalty scaled by its weight as it is read (the same sums as
  // adding the weighted penalty, without building it), summed in one pass.
  Poly result;
  Poly matrix_terms;
  const Poly* source;
  if (has_matrix_objective()) {
    // The converted matrix is kept in a local so that `source` stays valid while the runs are
    // summed.
    matrix_terms = std::get<SharedMatrix>(objective)->ToPoly();
    source = &matrix_terms;
  } else {
    source = std::get<SharedObjectivePoly>(objective).get();
  }
  AllocatorPtr allocator = source->allocator();
  std::vector<TermSource> runs;
  runs.reserve(constraints.items.size() + 1);
  // The objective's terms enter with weight 1.0.
  runs.push_back(TermSource{source->begin(), source->end(), 1.0, false, &source->terms()});
  for (const SharedConstraint& c : constraints.items) {
    const Poly& penalty = *c->penalty();
    const double weight = c->weight();
    JoinAllocator(allocator, penalty.allocator());
    // Constraints whose weight IsZero contribute no terms, but their allocator is still joined.
    if (!IsZero(weight)) runs.push_back(TermSource{penalty.begin(), penalty.end(), weight});
  }
  result.terms().assign_sum(runs);
  result.set_allocator(std::move(allocator));
  return result;
}

Model Model::Copy() const {
  // Copies the objective into a new object of its own alternative, Poly or Matrix.
  Model result(std::visit(
      [](const auto& p) -> Objective {
        using T = typename std::decay_t<decltype(p)>::element_type;
        return std::make_shared<T>(*p);
      },
      objective));
  result.constraints.items.reserve(constraints.items.size());
  // Each constraint is copied, so the copy's constraints share nothing with this model's
  // constraints.
  for (const SharedConstraint& c : constraints.items) result.constraints.items.push_back(std::make_shared<Constraint>(*c));
  return result;
}

}  // namespace libtavo
