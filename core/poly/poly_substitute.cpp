// Evaluation and substitution of polynomials.
#include "core/poly/poly.hpp"

#include "module/diagnostics.hpp"

#include <fmt/format.h>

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

}  // namespace

namespace {

// Replaces the indices for which value_of(i) gives a value. With `zero_clears`, a value within
// 1e-10 of 0 removes its term (partial evaluation); otherwise the product alone is tested.
template <bool zero_clears, class ValueOf>
Poly ReplaceByValues(const Poly& p, ValueOf value_of) {
  Poly result(0.0, p.allocator());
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
    result.terms().add(Symbols(kept, false), b);
  }
  return result;
}

}  // namespace

Poly Poly::partial_evaluate(std::span<const double> values) const {
  if (values.empty()) return *this;
  return ReplaceByValues<true>(*this, [&](Symbols::index_type i) { return HasValue(values, i) ? &values[i] : nullptr; });
}

Poly Poly::substitute(const IdValueMap& values) const {
  if (values.empty()) return *this;
  return ReplaceByValues<false>(*this, [&](Symbols::index_type i) -> const double* {
    auto it = values.find(i);
    return it == values.end() ? nullptr : &it->second;
  });
}

Poly Poly::substitute(const IdPolyMap& polys, const AllocatorPtr& target) const {
  if (polys.empty()) return *this;
  const AllocatorPtr& result_allocator = target ? target : allocator_;
  const bool own_differs = allocator_ && result_allocator && allocator_ != result_allocator;
  Poly result(0.0, result_allocator);
  Symbols::container_type kept;
  for (const Term& t : terms_) {
    bool touched = false;
    for (Symbols::index_type i : t.first) {
      if (polys.count(i)) {
        touched = true;
        break;
      }
    }
    if (!touched) {
      // The term stays as it is.
      if (own_differs && !t.first.empty()) throw std::invalid_argument(kAllocatorMismatch);
      if (!IsZero(t.second)) result.terms_.add(t.first, t.second);
      continue;
    }
    kept.clear();
    Poly factor(t.second);
    for (Symbols::index_type i : t.first) {
      auto it = polys.find(i);
      if (it == polys.end()) {
        if (own_differs) throw std::invalid_argument(kAllocatorMismatch);
        kept.push_back(i);
        continue;
      }
      const Poly& q = it->second;
      if (q.allocator_ && result_allocator && q.allocator_ != result_allocator)
        throw std::invalid_argument(kAllocatorMismatch);
      factor *= q;
    }
    factor *= Poly(result_allocator, Symbols(kept, false));
    result += std::move(factor);
  }
  return result;
}

double EvaluatePoly(const Poly& p, std::span<const double> values, std::optional<double> default_value) {
  double total = 0.0;
  const VariableAllocator* allocator = p.allocator().get();
  for (const Term& t : p) {
    double product = 1.0;
    for (Symbols::index_type i : t.first) {
      const VariableRecord& record = (*allocator)[i];
      const double v = HasValue(values, i) ? values[i] : default_value ? *default_value : record.default_value();
      CheckDomain(record, v);
      product *= v;
    }
    total += t.second * product;
  }
  return total;
}

}  // namespace libtavo
