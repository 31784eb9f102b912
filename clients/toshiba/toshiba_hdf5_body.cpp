/*
 * Turns a polynomial or matrix objective, with or without constraints, into the bytes of an
 * in-memory HDF5 file, with the constant term returned apart as an offset. A quadratic polynomial
 * becomes a CSR matrix under "/qubo" and a matrix becomes a dense square table. With constraints,
 * the linear ones become CSR coefficient rows with lower and upper bounds, and the others add
 * their weighted penalties to the objective, whose values are then doubled. A "/linear" vector of
 * zeros is also written. Every file is built while holding the one mutex from ToshibaHdf5Mutex.
 */
#include "clients/toshiba/hdf5_memory_file.hpp"
#include "clients/toshiba/toshiba_request.hpp"
#include "core/runtime/diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace libtavo {

namespace detail {

// Gives, per variable type, the highest term degree that a variable of that type occurs in,
// skipping the constant term. For example, x*y with x of type 0 and y of type 1 gives {2, 2, 0,
// 0}.
ToshibaDegrees ToshibaDegreeVector(const Poly& poly) {
  ToshibaDegrees degrees{};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    if (key.empty()) continue;
    // Degrees are capped at 5, so any term of degree 5 or more counts as 5.
    const int degree = static_cast<int>(std::min<std::size_t>(key.size(), 5));
    for (const Symbols::index_type id : key) {
      // The check sits inside the loop, so a null allocator is only an error when the polynomial
      // has a variable.
      if (allocator == nullptr) throw std::invalid_argument("a polynomial with variables has no variable allocator");
      int& d = degrees[static_cast<std::size_t>(allocator->at(id).type)];
      d = std::max(d, degree);
    }
  }
  return degrees;
}

// Compares slot by slot; one slot above its bound fails the whole vector.
bool FitsWithin(const ToshibaDegrees& degrees, const ToshibaDegrees& bound) noexcept {
  for (std::size_t k = 0; k < degrees.size(); ++k)
    if (degrees[k] > bound[k]) return false;
  return true;
}

// A polynomial that holds only a zero constant counts as zero, as an empty one does.
bool IsZeroPoly(const Poly& poly) noexcept {
  if (poly.empty()) return true;
  return poly.size() == 1 && poly.begin()->first.empty() && IsZero(poly.begin()->second);
}

}  // namespace detail

namespace {

using detail::ToshibaDegrees;

constexpr ToshibaDegrees kBinaryQuadratic{2, 0, 0, 0};
constexpr ToshibaDegrees kBinaryLinear{1, 0, 0, 0};

// Entries (column, value) grouped into rows; each row sorted by column, then laid out as CSR.
struct RowEntries {
  // The number of entries in each row, indexed by row; Add grows it on demand.
  std::vector<std::uint32_t> counts;
  std::vector<std::pair<std::uint32_t, float>> entries;
  std::vector<std::uint32_t> rows;  // the row of each entry, in arrival order

  void Add(std::uint32_t row, std::uint32_t column, float value) {
    if (row >= counts.size()) counts.resize(static_cast<std::size_t>(row) + 1, 0);
    ++counts[row];
    rows.push_back(row);
    entries.emplace_back(column, value);
  }

  // A counting sort: prefix sums of counts give indptr, then each entry goes to its row's next
  // free slot, and each row is sorted by column. For example, Add(1,3,a), Add(0,2,b), Add(1,0,c)
  // give indptr [0,1,3], indices [2,0,3] and data [b,c,a].
  ToshibaSQBM2ClientCsrMatrix Build() const {
    ToshibaSQBM2ClientCsrMatrix csr;
    csr.indptr.assign(counts.size() + 1, 0);
    for (std::size_t r = 0; r < counts.size(); ++r) csr.indptr[r + 1] = csr.indptr[r] + counts[r];
    std::vector<std::pair<std::uint32_t, float>> placed(entries.size());
    // The start of each row, advanced as that row's entries are placed.
    std::vector<std::uint32_t> cursor(csr.indptr.begin(), csr.indptr.end() - 1);
    for (std::size_t k = 0; k < entries.size(); ++k) placed[cursor[rows[k]]++] = entries[k];
    for (std::size_t r = 0; r < counts.size(); ++r) {
      // std::sort is not stable, so two entries with the same column keep no fixed order.
      std::sort(placed.begin() + csr.indptr[r], placed.begin() + csr.indptr[r + 1],
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    csr.indices.reserve(placed.size());
    csr.data.reserve(placed.size());
    for (const auto& [column, value] : placed) {
      csr.indices.push_back(column);
      csr.data.push_back(value);
    }
    return csr;
  }
};

// The constraints linear in Binary variables stay constraints; the weighted penalties of the others
// are summed.
struct ClassifiedConstraints {
  std::vector<const Constraint*> kept;
  Poly penalty_sum;
};

// A constraint whose left side has degree at most 1 in the first type slot, and none in the
// others, is kept as a row. For any other constraint, only its weighted penalty is used, and
// outside a converted model that penalty must be at most quadratic in that slot.
ClassifiedConstraints Classify(std::span<const SharedConstraint> constraints, bool converted) {
  ClassifiedConstraints out;
  for (const SharedConstraint& c : constraints) {
    if (detail::FitsWithin(detail::ToshibaDegreeVector(c->conditional().left), kBinaryLinear)) {
      out.kept.push_back(c.get());
      continue;
    }
    const Poly& penalty = *c->weighted_penalty();
    if (!converted && !detail::FitsWithin(detail::ToshibaDegreeVector(penalty), kBinaryQuadratic))
      throw std::invalid_argument(kToshibaPenaltyDegree);
    out.penalty_sum += penalty;
  }
  return out;
}

// Both storage flags follow compress; WriteDenseMatrix instead sets the first flag always.
Hdf5MemoryFile::Storage Stored(bool compress) { return {compress, compress}; }

void WriteCsr(Hdf5MemoryFile& file, const std::string& group, const ToshibaSQBM2ClientCsrMatrix& csr, bool compress) {
  file.CreateGroup(group);
  const std::uint64_t nnz = csr.data.size();
  const std::uint64_t rows = csr.indptr.size();
  // Each dataset is one-dimensional. indptr's length is the row count plus one.
  file.WriteFloats(group + "/data", csr.data, std::span(&nnz, 1), Stored(compress), "csr");
  file.WriteUint32s(group + "/indptr", csr.indptr, std::span(&rows, 1), Stored(compress));
  file.WriteUint32s(group + "/indices", csr.indices, std::span(&nnz, 1), Stored(compress));
}

void WriteDenseVector(Hdf5MemoryFile& file, const std::string& group, std::span<const float> values, bool compress) {
  file.CreateGroup(group);
  const std::uint64_t n = values.size();
  file.WriteFloats(group + "/data", values, std::span(&n, 1), Stored(compress), "dense");
}

void WriteDenseMatrix(Hdf5MemoryFile& file, const std::string& group, std::span<const float> table, std::size_t a,
                      bool compress) {
  file.CreateGroup(group);
  const std::uint64_t dims[2] = {a, a};
  file.WriteFloats(group + "/data", table, dims, {true, compress}, "dense");
}

// The dense a x a table of a matrix objective: row f + d holds, left of the diagonal, the pair
// coefficients with the smaller ids (the upper triangle alone when `converted`, both triangles
// summed otherwise), and on the diagonal the square plus the linear coefficient.
std::vector<float> MakeDense(const Matrix& matrix, std::size_t a, bool converted, bool double_values, double& offset) {
  // Cells for ids below first_variable_id, and beyond the matrix's own variables, stay zero.
  std::vector<float> table(a * a, 0.0f);
  const std::size_t n = matrix.num_variables();
  const std::size_t f = matrix.first_variable_id;
  // Doubling happens after the cast to float.
  const auto scaled = [double_values](double v) {
    const float x = static_cast<float>(v);
    return double_values ? x + x : x;
  };
  for (std::size_t d = 0; d < n; ++d) {
    // Points at column f of row f + d, so row[k] is the cell for variable ids (f + d, f + k). For
    // example, with f = 1, n = 2 and a = 3, the pair (0,1) lands at table[2*3 + 1].
    float* row = table.data() + (f + d) * a + f;
    for (std::size_t k = 0; k < d; ++k)
      row[k] = scaled(converted ? matrix.quadratic_at(k, d) : matrix.quadratic_at(d, k) + matrix.quadratic_at(k, d));
    row[d] = scaled(matrix.quadratic_at(d, d) + matrix.linear_at(d));
  }
  // Assigned, not added, so callers that add penalty constants must do so after this call.
  offset = matrix.constant;
  return table;
}

// Checks only the variables from first_variable_id on, and throws the caller's message.
void CheckBinaryMatrix(const Matrix& matrix, const char* message) {
  const std::size_t f = matrix.first_variable_id;
  for (std::size_t k = 0; k < matrix.num_variables(); ++k) {
    if (matrix.allocator->at(static_cast<std::uint32_t>(f + k)).type != VariableType::Binary)
      throw std::invalid_argument(message);
  }
}

}  // namespace

// Added rows are empty: they repeat the last indptr value. indptr must hold at least one value.
void ToshibaSQBM2ClientCsrMatrix::Resize(std::size_t rows) {
  if (rows + 1 < indptr.size()) throw std::invalid_argument("new matrix size is smaller than current one");
  indptr.resize(rows + 1, indptr.back());
}

// Row r is constraint r. The constant of the left side moves to the bounds, so for x + y + 2 <= 5
// the row is x + y with bounds (-inf, 3].
ToshibaConstraintRows::ToshibaConstraintRows(std::span<const Constraint* const> constraints) {
  RowEntries entries;
  lower.reserve(constraints.size());
  upper.reserve(constraints.size());
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < constraints.size(); ++r) {
    const Conditional& conditional = constraints[r]->conditional();
    float e = 0.0f;
    for (const auto& [key, coefficient] : conditional.left) {
      if (key.empty()) {
        e = static_cast<float>(coefficient);
      } else if (key.size() == 1) {
        entries.Add(static_cast<std::uint32_t>(r), key[0], static_cast<float>(coefficient));
        num_columns = std::max<std::size_t>(num_columns, static_cast<std::size_t>(key[0]) + 1);
      } else {
        throw std::invalid_argument("Constraint must be linear");
      }
    }
    // Gives a constraint with no linear term its own empty row, including a trailing one.
    if (entries.counts.size() <= r) entries.counts.resize(r + 1, 0);
    const float b = static_cast<float>(conditional.right);
    const float b0 = static_cast<float>(conditional.lower);
    // The equal bounds fit an equality and any operator not handled below.
    float lo = b - e, hi = b - e;
    switch (conditional.op) {
      case ConditionalOperator::LE: lo = -kInf; break;
      case ConditionalOperator::GE: hi = kInf; break;
      case ConditionalOperator::LT:
        lo = -kInf;
        // The strict operators shift the bound by 1e-10, computed in float arithmetic.
        hi = (b + static_cast<float>(-1e-10)) - e;
        break;
      case ConditionalOperator::GT:
        lo = (b + static_cast<float>(1e-10)) - e;
        hi = kInf;
        break;
      // Between: lower is the constraint's lower value and upper is its right side, both less the
      // constant.
      case ConditionalOperator::BW: lo = b0 - e; break;
      default: break;
    }
    lower.push_back(lo);
    upper.push_back(hi);
  }
  coeff = entries.Build();
}

// offset is added to, not set, so the caller starts it. Constants are added unscaled in double
// precision, while doubling applies to the float coefficients only.
ToshibaSQBM2ClientCsrMatrix MakeToshibaCsr(const Poly& poly, bool double_values, double& offset) {
  RowEntries entries;
  entries.entries.reserve(poly.size());
  entries.rows.reserve(poly.size());
  for (const auto& [key, coefficient] : poly) {
    float value = static_cast<float>(coefficient);
    if (double_values) value = value + value;
    if (key.empty()) {
      offset += coefficient;
    } else if (key.size() == 1) {
      entries.Add(key[0], key[0], value);
    } else if (key.size() == 2) {
      // A pair term goes to row key[1] and column key[0]. Linear terms sit on the diagonal.
      entries.Add(key[1], key[0], value);
    } else {
      throw std::invalid_argument("Input polynomial must be quadratic");
    }
  }
  return entries.Build();
}

ForkHeldMutex& ToshibaHdf5Mutex() {
  static auto* const mutex = new ForkHeldMutex();  // never destroyed: workers may build bodies at exit
  return *mutex;
}

namespace {

// The file of a body with constraints: "/qubo" written by write_qubo(file), "/linear" of n zeros and
// the constraint rows.
template <class WriteQubo>
std::string ConstrainedImage(WriteQubo&& write_qubo, std::size_t n, const ToshibaConstraintRows& rows, bool compress) {
  // The zero vector is built before the lock is taken. Everything that touches the HDF5 file runs
  // under it.
  const std::vector<float> linear(n, 0.0f);
  std::lock_guard lock(ToshibaHdf5Mutex());
  Hdf5MemoryFile file;
  write_qubo(file);
  WriteDenseVector(file, "/linear", linear, compress);
  WriteCsr(file, "/constraints/coeff", rows.coeff, compress);
  WriteDenseVector(file, "/constraints/lower", rows.lower, compress);
  WriteDenseVector(file, "/constraints/upper", rows.upper, compress);
  return file.Image();
}

}  // namespace

// Outside a converted model, a constant objective is trivial, and any term above quadratic degree
// in the first type slot is refused.
ToshibaBody MakeHdf5Body(const Poly& objective, bool converted, bool compress) {
  if (!converted) {
    if (objective.is_constant()) throw TrivialModelError(kToshibaNoVariables);
    if (!detail::FitsWithin(detail::ToshibaDegreeVector(objective), kBinaryQuadratic))
      throw std::invalid_argument(kToshibaObjectiveDegree);
  }
  ToshibaBody out;
  const ToshibaSQBM2ClientCsrMatrix csr = MakeToshibaCsr(objective, false, out.offset);
  std::lock_guard lock(ToshibaHdf5Mutex());
  Hdf5MemoryFile file;
  WriteCsr(file, "/qubo", csr, compress);
  out.body = file.Image();
  return out;
}

ToshibaBody MakeHdf5BodyWithConstraints(const Poly& objective, std::span<const SharedConstraint> constraints,
                                        bool converted, bool compress) {
  if (!converted) {
    // With constraints, the model is trivial only when the objective is constant and every
    // constraint always holds.
    if (objective.is_constant() && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kToshibaNoVariables);
    if (!detail::FitsWithin(detail::ToshibaDegreeVector(objective), kBinaryQuadratic))
      throw std::invalid_argument(kToshibaObjectiveDegree);
    SharedAllocator(objective.allocator(), constraints);
  }
  ClassifiedConstraints classified = Classify(constraints, converted);
  Poly matrix_poly = objective;
  if (!detail::IsZeroPoly(classified.penalty_sum)) matrix_poly += classified.penalty_sum;

  ToshibaBody out;
  // The merged objective is doubled; out.offset collects the constants of the objective and
  // penalties, undoubled.
  ToshibaSQBM2ClientCsrMatrix qubo = MakeToshibaCsr(matrix_poly, true, out.offset);
  const ToshibaConstraintRows rows(classified.kept);
  const std::size_t l = qubo.rows();
  const std::size_t h = rows.num_columns;
  // Makes the matrix at least as wide as the constraint columns. An empty objective gets one extra
  // row, at id h, for the entry below. For example, h = 3 gives m = 4 and indptr [0,0,0,0,1].
  const std::size_t m = l > 0 ? std::max(l, h) : h + 1;
  qubo.Resize(m);
  if (l == 0) {
    // A model whose objective is empty gets one entry on a variable beyond the constraints'.
    qubo.data.push_back(1.0f);
    // Every row before the last is empty, so setting the last indptr to 1 places this entry at (h,
    // h).
    qubo.indices.push_back(static_cast<std::uint32_t>(h));
    qubo.indptr.back() = 1;
  }
  out.body =
      ConstrainedImage([&](Hdf5MemoryFile& file) { WriteCsr(file, "/qubo", qubo, compress); }, m, rows, compress);
  return out;
}

// Outside a converted model, the matrix must have variables, all Binary. A nonzero first id only
// warns, since the table then starts with that many zero rows and columns.
ToshibaBody MakeHdf5Body(const Matrix& objective, bool converted, bool compress) {
  const std::size_t n = objective.num_variables();
  const std::size_t f = objective.first_variable_id;
  if (!converted) {
    if (n == 0) throw TrivialModelError(kToshibaNoVariables);
    CheckBinaryMatrix(objective, kToshibaObjectiveDegree);
    if (f != 0) warn(kToshibaFirstIdWarning);
  }
  ToshibaBody out;
  const std::size_t a = n + f;
  const std::vector<float> table = MakeDense(objective, a, converted, false, out.offset);
  std::lock_guard lock(ToshibaHdf5Mutex());
  Hdf5MemoryFile file;
  WriteDenseMatrix(file, "/qubo", table, a, compress);
  out.body = file.Image();
  return out;
}

ToshibaBody MakeHdf5BodyWithConstraints(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                        bool converted, bool compress) {
  const std::size_t n = objective.num_variables();
  const std::size_t f = objective.first_variable_id;
  if (!converted) {
    if (n == 0 && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kToshibaNoVariables);
    CheckBinaryMatrix(objective, kToshibaMatrixDegree);
    SharedAllocator(objective.allocator, constraints);
    if (f != 0) warn(kToshibaFirstIdWarning);
  }
  const ClassifiedConstraints classified = Classify(constraints, converted);
  const ToshibaConstraintRows rows(classified.kept);
  const bool has_penalty = !detail::IsZeroPoly(classified.penalty_sum);
  // The table must also cover every constraint column and, for penalty terms, the last id of each
  // key.
  std::size_t a = std::max(n + f, rows.num_columns);
  if (has_penalty) {
    for (const auto& [key, coefficient] : classified.penalty_sum)
      if (!key.empty()) a = std::max<std::size_t>(a, static_cast<std::size_t>(key[key.size() - 1]) + 1);
  }
  ToshibaBody out;
  // Matrix values are doubled here, so the penalty terms below are doubled too to stay in scale.
  std::vector<float> table = MakeDense(objective, a, converted, true, out.offset);
  if (has_penalty) {
    for (const auto& [key, coefficient] : classified.penalty_sum) {
      const float doubled = static_cast<float>(2.0 * coefficient);
      if (key.empty()) {
        // Added after MakeDense has set the offset to the matrix's constant.
        out.offset += coefficient;
      } else if (key.size() == 1) {
        table[static_cast<std::size_t>(key[0]) * a + key[0]] += doubled;
      } else if (key.size() == 2) {
        // As in MakeToshibaCsr, a pair goes to row key[1] and column key[0].
        table[static_cast<std::size_t>(key[1]) * a + key[0]] += doubled;
      } else {
        // Reachable for a converted model, since Classify checks penalty degrees only when not
        // converted.
        throw std::invalid_argument(kToshibaPenaltyDegree);
      }
    }
  }
  out.body = ConstrainedImage([&](Hdf5MemoryFile& file) { WriteDenseMatrix(file, "/qubo", table, a, compress); }, a,
                              rows, compress);
  return out;
}

}  // namespace libtavo
