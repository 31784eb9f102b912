// The polynomial value type: real coefficients over the variables of one VariableAllocator.
//
// Coefficient rules (tolerance 1e-10): a coefficient c counts as zero when c <= 1e-10 and
// c + 1e-10 >= 0 (a NaN never does). A term whose own coefficient counts as zero is never inserted,
// and a sum that counts as zero removes its term (the last term moves into its place). Scaling by a
// non-zero factor and negation do not test coefficients again. Allocators are compared by identity;
// combining two polynomials whose allocators are both set and differ throws std::invalid_argument
// with kAllocatorMismatch before anything is changed.
#pragma once

#include "core/poly/symbols.hpp"
#include "core/poly/term_map.hpp"
#include "core/poly/variable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace libtavo {

inline constexpr double kTolerance = 1e-10;
inline constexpr const char* kAllocatorMismatch =
    "arithmetic operation between polynomials with different variable allocator is invalid";
inline constexpr const char* kNotSingleVariable = "Not a single variable but a polynomial or constant";

// Adopts `candidate` into `held` when none is held (an empty candidate is passed over); throws
// std::invalid_argument kAllocatorMismatch for another one.
void JoinAllocator(AllocatorPtr& held, const AllocatorPtr& candidate);

// Within 1e-10 of 0 (NaN: false).
constexpr bool IsZero(double c) noexcept { return c <= kTolerance && c + kTolerance >= 0; }
// Within 1e-10 of 1 (NaN: false).
constexpr bool IsOne(double c) noexcept { return c <= 1.0 + kTolerance && c + kTolerance >= 1.0; }
// a and b within 1e-10 of each other (NaN: false).
constexpr bool NearlyEqual(double a, double b) noexcept { return b <= a + kTolerance && a <= b + kTolerance; }

class Poly;
using IdValueMap = std::unordered_map<std::uint32_t, double>;
using IdPolyMap = std::unordered_map<std::uint32_t, Poly>;

class Poly {
 public:
  // The zero polynomial without allocator.
  Poly() noexcept = default;
  // The constant `value` (no term when it counts as zero) on `allocator` (may be empty).
  explicit Poly(double value, AllocatorPtr allocator = nullptr);
  // The monomial `key` with coefficient 1.
  Poly(AllocatorPtr allocator, Symbols key);
  // The single term (key, coefficient), or no term when the coefficient counts as zero.
  Poly(AllocatorPtr allocator, Symbols key, double coefficient);

  Poly(const Poly&) = default;
  // Moving leaves the source with no allocator and no terms.
  Poly(Poly&&) noexcept = default;
  Poly& operator=(const Poly&) = default;
  Poly& operator=(Poly&&) noexcept = default;
  ~Poly() = default;

  // For arrays of polynomials, which count allocator references in bulk: a copy whose reference
  // the caller counts (AllocatorPtr::AddReferences) before anything can drop it, and the hand-over
  // of the reference without dropping it (the polynomial is left without allocator).
  struct UncountedCopy {};
  Poly(const Poly& other, UncountedCopy) : terms_(other.terms_) {
    allocator_ = AllocatorPtr::Adopt(other.allocator_.get());
  }
  VariableAllocator* DetachAllocator() noexcept { return allocator_.Detach(); }

  const AllocatorPtr& allocator() const noexcept { return allocator_; }
  void set_allocator(AllocatorPtr allocator) noexcept { allocator_ = std::move(allocator); }
  const TermMap& terms() const noexcept { return terms_; }
  TermMap& terms() noexcept { return terms_; }
  std::size_t size() const noexcept { return terms_.size(); }
  bool empty() const noexcept { return terms_.empty(); }
  const Term* begin() const noexcept { return terms_.begin(); }
  const Term* end() const noexcept { return terms_.end(); }

  // No terms, or exactly one term whose key is empty.
  bool is_constant() const noexcept;
  // 0 without terms, else the constant term's coefficient; std::bad_cast when not constant.
  double constant_value() const;
  std::optional<double> try_constant_value() const noexcept;
  // One term of one index with a coefficient within 1e-10 of 1.
  bool is_single_variable() const noexcept;
  // The record of a single variable; std::runtime_error(kNotSingleVariable) otherwise.
  VariableRecord& single_variable() const;
  // -1 without terms, else the largest number of indices in one term.
  int degree() const noexcept;
  bool is_linear() const noexcept;
  bool is_quadratic() const noexcept;
  // The distinct variables in order of first appearance (terms in storage order, indices in key order).
  std::vector<const VariableRecord*> variables() const;

  // Adds v to the constant term (nothing when v counts as zero).
  Poly& operator+=(double v);
  Poly& operator-=(double v) { return *this += -v; }
  Poly& operator+=(const Poly& q);
  // As above, but moves q's allocator (and, when this has no terms, its storage); q is left valid
  // but unspecified.
  Poly& operator+=(Poly&& q);
  Poly& operator-=(const Poly& q);
  // Flips q's signs in place and adds it as a temporary; q is left empty, without allocator.
  Poly& operator-=(Poly&& q);
  // Scales every coefficient; a factor that counts as zero removes every term (the allocator stays).
  Poly& operator*=(double v);
  // Divides every coefficient; no term is removed.
  Poly& operator/=(double v);
  Poly& operator*=(const Poly& q);
  Poly& operator*=(Poly&& q);
  // Flips the sign of every coefficient in place.
  void negate();
  Poly operator-() const&;
  Poly operator-() &&;

  // Same number of terms and every coefficient within 1e-10; throws on an allocator mismatch.
  bool operator==(const Poly& q) const;
  bool operator!=(const Poly& q) const { return !(*this == q); }
  // Whether this is the constant k (within 1e-10).
  bool equals_number(double k) const noexcept;

  // Logic for 0/1 variables: a & b is the product; a | b = a + b - ab; a ^ b = a + b - 2ab.
  Poly& operator&=(bool b);
  Poly& operator&=(const Poly& q) { return *this *= q; }
  Poly& operator|=(bool b);
  Poly& operator|=(const Poly& q);
  Poly& operator^=(bool b);
  Poly& operator^=(const Poly& q);

  // Replaces every variable whose id has a value (not NaN) in `values`; warns on out-of-domain values.
  Poly partial_evaluate(std::span<const double> values) const;
  // Replaces the variables of the map by numbers; warns on out-of-domain values.
  Poly substitute(const IdValueMap& values) const;
  // Replaces the variables of the map by polynomials; the result takes `target` (when set) or this
  // polynomial's allocator.
  Poly substitute(const IdPolyMap& polys, const AllocatorPtr& target) const;

  void swap(Poly& other) noexcept {
    allocator_.swap(other.allocator_);
    terms_.swap(other.terms_);
  }

 private:
  void AdoptAllocator(const AllocatorPtr& other);
  void AddTerms(const Poly& q);
  void AddTerms(const Poly& q, bool negate);
  void AddTermsFrom(Poly&& q);

  AllocatorPtr allocator_;
  TermMap terms_;
};

inline void swap(Poly& a, Poly& b) noexcept { a.swap(b); }

Poly operator+(const Poly& p, const Poly& q);
Poly operator+(Poly&& p, const Poly& q);
Poly operator+(const Poly& p, double v);
Poly operator+(Poly&& p, double v);
Poly operator+(double v, const Poly& p);
Poly operator+(double v, Poly&& p);
Poly operator-(const Poly& p, const Poly& q);
Poly operator-(Poly&& p, const Poly& q);
Poly operator-(const Poly& p, double v);
Poly operator-(Poly&& p, double v);
// v - p: the negation of p, then v added.
Poly operator-(double v, const Poly& p);
Poly operator-(double v, Poly&& p);
// The product: a constant factor scales (or clears) a copy of the other one without allocator
// check; otherwise pairwise products into n*m reserved terms, left terms outer, right terms inner.
Poly operator*(const Poly& p, const Poly& q);
Poly operator*(const Poly& p, double v);
Poly operator*(Poly&& p, double v);
Poly operator*(double v, const Poly& p);
Poly operator*(double v, Poly&& p);
Poly operator/(const Poly& p, double v);
Poly operator/(Poly&& p, double v);
// n = 0: the constant 1 without allocator; otherwise a copy multiplied in place n - 1 times.
Poly pow(const Poly& p, std::uint64_t n);

// The product.
Poly operator&(const Poly& a, const Poly& b);
// True: a copy of p; false: no terms on p's allocator.
Poly operator&(const Poly& p, bool b);
Poly operator&(bool b, const Poly& p);
Poly operator|(const Poly& a, const Poly& b);
// True: the constant 1 on p's allocator; false: a copy of p.
Poly operator|(const Poly& p, bool b);
Poly operator|(bool b, const Poly& p);
Poly operator^(const Poly& a, const Poly& b);
// True: 1 - p; false: a copy of p.
Poly operator^(const Poly& p, bool b);
Poly operator^(bool b, const Poly& p);

// The value of p: variables without a value (id past the table, or NaN) take `default_value` when
// given, else their own default value. Values outside a variable's domain warn, once per occurrence.
double EvaluatePoly(const Poly& p, std::span<const double> values, std::optional<double> default_value);
// EvaluatePoly of the monomial of variable `id` of `allocator`, without building it.
double EvaluateVariable(const VariableAllocator& allocator, Symbols::index_type id, std::span<const double> values,
                        std::optional<double> default_value);

// The value of p on a table of values already within their domains: no defaults and no domain
// checks (callers check the table once). False, with `out` unset, when a variable lies past the table.
bool EvaluatePolyUnchecked(const Poly& p, std::span<const double> values, double& out) noexcept;

// The warning text for a value outside a variable's domain.
inline constexpr const char* kOutOfBoundsWarning = "Substituting variable {} with {} is out of bounds.";

}  // namespace libtavo
