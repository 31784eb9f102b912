#include "core/poly/poly.hpp"

#include "core/poly/linear_product.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/never_destroyed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <unordered_set>
#include <vector>

namespace libtavo {
namespace {

[[noreturn]] void ThrowAllocatorMismatch() { throw std::invalid_argument(kAllocatorMismatch); }

inline bool Differ(const AllocatorPtr& a, const AllocatorPtr& b) noexcept { return a && b && a != b; }

// Adds product terms one at a time.
struct DirectAdder {
  TermMap& out;
  void add_product(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, double c) {
    out.add(multiply_symbols(a, b, allocator), c);
  }
  void flush() noexcept {}
};

// Pairwise products of p's terms (outer) and q's terms (inner) added by the sum rule.
template <class Adder>
void MultiplyInto(Adder& adder, const Poly& p, const Poly& q, const VariableAllocator& allocator) {
  for (const Term& a : p) {
    for (const Term& b : q) {
      InterruptPoll();
      const double c = a.second * b.second;
      if (IsZero(c)) continue;
      adder.add_product(a.first, b.first, allocator, c);
    }
  }
  adder.flush();
}

// p * p, p linear, with the same result, term order included, as MultiplyInto(adder, p, p). The
// product of two different degree-1 terms of a linear polynomial is a key that no other pair of its
// terms makes, so its two contributions (a, b) and (b, a) are added at once as 2c when (a, b) comes
// first; every other pair is added in loop order as usual. Halves the map operations. (With a term of
// higher degree other pairs can make that key too, x * xy = xy for a binary x, and a sum reaching
// zero in between would move the term.)
template <class Adder>
void SquareLinearInto(Adder& adder, const Poly& p, const VariableAllocator& allocator) {
  const std::size_t n = p.size();
  const Term* terms = p.begin();
  for (std::size_t i = 0; i < n; ++i) {
    const Term& a = terms[i];
    const bool linear_a = a.first.size() == 1;
    for (std::size_t j = 0; j < n; ++j) {
      InterruptPoll();
      const bool pair = linear_a && terms[j].first.size() == 1 && i != j;
      if (pair && j < i) continue;
      const Term& b = terms[j];
      const double c = a.second * b.second;
      if (IsZero(c)) continue;
      adder.add_product(a.first, b.first, allocator, pair ? c + c : c);
    }
  }
  adder.flush();
}

// An upper bound of the distinct keys of p * q, capped so that a huge product with few distinct
// keys does not allocate for all of its pairs (the map grows past the cap). A product key does not
// depend on the order of its factors, so each two different keys that p and q both hold meet twice,
// in both orders; with p == q that holds for every pair.
std::size_t ProductBound(const Poly& p, const Poly& q) {
  constexpr std::size_t kCap = std::size_t{1} << 24, kCountCommonFrom = std::size_t{1} << 12;
  const std::size_t n = p.size(), m = q.size();
  std::size_t bound = n * m;
  if (&p == &q) {
    bound = n * (n + 1) / 2;
  } else if (bound >= kCountCommonFrom) {
    const Poly& fewer = n <= m ? p : q;
    const TermMap& more = n <= m ? q.terms() : p.terms();
    std::size_t common = 0;
    for (const Term& t : fewer) common += more.find(t.first) != TermMap::npos;
    if (common > 1) bound -= common * (common - 1) / 2;
  }
  return std::min(bound, kCap);
}

// p * q into the empty map `out`. Large products go through a TermAdder, which fetches the map's
// memory ahead; small ones, whose map stays in the cache, add directly.
void Multiply(TermMap& out, const Poly& p, const Poly& q, const VariableAllocator& allocator) {
  constexpr std::size_t kQueueFrom = 256;
  if (p.size() * q.size() >= kNumberedFrom && p.is_linear() && (&p == &q || q.is_linear()) &&
      LinearProductByNumbers(out, p, q, allocator))
    return;
  const std::size_t bound = ProductBound(p, q);
  out.reserve(bound);
  auto run = [&](auto& adder) {
    if (&p == &q && p.is_linear()) {
      SquareLinearInto(adder, p, allocator);
    } else {
      MultiplyInto(adder, p, q, allocator);
    }
  };
  if (bound < kQueueFrom) {
    DirectAdder adder{out};
    run(adder);
  } else {
    TermAdder adder(out);
    run(adder);
  }
}

}  // namespace

void JoinAllocator(AllocatorPtr& held, const AllocatorPtr& candidate) {
  if (!candidate) return;
  if (!held) {
    held = candidate;
  } else if (held != candidate) {
    throw std::invalid_argument(kAllocatorMismatch);
  }
}

Poly::Poly(double value, AllocatorPtr allocator) : allocator_(std::move(allocator)) { *this += value; }

Poly::Poly(AllocatorPtr allocator, Symbols key) : allocator_(std::move(allocator)) {
  terms_.append_new(std::move(key), 1.0);
}

Poly::Poly(AllocatorPtr allocator, Symbols key, double coefficient) : allocator_(std::move(allocator)) {
  if (!IsZero(coefficient)) terms_.append_new(std::move(key), coefficient);
}

bool Poly::is_constant() const noexcept {
  const std::size_t n = terms_.size();
  return n == 0 || (n == 1 && terms_[0].first.empty());
}

std::optional<double> Poly::try_constant_value() const noexcept {
  const std::size_t n = terms_.size();
  if (n == 0) return 0.0;
  if (n == 1 && terms_[0].first.empty()) return terms_[0].second;
  return std::nullopt;
}

double Poly::constant_value() const {
  if (auto c = try_constant_value()) return *c;
  throw std::bad_cast();
}

bool Poly::is_single_variable() const noexcept {
  return terms_.size() == 1 && terms_[0].first.size() == 1 && IsOne(terms_[0].second);
}

VariableRecord& Poly::single_variable() const {
  if (!is_single_variable()) throw std::runtime_error(kNotSingleVariable);
  return (*allocator_)[terms_[0].first[0]];
}

int Poly::degree() const noexcept {
  if (terms_.empty()) return -1;
  std::size_t d = 0;
  for (const Term& t : terms_) d = std::max(d, t.first.size());
  return static_cast<int>(d);
}

bool Poly::is_linear() const noexcept {
  for (const Term& t : terms_)
    if (t.first.size() > 1) return false;
  return true;
}

bool Poly::is_quadratic() const noexcept {
  for (const Term& t : terms_)
    if (t.first.size() > 2) return false;
  return true;
}

std::vector<const VariableRecord*> Poly::variables() const {
  std::vector<const VariableRecord*> result;
  if (!allocator_ || terms_.empty()) return result;
  result.reserve(terms_.size());
  auto collect = [&](auto&& insert) {
    for (const Term& t : terms_)
      for (Symbols::index_type i : t.first)
        if (insert(i)) result.push_back(&(*allocator_)[i]);
  };
  if (allocator_->size() <= 64 * terms_.size()) {
    std::vector<bool> seen(allocator_->size(), false);
    collect([&](Symbols::index_type i) { return seen[i] ? false : (seen[i] = true); });
  } else {
    std::unordered_set<Symbols::index_type> seen;
    seen.reserve(terms_.size());
    collect([&](Symbols::index_type i) { return seen.insert(i).second; });
  }
  return result;
}

Poly& Poly::operator+=(double v) {
  if (IsZero(v)) return *this;
  static const NeverDestroyed<Symbols> constant_key;
  const std::size_t pos = terms_.find(*constant_key);
  if (pos == TermMap::npos) {
    terms_.append_new(Symbols(), v);
    return *this;
  }
  double& c = terms_.coefficient(pos);
  c += v;
  if (IsZero(c)) terms_.erase_at(pos);
  return *this;
}

void Poly::AdoptAllocator(const AllocatorPtr& other) {
  if (!other) return;
  if (!allocator_) {
    allocator_ = other;
  } else if (allocator_ != other) {
    ThrowAllocatorMismatch();
  }
}

void Poly::AddTerms(const Poly& q) {
  if (&q == this) {
    // Each term meets itself: a coefficient not counting as zero doubles and cannot reach zero.
    terms_.for_each_coefficient([](double& c) {
      if (!IsZero(c)) c += c;
    });
    return;
  }
  AddTerms(q, false);
}

// The term part of `+= q`, or of `+= -q` without building -q. Into an empty polynomial whose result
// keeps every term, the map is copied whole.
void Poly::AddTerms(const Poly& q, bool negate) {
  if (terms_.empty() && std::none_of(q.begin(), q.end(), [negate](const Term& t) {
        return IsZero(negate ? -t.second : t.second);
      })) {
    terms_ = q.terms_;
    if (negate) this->negate();
    return;
  }
  terms_.add_terms(q.begin(), q.end(), negate);
}

Poly& Poly::operator+=(const Poly& q) {
  AdoptAllocator(q.allocator_);
  AddTerms(q);
  return *this;
}

void Poly::AddTermsFrom(Poly&& q) {
  if (terms_.empty()) {
    bool all_nonzero = true;
    for (const Term& t : q)
      if (IsZero(t.second)) {
        all_nonzero = false;
        break;
      }
    if (all_nonzero) {
      terms_ = std::move(q.terms_);
      return;
    }
  }
  terms_.add_terms(q.begin(), q.end());
}

Poly& Poly::operator+=(Poly&& q) {
  if (&q == this) return *this += static_cast<const Poly&>(q);
  if (q.allocator_) {
    if (!allocator_) {
      allocator_ = std::move(q.allocator_);
    } else if (allocator_ != q.allocator_) {
      ThrowAllocatorMismatch();
    }
  }
  AddTermsFrom(std::move(q));
  return *this;
}

Poly& Poly::operator-=(const Poly& q) {
  if (&q == this) {
    Poly negated = -q;
    return *this += std::move(negated);
  }
  AdoptAllocator(q.allocator_);
  AddTerms(q, true);
  return *this;
}

Poly& Poly::operator-=(Poly&& q) {
  if (&q == this) return *this -= static_cast<const Poly&>(q);
  q.negate();
  Poly temporary(std::move(q));
  return *this += std::move(temporary);
}

void Poly::negate() {
  terms_.for_each_coefficient([](double& c) { c = -c; });
}

Poly Poly::operator-() const& {
  Poly result(*this);
  result.negate();
  return result;
}

Poly Poly::operator-() && {
  negate();
  return std::move(*this);
}

Poly& Poly::operator*=(double v) {
  if (IsZero(v)) {
    terms_.clear();
  } else {
    terms_.for_each_coefficient([v](double& c) { c *= v; });
  }
  return *this;
}

Poly& Poly::operator/=(double v) {
  terms_.for_each_coefficient([v](double& c) { c /= v; });
  return *this;
}

Poly& Poly::operator*=(const Poly& q) {
  if (auto c = q.try_constant_value()) return *this *= *c;
  if (auto c = try_constant_value()) {
    allocator_ = q.allocator_;
    terms_ = q.terms_;
    return *this *= *c;
  }
  if (allocator_ != q.allocator_) ThrowAllocatorMismatch();
  TermMap product;
  Multiply(product, *this, q, *allocator_);
  terms_ = std::move(product);
  return *this;
}

Poly& Poly::operator*=(Poly&& q) {
  if (&q == this) return *this *= static_cast<const Poly&>(q);
  if (auto c = q.try_constant_value()) return *this *= *c;
  if (auto c = try_constant_value()) {
    allocator_ = std::move(q.allocator_);
    terms_ = std::move(q.terms_);
    return *this *= *c;
  }
  return *this *= static_cast<const Poly&>(q);
}

bool Poly::operator==(const Poly& q) const {
  if (Differ(allocator_, q.allocator_)) ThrowAllocatorMismatch();
  if (terms_.size() != q.terms_.size()) return false;
  for (const Term& t : terms_) {
    const double* y = q.terms_.find_coefficient(t.first);
    if (!y || !NearlyEqual(t.second, *y)) return false;
  }
  return true;
}

bool Poly::equals_number(double k) const noexcept {
  const std::size_t n = terms_.size();
  if (n == 0) return IsZero(k);
  return n == 1 && terms_[0].first.empty() && NearlyEqual(terms_[0].second, k);
}

Poly operator+(const Poly& p, const Poly& q) {
  Poly result(p);
  result += q;
  return result;
}

Poly operator+(Poly&& p, const Poly& q) {
  p += q;
  return std::move(p);
}

Poly operator+(const Poly& p, double v) {
  Poly result(p);
  result += v;
  return result;
}

Poly operator+(Poly&& p, double v) {
  p += v;
  return std::move(p);
}

Poly operator+(double v, const Poly& p) { return p + v; }
Poly operator+(double v, Poly&& p) { return std::move(p) + v; }

Poly operator-(const Poly& p, const Poly& q) {
  Poly result(p);
  result -= q;
  return result;
}

Poly operator-(Poly&& p, const Poly& q) {
  p -= q;
  return std::move(p);
}

Poly operator-(const Poly& p, double v) { return p + (-v); }
Poly operator-(Poly&& p, double v) { return std::move(p) + (-v); }

Poly operator-(double v, const Poly& p) {
  Poly result = -p;
  result += v;
  return result;
}

Poly operator-(double v, Poly&& p) {
  p.negate();
  Poly result(std::move(p));
  result += v;
  return result;
}

Poly operator*(const Poly& p, const Poly& q) {
  if (auto c = p.try_constant_value()) return q * *c;
  if (auto c = q.try_constant_value()) return p * *c;
  if (p.allocator() != q.allocator()) ThrowAllocatorMismatch();
  Poly result(0.0, p.allocator());
  Multiply(result.terms(), p, q, *p.allocator());
  return result;
}

Poly operator*(const Poly& p, double v) {
  if (IsZero(v)) return Poly(0.0, p.allocator());
  Poly result(p);
  result *= v;
  return result;
}

Poly operator*(Poly&& p, double v) {
  p *= v;
  return std::move(p);
}

Poly operator*(double v, const Poly& p) { return p * v; }
Poly operator*(double v, Poly&& p) { return std::move(p) * v; }

Poly operator/(const Poly& p, double v) {
  Poly result(p);
  result /= v;
  return result;
}

Poly operator/(Poly&& p, double v) {
  p /= v;
  return std::move(p);
}

namespace {

constexpr std::size_t kMaxKeyLength = std::numeric_limits<std::uint32_t>::max();

// c·m to the power n >= 2 at once: a binary variable stays itself, an Ising spin is left when its
// power is odd, other variables take n times their power; the coefficient by repeated squaring.
Poly MonomialPower(const Poly& p, std::uint64_t n) {
  const auto& [key, c] = *p.begin();
  double coefficient = 1.0, base = c;
  for (std::uint64_t e = n; e != 0; e >>= 1) {
    if (e & 1) coefficient *= base;
    base *= base;
  }
  if (IsZero(coefficient)) return Poly(0.0, p.allocator());
  const VariableAllocator& records = *p.allocator();
  Symbols::container_type indices;
  for (auto it = key.begin(); it != key.end();) {
    const std::uint32_t v = *it;
    std::uint64_t k = 0;
    for (; it != key.end() && *it == v; ++it) ++k;
    std::uint64_t count = 0;
    switch (records[v].type) {
      case VariableType::Binary: count = 1; break;
      case VariableType::Ising: count = (k & n & 1); break;
      default:
        if (__builtin_mul_overflow(k, n, &count) || count > kMaxKeyLength - indices.size()) throw std::bad_alloc();
    }
    indices.insert(indices.end(), static_cast<std::size_t>(count), v);
  }
  Poly result(0.0, p.allocator());
  result.terms().add(Symbols(indices, false), coefficient);
  return result;
}

// Whether no product of up to n coefficients of p comes near zero, so that the repeated products
// skip no product and erase no term.
bool FarFromZero(const Poly& p, std::uint64_t n) {
  long double smallest = 1.0L;
  for (const Term& t : p) {
    if (!std::isfinite(t.second)) return false;
    smallest = std::min<long double>(smallest, std::fabs(t.second));
  }
  return std::pow(smallest, static_cast<long double>(n)) > 1e3L * kTolerance;
}

// The key of the product of a[i] copies of the key of p's term i, for every i.
Symbols ProductKey(const Poly& p, const std::vector<std::uint64_t>& a, const VariableAllocator& records,
                   Symbols::container_type& indices) {
  indices.clear();
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Symbols& key = p.begin()[i].first;
    std::uint64_t more = 0;
    if (__builtin_mul_overflow(a[i], key.size(), &more) || __builtin_add_overflow(length, more, &length) ||
        length > kMaxKeyLength)
      throw std::bad_alloc();
    for (std::uint64_t k = 0; k < a[i]; ++k) indices.insert(indices.end(), key.begin(), key.end());
  }
  std::sort(indices.begin(), indices.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < indices.size();) {
    const std::uint32_t v = indices[i];
    std::size_t j = i;
    while (j < indices.size() && indices[j] == v) ++j;
    std::size_t keep = j - i;
    switch (records[v].type) {
      case VariableType::Binary: keep = 1; break;
      case VariableType::Ising: keep &= 1; break;
      default: break;
    }
    for (std::size_t k = 0; k < keep; ++k) indices[out++] = v;
    i = j;
  }
  indices.resize(out);
  return Symbols(indices, false);
}

// The coefficient of the tuple with a[i] copies of term i: the multinomial coefficient times the
// product of the powers, in long double.
double ProductCoefficient(const Poly& p, const std::vector<std::uint64_t>& a) {
  long double c = 1.0L;
  std::uint64_t total = 0;
  for (const std::uint64_t copies : a) {
    total += copies;
    for (std::uint64_t k = 1; k <= copies; ++k) c = c * static_cast<long double>(total - copies + k) / static_cast<long double>(k);
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0) c *= std::pow(static_cast<long double>(p.begin()[i].second), static_cast<long double>(a[i]));
  return static_cast<double>(c);
}

// p ** n by the multinomial expansion, with the terms in the order of the repeated products
// p * p * ... * p. Those make the key of a tuple of p's term positions (sorted) first from the
// tuple without its last position, so their terms come in the lexicographic order of the sorted
// tuples, as long as no two tuples make the same key (a key equal at some step stays equal in the
// final power) and no product comes near zero. Returns nothing when two tuples make the same key:
// the repeated products merge them, in their own order.
std::optional<Poly> MultinomialPower(const Poly& p, std::uint64_t n) {
  const std::size_t m = p.size();
  if (!FarFromZero(p, n)) return std::nullopt;
  const VariableAllocator& records = *p.allocator();
  Poly result(0.0, p.allocator());
  TermMap& terms = result.terms();
  // The term count, C(n + m - 1, m - 1), when it is small enough to reserve.
  long double count = 1.0L;
  for (std::size_t k = 1; k < m && count < 1e7L; ++k) count = count * static_cast<long double>(n + k) / static_cast<long double>(k);
  if (count < 1e7L) terms.reserve(static_cast<std::size_t>(count + 0.5L));
  std::vector<std::uint64_t> a(m, 0);  // copies of each term in the tuple
  a[0] = n;
  Symbols::container_type indices;
  for (;;) {
    InterruptPoll();
    Symbols key = ProductKey(p, a, records, indices);
    if (terms.find(key) != TermMap::npos) return std::nullopt;
    const double c = ProductCoefficient(p, a);
    if (IsZero(c)) return std::nullopt;
    terms.append_new(std::move(key), c);
    // The next sorted tuple: the last position below m - 1 goes up by one, the positions after it
    // take its new value.
    if (a[m - 1] == n) break;
    std::size_t v = m - 2;
    while (a[v] == 0) --v;
    const std::uint64_t after = a[m - 1];
    a[v] -= 1;
    a[m - 1] = 0;
    a[v + 1] += after + 1;
  }
  return result;
}

}  // namespace

Poly pow(const Poly& p, std::uint64_t n) {
  if (n == 0) return Poly(1.0);
  if (n == 1) return Poly(p);
  if (n == 2) return p * p;
  if (p.size() == 1 && p.allocator() && !p.begin()->first.empty()) return MonomialPower(p, n);
  if (p.size() >= 2 && p.allocator()) {
    if (std::optional<Poly> result = MultinomialPower(p, n)) return std::move(*result);
  }
  // Repeated products: their term order is the result's (squaring would give another order).
  Poly result(p);
  for (std::uint64_t i = 1; i < n; ++i) result *= p;
  return result;
}

}  // namespace libtavo
