/*
 * Builds the JSON request bodies for a polynomial or a matrix objective. Each body opens with the
 * caller's head, then a "constraints" array when there are constraints, then the objective as
 * "polynomial" terms or as a "matrix" plus "constant". A constraint whose left side is not binary
 * quadratic is not sent as a constraint. Its weighted penalty is added into the objective instead,
 * and on the matrix path the matrix is grown when needed to hold it. Unless `converted` is set,
 * inputs are checked first and trivial models are rejected.
 */
#include "clients/kelvorth/kelvorth_request.hpp"

#include "core/model/conversion/matrix_remap.hpp"
#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace libtavo {

namespace {

// The degrees the service takes: binary variables up to quadratic terms, nothing of the other kinds.
// A term fits when it has at most two ids, all of binary variables.
bool FitsBinaryQuadratic(const Poly& poly) {
  // A constant term (empty key) always fits. A null allocator or an id beyond the allocator also
  // counts as not fitting. For example, key {3, 7} fits when both variables are binary, while {3,
  // 5, 7} fails on its size.
  for (const auto& [key, coefficient] : poly) {
    if (key.empty()) continue;
    if (key.size() > 2) return false;
    const VariableAllocator* allocator = poly.allocator().get();
    for (const Symbols::index_type id : key) {
      if (!allocator || id >= allocator->size() || allocator->type_of(id) != VariableType::Binary) return false;
    }
  }
  return true;
}

// No variable to solve for and no constraint that can be violated.
bool IsTrivial(bool objective_empty, std::span<const SharedConstraint> constraints) {
  return objective_empty && AllAlwaysSatisfied(constraints);
}

void RaiseMaxId(std::uint32_t& max_id, const Poly& poly) {
  for (const auto& [key, coefficient] : poly) {
    // Takes the last id of each key as that key's largest id.
    if (!key.empty()) max_id = std::max(max_id, key[key.size() - 1]);
  }
}

// A term: its ids, then its coefficient.
void WriteTerm(JsonWriter& out, const Symbols& key, double coefficient) {
  out.StartArray();
  // Ids are written as unsigned ints with the coefficient last. For example, key {3, 7} with
  // coefficient 2.5 gives [3, 7, 2.5], and a constant c gives [c].
  for (const Symbols::index_type id : key) out.Uint(id);
  out.Double(coefficient);
  out.EndArray();
}

// The terms of a polynomial in its own order, every coefficient times `scale`.
void WriteTerms(JsonWriter& out, const Poly& poly, double scale = 1.0) {
  out.StartArray();
  // Skips the multiplication when the scale is 1.
  if (scale == 1.0) {
    for (const auto& [key, coefficient] : poly) WriteTerm(out, key, coefficient);
  } else {
    for (const auto& [key, coefficient] : poly) WriteTerm(out, key, coefficient * scale);
  }
  out.EndArray();
}

void WriteConstraintEntry(JsonWriter& out, const Poly& penalty, double scale, double weight,
                          const Poly& left, std::string_view op, double right) {
  out.StartObject();
  out.Key("penalty");
  WriteTerms(out, penalty, scale);
  out.Key("multiplier");
  out.Double(weight);
  out.Key("condition");
  out.StartObject();
  out.Key("left");
  WriteTerms(out, left);
  out.Key("op");
  out.String(op);
  out.Key("right");
  out.Double(right);
  out.EndObject();
  out.EndObject();
}

// A reserve hint only, of 32 bytes plus 24 bytes per term; the writer can grow past it.
std::size_t EstimateTermsSize(const Poly& poly) { return 32 + poly.size() * 24; }

}  // namespace

ConstraintWriteResult WriteKelvorthConstraints(JsonWriter& out, std::span<const SharedConstraint> constraints,
                                               bool converted, bool track_ids) {
  ConstraintWriteResult result;
  out.Key("constraints");
  out.StartArray();
  for (const SharedConstraint& c : constraints) {
    const Conditional& conditional = c->conditional();
    // A two-sided constraint sends its penalty halved in each of its two entries.
    const bool two_sided = conditional.op == ConditionalOperator::BW;
    const double scale = two_sided ? 0.5 : 1.0;
    const Poly& penalty = *c->penalty();
    // The penalty is checked before the condition, so an unconverted penalty beyond binary
    // quadratic throws even when its condition would not be sent.
    if (!converted && !FitsBinaryQuadratic(penalty)) throw std::invalid_argument(kKelvorthPenaltyDegree);
    if (track_ids) RaiseMaxId(result.max_variable_id, penalty);

    // The condition's left side decides the path: if it fits, the constraint is sent as entries,
    // otherwise it is folded into the objective.
    if (FitsBinaryQuadratic(conditional.left)) {
      if (track_ids) RaiseMaxId(result.max_variable_id, conditional.left);
      const double weight = c->weight();
      if (two_sided) {
        // BW sends its lower bound as GE and its right bound as LE. Each entry carries half of the
        // penalty, so a penalty coefficient of 4 is written as 2 in both.
        WriteConstraintEntry(out, penalty, scale, weight, conditional.left, "GE", conditional.lower);
        WriteConstraintEntry(out, penalty, scale, weight, conditional.left, "LE", conditional.right);
      } else {
        WriteConstraintEntry(out, penalty, scale, weight, conditional.left, ConditionalOperatorName(conditional.op),
                             conditional.right);
      }
    } else {
      // The folded penalty is the weighted one and is not halved, even for a two-sided constraint.
      result.unsent_penalty += *c->weighted_penalty();
    }
  }
  out.EndArray();
  return result;
}

// Writes upper-triangular rows, where row i holds total - i values. Rows for ids below
// first_variable_id are all zeros. The diagonal adds the linear term, since x*x equals x for a
// binary x. Unconverted matrices sum both off-diagonal halves. Example with f=1, n=2: row 0 is
// [0,0,0], row 1 is [q00+p0, q01+q10], and row 2 is [q11+p1].
void WriteKelvorthMatrix(JsonWriter& out, const Matrix& matrix, bool converted) {
  const std::size_t f = matrix.first_variable_id;
  const std::size_t n = matrix.num_variables();
  const std::size_t total = f + n;
  const double* q = matrix.quadratic.data();
  const double* p = matrix.linear.data();
  out.Key("matrix");
  out.StartArray();
  for (std::size_t i = 0; i < total; ++i) {
    out.StartArray();
    if (i < f) {
      for (std::size_t j = i; j < total; ++j) out.Double(0.0);
    } else {
      const std::size_t a = i - f;
      out.Double(q[a * n + a] + p[a]);
      for (std::size_t b = a + 1; b < n; ++b) out.Double(converted ? q[a * n + b] : q[a * n + b] + q[b * n + a]);
    }
    out.EndArray();
  }
  out.EndArray();
  out.Key("constant");
  out.Double(matrix.constant);
}

KelvorthRequest MakeKelvorthRequest(const KelvorthHeadWriter& head, const Poly& objective,
                                    std::span<const SharedConstraint> constraints, bool converted) {
  if (!converted) {
    if (IsTrivial(objective.is_constant(), constraints)) throw TrivialModelError(kKelvorthNoVariables);
    if (!FitsBinaryQuadratic(objective)) throw std::invalid_argument(kKelvorthObjectiveDegree);
    SharedAllocator(objective.allocator(), constraints);
  }
  JsonWriter out(EstimateTermsSize(objective));
  out.StartObject();
  head(out);
  if (constraints.empty()) {
    out.Key("polynomial");
    WriteTerms(out, objective);
  } else {
    ConstraintWriteResult written = WriteKelvorthConstraints(out, constraints, converted, false);
    out.Key("polynomial");
    // With nothing folded, the objective's terms are written as they are.
    if (written.unsent_penalty.empty()) {
      WriteTerms(out, objective);
    } else {
      // Penalty terms first, then the objective's.
      written.unsent_penalty += objective;
      WriteTerms(out, written.unsent_penalty);
    }
  }
  out.EndObject();
  return std::move(out).Finish();
}

namespace {

// Adds the terms of a folded penalty into a matrix over ids 0 .. n - 1.
void FoldIntoMatrix(Matrix& matrix, const Poly& penalty) {
  const std::size_t n = matrix.num_variables();
  double* q = matrix.quadratic.data();
  double* p = matrix.linear.data();
  for (const auto& [key, coefficient] : penalty) {
    // A term that is too long or out of range throws before any part of it is added, though
    // earlier terms have already been added.
    if (key.size() > 2) throw std::invalid_argument(kKelvorthPenaltyDegree);
    for (const Symbols::index_type id : key) {
      if (id >= n) {
        throw std::invalid_argument(
            fmt::format("the variable id {} of a penalty polynomial is outside the matrix of {} variables", id, n));
      }
    }
    if (key.empty()) {
      matrix.constant += coefficient;
    } else if (key.size() == 1) {
      p[key[0]] += coefficient;
    } else {
      // A pair is added at row key[0], column key[1]. The unconverted matrix write sums both
      // halves, so either order reaches the same upper entry there.
      q[key[0] * n + key[1]] += coefficient;
    }
  }
}

}  // namespace

KelvorthRequest MakeKelvorthMatrixRequest(const KelvorthHeadWriter& head, const Matrix& objective,
                                          std::span<const SharedConstraint> constraints, bool converted) {
  const std::size_t f = objective.first_variable_id;
  const std::size_t n = objective.num_variables();
  const std::size_t total = f + n;
  if (!converted) {
    // A matrix over zero variables counts as an empty objective.
    if (IsTrivial(n == 0, constraints)) throw TrivialModelError(kKelvorthNoVariables);
    for (std::size_t id = f; id < total; ++id) {
      if (objective.allocator->type_of(static_cast<std::uint32_t>(id)) != VariableType::Binary)
        throw std::invalid_argument(kKelvorthMatrixDegree);
    }
    SharedAllocator(objective.allocator, constraints);
    // Warns when the matrix starts above id 0, because the rows below it are sent as zeros.
    if (f != 0) warn(kKelvorthFirstIdWarning);
  }
  // About 4 bytes per upper-triangle entry plus 64. For example, total 10 reserves 64 + 220 = 284
  // bytes.
  JsonWriter out(64 + total * (total + 1) * 2);
  out.StartObject();
  head(out);
  if (constraints.empty()) {
    WriteKelvorthMatrix(out, objective, converted);
  } else {
    // Variable ids are tracked only for unconverted input, so the growth test below uses them only
    // in that case.
    const ConstraintWriteResult written = WriteKelvorthConstraints(out, constraints, converted, !converted);
    const Poly& unsent = written.unsent_penalty;
    const std::size_t max_id = written.max_variable_id;
    // An unsent penalty that is only a zero constant counts as nothing to fold.
    const bool nothing_unsent = unsent.empty() || (unsent.size() == 1 && unsent.begin()->first.empty() &&
                                                   IsZero(unsent.begin()->second));
    if (nothing_unsent && max_id < total) {
      WriteKelvorthMatrix(out, objective, converted);
    } else {
      // The size covers both the objective and every constraint id. For example, total 5 with
      // max_id 7 gives 8 variables from id 0, which FoldIntoMatrix can then index directly.
      const std::size_t count = std::max(max_id + 1, total);
      Matrix grown = RemapMatrix(objective, 0, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(f));
      FoldIntoMatrix(grown, unsent);
      WriteKelvorthMatrix(out, grown, converted);
    }
  }
  out.EndObject();
  return std::move(out).Finish();
}

}  // namespace libtavo
