// Evaluation and substitution of polynomials.
#include "core/poly/poly.hpp"

#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Warns when v is not an admissible value of the variable; the value is used all the same.
inline void CheckDomain(const VariableRecord& record, double v) {
  if (!record.IsValidValue(v)) warn(fmt::format("Substituting variable {} with {} is out of bounds.", record.name, v));
}

inline bool HasValue(std::span<const double> values, Symbols::index_type i) noexcept {
  return i < values.size() && !std::isnan(values[i]);
}

// Finds the entry of a variable id in a map keyed by id. When the polynomial is large against its
// allocator, the entries are first spread into a table indexed by id, so that no lookup hashes.
template <class Map>
class IdLookup {
 public:
  using mapped_type = typename Map::mapped_type;

  IdLookup(const Map& map, const Poly& p) : map_(map) {
    const std::size_t ids = p.allocator() ? p.allocator()->size() : 0;
    if (ids == 0 || ids > 4 * p.size()) return;
    table_.assign(ids, nullptr);
    for (const auto& [id, value] : map)
      if (id < ids) table_[id] = &value;
  }

  const mapped_type* find(Symbols::index_type id) const {
    if (!table_.empty()) return id < table_.size() ? table_[id] : nullptr;
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  const Map& map_;
  std::vector<const mapped_type*> table_;
};

// Replaces the indices for which value_of(i) gives a value. With `zero_clears`, a value within
// 1e-10 of 0 removes its term (partial evaluation); otherwise the product alone is tested.
template <bool zero_clears, class ValueOf>
Poly ReplaceByValues(const Poly& p, ValueOf value_of) {
  Poly result(0.0, p.allocator());
  TermAdder adder(result.terms());
  Symbols::container_type kept;
  for (const Term& t : p) {
    kept.clear();
    double b = t.second;
    bool vanished = zero_clears && IsZero(b);
    for (Symbols::index_type i : t.first) {
      const double* v = value_of(i);
      if (!v) {
        kept.push_back(i);
        continue;
      }
      CheckDomain((*p.allocator())[i], *v);
      if (zero_clears && IsZero(*v)) {
        vanished = true;
      } else {
        b *= *v;
      }
    }
    if (vanished || IsZero(b)) continue;
    adder.add(Symbols(kept, false), b);
  }
  adder.flush();
  return result;
}

// The factor of one term in a substitution by polynomials of at most one term each: the general
// rule's factor polynomial (the term's coefficient, multiplied in place by each replacing polynomial
// in key order, then by the monomial of the kept indices) followed step by step without building
// polynomials. It holds no term or one term (key, c).
class MonomialFactor {
 public:
  explicit MonomialFactor(double c) : has_(!IsZero(c)), c_(c) {}

  // `*= q`, q a polynomial of at most one term on `allocator` (or constant).
  void Multiply(const Poly& q, const VariableAllocator& allocator) {
    if (auto v = q.try_constant_value()) {
      Scale(*v);
    } else {
      MultiplyTerm(q.begin()->first, q.begin()->second, allocator);
    }
  }

  // `*=` the monomial of `kept` with coefficient 1.
  void MultiplyKept(const Symbols::container_type& kept, const VariableAllocator& allocator) {
    if (kept.empty()) {
      Scale(1.0);
    } else {
      MultiplyTerm(Symbols(kept, false), 1.0, allocator);
    }
  }

  bool has_term() const noexcept { return has_; }
  Symbols& key() noexcept { return key_; }
  double coefficient() const noexcept { return c_; }

 private:
  void Scale(double v) {
    if (IsZero(v)) {
      has_ = false;
    } else if (has_) {
      c_ *= v;
    }
  }

  // By a non-constant single term: a constant factor takes the term scaled by its value, a
  // non-constant one forms the product.
  void MultiplyTerm(const Symbols& key, double c, const VariableAllocator& allocator) {
    if (!has_ || key_.empty()) {
      const double value = has_ ? c_ : 0.0;
      if (IsZero(value)) {
        has_ = false;
        return;
      }
      key_ = key;
      c_ = c * value;
      return;
    }
    const double product = c_ * c;
    if (IsZero(product)) {
      has_ = false;
      return;
    }
    key_ = multiply_symbols(key_, key, allocator);
    c_ = product;
  }

  bool has_;
  Symbols key_;
  double c_;
};

}  // namespace

Poly Poly::partial_evaluate(std::span<const double> values) const {
  if (values.empty()) return *this;
  return ReplaceByValues<true>(*this, [&](Symbols::index_type i) { return HasValue(values, i) ? &values[i] : nullptr; });
}

Poly Poly::substitute(const IdValueMap& values) const {
  if (values.empty()) return *this;
  const IdLookup<IdValueMap> lookup(values, *this);
  return ReplaceByValues<false>(*this, [&](Symbols::index_type i) { return lookup.find(i); });
}

Poly Poly::substitute(const IdPolyMap& polys, const AllocatorPtr& target) const {
  if (polys.empty()) return *this;
  const AllocatorPtr& result_allocator = target ? target : allocator_;
  const bool own_differs = allocator_ && result_allocator && allocator_ != result_allocator;
  const IdLookup<IdPolyMap> lookup(polys, *this);
  Symbols::container_type kept;
  // Visits the indices of a key in order: an index without replacement is kept, a replacement q
  // goes to multiply(q).
  auto visit = [&](const Symbols& key, auto&& multiply) {
    kept.clear();
    for (Symbols::index_type i : key) {
      const Poly* q = lookup.find(i);
      if (!q) {
        if (own_differs) throw std::invalid_argument(kAllocatorMismatch);
        kept.push_back(i);
        continue;
      }
      if (q->allocator_ && result_allocator && q->allocator_ != result_allocator)
        throw std::invalid_argument(kAllocatorMismatch);
      multiply(*q);
    }
  };
  Poly result(0.0, result_allocator);
  // With replacements of at most one term each, every term gives at most one term.
  if (std::all_of(polys.begin(), polys.end(), [](const auto& entry) { return entry.second.size() <= 1; }))
    result.terms_.reserve(terms_.size());
  TermAdder adder(result.terms_);
  for (const Term& t : terms_) {
    // Touched: some index has a replacement. Simple: every replacement has at most one term and
    // is constant or on the result allocator.
    bool touched = false, simple = result_allocator != nullptr;
    for (Symbols::index_type i : t.first) {
      if (const Poly* q = lookup.find(i)) {
        touched = true;
        simple = simple && q->size() <= 1 && (q->is_constant() || q->allocator_);
      }
    }
    if (!touched) {
      // The term stays as it is.
      if (own_differs && !t.first.empty()) throw std::invalid_argument(kAllocatorMismatch);
      if (!IsZero(t.second)) adder.add(Symbols(t.first), t.second);
      continue;
    }
    if (simple) {
      MonomialFactor factor(t.second);
      visit(t.first, [&](const Poly& q) { factor.Multiply(q, *result_allocator); });
      factor.MultiplyKept(kept, *result_allocator);
      if (factor.has_term() && !IsZero(factor.coefficient()))
        adder.add(std::move(factor.key()), factor.coefficient());
      continue;
    }
    Poly factor(t.second);
    visit(t.first, [&](const Poly& q) { factor *= q; });
    factor *= Poly(result_allocator, Symbols(kept, false));
    // The sum rule's allocator check of `result += factor`.
    result.AdoptAllocator(factor.allocator_);
    for (const Term& f : factor)
      if (!IsZero(f.second)) adder.add(Symbols(f.first), f.second);
  }
  adder.flush();
  return result;
}

namespace {

// The value variable i takes in an evaluation (its own, the default given, or its default value),
// with the warning when it lies outside the variable's domain.
double CheckedValue(const VariableAllocator& allocator, Symbols::index_type i, std::span<const double> values,
                    std::optional<double> default_value) {
  const VariableRecord& record = allocator[i];
  const double v = HasValue(values, i) ? values[i] : default_value ? *default_value : record.default_value();
  CheckDomain(record, v);
  return v;
}

}  // namespace

double EvaluatePoly(const Poly& p, std::span<const double> values, std::optional<double> default_value) {
  double total = 0.0;
  const VariableAllocator* allocator = p.allocator().get();
  for (const Term& t : p) {
    double product = 1.0;
    for (Symbols::index_type i : t.first) product *= CheckedValue(*allocator, i, values, default_value);
    total += t.second * product;
  }
  return total;
}

double EvaluateVariable(const VariableAllocator& allocator, Symbols::index_type id, std::span<const double> values,
                        std::optional<double> default_value) {
  // As EvaluatePoly sums the one term 1 * v.
  return 0.0 + 1.0 * CheckedValue(allocator, id, values, default_value);
}

bool EvaluatePolyUnchecked(const Poly& p, std::span<const double> values, double& out) noexcept {
  double total = 0.0;
  for (const Term& t : p) {
    double product = t.second;
    for (Symbols::index_type i : t.first) {
      if (i >= values.size()) return false;
      product *= values[i];
    }
    total += product;
  }
  out = total;
  return true;
}

}  // namespace libtavo
