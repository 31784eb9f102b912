/*
 * Builds and reads the quadratic form of a Matrix, where flat position k always stands for
 * variable first_variable_id + k. The constructor sizes Q and p from the shape and checks that the
 * allocator holds a record for every covered id. VariableArray builds one monomial per variable
 * once and caches it. ToPoly turns coefficients into polynomial terms and skips those within
 * kTolerance of zero, while Evaluate sums every coefficient against a table of values.
 */
#include "core/model/matrix.hpp"

#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Not within 1e-10 of 0 (NaN included).
inline bool Counts(double x) noexcept { return !(std::fabs(x) <= kTolerance); }

inline Symbols Pair(std::uint32_t a, std::uint32_t b) {
  return Symbols(Symbols::container_type{a, b}, false);
}

inline Symbols Single(std::uint32_t a) { return Symbols(Symbols::container_type{a}, false); }

}  // namespace

Matrix::Matrix(AllocatorPtr allocator_, std::uint32_t first_variable_id_, std::span<const std::size_t> shape)
    : first_variable_id(first_variable_id_), allocator(std::move(allocator_)) {
  // Q's shape is the shape written twice: shape {2, 3} gives {2, 3, 2, 3}, that is 6 x 6 = 36
  // values.
  CoefficientArray::shape_type linear_shape(shape.begin(), shape.end());
  CoefficientArray::shape_type quadratic_shape(linear_shape);
  quadratic_shape.insert(quadratic_shape.end(), shape.begin(), shape.end());
  quadratic = CoefficientArray(quadratic_shape, 0.0);
  linear = CoefficientArray(linear_shape, 0.0);
  if (!allocator) throw std::invalid_argument(kNullAllocator);
  const std::size_t n = num_variables();
  // The last covered id is first_variable_id + n - 1, computed in 64 bits so it cannot wrap. For
  // example, first id 5 and n 3 need at least 8 records. A shape with a zero extent gives n 0 and
  // skips the check.
  if (n > 0 && static_cast<std::uint64_t>(first_variable_id) + n - 1 >= allocator->size())
    throw std::invalid_argument(kInvalidAllocator);
}

const PolyArray& Matrix::VariableArray() const {
  if (variable_array_cache) return *variable_array_cache;
  const ArrayShape s = shape();
  PolyArray array = CreatePolyArray(s);
  std::uint32_t id = first_variable_id;
  // Ids are handed out in the order ForEachElement visits the elements.
  ForEachElement(array, [&](Poly& element) { element = Poly(allocator, Single(id++)); });
  variable_array_cache = std::move(array);
  return *variable_array_cache;
}

Poly Matrix::ToPoly() const {
  const std::size_t n = num_variables();
  const double* q = quadratic.data();
  const double* p = linear.data();
  Poly result;
  result.set_allocator(allocator);
  TermMap& terms = result.terms();

  // Starts at 1 to leave room for the constant; this is only an upper bound, since the two
  // triangles of Q merge into one term.
  std::size_t nonzero = 1;
  for (std::size_t i = 0; i < n * n; ++i) nonzero += Counts(q[i]);
  for (std::size_t k = 0; k < n; ++k) nonzero += Counts(p[k]);
  terms.reserve(nonzero);

  const VariableAllocator& records = *allocator;
  for (std::size_t r = 0; r < n; ++r) {
    const auto vr = static_cast<std::uint32_t>(first_variable_id + r);
    const double* row = q + r * n;
    // Entries below and above the diagonal are both keyed with the lower id first, so Q[r][c] and
    // Q[c][r] add into the same term.
    for (std::size_t c = 0; c < r; ++c)
      if (Counts(row[c])) terms.add(Pair(static_cast<std::uint32_t>(first_variable_id + c), vr), row[c]);
    if (Counts(row[r])) {
      // x times x is reduced by the variable's kind: a binary square is x itself, an Ising square
      // is 1, and other kinds keep the square.
      switch (records[vr].type) {
        case VariableType::Binary: terms.add(Single(vr), row[r]); break;
        case VariableType::Ising: terms.add(Symbols(), row[r]); break;
        default: terms.add(Pair(vr, vr), row[r]); break;
      }
    }
    for (std::size_t c = r + 1; c < n; ++c)
      if (Counts(row[c])) terms.add(Pair(vr, static_cast<std::uint32_t>(first_variable_id + c)), row[c]);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (Counts(p[k])) terms.add(Single(static_cast<std::uint32_t>(first_variable_id + k)), p[k]);
  if (Counts(constant)) terms.add(Symbols(), constant);
  return result;
}

double Matrix::Evaluate(std::span<const double> values, std::optional<double> default_value) const {
  const std::size_t n = num_variables();
  // The table is indexed by variable id, so it must reach id first_variable_id + n - 1.
  if (values.size() < static_cast<std::size_t>(first_variable_id) + n) throw std::invalid_argument(kValuesTooShort);
  const VariableAllocator& records = *allocator;
  std::vector<double> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double v = values[first_variable_id + k];
    // A NaN entry means no value: the argument default comes first, then the variable's own
    // default.
    x[k] = !std::isnan(v) ? v : default_value ? *default_value : records[first_variable_id + k].default_value();
  }
  const double* q = quadratic.data();
  const double* p = linear.data();
  double sum = constant;
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i];
    const VariableRecord& record = records[first_variable_id + i];
    // The domain check runs once per covered variable, after any default has been applied.
    if (!record.IsValidValue(xi)) warn(fmt::format("Substituting variable {} with {} is out of bounds.", record.name, xi));
    const double* row = q + i * n;
    // Both triangles are summed in full. Example: x = (1, 2) and Q = [[0, 1], [3, 0]] give 2·1·1 +
    // 1·2·3 = 8.
    for (std::size_t j = 0; j < n; ++j) sum = sum + (x[j] * xi) * row[j];
    sum = xi * p[i] + sum;
  }
  return sum;
}

std::vector<VariableRecord> Matrix::GetVariables() const {
  const std::size_t n = num_variables();
  const auto& records = allocator->variables();
  // The range relies on the constructor's check that the allocator holds every covered record.
  return std::vector<VariableRecord>(records.begin() + first_variable_id, records.begin() + first_variable_id + n);
}

bool Matrix::operator==(const Matrix& other) const {
  return quadratic == other.quadratic && linear == other.linear && constant == other.constant &&
         first_variable_id == other.first_variable_id && allocator == other.allocator;
}

}  // namespace libtavo
