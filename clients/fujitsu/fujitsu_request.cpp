/*
 * Turns an objective and a list of constraints into a Digital Annealer request, then into its JSON
 * body. BuildFujitsuRequest checks degrees and allocators unless told to skip, and asks
 * FindFujitsuOneHotGroups for one-hot groups. It then walks the constraints in order. Constraints
 * consumed by a group are dropped, linear binary non-equalities become weighted inequalities, and
 * every other constraint adds its weighted penalty to one polynomial. That penalty is sent on its
 * own or merged into the objective, and ToRequestTerms converts each polynomial.
 * FujitsuRequestJson only serialises a finished request, writing each optional part when it is
 * present.
 */
#include "clients/fujitsu/fujitsu_request.hpp"

#include "net/json_write.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace libtavo {
namespace {

// Whether every variable of `poly` is Binary and no term has more than `degree` factors (the
// constant passes). Per variable type, the largest factor count (capped at 5) of a term holding it.
bool IsBinaryOfDegree(const Poly& poly, int degree) {
  // Indexed by VariableType; a slot stays 0 until a term holding a variable of that type is seen.
  // For x0*x1*x2 with all three Binary, the Binary slot becomes 3, so a degree-2 check fails.
  std::array<int, kNumVariableTypes> table{};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    const int n = static_cast<int>(key.size());
    // Constant terms have no variables and pass whatever the degree.
    if (n == 0) continue;
    // A variable term without an allocator cannot be typed, so the check fails.
    if (allocator == nullptr) return false;
    const int capped = std::min(n, 5);
    for (const auto id : key) {
      // An id the allocator does not know fails the check instead of indexing past its table.
      if (id >= allocator->variables().size()) return false;
      int& entry = table[static_cast<std::size_t>(allocator->type_of(id))];
      entry = std::max(entry, capped);
    }
  }
  // Any Ising, Integer or Real occurrence fails even within the degree.
  return table[static_cast<std::size_t>(VariableType::Binary)] <= degree &&
         table[static_cast<std::size_t>(VariableType::Ising)] == 0 &&
         table[static_cast<std::size_t>(VariableType::Integer)] == 0 &&
         table[static_cast<std::size_t>(VariableType::Real)] == 0;
}

// The weight as an inequality weight: truncated, then kept within [1, 1e9].
std::int64_t InequalityLambda(double weight) {
  constexpr double kMaxLambda = 1000000000.0;
  // The negated test also sends NaN to 1. Examples: 1.5 gives 1, 3.7 gives 3, 2e9 gives
  // 1000000000.
  if (!(weight >= 2.0)) return 1;
  if (weight >= kMaxLambda) return static_cast<std::int64_t>(kMaxLambda);
  return static_cast<std::int64_t>(weight);
}

bool IsZeroPoly(const Poly& p) {
  if (p.empty()) return true;
  // A polynomial holding only a constant counts as zero when that constant is zero; any variable
  // term makes it non-zero.
  return p.size() == 1 && p.begin()->first.size() == 0 && IsZero(p.begin()->second);
}

void AppendInequality(std::vector<FujitsuDA4ClientInequality>& out, const Poly& poly, std::int64_t lambda) {
  // Throws through ToRequestTerms when a term has more than two variables.
  out.push_back({ToRequestTerms(poly), lambda});
}

// The inequalities (each sum <= 0) of a linear binary constraint other than EQ.
void AppendInequalities(std::vector<FujitsuDA4ClientInequality>& out, const Conditional& c, std::int64_t lambda) {
  // Strict and non-strict operators give the same inequality; only the sides are arranged so the
  // sum is <= 0.
  switch (c.op) {
    case ConditionalOperator::LE:
    case ConditionalOperator::LT: {
      // left <= right is sent as left - right <= 0.
      Poly p = c.left;
      p += -c.right;
      AppendInequality(out, p, lambda);
      break;
    }
    case ConditionalOperator::GE:
    case ConditionalOperator::GT: {
      // left >= right is sent as right - left <= 0.
      Poly p = -c.left;
      p += c.right;
      AppendInequality(out, p, lambda);
      break;
    }
    // BW holds lower <= left <= right and is sent as two inequalities with the same lambda: left -
    // right <= 0 and lower - left <= 0.
    case ConditionalOperator::BW: {
      Poly upper = c.left;
      upper += -c.right;
      AppendInequality(out, upper, lambda);
      Poly lower = -c.left;
      lower += c.lower;
      AppendInequality(out, lower, lambda);
      break;
    }
    // EQ adds nothing here; the caller only passes non-equalities.
    case ConditionalOperator::EQ: break;
  }
}

// The runs of the candidate equalities: EQ, unit-sum form valid, right - constant within 1e-10 of
// 1, indices in arithmetic progression.
std::vector<FujitsuDA4ClientOneHotRun> CandidateRuns(std::span<const SharedConstraint> constraints) {
  std::vector<FujitsuDA4ClientOneHotRun> runs;
  for (std::size_t position = 0; position < constraints.size(); ++position) {
    // position is the index in the caller's list, stored in the run so the caller can later skip
    // that constraint.
    Constraint& constraint = *constraints[position];
    // unit_sum_form is read through a non-const reference because the constraint fills its cached
    // form on demand.
    const ConstraintExtra& form = constraint.unit_sum_form();
    const Conditional& conditional = constraint.conditional();
    if (!form.valid || conditional.op != ConditionalOperator::EQ || form.ids.empty()) continue;
    // Example: right 3 with a form constant of 2 leaves 1 and qualifies; right 2 with constant 0
    // does not.
    if (!IsOne(conditional.right - form.constant)) continue;
    const auto& ids = form.ids;
    // A single variable is a run of its own with step 1, so first == last and its size is 1.
    FujitsuDA4ClientOneHotRun run{ids.front(), ids.back(), 1, position};
    if (ids.size() >= 2) {
      // Differences are taken in uint64. Ids {3, 5, 7} give step 2, first 3 and last 7; ids {3, 5,
      // 8} break the progression, so the constraint is not a candidate.
      run.step = std::uint64_t{ids[1]} - ids[0];
      bool progression = true;
      for (std::size_t k = 1; k < ids.size(); ++k) {
        if (std::uint64_t{ids[k]} - ids[k - 1] != run.step) {
          progression = false;
          break;
        }
      }
      if (!progression) continue;
    }
    runs.push_back(run);
  }
  return runs;
}

// The first run in sorted order with the given first index, last index and step.
const FujitsuDA4ClientOneHotRun* FindRun(const std::vector<FujitsuDA4ClientOneHotRun>& sorted, std::uint64_t first,
                                         std::uint64_t last, std::uint64_t step) {
  // sorted must be ordered by first. The lower bound finds the first run with that first index,
  // and the loop scans only the runs sharing it.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), first,
                             [](const FujitsuDA4ClientOneHotRun& run, std::uint64_t v) { return run.first < v; });
  for (; it != sorted.end() && it->first == first; ++it)
    if (it->last == last && it->step == step) return &*it;
  return nullptr;
}

// Each term becomes {"c": coefficient, "p": [indices]}, and a constant term writes an empty p. The
// second argument of Key is the literal's length.
void WriteTerms(JsonWriter& w, const std::vector<FujitsuDA4ClientTerm>& terms) {
  w.StartArray();
  for (const auto& term : terms) {
    w.StartObject();
    w.Key("c", 1);
    w.Double(term.c);
    w.Key("p", 1);
    w.StartArray();
    for (const auto index : term.p) w.Uint64(index);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

void WritePolynomial(JsonWriter& w, const std::vector<FujitsuDA4ClientTerm>& terms) {
  w.StartObject();
  w.Key("terms", 5);
  WriteTerms(w, terms);
  w.EndObject();
}

void WriteInt(JsonWriter& w, std::string_view key, const Setting<std::optional<std::int64_t>>& setting) {
  if (const auto& v = setting.get()) {
    w.Key(key);
    w.Int64(*v);
  }
}

void WriteConfig(JsonWriter& w, std::string_view key, const std::optional<FujitsuConfigMap>& map) {
  if (!map) return;
  w.Key(key);
  w.StartObject();
  for (const auto& [name, value] : *map) {
    w.Key(name);
    w.Bool(value);
  }
  w.EndObject();
}

void WriteGroups(JsonWriter& w, std::string_view key, const std::optional<std::vector<std::uint32_t>>& groups) {
  if (!groups) return;
  w.Key(key);
  w.StartObject();
  w.Key("numbers", 7);
  w.StartArray();
  for (const auto n : *groups) w.Uint64(n);
  w.EndArray();
  w.EndObject();
}

// The "fujitsuDA3" object: the set parameters in the request's key order.
void WriteParameters(JsonWriter& w, const FujitsuDA4ClientParameters& p) {
  w.StartObject();
  // Each parameter is written only when set; time_limit_sec is sent as the count of its duration.
  if (const auto& t = p.time_limit_sec.get()) {
    w.Key("time_limit_sec");
    w.Int64(static_cast<std::int64_t>(t->count()));
  }
  if (const auto& e = p.target_energy.get()) {
    w.Key("target_energy");
    w.Double(*e);
  }
  WriteInt(w, "num_run", p.num_run);
  WriteInt(w, "num_group", p.num_group);
  WriteInt(w, "num_output_solution", p.num_output_solution);
  WriteInt(w, "gs_level", p.gs_level);
  WriteInt(w, "gs_cutoff", p.gs_cutoff);
  WriteInt(w, "penalty_auto_mode", p.penalty_auto_mode);
  WriteInt(w, "penalty_coef", p.penalty_coef);
  WriteInt(w, "penalty_inc_rate", p.penalty_inc_rate);
  WriteInt(w, "max_penalty_coef", p.max_penalty_coef);
  WriteConfig(w, "guidance_config", p.guidance_config);
  WriteConfig(w, "fixed_config", p.fixed_config);
  WriteGroups(w, "one_way_one_hot_groups", p.one_way_one_hot_groups);
  WriteGroups(w, "two_way_one_hot_groups", p.two_way_one_hot_groups);
  WriteInt(w, "one_hot_level", p.one_hot_level);
  WriteInt(w, "one_hot_cutoff", p.one_hot_cutoff);
  WriteInt(w, "internal_penalty", p.internal_penalty);
  w.EndObject();
}

}  // namespace

// There is one output term per polynomial term, in iteration order, so zero coefficients are sent
// too.
std::vector<FujitsuDA4ClientTerm> ToRequestTerms(const Poly& poly) {
  std::vector<FujitsuDA4ClientTerm> terms;
  terms.reserve(poly.size());
  for (const auto& [key, coefficient] : poly) {
    if (key.size() > 2) throw std::invalid_argument(kFujitsuTermDegree);
    FujitsuDA4ClientTerm& term = terms.emplace_back();
    term.c = coefficient;
    for (const auto id : key) term.p.push_back(id);
  }
  return terms;
}

FujitsuDA4ClientOneHotGroups FindFujitsuOneHotGroups(std::span<const SharedConstraint> constraints, bool one_way,
                                                     bool two_way) {
  FujitsuDA4ClientOneHotGroups result;
  // With neither kind requested, no candidate is examined and no unit-sum form is computed.
  if (!one_way && !two_way) return result;
  std::vector<FujitsuDA4ClientOneHotRun> runs = CandidateRuns(constraints);
  // Sorting by first index lets the chain walk in order and lets FindRun binary-search this same
  // vector.
  std::sort(runs.begin(), runs.end(),
            [](const FujitsuDA4ClientOneHotRun& a, const FujitsuDA4ClientOneHotRun& b) { return a.first < b.first; });

  // The one-way chain: runs of step 1 covering 0, 1, 2, ... without a gap.
  std::vector<const FujitsuDA4ClientOneHotRun*> chain;
  std::uint64_t next = 0;
  for (const auto& run : runs) {
    // Runs of other steps serve only as column candidates. A run starting below next overlaps the
    // chain and is skipped; one starting above next leaves a gap and ends the chain. Example: runs
    // [0..2], [3..5] and [7..8] give a chain of two, because 6 is missing.
    if (run.step != 1) continue;
    if (run.first == next) {
      chain.push_back(&run);
      next = run.last + 1;
    } else if (run.first > next) {
      break;
    }
  }
  // No group can exist without a run starting at variable 0.
  if (chain.empty()) return result;
  auto size_of = [](const FujitsuDA4ClientOneHotRun* run) { return run->last - run->first + 1; };

  // When only one-way is requested, every chain run becomes a group of its own size.
  if (one_way && !two_way) {
    for (const auto* run : chain) {
      result.one_way.push_back(static_cast<std::uint32_t>(size_of(run)));
      result.consumed.push_back(run->position);
    }
    // The caller walks consumed alongside the constraint positions, so it must be ascending.
    std::sort(result.consumed.begin(), result.consumed.end());
    return result;
  }

  // Two-way blocks over the chain's groups: N rows of N, each column a run of step N.
  std::vector<std::uint64_t> block_positions;
  std::size_t index = 0;
  std::uint64_t offset = 0;
  while (index < chain.size()) {
    // A block of size n needs the next n chain runs, each of size n, as rows, plus n columns.
    // Example for n = 3 at offset 0: rows [0..2], [3..5], [6..8] and columns 0,3,6 / 1,4,7 /
    // 2,5,8, which means first offset + j, last offset + j + n(n-1), step n.
    const std::uint64_t n = size_of(chain[index]);
    // A run of size 1, or too few rows left in the chain, ends the block search.
    if (n < 2 || index + n > chain.size()) break;
    std::vector<std::uint64_t> positions;
    bool accepted = true;
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto* row = chain[index + j];
      // A row of a different size is rejected before any column is looked up.
      const auto* column = size_of(row) == n ? FindRun(runs, offset + j, offset + j + n * (n - 1), n) : nullptr;
      if (column == nullptr) {
        accepted = false;
        break;
      }
      positions.push_back(row->position);
      positions.push_back(column->position);
    }
    // The first failing block ends the search; blocks accepted before it are kept.
    if (!accepted) break;
    block_positions.insert(block_positions.end(), positions.begin(), positions.end());
    result.two_way.push_back(static_cast<std::uint32_t>(n * n));
    // The next block starts right after this block's n*n variables and its n rows.
    offset += n * n;
    index += n;
  }
  // Blocks win when any was found, and one-way groups are then not reported even if requested.
  // With no block, a one-way request falls back to the chain, and a two-way-only request returns
  // no groups.
  if (!result.two_way.empty()) {
    result.consumed = std::move(block_positions);
  } else if (one_way) {
    for (const auto* run : chain) {
      result.one_way.push_back(static_cast<std::uint32_t>(size_of(run)));
      result.consumed.push_back(run->position);
    }
  }
  // Each block pushed a row position and a column position per j, so consumed needs sorting.
  std::sort(result.consumed.begin(), result.consumed.end());
  return result;
}

FujitsuDA4ClientRequest BuildFujitsuRequest(const FujitsuDA4ClientParameters& parameters,
                                            const FujitsuRequestFlags& flags, const Poly& objective,
                                            std::span<const SharedConstraint> constraints, bool skip_check) {
  if (!skip_check) {
    if (!IsBinaryOfDegree(objective, 2)) throw std::invalid_argument(kFujitsuObjectiveDegree);
    SharedAllocator(objective.allocator(), constraints);
  }

  // Starts from the caller's parameters; the one-hot group lists are replaced below only when
  // groups were found.
  FujitsuDA4ClientRequest request{parameters, {}, std::nullopt, std::nullopt};
  FujitsuDA4ClientOneHotGroups groups =
      FindFujitsuOneHotGroups(constraints, flags.set_one_way_one_hot_groups, flags.set_two_way_one_hot_groups);
  // count is the number of variables in the groups. The groups start at variable 0 and have no
  // gaps, so they cover 0 .. count-1.
  std::uint64_t count = 0;
  if (!groups.one_way.empty()) {
    for (const auto n : groups.one_way) count += n;
    request.parameters.one_way_one_hot_groups = std::move(groups.one_way);
  } else if (!groups.two_way.empty()) {
    for (const auto n : groups.two_way) count += n;
    request.parameters.two_way_one_hot_groups = std::move(groups.two_way);
  }
  const auto& internal_penalty = parameters.internal_penalty.get();
  // Unless internal_penalty is set and non-zero, grouped constraints are not dropped; they still
  // add their penalty or inequality below.
  if (!internal_penalty || *internal_penalty == 0) groups.consumed.clear();

  Poly penalty;
  // The reserve is only a capacity hint: BW adds two inequalities, and equalities and non-linear
  // constraints add none.
  if (flags.set_inequalities) request.inequalities.emplace().reserve(constraints.size() - groups.consumed.size());
  auto consumed = groups.consumed.begin();
  for (std::size_t position = 0; position < constraints.size(); ++position) {
    // The iterator advances only on a match, so this relies on consumed being ascending.
    if (consumed != groups.consumed.end() && *consumed == position) {
      ++consumed;
      continue;
    }
    Constraint& constraint = *constraints[position];
    const Conditional& conditional = constraint.conditional();
    // Only a non-equality whose left side is linear and Binary becomes an inequality. Its weight
    // becomes the lambda, and it adds nothing to the penalty.
    if (flags.set_inequalities && conditional.op != ConditionalOperator::EQ &&
        IsBinaryOfDegree(conditional.left, 1)) {
      AppendInequalities(*request.inequalities, conditional, InequalityLambda(constraint.weight()));
      continue;
    }
    // Every other constraint adds its weighted penalty, which must be binary quadratic unless
    // checks are skipped.
    const SharedPoly& weighted = constraint.weighted_penalty();
    if (!skip_check && !IsBinaryOfDegree(*weighted, 2)) throw std::invalid_argument(kFujitsuPenaltyDegree);
    penalty += *weighted;
  }

  const bool penalty_is_zero = IsZeroPoly(penalty);
  Poly binary;
  // With the separate-penalty flag set, or with a zero penalty, binary_polynomial is the objective
  // alone.
  if (flags.set_penalty_binary_polynomial || penalty_is_zero) {
    binary = objective;
  } else {
    // penalty is moved from only in this branch, where the flag is off. The later flag test then
    // short-circuits and never converts the moved-from value.
    binary = std::move(penalty);
    binary += objective;
  }
  // Every group variable gets a linear term, with coefficient 0 when missing, so each appears in
  // the request even if no polynomial uses it.
  for (std::uint64_t i = 0; i < count; ++i) {
    const Symbols key{static_cast<Symbols::index_type>(i)};
    if (binary.terms().find(key) == TermMap::npos) binary.terms().append_new(key, 0.0);
  }
  request.binary_polynomial = ToRequestTerms(binary);
  // A zero penalty is left out rather than sent as an empty or constant polynomial.
  if (flags.set_penalty_binary_polynomial && !penalty_is_zero)
    request.penalty_binary_polynomial = ToRequestTerms(penalty);
  return request;
}

std::string FujitsuRequestJson(const FujitsuDA4ClientRequest& request) {
  // The initial capacity is a guess of 48 characters per objective term plus a fixed head.
  JsonWriter w(64 + 48 * request.binary_polynomial.size());
  w.StartObject();
  // The parameters object is written under the "fujitsuDA3" key.
  w.Key("fujitsuDA3", 10);
  WriteParameters(w, request.parameters);
  w.Key("binary_polynomial", 17);
  WritePolynomial(w, request.binary_polynomial);
  if (request.penalty_binary_polynomial) {
    w.Key("penalty_binary_polynomial", 25);
    WritePolynomial(w, *request.penalty_binary_polynomial);
  }
  // Each inequality is written as {"terms": [...], "lambda": n}.
  if (request.inequalities) {
    w.Key("inequalities", 12);
    w.StartArray();
    for (const auto& inequality : *request.inequalities) {
      w.StartObject();
      w.Key("terms", 5);
      WriteTerms(w, inequality.terms);
      w.Key("lambda", 6);
      w.Int64(inequality.lambda);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Text();
}

}  // namespace libtavo
