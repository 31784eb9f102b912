// Degrees per kind of variable and the conversion plan.
#include "core/model/conversion/conversion_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace libtavo {
namespace {

// Failure reasons returned by PlanPolynomial; ConversionFailureText turns them into the message.
constexpr std::string_view kRealConversion = "conversion from real to other types of variables is not supported";
constexpr std::string_view kRealReduction = "degree reduction of real polynomials is not supported";
constexpr std::string_view kBelowQuadratic = "degree reduction to less than quadratic is not supported";
constexpr std::string_view kIshikawaConstraint = "degree reduction of constraints using IshikawaKZFD is not supported";
constexpr std::string_view kDocumentationLink = "https://zandrel.readthedocs.io/en/latest/model_conversion.html";

// Gives the integer value of a Degree, to compare it with KindDegrees entries.
inline std::int32_t D(Degree d) noexcept { return static_cast<std::int32_t>(d); }

// Flags or-ed and costs raised, over the objective and every planned polynomial.
struct PlanTotals {
  bool integer_encoding = false;
  bool degree_reduction = false;
  // e and c are the highest binary_cost and ising_cost of all merged plans: 0 means nothing to
  // convert, 1 means a kind conversion is needed, 2 means the degree exceeds what that kind
  // allows.
  std::int32_t e = 0;
  std::int32_t c = 0;

  void merge(const PolyPlan& plan) {
    integer_encoding |= plan.integer_encoding;
    degree_reduction |= plan.degree_reduction;
    e = std::max(e, plan.binary_cost);
    c = std::max(c, plan.ising_cost);
  }
};

// Degrees are taken by value because PlanPolynomial rewrites them, so the caller's records stay as
// scanned.
PolyPlan PlanOrThrow(KindDegrees degrees, const DegreeTable& table, QuadratizationMethod method) {
  auto plan = PlanPolynomial(degrees, table, method, true);
  if (const auto* reason = std::get_if<std::string_view>(&plan))
    throw std::invalid_argument(ConversionFailureText(*reason));
  return std::get<PolyPlan>(plan);
}

// The kinds among the records of the allocator last asked about; records added since the last
// call are scanned on, another allocator is scanned from its start.
class AllocatorKinds {
 public:
  // The one kind of all records of p's allocator, or nothing (several kinds, or none).
  std::optional<VariableType> single(const Poly& p) {
    const VariableAllocator* allocator = p.allocator().get();
    if (!allocator) return std::nullopt;
    // A different allocator starts the scan over at its first record.
    if (allocator != allocator_) {
      allocator_ = allocator;
      seen_ = 0;
      mask_ = 0;
    }
    // Only records added since the last call are scanned; each sets the bit of its kind in mask_.
    for (; seen_ < allocator->size(); ++seen_)
      mask_ |= 1u << static_cast<unsigned>((*allocator)[static_cast<std::uint32_t>(seen_)].type);
    // mask & (mask − 1) clears the lowest bit, so the result is zero only when exactly one bit is
    // set. Example: 0b100 gives 0, and countr_zero gives kind index 2.
    if (mask_ == 0 || (mask_ & (mask_ - 1)) != 0) return std::nullopt;
    return static_cast<VariableType>(std::countr_zero(mask_));
  }

 private:
  const VariableAllocator* allocator_ = nullptr;
  std::size_t seen_ = 0;
  unsigned mask_ = 0;
};

// PolyKindDegrees; over an allocator of one kind only the term sizes are read.
KindDegrees PolyKindDegrees(const Poly& p, AllocatorKinds& kinds) {
  // The kind is judged over all records of the allocator, not over p's own variables.
  const std::optional<VariableType> kind = kinds.single(p);
  if (!kind) return PolyKindDegrees(p);
  std::size_t n = 0;
  for (const Term& t : p) {
    n = std::max(n, t.first.size());
    // Degrees are capped at 5, so once a term of 5 ids is found the rest of the terms cannot
    // change the result.
    if (n >= 5) break;
  }
  KindDegrees d{};
  d[static_cast<std::size_t>(*kind)] = static_cast<std::int32_t>(std::min<std::size_t>(n, 5));
  return d;
}

// PolyKindDegrees in the same pass as the planning's other reads: the ids of p flagged in
// state.planned_ids and whether its coefficients are all finite. Over an allocator of one kind the
// record of each id is not read.
KindDegrees ScanPlanned(const Poly& p, AllocatorKinds& kinds, ConversionState& state, bool& finite) {
  const VariableAllocator* allocator = p.allocator().get();
  bool all_finite = true;
  KindDegrees d{};
  // A polynomial without an allocator gives zero degrees, and any of its terms that has variables
  // makes the id flags invalid.
  if (!allocator) {
    for (const Term& t : p) {
      all_finite &= std::isfinite(t.second);
      if (!t.first.empty()) state.planned_ids_valid = false;
    }
    finite = all_finite;
    return d;
  }
  // The first allocator seen becomes the reference; a polynomial on any other allocator makes the
  // flags invalid.
  if (!state.planned_allocator) state.planned_allocator = allocator;
  if (state.planned_allocator != allocator) state.planned_ids_valid = false;
  if (!state.planned_ids_valid) {
    // The flags are of no use any more: only degrees and finiteness.
    for (const Term& t : p) all_finite &= std::isfinite(t.second);
    finite = all_finite;
    return PolyKindDegrees(p, kinds);
  }
  std::vector<std::uint8_t>& ids = state.planned_ids;
  // Records may have been added since the last scan, so the flags grow to the allocator's size.
  if (ids.size() < allocator->size()) ids.resize(allocator->size());
  std::uint8_t* used = ids.data();
  if (const std::optional<VariableType> kind = kinds.single(p)) {
    std::size_t n = 0;
    for (const Term& t : p) {
      n = std::max(n, t.first.size());
      all_finite &= std::isfinite(t.second);
      for (Symbols::index_type i : t.first) used[i] = 1;
    }
    finite = all_finite;
    // An empty p keeps all-zero degrees. Otherwise the one kind gets the longest term size, capped
    // at 5.
    if (!p.empty()) d[static_cast<std::size_t>(*kind)] = static_cast<std::int32_t>(std::min<std::size_t>(n, 5));
    return d;
  }
  const VariableAllocator& records = *allocator;
  for (const Term& t : p) {
    all_finite &= std::isfinite(t.second);
    // Every variable of a term raises its kind's degree to the term size. Example: x·s1·s2 with x
    // binary gives binary 3 and spin 3.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(t.first.size(), 5));
    for (Symbols::index_type i : t.first) {
      used[i] = 1;
      std::int32_t& entry = d[static_cast<std::size_t>(records[i].type)];
      if (entry < n) entry = n;
    }
  }
  finite = all_finite;
  return d;
}

}  // namespace

std::string ConversionFailureText(std::string_view reason) {
  return fmt::format("Model conversion failed: {}. For details of model conversion, please see {}", reason,
                     kDocumentationLink);
}

// Each kind's degree is the size of the largest term holding a variable of that kind, capped at 5.
// Constant terms count for no kind.
KindDegrees PolyKindDegrees(const Poly& p) {
  KindDegrees d{};
  if (p.empty() || !p.allocator()) return d;
  const VariableAllocator& records = *p.allocator();
  for (const Term& t : p) {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(t.first.size(), 5));
    if (n == 0) continue;
    for (Symbols::index_type i : t.first) {
      std::int32_t& entry = d[static_cast<std::size_t>(records[i].type)];
      if (entry < n) entry = n;
    }
  }
  return d;
}

// Every kind that appears in the matrix's id range gets degree 2, whatever the coefficients are.
KindDegrees MatrixKindDegrees(const Matrix& m) {
  KindDegrees d{};
  const std::size_t n = m.num_variables();
  for (std::size_t k = 0; k < n; ++k)
    d[static_cast<std::size_t>((*m.allocator)[static_cast<std::uint32_t>(m.first_variable_id + k)].type)] = 2;
  return d;
}

KindDegrees ObjectiveKindDegrees(const Objective& objective) {
  if (const auto* p = std::get_if<SharedObjectivePoly>(&objective)) return PolyKindDegrees(**p);
  return MatrixKindDegrees(*std::get<SharedMatrix>(objective));
}

// On success, `d` is rewritten to the degrees after the planned encoding and reduction; on
// failure, the reason text is returned.
std::variant<PolyPlan, std::string_view> PlanPolynomial(KindDegrees& d, const DegreeTable& a,
                                                        QuadratizationMethod method, bool is_objective) {
  PolyPlan plan;
  // A zero allowance for real variables means they cannot appear at all; any other excess would
  // need reduction. Both cases fail.
  if (d[kReal] > D(a[kReal])) return a[kReal] == Degree::Zero ? kRealConversion : kRealReduction;
  plan.integer_encoding = d[kInt] > D(a[kInt]);
  // Integer encoding produces binary variables, so the binary degree rises to at least the integer
  // degree.
  if (plan.integer_encoding) d[kBin] = std::max(d[kBin], d[kInt]);

  // top is the highest degree that either binary or spin variables may have.
  const std::int32_t top = std::max(D(a[kBin]), D(a[kSpin]));
  const std::int32_t deg = std::max(d[kBin], d[kSpin]);
  if (deg > top) {
    plan.degree_reduction = true;
    if (top <= 1) return kBelowQuadratic;
    // Substitution leaves only binary variables, at degree top.
    if (method == QuadratizationMethod::Substitute) {
      d[kBin] = top;
      d[kSpin] = 0;
    } else {
      if (method == QuadratizationMethod::IshikawaKZFD && !is_objective) return kIshikawaConstraint;
      // The other methods keep one kind at target degree: binary if any binary variable is
      // present, else spin.
      const std::int32_t target = method == QuadratizationMethod::IshikawaKZFD ? 2 : top;
      if (d[kBin] > 0) {
        d[kBin] = target;
        d[kSpin] = 0;
      } else {
        d[kBin] = 0;
        d[kSpin] = target;
      }
    }
  }
  const std::int32_t m = std::max(d[kBin], d[kSpin]);
  // Example with allowances binary 2 and spin 1, and degrees binary 2, spin 0: binary_cost is 0,
  // and ising_cost is 2 because 2 > 1.
  plan.binary_cost = m > D(a[kBin]) ? 2 : d[kSpin] > 0 ? 1 : 0;
  plan.ising_cost = m > D(a[kSpin]) ? 2 : d[kBin] > 0 ? 1 : 0;
  return plan;
}

// Gives each constraint two slots, the left side at 2i and the penalty at 2i + 1, and plans every
// polynomial. The merged totals then decide which phases run.
ConversionState PlanConversion(const Objective& objective, std::span<const SharedConstraint> constraints,
                               const DegreeTable& objective_table, const DegreeTable& equality_table,
                               const DegreeTable& inequality_table, const ConversionOptions& options) {
  const QuadratizationMethod method = options.quadratization_method;
  ConversionState state;
  if (const auto* p = std::get_if<SharedObjectivePoly>(&objective)) {
    state.objective = PolySlot::Reference(**p);
  } else {
    state.objective.emplace<MatrixSlot>(*std::get<SharedMatrix>(objective));
  }
  AllocatorKinds kinds;
  if (const auto* p = std::get_if<SharedObjectivePoly>(&objective)) {
    state.objective_stamp = (*p)->terms().stamp();
    state.objective_degrees = ScanPlanned(**p, kinds, state, state.objective_finite);
  } else {
    // A matrix objective is not scanned for ids or finiteness; its degrees come from its variable
    // range.
    state.objective_degrees = ObjectiveKindDegrees(objective);
  }

  PlanTotals totals;
  totals.merge(PlanOrThrow(state.objective_degrees, objective_table, method));

  const std::size_t n = constraints.size();
  state.slots.reserve(2 * n);
  state.slot_degrees.reserve(2 * n);
  state.slot_finite.assign(2 * n, 1);
  state.keep_as_constraint.reserve(n);
  state.weights.reserve(n);
  // The constraints that go by their penalty, and their positions.
  std::vector<Constraint*> by_penalty;
  std::vector<std::size_t> by_penalty_index;
  for (const SharedConstraint& shared : constraints) {
    Constraint& c = *shared;
    state.weights.push_back(c.weight());
    // Constraints that are always satisfied or infeasible still take two empty slots and an empty
    // keep flag, so the indexes stay aligned.
    if (c.is_always_satisfied() || c.is_infeasible()) {
      state.slots.emplace_back();
      state.slots.emplace_back();
      state.slot_degrees.push_back({});
      state.slot_degrees.push_back({});
      state.keep_as_constraint.emplace_back();
      continue;
    }
    const Conditional& conditional = c.conditional();
    bool left_finite = true;
    const KindDegrees left = ScanPlanned(conditional.left, kinds, state, left_finite);
    // slots.size() before the push is 2i, the left-side slot of this constraint.
    state.slot_finite[state.slots.size()] = left_finite;
    state.slots.push_back(PolySlot::Reference(conditional.left));
    state.slot_degrees.push_back(left);
    const bool is_equality = conditional.op == ConditionalOperator::EQ;
    KindDegrees working = left;
    // Plans on a copy, so slot_degrees keeps the degrees as scanned.
    const auto plan = PlanPolynomial(working, is_equality ? equality_table : inequality_table, method, false);
    // A left side that can be planned stays a constraint and keeps whether it is an equality; its
    // penalty slot stays empty.
    if (const auto* kept = std::get_if<PolyPlan>(&plan)) {
      state.slots.emplace_back();
      state.slot_degrees.push_back({});
      totals.merge(*kept);
      state.keep_as_constraint.emplace_back(is_equality);
      continue;
    }
    // A left side that cannot be planned goes by its penalty; the failure reason is dropped here
    // and does not throw.
    state.keep_as_constraint.emplace_back();
    state.slots.emplace_back();
    state.slot_degrees.push_back({});
    by_penalty.push_back(&c);
    by_penalty_index.push_back(state.keep_as_constraint.size() - 1);
  }

  // The penalties are generated (ahead, where that is plain arithmetic), then planned in order.
  GeneratePenaltiesAhead(by_penalty);
  for (std::size_t k = 0; k < by_penalty.size(); ++k) {
    const Poly& penalty = *by_penalty[k]->penalty();
    // A constant penalty leaves its slot empty.
    if (penalty.is_constant()) continue;
    const std::size_t slot = 2 * by_penalty_index[k] + 1;
    bool finite = true;
    const KindDegrees degrees = ScanPlanned(penalty, kinds, state, finite);
    state.slot_finite[slot] = finite;
    state.slots[slot] = PolySlot::Reference(penalty);
    state.slot_degrees[slot] = degrees;
    // Penalties join the objective, so they are planned against the objective table, and a failure
    // throws.
    totals.merge(PlanOrThrow(degrees, objective_table, method));
  }

  // Substitution leaves quadratic binary terms: e becomes 2 when the objective allows binary below
  // quadratic; c becomes 2 when it allows spin below quadratic, else at least 1.
  if (totals.degree_reduction && method == QuadratizationMethod::Substitute) {
    if (D(objective_table[kBin]) < 2) totals.e = 2;
    if (D(objective_table[kSpin]) < 2) {
      totals.c = 2;
    } else if (totals.c == 0) {
      totals.c = 1;
    }
  }
  state.needs_integer_encoding = totals.integer_encoding;
  state.needs_degree_reduction = totals.degree_reduction;
  // Ising to binary runs when binary needs only a kind conversion and Ising needs at least that;
  // binary to Ising runs when binary cannot hold the degree but Ising needs only a conversion.
  state.ising_to_binary = totals.e == 1 && (totals.c == 1 || totals.c == 2);
  state.binary_to_ising = totals.e == 2 && totals.c == 1;
  return state;
}

}  // namespace libtavo
