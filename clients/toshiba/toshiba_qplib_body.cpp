/*
 * Builds the QPLIB-style text body sent to the Toshiba solver, from either a Poly or a Matrix
 * objective plus constraints. SplitConstraints keeps linear constraints as rows of the text when
 * pubo is false and folds every other constraint into the objective as its weighted penalty.
 * VariableList gathers the referenced variable records, sorted by id, and LettersOf picks the
 * problem code from their types and from whether any rows exist. The header, quadratic terms, pubo
 * terms, linear terms and tail sections are then written in that order into one QplibText buffer.
 * The objective's constant is returned as the body's offset instead of being written into the
 * text.
 */
#include "clients/toshiba/toshiba_request.hpp"
#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace libtavo {

namespace {

using detail::ToshibaDegrees;

// This value stands for an unbounded side, used both in the defaults and in one-sided rows.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// Any coefficient whose magnitude is below the smallest normal double is dropped, which covers
// exact zeros and subnormals.
constexpr double kMinNormal = std::numeric_limits<double>::min();
// The count written in the header is largest id + 1, so this bound allows at most 10,000,000
// variables, matching kVariableCount.
constexpr std::uint32_t kMaxVariableId = 9999999;

constexpr const char* kNoQuadraticWarning =
    "Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary zero-coefficient quadratic "
    "term added";
constexpr const char* kNoPuboWarning =
    "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient quartic term added";
constexpr const char* kVariableCount = "The number of variables must be in [2, 10,000,000]";

// Holds one linear constraint as lhs <= sum of coefficient * x[id] <= rhs, with its constant moved
// to the other side. For example, x0 + 2 x1 + 3 <= 10 gives coefficients (0,1) and (1,2), s = 3
// and rhs = 7, while lhs stays at -max.
struct QplibRow {
  double lhs = -kMaxDouble;
  double rhs = kMaxDouble;
  std::vector<std::pair<std::uint32_t, double>> coefficients;

  explicit QplibRow(const Conditional& conditional) {
    coefficients.reserve(conditional.left.size());
    double s = 0.0;
    for (const auto& [key, coefficient] : conditional.left) {
      if (key.empty()) {
        s += coefficient;
      } else if (key.size() == 1) {
        coefficients.emplace_back(key[0], coefficient);
      } else {
        // Only constant and single-variable terms can form a row.
        throw std::invalid_argument("Invalid degree of constraint poly");
      }
    }
    const double b = conditional.right;
    switch (conditional.op) {
      case ConditionalOperator::EQ: lhs = rhs = b - s; break;
      case ConditionalOperator::LE: rhs = b - s; break;
      case ConditionalOperator::GE: lhs = b - s; break;
      // A strict inequality becomes non-strict by moving the bound 1e-10 inward; for example, LT
      // with b = 5 and s = 0 gives rhs = 5 - 1e-10.
      case ConditionalOperator::LT: rhs = (b - 1e-10) - s; break;
      case ConditionalOperator::GT: lhs = (b + 1e-10) - s; break;
      case ConditionalOperator::BW:
        // BW takes conditional.lower as its lower end and right as its upper end, both shifted by
        // the constant.
        lhs = conditional.lower - s;
        rhs = b - s;
        break;
      default: throw std::runtime_error("invalid conditional operator for Toshiba SQBM+ qplib format");
    }
  }
};

// Constraints that are rows of the text, and the penalties of the others.
struct QplibSplit {
  std::vector<QplibRow> rows;
  Poly penalty_sum;
};

// Skips always-satisfied constraints entirely. In pubo mode every remaining constraint becomes a
// penalty; otherwise only constraints with a term of degree 2 or higher do.
QplibSplit SplitConstraints(std::span<const SharedConstraint> constraints, bool pubo) {
  QplibSplit split;
  for (const SharedConstraint& c : constraints) {
    if (c->is_always_satisfied()) continue;
    const Poly& left = c->conditional().left;
    const bool linear = std::all_of(left.begin(), left.end(), [](const Term& t) { return t.first.size() <= 1; });
    if (pubo || !linear) {
      split.penalty_sum += *c->weighted_penalty();
    } else {
      split.rows.emplace_back(c->conditional());
    }
  }
  return split;
}

// The distinct variable records the text speaks of, by ascending id.
class VariableList {
 public:
  // Pushes one record pointer for every id of every term, with duplicates kept until Finish. A
  // poly without an allocator adds nothing.
  void AddPoly(const Poly& poly) {
    const VariableAllocator* allocator = poly.allocator().get();
    if (allocator == nullptr) return;
    for (const auto& [key, coefficient] : poly)
      for (const Symbols::index_type id : key) records_.push_back(&allocator->at(id));
  }
  void AddMatrix(const Matrix& matrix) {
    // The matrix's variables are the consecutive ids first_variable_id to first_variable_id + n -
    // 1.
    for (std::size_t k = 0; k < matrix.num_variables(); ++k)
      records_.push_back(&matrix.allocator->at(static_cast<std::uint32_t>(matrix.first_variable_id + k)));
  }
  void AddConstraints(std::span<const SharedConstraint> constraints) {
    // Reads the left side of every constraint, including always-satisfied ones, so their variables
    // still count.
    for (const SharedConstraint& c : constraints) AddPoly(c->conditional().left);
  }
  // Sorting by id and then running unique leaves one record per id. This must run before
  // largest_id, records or the writers rely on the order.
  void Finish() {
    std::sort(records_.begin(), records_.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    records_.erase(std::unique(records_.begin(), records_.end(), [](const auto* a, const auto* b) { return a->id == b->id; }),
                   records_.end());
  }
  bool empty() const noexcept { return records_.empty(); }
  // Requires a non-empty list; CheckVariableCount tests empty() first.
  std::uint32_t largest_id() const noexcept { return records_.back()->id; }
  const std::vector<const VariableRecord*>& records() const noexcept { return records_; }
  bool has(VariableType type) const noexcept {
    return std::any_of(records_.begin(), records_.end(), [type](const auto* r) { return r->type == type; });
  }

 private:
  std::vector<const VariableRecord*> records_;
};

// Writes the lines of the text into one buffer.
class QplibText {
 public:
  template <class... Args>
  void Line(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    buffer_.push_back('\n');
  }
  std::string Take() { return std::string(buffer_.data(), buffer_.size()); }
  fmt::memory_buffer& buffer() noexcept { return buffer_; }

 private:
  fmt::memory_buffer buffer_;
};

// "1 1 0" style lines: the indices from the last to the first, each plus 1, then the value.
void TermLine(fmt::memory_buffer& out, const Symbols& key, double value) {
  // Runs k from size - 1 down to 0. For example, key {0, 3} with value 5 prints "4 1 5".
  for (std::size_t k = key.size(); k-- > 0;) fmt::format_to(std::back_inserter(out), "{} ", key[k] + 1);
  fmt::format_to(std::back_inserter(out), "{:.16g}\n", value);
}

struct Letters {
  char variables;    // B, C or G
  char constraints;  // B or L
};

Letters LettersOf(const VariableList& variables, const QplibSplit& split) {
  const bool binary = variables.has(VariableType::Binary);
  const bool real = variables.has(VariableType::Real);
  // Binary together with Real gives G and Real alone gives C; anything else, including no Binary
  // or Real variable at all, gives B. Any row gives L.
  return {binary && real ? 'G' : real ? 'C' : 'B', split.rows.empty() ? 'B' : 'L'};
}

// Lines 1 to 11: the problem kind and the defaults.
void WriteHeader(QplibText& text, const Letters& letters, std::uint32_t num_variables, std::size_t num_rows, bool pubo) {
  text.Line("QPLIB_");
  text.Line("Q{}{}", letters.variables, letters.constraints);
  text.Line("minimize");
  // The count is largest id + 1, not the number of distinct ids: ids {2, 5} give 6.
  text.Line("{} # number of variables", num_variables);
  // The pubo form carries no constraint count and no lhs/rhs defaults.
  if (!pubo) {
    text.Line("{} # number of constraints", num_rows);
    if (num_rows > 0) {
      text.Line("{:.16g} # default left-hand-side value", -kMaxDouble);
      text.Line("{:.16g} # default right-hand-side value", kMaxDouble);
    }
  }
  text.Line("0 # default value for linear coefficients in objective");
  // Only the G form has a default variable type line.
  if (letters.variables == 'G') text.Line("0 # default variable type");
  // For C and G the default bounds are unbounded, so any bound must be listed explicitly in
  // WriteBounds.
  if (letters.variables != 'B') {
    text.Line("{:.16g} # default variable upper bound value", kMaxDouble);
    text.Line("{:.16g} # default variable lower bound value", -kMaxDouble);
  }
}

void WriteNoQuadratic(QplibText& text) {
  log_message(LogLevel::Warning, kNoQuadraticWarning);
  text.Line("1 # number of quadratic terms in objective");
  // A placeholder term with coefficient 0 on variable 1, in the TermLine layout, so the section is
  // never empty.
  text.Line("1 1 0");
}

void WriteNoPubo(QplibText& text) {
  log_message(LogLevel::Warning, kNoPuboWarning);
  text.Line("1 # number of pubo terms in objective");
  text.Line("1 1 1 1 0");
}

// Writes each coefficient as "row variable value", both 1-based, and then gives every row's lhs
// and rhs as non-default, even when one of them is still ±max.
void WriteConstraints(QplibText& text, const QplibSplit& split) {
  std::size_t terms = 0;
  for (const QplibRow& row : split.rows) terms += row.coefficients.size();
  text.Line("{} # number of linear terms in all constraints", terms);
  for (std::size_t r = 0; r < split.rows.size(); ++r)
    for (const auto& [id, coefficient] : split.rows[r].coefficients)
      text.Line("{} {} {:.16g}", r + 1, id + 1, coefficient);
  text.Line("{} # number of non-default left-hand-sides", split.rows.size());
  for (std::size_t r = 0; r < split.rows.size(); ++r) text.Line("{} {:.16g}", r + 1, split.rows[r].lhs);
  text.Line("{} # number of non-default right-hand-sides", split.rows.size());
  for (std::size_t r = 0; r < split.rows.size(); ++r) text.Line("{} {:.16g}", r + 1, split.rows[r].rhs);
}

void WriteBounds(QplibText& text, const VariableList& variables) {
  std::vector<std::pair<std::uint32_t, double>> upper, lower;
  for (const VariableRecord* r : variables.records()) {
    // Binary bounds are written out explicitly because the header default for C and G is
    // unbounded; a Real variable is listed only for the bounds it actually has.
    if (r->type == VariableType::Binary) {
      upper.emplace_back(r->id, 1.0);
      lower.emplace_back(r->id, 0.0);
    } else if (r->type == VariableType::Real) {
      if (r->upper_bound) upper.emplace_back(r->id, *r->upper_bound);
      if (r->lower_bound) lower.emplace_back(r->id, *r->lower_bound);
    } else {
      throw std::invalid_argument("Toshiba SQBM+ Qplib format can handle binary and continuous (real) variables only");
    }
  }
  text.Line("{} # number of non-default variable upper bounds", upper.size());
  for (const auto& [id, bound] : upper) text.Line("{} {:.16g}", id + 1, bound);
  text.Line("{} # number of non-default variable lower bounds", lower.size());
  for (const auto& [id, bound] : lower) text.Line("{} {:.16g}", id + 1, bound);
}

void WriteTypes(QplibText& text, const VariableList& variables) {
  std::vector<std::uint32_t> binary;
  for (const VariableRecord* r : variables.records()) {
    if (r->type != VariableType::Binary && r->type != VariableType::Real)
      throw std::invalid_argument("Toshiba SQBM+ qplib format cannot handle variables with types except Binary and Real");
    // Each Binary id is listed with type 1, while a Real variable keeps the default 0 from the
    // header.
    if (r->type == VariableType::Binary) binary.push_back(r->id);
  }
  if (binary.empty()) return;
  text.Line("{} # number of non-default variable types", binary.size());
  for (const std::uint32_t id : binary) text.Line("{} 1", id + 1);
}

// The sections after the objective's: constraints, bounds and types, as the letters ask.
void WriteTail(QplibText& text, const Letters& letters, const QplibSplit& split, const VariableList& variables,
               bool pubo) {
  // Without a Real variable there is no bound section to refuse an Ising or Integer variable, which
  // the server would read as Binary: refuse it here.
  if (letters.variables == 'B' && (variables.has(VariableType::Ising) || variables.has(VariableType::Integer)))
    throw std::invalid_argument("Toshiba SQBM+ Qplib format can handle binary and continuous (real) variables only");
  // The constraint section appears only outside pubo and only when at least one row exists.
  if (!pubo && letters.constraints == 'L') WriteConstraints(text, split);
  if (letters.variables != 'B') WriteBounds(text, variables);
  if (letters.variables == 'G') WriteTypes(text, variables);
}

void CheckVariableCount(const VariableList& variables) {
  // A largest id of 0 means a single variable: ids {0} are refused and {0, 1} pass with a count of
  // 2.
  if (variables.empty() || variables.largest_id() == 0 || variables.largest_id() > kMaxVariableId)
    throw std::invalid_argument(kVariableCount);
}

}  // namespace

ToshibaBody MakeQplibBody(const Poly& objective, std::span<const SharedConstraint> constraints, bool pubo) {
  QplibSplit split = SplitConstraints(constraints, pubo);
  // Penalties and objective form one polynomial; after the move, split keeps only its rows.
  Poly combined = std::move(split.penalty_sum);
  combined += objective;
  VariableList variables;
  variables.AddPoly(combined);
  variables.AddConstraints(constraints);
  variables.Finish();
  // Thrown only when nothing but a constant is left and every constraint is always satisfied.
  if (combined.is_constant() && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kToshibaNoVariables);
  const ToshibaDegrees degrees = detail::ToshibaDegreeVector(combined);
  if (!pubo && !detail::FitsWithin(degrees, {2, 0, 0, 2}))
    throw std::invalid_argument(
        "the degree of the penalty polynomial is too high to solve; A quadratic polynomial is required in qplib "
        "solver API");
  if (pubo && !detail::FitsWithin(degrees, {4, 0, 0, 4}))
    throw std::invalid_argument(
        "the degree of the penalty polynomial is too high to solve; A quartic polynomial is required in pubo solver "
        "API");

  // The terms by degree, each list in term order.
  std::array<std::vector<const Term*>, 5> by_degree;
  double constant = 0.0;
  // A constant term goes into the offset, and every other term is bucketed by degree as a pointer
  // into combined, which outlives these lists.
  for (const Term& term : combined) {
    if (term.first.empty()) {
      constant += term.second;
    } else if (term.first.size() <= 4) {
      by_degree[term.first.size()].push_back(&term);
    }
  }

  const Letters letters = LettersOf(variables, split);
  QplibText text;
  // A size estimate of about 40 bytes per term plus a fixed header allowance.
  text.buffer().reserve(256 + combined.size() * 40);
  // Has to run before WriteHeader, because largest_id needs a non-empty list.
  CheckVariableCount(variables);
  WriteHeader(text, letters, variables.largest_id() + 1, split.rows.size(), pubo);
  if (by_degree[2].empty()) {
    WriteNoQuadratic(text);
  } else {
    text.Line("{} # number of quadratic terms in objective", by_degree[2].size());
    // The coefficient is doubled to offset the one-half that QPLIB puts in front of the quadratic
    // part: 3 x0 x1 is written as "2 1 6".
    for (const Term* t : by_degree[2]) TermLine(text.buffer(), t->first, 2.0 * t->second);
  }
  if (pubo) {
    const std::size_t count = by_degree[3].size() + by_degree[4].size();
    if (count == 0) {
      WriteNoPubo(text);
    } else {
      text.Line("{} # number of pubo terms in objective", count);
      // Cubic and quartic coefficients are scaled by 3! = 6 and 4! = 24, in the same way the
      // quadratic ones are scaled by 2! = 2.
      for (const Term* t : by_degree[3]) TermLine(text.buffer(), t->first, 6.0 * t->second);
      for (const Term* t : by_degree[4]) TermLine(text.buffer(), t->first, 24.0 * t->second);
    }
  }
  text.Line("{} # number of non-default linear coefficients in objective", by_degree[1].size());
  for (const Term* t : by_degree[1]) TermLine(text.buffer(), t->first, t->second);
  WriteTail(text, letters, split, variables, pubo);

  ToshibaBody out;
  // The constant is not written into the text, so the caller adds this offset back.
  out.offset = constant;
  out.body = text.Take();
  return out;
}

namespace {

// The quadratic coefficients of one unordered pair {i, j} (i < j): D[i][j] (upper) and D[j][i]
// (lower), summed apart as a dense table would, so the text does not depend on the storage.
struct PairSums {
  double upper = 0.0;
  double lower = 0.0;
};

// Puts i in the high 32 bits and j in the low ones; for example, PairKey(1, 2) = (1 << 32) | 2.
std::uint64_t PairKey(std::uint32_t i, std::uint32_t j) { return (static_cast<std::uint64_t>(i) << 32) | j; }

}  // namespace

ToshibaBody MakeQplibBody(const Matrix& objective, std::span<const SharedConstraint> constraints, bool pubo) {
  const QplibSplit split = SplitConstraints(constraints, pubo);
  VariableList variables;
  variables.AddMatrix(objective);
  variables.AddConstraints(constraints);
  variables.AddPoly(split.penalty_sum);
  variables.Finish();
  // For a matrix, the model counts as trivial only when no variable is referenced at all.
  if (variables.empty()) throw TrivialModelError(kToshibaNoVariables);
  const ToshibaDegrees degrees = detail::ToshibaDegreeVector(split.penalty_sum);
  if (!pubo && !detail::FitsWithin(degrees, {2, 0, 0, 2}))
    throw std::invalid_argument(
        "the degree of the penalty polynomial is too high to solve; A quadratic penalty is required in qplib solver "
        "API");
  if (pubo && !detail::FitsWithin(degrees, {4, 0, 0, 4}))
    throw std::invalid_argument(
        "the degree of the penalty polynomial is too high to solve; A quartic penalty is required in pubo solver API");
  CheckVariableCount(variables);

  // The coefficients accumulate sparsely (a dense d x d table would need 8 d^2 bytes): pairs in a
  // hash map, the diagonal and the linear part by id.
  const std::size_t n = objective.num_variables();
  const std::uint32_t f = objective.first_variable_id;
  ToshibaBody out;
  std::unordered_map<std::uint64_t, PairSums> pairs;
  std::unordered_map<std::uint32_t, double> diagonal;
  std::unordered_map<std::uint32_t, double> linear;
  for (std::size_t r = 0; r < n; ++r) {
    const auto i = static_cast<std::uint32_t>(f + r);
    for (std::size_t c = 0; c < n; ++c) {
      // Each nonzero entry is summed into its unordered pair. With f = 0, q(0,1) = 1 and q(1,0) =
      // 2 give pair {0,1} an upper of 1 and a lower of 2, so the sum is 3.
      const double q = objective.quadratic_at(r, c);
      if (q == 0.0) continue;
      const auto j = static_cast<std::uint32_t>(f + c);
      if (i == j) {
        diagonal[i] += q;
      } else if (i < j) {
        pairs[PairKey(i, j)].upper += q;
      } else {
        pairs[PairKey(j, i)].lower += q;
      }
    }
    const double p = objective.linear_at(r);
    if (p != 0.0) linear[i] += p;
  }
  // The offset collects the matrix constant plus each penalty constant.
  out.offset += objective.constant;
  std::vector<const Term*> higher;
  for (const Term& term : split.penalty_sum) {
    const Symbols& key = term.first;
    const double c = term.second;
    if (key.empty()) {
      out.offset += c;
    } else if (key.size() == 1) {
      // A linear penalty term is merged by id with the matrix's linear part.
      linear[key[0]] += c;
    } else if (key.size() == 2) {
      if (key[0] == key[1]) {
        diagonal[key[0]] += c;
      } else {
        pairs[PairKey(key[0], key[1])].upper += c;
      }
    } else if (pubo) {
      // Cubic and quartic penalty terms survive only in pubo mode and keep their term order.
      higher.push_back(&term);
    } else {
      throw std::invalid_argument("Too high degree for qplib solver, which can receive quadratic terms");
    }
  }

  // Quadratic entries in row order (row i, columns j <= i); the diagonal of a Binary variable is
  // linear (x = x^2).
  struct Entry {
    std::uint32_t i, j;
    double s;
  };
  std::vector<Entry> entries;
  entries.reserve(pairs.size() + diagonal.size());
  const VariableAllocator& allocator = *objective.allocator;
  for (const auto& [key, sums] : pairs) {
    const double s = sums.lower + sums.upper;
    // A pair whose upper and lower parts cancel, such as 1 and -1, is left out.
    if (std::abs(s) >= kMinNormal)
      entries.push_back({static_cast<std::uint32_t>(key & 0xFFFFFFFFu), static_cast<std::uint32_t>(key >> 32), s});
  }
  for (const auto& [i, d] : diagonal) {
    // For a Binary variable x^2 = x, so its diagonal is added to the linear coefficient. Ids
    // outside the allocator stay quadratic.
    if (i < allocator.size() && allocator[i].type == VariableType::Binary) {
      linear[i] += d;
    } else if (std::abs(d) >= kMinNormal) {
      entries.push_back({i, i, d});
    }
  }
  // The order of unordered_map is unspecified, so sorting makes the text the same from run to run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  std::vector<std::pair<std::uint32_t, double>> linear_entries;
  linear_entries.reserve(linear.size());
  for (const auto& [i, e] : linear)
    if (std::abs(e) >= kMinNormal) linear_entries.emplace_back(i, e);
  // The pairs are sorted by id, as ids are unique map keys.
  std::sort(linear_entries.begin(), linear_entries.end());

  const Letters letters = LettersOf(variables, split);
  QplibText text;
  text.buffer().reserve(256 + (entries.size() + linear_entries.size()) * 40);
  WriteHeader(text, letters, variables.largest_id() + 1, split.rows.size(), pubo);
  if (entries.empty()) {
    WriteNoQuadratic(text);
  } else {
    text.Line("{} # number of quadratic terms in objective", entries.size());
    // Doubled for the same one-half factor as in the Poly form.
    for (const Entry& e : entries) text.Line("{} {} {:.16g}", e.i + 1, e.j + 1, 2.0 * e.s);
  }
  if (pubo) {
    if (higher.empty()) {
      WriteNoPubo(text);
    } else {
      text.Line("{} # number of pubo terms in objective", higher.size());
      // Three-variable terms are scaled by 6 and four-variable terms by 24.
      for (const Term* t : higher) TermLine(text.buffer(), t->first, (t->first.size() == 3 ? 6.0 : 24.0) * t->second);
    }
  }
  text.Line("{} # number of non-default linear coefficients in objective", linear_entries.size());
  for (const auto& [i, e] : linear_entries) text.Line("{} {:.16g}", i + 1, e);
  WriteTail(text, letters, split, variables, pubo);
  out.body = text.Take();
  return out;
}

}  // namespace libtavo
