// Logic on polynomials of 0/1 variables, as the fixed sequences of arithmetic that decide the order
// of the result's terms.
#include "core/poly/poly.hpp"

namespace libtavo {
namespace {

Poly OneMinus(const Poly& p) {
  Poly result = -p;
  result += 1.0;
  return result;
}

// A copy of p with every coefficient doubled (exactly, in place).
Poly Doubled(const Poly& p) {
  Poly d(p);
  d.terms().for_each_coefficient([](double& c) { c += c; });
  return d;
}

}  // namespace

Poly operator&(const Poly& a, const Poly& b) { return a * b; }

Poly operator&(const Poly& p, bool b) { return b ? Poly(p) : Poly(0.0, p.allocator()); }
Poly operator&(bool b, const Poly& p) { return p & b; }

Poly& Poly::operator&=(bool b) {
  if (!b) terms_.clear();
  return *this;
}

Poly operator|(const Poly& a, const Poly& b) {
  Poly product = a * b;
  Poly result(a);
  result += b;
  result -= std::move(product);
  return result;
}

Poly operator|(const Poly& p, bool b) { return b ? Poly(1.0, p.allocator()) : Poly(p); }
Poly operator|(bool b, const Poly& p) { return p | b; }

Poly& Poly::operator|=(bool b) {
  if (b) *this = Poly(1.0, allocator_);
  return *this;
}

Poly& Poly::operator|=(const Poly& q) {
  Poly t = OneMinus(*this);
  t *= q;
  return *this += std::move(t);
}

Poly operator^(const Poly& a, const Poly& b) {
  Poly d = Doubled(a);
  d *= b;
  Poly result(a);
  result += b;
  result -= std::move(d);
  return result;
}

Poly operator^(const Poly& p, bool b) { return b ? OneMinus(p) : Poly(p); }
Poly operator^(bool b, const Poly& p) { return p ^ b; }

Poly& Poly::operator^=(bool b) {
  if (b) *this = OneMinus(*this);
  return *this;
}

Poly& Poly::operator^=(const Poly& q) {
  Poly s = 1.0 - Doubled(*this);
  s *= q;
  return *this += std::move(s);
}

}  // namespace libtavo
