// Degree reduction by substituting products of two binary variables with new variables.
#include "core/model/conversion/conversion_state.hpp"
#include "core/runtime/interrupt.hpp"

#include <boost/container/small_vector.hpp>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace libtavo {
namespace {

// A limit of 5 means no reduction: ReduceTerm returns terms unchanged, and left sides without a
// keep flag get this limit.
constexpr std::int32_t kHighOrder = 5;

using IdList = boost::container::small_vector<std::uint32_t, 4>;

// An ordered pair of ids: (a, b) and (b, a) differ.
inline std::uint64_t PairKey(std::uint32_t first, std::uint32_t second) noexcept {
  // Example: (3, 7) gives 3 · 2^32 + 7.
  return static_cast<std::uint64_t>(first) << 32 | second;
}
inline std::uint32_t First(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t Second(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }

struct PairHash {
  // Shifts and a multiply mix the first id, held in the high half, into the low bits used for
  // bucketing.
  std::size_t operator()(std::uint64_t key) const noexcept {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }
};

struct ProductEntry {
  // The new binary variable that stands for the pair's product.
  std::uint32_t variable;
  // Sum of the amounts of the terms that created or reused this product; its weight is this sum
  // times the multiplier.
  double weight;
};

// A candidate pair of one term, with its count at the time the queue was built.
struct Candidate {
  std::int64_t count;
  std::uint32_t first;
  std::uint32_t second;
};
// Heap order: the larger count on top; among equal counts the smaller pair.
inline bool Below(const Candidate& a, const Candidate& b) noexcept {
  // Used as the "less" of the std heap functions, so the highest count comes out first; among
  // equal counts the smaller first id, then the smaller second id.
  if (a.count != b.count) return a.count < b.count;
  if (a.first != b.first) return a.first > b.first;
  return a.second > b.second;
}

inline void EraseValue(IdList& list, std::uint32_t v) {
  // v must be in the list; only its first occurrence is removed.
  list.erase(std::find(list.begin(), list.end(), v));
}

class ProductSubstituter {
 public:
  ProductSubstituter(const AllocatorPtr& allocator, double multiplier, bool zero_penalty)
      : allocator_(allocator), multiplier_(multiplier), zero_penalty_(zero_penalty) {
    counts_.max_load_factor(0.8f);
  }

  // Counts each pair of binary ids, in the term's order, but only for terms that are above the
  // limit and whose other-kind ids do not already exceed it.
  void RegisterTerm(const Term& term, std::int32_t limit) {
    Split(term.first);
    const auto degree = static_cast<std::int64_t>(binary_.size() + other_.size());
    if (static_cast<std::int64_t>(other_.size()) > limit || degree <= limit) return;
    for (std::size_t i = 0; i < binary_.size(); ++i)
      for (std::size_t j = i + 1; j < binary_.size(); ++j) ++counts_[PairKey(binary_[i], binary_[j])];
  }

  void RegisterPoly(const Poly& p, std::int32_t limit) {
    for (const Term& t : p) {
      InterruptPoll();
      RegisterTerm(t, limit);
    }
  }

  Poly ReducePoly(const Poly& p, std::int32_t limit, double weight, bool left_side) {
    Poly result(0.0, p.allocator());
    for (const Term& t : p) {
      InterruptPoll();
      Symbols key = ReduceTerm(t, limit, weight, left_side);
      // ReduceTerm runs even for a zero coefficient, so the counts and products still change; only
      // the term itself is dropped.
      if (!IsZero(t.second)) result.terms().add(std::move(key), t.second);
    }
    return result;
  }

  std::vector<Constraint> MakeProductConstraints() const {
    std::vector<Constraint> constraints;
    // tsl::ordered_map keeps insertion order, so the constraints follow the order in which the
    // products were made.
    constraints.reserve(products_.size());
    for (const auto& [key, entry] : products_) constraints.push_back(MakeProductConstraint(key, entry));
    return constraints;
  }

 private:
  void Split(const Symbols& key) {
    binary_.clear();
    other_.clear();
    const VariableAllocator& records = *allocator_;
    for (std::uint32_t v : key) (records[v].type == VariableType::Binary ? binary_ : other_).push_back(v);
  }

  Symbols ReduceTerm(const Term& term, std::int32_t limit, double weight, bool left_side) {
    const auto d = static_cast<std::int32_t>(term.first.size());
    // A limit of 5, or a term below the limit, keeps the term unchanged.
    if (limit == kHighOrder || d < limit) return term.first;
    Split(term.first);
    const auto nb = static_cast<std::int32_t>(binary_.size());
    const auto no = static_cast<std::int32_t>(other_.size());
    // Example: limit 3 with two other-kind ids and three binary ids gives 3 < 2 + 2, which throws.
    if (limit < no + std::min(nb, 2)) throw std::invalid_argument("Cannot reduce degree");
    const auto target = static_cast<std::size_t>(limit - no);
    // weight is 1 for the objective and the constraint weight for penalties, so each product
    // collects the size of the terms it serves.
    const double amount = std::fabs(weight * term.second);
    // Left sides pass weight 0: reused products gain nothing, and new products start from
    // |coefficient|.
    const double new_amount = left_side ? std::fabs(term.second) : amount;
    const IdList original = binary_;

    // Reuse of existing products and creation of new ones alternate until at most target binary
    // ids remain.
    while (true) {
      ReusePairs(target, amount);
      if (binary_.size() <= target) break;
      // The queue holds the pairs of the list as it stands now; when it runs dry before the list is
      // short enough, the pairs of the products made so far are considered in a new round.
      SelectNewPairs(target, new_amount);
      if (binary_.size() <= target) break;
    }

    // Removes this term's pairs from the counts, so later choices see only terms not yet reduced.
    for (std::size_t i = 0; i < original.size(); ++i)
      for (std::size_t j = i + 1; j < original.size(); ++j) --counts_[PairKey(original[i], original[j])];

    Symbols::container_type indices(other_.begin(), other_.end());
    indices.insert(indices.end(), binary_.begin(), binary_.end());
    return Symbols(std::span<const std::uint32_t>(indices.data(), indices.size()));
  }

  // After each replacement the scan restarts, because the list has changed. A product id is
  // appended at the end, so it can pair again in later steps.
  void ReusePairs(std::size_t target, double amount) {
    bool found = true;
    while (found && binary_.size() > target && binary_.size() > 1) {
      found = false;
      for (std::size_t i = 0; i < binary_.size() && !found; ++i) {
        for (std::size_t j = i + 1; j < binary_.size(); ++j) {
          // Keys are ordered, so a product stored as (b, a) is not found for the pair (a, b).
          auto it = products_.find(PairKey(binary_[i], binary_[j]));
          if (it == products_.end()) continue;
          it.value().weight += amount;
          const std::uint32_t a = binary_[i];
          const std::uint32_t b = binary_[j];
          EraseValue(binary_, b);
          EraseValue(binary_, a);
          binary_.push_back(it->second.variable);
          found = true;
          break;
        }
      }
    }
  }

  // Queues every pair of the current list with its count, or 0 if the pair was never seen. The
  // best pairs are taken first, and each accepted pair gets a new binary variable.
  void SelectNewPairs(std::size_t target, double amount) {
    queue_.clear();
    for (std::size_t i = 0; i < binary_.size(); ++i) {
      for (std::size_t j = i + 1; j < binary_.size(); ++j) {
        const auto it = counts_.find(PairKey(binary_[i], binary_[j]));
        queue_.push_back({it == counts_.end() ? 0 : it->second, binary_[i], binary_[j]});
      }
    }
    std::make_heap(queue_.begin(), queue_.end(), Below);
    while (binary_.size() > target && !queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), Below);
      const Candidate top = queue_.back();
      queue_.pop_back();
      const auto present = [&](std::uint32_t v) { return std::find(binary_.begin(), binary_.end(), v) != binary_.end(); };
      // A pair whose id was already used in this round is stale and is skipped.
      if (!present(top.first) || !present(top.second)) continue;
      const std::uint32_t y = AddScalarVariable(*allocator_, VariableType::Binary);
      products_.emplace(PairKey(top.first, top.second), ProductEntry{y, amount});
      EraseValue(binary_, top.second);
      EraseValue(binary_, top.first);
      binary_.push_back(y);
    }
  }

  // The constraint is xi·xj − y = 0. The penalty xi·xj − 2xi·y − 2xj·y + 3y is 0 when y equals
  // xi·xj and positive otherwise; for example, xi = xj = 0 with y = 1 gives 3.
  Constraint MakeProductConstraint(std::uint64_t key, const ProductEntry& entry) const {
    const std::uint32_t xi = First(key);
    const std::uint32_t xj = Second(key);
    const std::uint32_t y = entry.variable;
    const Symbols pair(Symbols::container_type{std::min(xi, xj), std::max(xi, xj)}, false);
    Poly left(allocator_, pair);
    left.terms().append_new(Symbols{y}, -1.0);
    Poly penalty(0.0, allocator_);
    if (!zero_penalty_) {
      penalty = Poly(allocator_, pair);
      TermMap& terms = penalty.terms();
      terms.append_new(Symbols(Symbols::container_type{xi, y}, false), -2.0);
      terms.append_new(Symbols(Symbols::container_type{xj, y}, false), -2.0);
      terms.append_new(Symbols{y}, 3.0);
    }
    Conditional conditional(std::move(left), ConditionalOperator::EQ, 0.0, 0.0);
    Constraint constraint(conditional, std::move(penalty), "", PenaltyFormulation::Default);
    constraint.set_weight(entry.weight * multiplier_);
    return constraint;
  }

  AllocatorPtr allocator_;
  double multiplier_;
  bool zero_penalty_;
  // Pair counts over the registered terms not yet reduced.
  std::unordered_map<std::uint64_t, std::int64_t, PairHash> counts_;
  tsl::ordered_map<std::uint64_t, ProductEntry, PairHash> products_;
  // Scratch lists refilled by Split for each term; binary_ also carries the reduction in progress.
  IdList binary_;
  IdList other_;
  std::vector<Candidate> queue_;
};

}  // namespace

// Registers every term first, then reduces the objective, the penalties and finally the left
// sides. All share one product set, so a pair replaced in one polynomial reuses the same variable
// everywhere.
std::vector<Constraint> QuadratizeBySubstitution(ConversionState& state, const AllocatorPtr& allocator,
                                                 const SubstituteTargets& targets, double substitution_multiplier,
                                                 bool zero_penalty) {
  ProductSubstituter substituter(allocator, substitution_multiplier, zero_penalty);
  const std::size_t n = state.keep_as_constraint.size();
  const auto left_limit = [&](std::size_t i) {
    const auto& keep = state.keep_as_constraint[i];
    // A constraint that goes by its penalty has no keep flag; its left side gets kHighOrder and is
    // not reduced.
    if (!keep) return kHighOrder;
    return *keep ? targets.equality : targets.inequality;
  };
  const bool poly_objective = !state.has_matrix();

  if (poly_objective) substituter.RegisterPoly(state.objective_slot().get(), targets.objective);
  for (std::size_t i = 0; i < n; ++i) substituter.RegisterPoly(state.slots[2 * i].get(), left_limit(i));
  // Only penalties above the objective target are registered and then reduced.
  for (std::size_t i = 0; i < n; ++i)
    if (state.slot_degrees[2 * i + 1][kBin] > targets.objective)
      substituter.RegisterPoly(state.slots[2 * i + 1].get(), targets.objective);

  if (poly_objective && state.objective_degrees[kBin] > targets.objective) {
    PolySlot& slot = state.objective_slot();
    slot.assign(substituter.ReducePoly(slot.get(), targets.objective, 1.0, false));
    state.objective_degrees[kBin] = targets.objective;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = 2 * i + 1;
    if (state.slot_degrees[s][kBin] <= targets.objective) continue;
    state.slots[s].assign(substituter.ReducePoly(state.slots[s].get(), targets.objective, state.weights[i], false));
    state.slot_degrees[s][kBin] = targets.objective;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = 2 * i;
    const std::int32_t limit = left_limit(i);
    if (state.slot_degrees[s][kBin] <= limit) continue;
    state.slots[s].assign(substituter.ReducePoly(state.slots[s].get(), limit, 0.0, true));
    state.slot_degrees[s][kBin] = limit;
  }

  std::vector<Constraint> constraints = substituter.MakeProductConstraints();
  // Every degree record is capped at binary degree 2 after the reduction.
  state.objective_degrees[kBin] = std::min(state.objective_degrees[kBin], 2);
  for (KindDegrees& d : state.slot_degrees) d[kBin] = std::min(d[kBin], 2);
  return constraints;
}

void AppendProductConstraints(ConversionState& state, std::vector<Constraint>&& constraints) {
  std::vector<Constraint>& products = state.product_constraints;
  // Reserving first means push_back does not reallocate, so the slots that refer to earlier stored
  // constraints keep valid references.
  products.reserve(products.size() + constraints.size());
  state.slots.reserve(state.slots.size() + 2 * constraints.size());
  state.slot_degrees.reserve(state.slot_degrees.size() + 2 * constraints.size());
  for (Constraint& c : constraints) {
    products.push_back(std::move(c));
    Constraint& added = products.back();
    const Poly& left = added.conditional().left;
    const Poly& penalty = *added.penalty();
    state.slots.push_back(PolySlot::Reference(left));
    state.slot_degrees.push_back(PolyKindDegrees(left));
    state.slots.push_back(PolySlot::Reference(penalty));
    state.slot_degrees.push_back(PolyKindDegrees(penalty));
  }
}

}  // namespace libtavo
