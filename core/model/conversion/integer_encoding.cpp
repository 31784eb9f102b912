// Encoding of bounded Integer variables by new Binary variables.
#include "core/model/conversion/conversion_state.hpp"
#include "core/runtime/interrupt.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

// Thrown by SlotEncoder::EncodingOf when an Integer variable lacks a bound, before
// IntegerEncodingRange would dereference it.
constexpr const char* kInfiniteBounds =
    "The conversion from Integer variables to Binary variables does not support infinite bounds";

// 2^63 as a double: the integer bounds of an encoding must lie in [-2^63, 2^63).
constexpr double kTwo63 = 9223372036854775808.0;

// The smallest k with k(k+1)/2 >= d, from the double formula with an exact correction.
std::uint64_t LinearCount(std::uint64_t d) {
  // For d = 10 this gives sqrt(20.25) - 0.5 = 4, and triangle(4) = 10; the loops below repair
  // double rounding for large d.
  auto k = static_cast<std::uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(d) + 0.25) - 0.5));
  // The product is taken in 128 bits so x(x+1) cannot overflow.
  const auto triangle = [](std::uint64_t x) { return static_cast<unsigned __int128>(x) * (x + 1) / 2; };
  while (triangle(k) < d) ++k;
  while (k > 0 && triangle(k - 1) >= d) --k;
  return k;
}

// For d = 5 this is 3, and 2^b - 1 >= d always holds.
std::uint64_t BitLength(std::uint64_t d) { return static_cast<std::uint64_t>(std::bit_width(d)); }

}  // namespace

// Both bounds must be present. They are rounded inward, so 0.5 and 3.7 give 1 to 3, and the
// negated test also rejects NaN.
std::pair<double, double> IntegerEncodingRange(const VariableRecord& record) {
  const double lower = std::ceil(*record.lower_bound);
  const double upper = std::floor(*record.upper_bound);
  if (!(lower <= upper))
    throw std::invalid_argument(fmt::format("Integer variable {} has no integer value between its bounds {} and {}",
                                            record.name, *record.lower_bound, *record.upper_bound));
  // Keeps both ends representable as int64 for the casts in EncodeIntegerVariable.
  if (lower < -kTwo63 || upper >= kTwo63)
    throw std::invalid_argument(
        fmt::format("The bounds of Integer variable {} are too large to encode: {} and {}", record.name,
                    *record.lower_bound, *record.upper_bound));
  return {lower, upper};
}

// Returns lower plus k new Binary variables whose coefficients sum to d = upper - lower. For 2 to
// 7, d = 5, Default picks Linear with k = 3, and the result is 2 + x1 + 2x2 + 2x3.
Poly EncodeIntegerVariable(double lower, double upper, IntegerEncodingMethod method, const AllocatorPtr& allocator) {
  if (static_cast<std::uint32_t>(method) > static_cast<std::uint32_t>(IntegerEncodingMethod::Default))
    throw std::logic_error("Unknown IntegerEncodingMethod");
  Poly result(lower, allocator);
  // The subtraction wraps in unsigned arithmetic, so even the widest allowed span fits in d.
  const std::uint64_t d =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(upper)) - static_cast<std::uint64_t>(static_cast<std::int64_t>(lower));
  // A fixed variable becomes the constant alone, with no new variables.
  if (d == 0) return result;

  // Binary needs strictly fewer variables than both others, and Linear fewer than Unary. For d = 1
  // and d = 2 all three counts tie, so Unary is used; d = 3 gives Linear with 2.
  if (method == IntegerEncodingMethod::Default) {
    const std::uint64_t b = BitLength(d);
    const std::uint64_t c = LinearCount(d);
    method = b < std::min(c, d) ? IntegerEncodingMethod::Binary
             : c < d            ? IntegerEncodingMethod::Linear
                                : IntegerEncodingMethod::Unary;
  }
  std::uint64_t k = 0;
  switch (method) {
    case IntegerEncodingMethod::Unary: k = d; break;
    case IntegerEncodingMethod::Linear: k = LinearCount(d); break;
    default: k = BitLength(d); break;
  }
  // The loop below uses the ids first to first + k - 1.
  const std::uint32_t first = AddArrayVariables(*allocator, VariableType::Binary, k);
  TermMap& terms = result.terms();
  terms.reserve(terms.size() + k);
  for (std::uint64_t j = 1; j <= k; ++j) {
    std::uint64_t a = 1;
    if (method == IntegerEncodingMethod::Linear) {
      // Coefficients are 1 to k - 1, then the remainder, which lies in 1..k because k is minimal.
      a = j < k ? j : d - k * (k - 1) / 2;
    } else if (method == IntegerEncodingMethod::Binary) {
      // Coefficients are powers 1 to 2^(k-2), then d minus their sum 2^(k-1) - 1; for d = 5 they
      // are 1, 2, 2.
      a = j < k ? std::uint64_t{1} << (j - 1) : d - ((std::uint64_t{1} << (k - 1)) - 1);
    }
    // Coefficients above 2^53 may round when converted to double.
    terms.append_new(Symbols{static_cast<std::uint32_t>(first + j - 1)}, static_cast<double>(a));
  }
  return result;
}

namespace {

// The product of the given indices under the product rules of the allocator's kinds.
Symbols MakeProductSymbols(Symbols::container_type&& indices, const VariableAllocator& records) {
  std::sort(indices.begin(), indices.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < indices.size();) {
    std::size_t j = i + 1;
    while (j < indices.size() && indices[j] == indices[i]) ++j;
    std::size_t keep = j - i;
    // Binary x^2 = x keeps one copy, and Ising s^2 = 1 keeps the count's parity; for Ising 3, {3,
    // 1, 3, 3} becomes {1, 3}.
    switch (records[indices[i]].type) {
      case VariableType::Binary: keep = 1; break;
      case VariableType::Ising: keep %= 2; break;
      default: break;
    }
    // out never passes i, so compaction overwrites only runs already read.
    for (std::size_t r = 0; r < keep; ++r) indices[out++] = indices[i];
    i = j;
  }
  indices.resize(out);
  return Symbols(std::span<const std::uint32_t>(indices.data(), indices.size()));
}

// Replaces each term's Integer variables by their encodings and expands the products. Each
// encoding is created once in the shared phase_map, which must outlive the encoder.
class SlotEncoder {
 public:
  SlotEncoder(IntegerEncodingMethod method, SubstitutionMap& phase_map) : method_(method), phase_map_(phase_map) {}

  Poly Encode(const Poly& p) {
    const AllocatorPtr& allocator = p.allocator();
    if (!allocator) return p;
    Poly result(0.0, allocator);
    const VariableAllocator& records = *allocator;
    Symbols::container_type indices;
    for (const Term& t : p) {
      InterruptPoll();
      indices.assign(t.first.begin(), t.first.end());
      // Non-Integer indices move to the front; `integers` marks where the Integer ones begin.
      const auto integers = std::partition(indices.begin(), indices.end(), [&](std::uint32_t v) {
        return records[v].type != VariableType::Integer;
      });
      for (auto it = indices.begin(); it != integers; ++it) {
        const auto found = phase_map_.find(*it);
        // A non-Integer variable with an entry in phase_map is renamed to that entry's single
        // variable.
        if (found != phase_map_.end()) *it = found->second.single_variable().id;
      }
      if (integers == indices.end()) {
        result.terms().add(Symbols(indices), t.second);
        continue;
      }
      const std::size_t others = static_cast<std::size_t>(integers - indices.begin());
      // Encode first (the map may grow), then take the encodings.
      for (auto it = integers; it != indices.end(); ++it) EncodingOf(*it, allocator);
      encodings_.clear();
      for (auto it = integers; it != indices.end(); ++it) encodings_.push_back(&phase_map_.at(*it));
      Expand(t.second, indices, others, records, result);
    }
    return result;
  }

 private:
  // A variable shared by several terms or slots gets one set of Binary variables.
  void EncodingOf(std::uint32_t id, const AllocatorPtr& allocator) {
    if (phase_map_.contains(id)) return;
    const VariableRecord& record = (*allocator)[id];
    if (!record.lower_bound || !record.upper_bound) throw std::invalid_argument(kInfiniteBounds);
    const auto [lower, upper] = IntegerEncodingRange(record);
    Poly encoding = EncodeIntegerVariable(lower, upper, method_, allocator);
    phase_map_.emplace(id, std::move(encoding));
  }

  // Every combination of one term per encoding, the first encoding changing fastest.
  void Expand(double c, const Symbols::container_type& indices, std::size_t others, const VariableAllocator& records,
              Poly& result) {
    const std::size_t n = encodings_.size();
    // An empty encoding is the zero polynomial, so the whole term contributes nothing.
    for (const Poly* e : encodings_)
      if (e->empty()) return;
    // The cursor counts like an odometer: encodings of 2 and 3 terms give (0,0), (1,0), (0,1), and
    // so on through 6 combinations.
    cursor_.assign(n, 0);
    while (true) {
      InterruptPoll();
      double coefficient = c;
      Symbols::container_type product(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(others));
      for (std::size_t i = 0; i < n; ++i) {
        const Term& chosen = encodings_[i]->terms()[cursor_[i]];
        coefficient *= chosen.second;
        product.insert(product.end(), chosen.first.begin(), chosen.first.end());
      }
      if (!IsZero(coefficient)) result.terms().add(MakeProductSymbols(std::move(product), records), coefficient);
      std::size_t i = 0;
      for (; i < n; ++i) {
        if (++cursor_[i] < encodings_[i]->size()) break;
        cursor_[i] = 0;
      }
      if (i == n) return;
    }
  }

  IntegerEncodingMethod method_;
  SubstitutionMap& phase_map_;
  std::vector<const Poly*> encodings_;
  std::vector<std::size_t> cursor_;
};

// The Matrix over the encodings' variables that equals `m` at the decoded integers.
Matrix EncodeIntegerMatrix(const Matrix& m, IntegerEncodingMethod method, SubstitutionMap& phase_map) {
  const AllocatorPtr& allocator = m.allocator;
  const std::size_t n = m.num_variables();
  // The new Binary variables all take ids from s up, and the result matrix is indexed from s.
  const auto s = static_cast<std::uint32_t>(allocator->size());
  std::vector<const Poly*> encodings;
  encodings.reserve(n);
  for (std::size_t o = 0; o < n; ++o) {
    const auto id = static_cast<std::uint32_t>(m.first_variable_id + o);
    const VariableRecord& record = (*allocator)[id];
    if (!record.lower_bound || !record.upper_bound) throw std::runtime_error("Unbounded integer variable exists");
    const auto [lower, upper] = IntegerEncodingRange(record);
    phase_map.insert_or_assign(id, EncodeIntegerVariable(lower, upper, method, allocator));
  }
  // Pointers are taken only after every insertion, since inserting may move stored polynomials.
  for (std::size_t o = 0; o < n; ++o)
    encodings.push_back(&phase_map.at(static_cast<std::uint32_t>(m.first_variable_id + o)));

  const std::size_t count = allocator->size() - s;
  const std::size_t shape[] = {count};
  Matrix result(allocator, s, shape);
  double* q = result.quadratic.data();
  double* p = result.linear.data();
  // Routes a term by its size: constant, linear at its offset from s, or quadratic at row first
  // and column second.
  const auto add = [&](const Term& t, double factor) {
    const double v = t.second * factor;
    switch (t.first.size()) {
      case 0: result.constant += v; break;
      case 1: p[t.first[0] - s] += v; break;
      default: q[(t.first[0] - s) * count + (t.first[1] - s)] += v; break;
    }
  };
  for (std::size_t o = 0; o < n; ++o) {
    // k starts at o, so each upper-triangle pair, diagonal included, is expanded once.
    for (std::size_t k = o; k < n; ++k) {
      const double a = m.quadratic_at(o, k);
      if (a == 0.0) continue;
      const Poly product = *encodings[o] * *encodings[k];
      for (const Term& t : product) add(t, a);
    }
  }
  for (std::size_t o = 0; o < n; ++o) {
    const double w = m.linear_at(o);
    if (w == 0.0) continue;
    for (const Term& t : *encodings[o]) add(t, w);
  }
  result.constant += m.constant;
  return result;
}

}  // namespace

SubstitutionMap EncodeIntegerVariables(ConversionState& state, IntegerEncodingMethod method) {
  SubstitutionMap phase_map;
  SlotEncoder encoder(method, phase_map);
  if (state.has_matrix()) {
    // A matrix objective is re-encoded only at Integer degree 2.
    if (state.objective_degrees[kInt] == 2) {
      MatrixSlot& slot = state.matrix_slot();
      slot.assign(EncodeIntegerMatrix(slot.get(), method, phase_map));
    }
  } else if (state.objective_degrees[kInt] > 0) {
    PolySlot& slot = state.objective_slot();
    slot.assign(encoder.Encode(slot.get()));
  }
  for (std::size_t i = 0; i < state.slots.size(); ++i)
    if (state.slot_degrees[i][kInt] > 0) state.slots[i].assign(encoder.Encode(state.slots[i].get()));

  // Encodings are linear in Binary variables, so the Integer degree folds into the Binary degree.
  const auto update = [](KindDegrees& d) {
    d[kBin] = std::max(d[kBin], d[kInt]);
    d[kInt] = 0;
  };
  update(state.objective_degrees);
  for (KindDegrees& d : state.slot_degrees) update(d);
  return phase_map;
}

}  // namespace libtavo
