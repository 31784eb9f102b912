/*
 * Google Test cases pin down the observable behaviour of Poly and its term store TermMap: term
 * order after sums and cancellations, the 1e-10 zero tolerance, allocator compatibility, products
 * reduced by variable kind, logic operators, substitution and evaluation, and text formatting. The
 * helpers at the top are shared by every test. List flattens a Poly in iteration order, so each
 * expectation checks term order as well as coefficients. Vars puts all its variables on one
 * allocator. ExpectMismatch checks the exact allocator error. WarningCapture reroutes warnings
 * only while it is alive.
 */
#include "core/poly/poly.hpp"
#include "core/poly/poly_format.hpp"
#include "core/runtime/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace libtavo;

namespace {

using Listed = std::vector<std::pair<std::vector<std::uint32_t>, double>>;

// Copies each term's symbol ids into a std::vector so the pairs compare directly against Listed
// literals with operator==.
Listed List(const Poly& p) {
  Listed out;
  for (const Term& t : p) out.emplace_back(std::vector<std::uint32_t>(t.first.begin(), t.first.end()), t.second);
  return out;
}

// Variables of the given kinds on one allocator, named v0, v1, ...
struct Vars {
  AllocatorPtr alloc = MakeAllocator();
  std::vector<Poly> v;
  explicit Vars(std::initializer_list<VariableType> kinds) {
    for (VariableType k : kinds) {
      // The name is taken from the allocator size before appending, so variables are named v0, v1,
      // ... in construction order; the warning text checked in PolySubstitute relies on this.
      const auto id = alloc->append(k, fmt::format("v{}", alloc->size()));
      v.emplace_back(alloc, Symbols{id});
    }
  }
  const Poly& operator[](std::size_t i) const { return v[i]; }
};

constexpr auto B = VariableType::Binary;
constexpr auto S = VariableType::Ising;
constexpr auto I = VariableType::Integer;
constexpr auto R = VariableType::Real;

// Passes only when f throws std::invalid_argument carrying exactly kAllocatorMismatch. Returning
// normally hits FAIL, and any other exception type escapes and fails the test.
void ExpectMismatch(auto&& f) {
  try {
    f();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kAllocatorMismatch);
  }
}

// Collects warnings for the duration of a test.
struct WarningCapture {
  std::vector<std::string> messages;
  WarningCapture() {
    // The lambda captures this, so the capture must stay at one address for as long as the handler
    // is installed.
    SetWarningOutput([this](WarnCategory, std::string m) {
      messages.push_back(std::move(m));
      return true;
    });
  }
  // Restoring console output in the destructor keeps later tests from writing into a destroyed
  // vector.
  ~WarningCapture() { SetWarningOutput(ConsoleWarningOutput()); }
};

}  // namespace

TEST(TermMap, OrderAcrossSmallAndBigStorage) {
  // Sizes 3, 8, 9 and 40 run the same checks on both sides of the switch between small and big
  // storage.
  for (int n : {3, 8, 9, 40}) {
    TermMap m;
    for (int i = 0; i < n; ++i) m.add(Symbols{static_cast<std::uint32_t>(i)}, i + 1.0);
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(m[i].first[0], static_cast<std::uint32_t>(i));
    // Summing in place keeps the position; a sum reaching zero moves the last term into the gap.
    m.add(Symbols{1}, 10.0);
    EXPECT_EQ(m[1].second, 12.0);
    const std::uint64_t stamp = m.stamp();
    // The coefficient of id 0 goes from 1.0 to 5e-11, which is within tolerance, so the term is
    // removed and the last term (id n-1) fills slot 0.
    m.add(Symbols{0}, -1.0 + 5e-11);
    EXPECT_NE(m.stamp(), stamp);
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n - 1));
    EXPECT_EQ(m[0].first[0], static_cast<std::uint32_t>(n - 1));
    EXPECT_EQ(m.find(Symbols{0}), TermMap::npos);
    // For n=3 the order after the removal is [2, 1], so id 2 sits at 0; for larger n, id 2 keeps
    // slot 2.
    EXPECT_EQ(m.find(Symbols{2}), n == 3 ? 0u : 2u);
    TermMap copy(m);
    EXPECT_EQ(copy.size(), m.size());
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(copy[i], m[i]);
    TermMap moved(std::move(copy));
    // A moved-from TermMap is left empty.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), m.size());
  }
}

TEST(Poly, ConstantsAndTolerance) {
  EXPECT_TRUE((Poly() + 1e-11).empty());
  Vars x{B, B};
  Poly p = Poly(5.0) + x[0] + x[1];
  p += -5.0;
  // The constant 5 sat at slot 0. Cancelling it moves the last term (v1) into that slot, giving
  // v1, v0.
  EXPECT_EQ(List(p), (Listed{{{1}, 1.0}, {{0}, 1.0}}));
  // Magnitudes up to 1e-10 inclusive count as zero, while 1.1e-10 survives. NaN is kept because
  // the tolerance comparison is false for it.
  EXPECT_EQ(Poly(1e-10).size(), 0u);
  EXPECT_EQ(Poly(-1e-10).size(), 0u);
  EXPECT_EQ(Poly(1.1e-10).size(), 1u);
  EXPECT_EQ(Poly(std::nan("")).size(), 1u);
  EXPECT_EQ(Poly(2.0).constant_value(), 2.0);
  EXPECT_EQ(Poly().constant_value(), 0.0);
  // constant_value on a non-constant polynomial throws std::bad_cast rather than returning a
  // value.
  EXPECT_THROW((void)x[0].constant_value(), std::bad_cast);
}

TEST(Poly, SumOrder) {
  Vars v{B, B, B};
  const Poly& x = v[0];
  const Poly& y = v[1];
  const Poly& z = v[2];
  EXPECT_EQ(List((x + y) - x), (Listed{{{1}, 1.0}}));
  // Removing x from slot 0 pulls z, the last term, forward, giving z, y.
  EXPECT_EQ(List((x + y + z) - x), (Listed{{{2}, 1.0}, {{1}, 1.0}}));
  Poly p = x + y;
  // Self-addition doubles every term in place. Self-subtraction on the next line empties p but
  // keeps its allocator.
  p += p;
  EXPECT_EQ(List(p), (Listed{{{0}, 2.0}, {{1}, 2.0}}));
  p -= p;
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.allocator(), v.alloc);
}

TEST(Poly, AllocatorRules) {
  Vars a{B}, b{B};
  ExpectMismatch([&] { (void)(a[0] + b[0]); });
  ExpectMismatch([&] { (void)(a[0] * b[0]); });
  ExpectMismatch([&] { (void)(a[0] == b[0]); });
  // A failed in-place operation leaves the target unchanged.
  Poly p = a[0] + 1.0;
  ExpectMismatch([&] { p += b[0]; });
  ExpectMismatch([&] { p *= b[0] + 1.0; });
  EXPECT_EQ(List(p), (Listed{{{0}, 1.0}, {{}, 1.0}}));
  // Zero keeps the allocator, so it still refuses another generator's variables.
  Poly zero = a[0] * 0.0;
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(zero.allocator(), a.alloc);
  ExpectMismatch([&] { zero += b[0]; });
  // Poly(0.0) has no allocator, so it adopts b's instead of mismatching.
  EXPECT_NO_THROW((void)(Poly(0.0) + b[0]));
  // Constants multiply across allocators: the product carries the right factor's allocator, the
  // in-place product keeps its own.
  const Poly ca(2.0, a.alloc), cb(3.0, b.alloc);
  EXPECT_EQ((ca * cb).allocator(), b.alloc);
  Poly c = ca;
  c *= cb;
  EXPECT_EQ(c.allocator(), a.alloc);
  EXPECT_EQ(c.constant_value(), 6.0);
  EXPECT_EQ((Poly(3.0) * a[0]).allocator(), a.alloc);
}

TEST(Poly, ProductsReduceByKind) {
  Vars v{B, S, I};
  const Poly& x = v[0];
  const Poly& s = v[1];
  const Poly& n = v[2];
  EXPECT_EQ(List(x * x), (Listed{{{0}, 1.0}}));
  // (x+1)^2 = x^2 + 2x + 1, and for a binary x, x^2 reduces to x, giving 3x + 1.
  EXPECT_EQ(List((x + 1.0) * (x + 1.0)), (Listed{{{0}, 3.0}, {{}, 1.0}}));
  const Poly ss = s * s;
  // An Ising variable squares to the constant 1, and the result keeps the allocator.
  EXPECT_EQ(List(ss), (Listed{{{}, 1.0}}));
  EXPECT_EQ(ss.allocator(), v.alloc);
  // Integer powers stay as repeated ids: {2,2,2} is n^3, with binomial coefficients 1, 3, 3, 1.
  EXPECT_EQ(List(pow(n + 1.0, 3)), (Listed{{{2, 2, 2}, 1.0}, {{2, 2}, 3.0}, {{2}, 3.0}, {{}, 1.0}}));
  // pow(n, 0) yields the constant 1 with no allocator, unlike s*s above.
  const Poly one = pow(n, 0);
  EXPECT_EQ(List(one), (Listed{{{}, 1.0}}));
  EXPECT_EQ(one.allocator(), nullptr);
  Poly sq = n + 1.0;
  sq *= sq;
  EXPECT_EQ(List(sq), (Listed{{{2, 2}, 1.0}, {{2}, 2.0}, {{}, 1.0}}));
  // Scaling keeps tiny coefficients; products drop them.
  Poly tiny = x * 1e-6 * 1e-6;
  EXPECT_EQ(List(tiny), (Listed{{{0}, 1e-12}}));
  EXPECT_TRUE((tiny * (x * 1.0)).empty());
  // Dividing by zero gives an infinite coefficient, while an empty polynomial stays empty.
  EXPECT_EQ(List(x / 0.0), (Listed{{{0}, std::numeric_limits<double>::infinity()}}));
  EXPECT_TRUE((Poly() / 0.0).empty());
}

TEST(Poly, ProductReservesAndKeepsOrder) {
  Vars v{R, R, R, R, R, R, R, R, R, R};
  Poly lin;
  // lin = 1*v0 + 2*v1 + ... + 10*v9. Its square has 10 squares plus 45 cross pairs, giving 55
  // terms.
  for (std::size_t i = 0; i < 10; ++i) lin += v[i] * (i + 1.0);
  const Poly sq = lin * lin;
  ASSERT_EQ(sq.size(), 55u);
  // First appearance order: (0,0), (0,1), ..., (0,9), (1,1), ...
  EXPECT_EQ(List(sq)[0], (std::pair<std::vector<std::uint32_t>, double>{{0, 0}, 1.0}));
  // The cross term (0,1) gets 2*1*2 = 4. The square (1,1) gets 2*2 = 4.
  EXPECT_EQ(List(sq)[1], (std::pair<std::vector<std::uint32_t>, double>{{0, 1}, 4.0}));
  EXPECT_EQ(List(sq)[10], (std::pair<std::vector<std::uint32_t>, double>{{1, 1}, 4.0}));
  Poly inplace = lin;
  inplace *= lin;
  EXPECT_EQ(List(inplace), List(sq));
}

TEST(Poly, Equality) {
  Vars v{B};
  const Poly p = v[0] * 2.0 + 1.0;
  // A coefficient difference of 5e-11 is within tolerance; 2e-10 is not.
  EXPECT_TRUE(p == v[0] * (2.0 + 5e-11) + 1.0);
  EXPECT_FALSE(p == v[0] * (2.0 + 2e-10) + 1.0);
  EXPECT_FALSE(p == v[0] * 2.0);
  const Poly with_nan = v[0] * std::nan("");
  // A NaN coefficient makes a polynomial unequal even to itself.
  EXPECT_FALSE(with_nan == with_nan);
  EXPECT_TRUE(Poly().equals_number(1e-11));
  EXPECT_TRUE(Poly(3.0).equals_number(3.0 + 5e-11));
  EXPECT_FALSE(v[0].equals_number(1.0));
  // Equality between constants on different allocators mismatches, even though their product is
  // allowed.
  ExpectMismatch([] { (void)(Poly(1.0, MakeAllocator()) == Poly(1.0, MakeAllocator())); });
}

TEST(Poly, SingleVariableAndShape) {
  Vars v{B, I};
  EXPECT_TRUE(v[0].is_single_variable());
  // A coefficient within tolerance of 1 still counts as a single variable.
  EXPECT_TRUE((v[0] * 1.00000000005).is_single_variable());
  for (const Poly& p : {v[0] * 2.0, -v[0], v[0] + 1.0, v[1] * v[1], Poly(1.0)}) {
    EXPECT_FALSE(p.is_single_variable());
  }
  EXPECT_THROW((void)(v[0] * 2.0).single_variable(), std::runtime_error);
  // degree() is -1 for the empty polynomial and 0 for a nonzero constant.
  EXPECT_EQ(Poly().degree(), -1);
  EXPECT_EQ(Poly(3.0).degree(), 0);
  EXPECT_EQ((v[0] * v[1] + v[0]).degree(), 2);
  const Poly p = v[1] + v[0] * v[1] + 1.0;
  // variables() lists ids by first appearance, so v1 comes before v0.
  const auto vars = p.variables();
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0]->id, 1u);
  EXPECT_EQ(vars[1]->id, 0u);
}

TEST(PolyLogic, BinaryTermOrders) {
  Vars v{B, B};
  const Poly& x = v[0];
  const Poly& y = v[1];
  // x|y = x + y - xy and x^y = x + y - 2xy.
  EXPECT_EQ(List(x | y), (Listed{{{0}, 1.0}, {{1}, 1.0}, {{0, 1}, -1.0}}));
  EXPECT_EQ(List(x ^ y), (Listed{{{0}, 1.0}, {{1}, 1.0}, {{0, 1}, -2.0}}));
  Poly a = x;
  a |= y;
  // The in-place forms place the product term before y, unlike the binary operators.
  EXPECT_EQ(List(a), (Listed{{{0}, 1.0}, {{0, 1}, -1.0}, {{1}, 1.0}}));
  Poly b = x;
  b ^= y;
  EXPECT_EQ(List(b), (Listed{{{0}, 1.0}, {{0, 1}, -2.0}, {{1}, 1.0}}));
  EXPECT_EQ(List(x | x), (Listed{{{0}, 1.0}}));
  // x^x cancels to empty but keeps the allocator.
  const Poly xx = x ^ x;
  EXPECT_TRUE(xx.empty());
  EXPECT_EQ(xx.allocator(), v.alloc);
}

TEST(PolyLogic, OtherKinds) {
  Vars v{S, I};
  const Poly& s = v[0];
  const Poly& n = v[1];
  // With s*s = 1, s|s = 2s - 1 and s^s = 2s - 2. For an integer n, n|n = 2n - n^2.
  EXPECT_EQ(List(s | s), (Listed{{{0}, 2.0}, {{}, -1.0}}));
  EXPECT_EQ(List(s ^ s), (Listed{{{0}, 2.0}, {{}, -2.0}}));
  EXPECT_EQ(List(n | n), (Listed{{{1}, 2.0}, {{1, 1}, -1.0}}));
}

TEST(PolyLogic, Booleans) {
  Vars v{B};
  const Poly& x = v[0];
  const Poly a = x + 2.0;
  // OR with true collapses to the constant 1 but keeps a's allocator. OR with false returns a
  // unchanged.
  for (const Poly& r : {a | true, true | a}) {
    EXPECT_EQ(List(r), (Listed{{{}, 1.0}}));
    EXPECT_EQ(r.allocator(), v.alloc);
  }
  EXPECT_EQ(List(a | false), List(a));
  Poly c = a;
  c |= true;
  EXPECT_EQ(List(c), (Listed{{{}, 1.0}}));
  EXPECT_EQ(c.allocator(), v.alloc);
  Poly unchanged = a;
  unchanged |= false;
  unchanged ^= false;
  EXPECT_EQ(List(unchanged), List(a));
  // x ^ true = 1 - x, and (1 + x) ^ true = 1 - (1 + x) = -x.
  EXPECT_EQ(List(x ^ true), (Listed{{{0}, -1.0}, {{}, 1.0}}));
  EXPECT_EQ(List((1.0 + x) ^ true), (Listed{{{0}, -1.0}}));
  // false & a is empty but keeps a's allocator, while true & a returns a.
  const Poly f = false & a;
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.allocator(), v.alloc);
  EXPECT_EQ(List(true & a), List(a));
  Poly i = a;
  // With a = x + 2: 1 - x - 2 = -x - 1.
  i ^= true;
  EXPECT_EQ(List(i), (Listed{{{0}, -1.0}, {{}, -1.0}}));
}

TEST(PolyLogic, Allocators) {
  Vars a{B}, b{B};
  const Poly& y = a[0];
  // A constant without allocator adopts the other operand's.
  EXPECT_EQ((Poly(0.5) | y).allocator(), a.alloc);
  ExpectMismatch([&] { (void)(y | b[0]); });
  ExpectMismatch([&] { (void)(y ^ b[0]); });
  Poly left = y + 1.0;
  ExpectMismatch([&] { left |= b[0]; });
  ExpectMismatch([&] { left ^= b[0]; });
  EXPECT_EQ(List(left), (Listed{{{0}, 1.0}, {{}, 1.0}}));
  // c: a constant carrying the other generator's allocator.
  const Poly c = (b[0] & false) + 0.5;
  ExpectMismatch([&] { (void)(y | c); });
  ExpectMismatch([&] { (void)(y ^ c); });
  Poly o = y;
  // In place, y | 0.5 = y + 0.5 - 0.5y = 0.5y + 0.5, with no mismatch, whereas the binary forms
  // above throw.
  o |= c;
  EXPECT_EQ(List(o), (Listed{{{0}, 0.5}, {{}, 0.5}}));
  Poly x = y;
  // y ^ 0.5 = y + 0.5 - y = 0.5.
  x ^= c;
  EXPECT_EQ(List(x), (Listed{{{}, 0.5}}));
  Poly cc = c;
  // With the allocator-carrying constant on the left, the in-place OR mismatches.
  ExpectMismatch([&] { cc |= y; });
}

TEST(PolyLogic, MovingSubtractions) {
  Vars v{B, B, B};
  Poly left = v[0] + v[1];
  Poly operand = v[1] * 3.0 + v[2];
  // (x + y) - (3y + z) = x - 2y - z. The moved-from operand ends empty with no allocator.
  left -= std::move(operand);
  EXPECT_EQ(List(left), (Listed{{{0}, 1.0}, {{1}, -2.0}, {{2}, -1.0}}));
  EXPECT_TRUE(operand.empty());
  EXPECT_EQ(operand.allocator(), nullptr);
  Poly p = v[0] + 1.0;
  // 1 - (x + 1) = -x.
  const Poly r = 1.0 - std::move(p);
  EXPECT_EQ(List(r), (Listed{{{0}, -1.0}}));
  EXPECT_TRUE(p.empty());
  // Into an empty polynomial the operand's storage is taken over.
  Poly empty;
  Poly big;
  for (std::size_t i = 0; i < 3; ++i) big += v[i] * (i + 1.0);
  empty += std::move(big);
  EXPECT_EQ(List(empty), (Listed{{{0}, 1.0}, {{1}, 2.0}, {{2}, 3.0}}));
  EXPECT_EQ(empty.allocator(), v.alloc);
  // Terms that count as zero are skipped, in order.
  Poly sparse = v[0] * 1e-6 * 1e-6 + v[1];
  Poly target;
  target += std::move(sparse);
  EXPECT_EQ(List(target), (Listed{{{1}, 1.0}}));
}

TEST(PolySubstitute, PartialEvaluate) {
  WarningCapture warnings;
  Vars v{B, B, I};
  const Poly p = v[0] * v[1] * 3.0;
  // An empty value vector returns p unchanged.
  EXPECT_EQ(List(p.partial_evaluate(std::vector<double>{})), List(p));
  // Substituting 2 for a binary v0 gives 6*v1 and logs one out-of-bounds warning.
  EXPECT_EQ(List(p.partial_evaluate(std::vector<double>{2.0})), (Listed{{{1}, 6.0}}));
  ASSERT_EQ(warnings.messages.size(), 1u);
  EXPECT_EQ(warnings.messages[0], "Substituting variable v0 with 2 is out of bounds.");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN entry leaves that variable in place, so only v1=1 is applied, giving 3*v0.
  EXPECT_EQ(List(p.partial_evaluate(std::vector<double>{nan, 1.0})), (Listed{{{0}, 3.0}}));
  warnings.messages.clear();
  // Raising v2's upper bound to 2 makes the value 3 out of bounds. The constant 2*9 = 18 takes
  // v2's slot, and two warnings are expected.
  v.alloc->at(2).set_upper_bound(2.0);
  const Poly sq = v[2] * v[2] * 2.0 + v[0];
  EXPECT_EQ(List(sq.partial_evaluate(std::vector<double>{nan, nan, 3.0})), (Listed{{{}, 18.0}, {{0}, 1.0}}));
  EXPECT_EQ(warnings.messages.size(), 2u);
  // A value within 1e-10 of 0 removes the term.
  EXPECT_EQ(List((v[0] + v[1]).partial_evaluate(std::vector<double>{1e-11})), (Listed{{{1}, 1.0}}));
}

TEST(PolySubstitute, Values) {
  WarningCapture warnings;
  Vars v{B, B};
  const Poly& x = v[0];
  const Poly& y = v[1];
  // x=0 removes the xy term, leaving y.
  EXPECT_EQ(List((x * y + y).substitute(IdValueMap{{0, 0.0}})), (Listed{{{1}, 1.0}}));
  // x=2 gives 2y and one out-of-bounds warning.
  EXPECT_EQ(List((x * y).substitute(IdValueMap{{0, 2.0}})), (Listed{{{1}, 2.0}}));
  EXPECT_EQ(warnings.messages.size(), 1u);
  EXPECT_EQ(List((x + y).substitute(IdValueMap{})), List(x + y));
}

TEST(PolySubstitute, Polynomials) {
  Vars v{I, B, I};
  const Poly& x = v[0];
  const Poly& y = v[1];
  // With x := y + 1 and binary y: y^2 + 2y + 1 = 3y + 1.
  const Poly r = (x * x).substitute(IdPolyMap{{0, y + 1.0}}, nullptr);
  EXPECT_EQ(List(r), (Listed{{{1}, 3.0}, {{}, 1.0}}));
  // An integer replacement keeps its square: v2^2 + 2v2 + 1.
  const Poly m = (x * x).substitute(IdPolyMap{{0, v[2] + 1.0}}, nullptr);
  EXPECT_EQ(List(m), (Listed{{{2, 2}, 1.0}, {{2}, 2.0}, {{}, 1.0}}));
  // x := y turns xy into y*y, which reduces to y.
  EXPECT_EQ(List((x * y).substitute(IdPolyMap{{0, y}}, nullptr)), (Listed{{{1}, 1.0}}));
  Vars other{B};
  // With a null target allocator, a replacement from another allocator mismatches.
  ExpectMismatch([&] { (void)(x + y).substitute(IdPolyMap{{0, other[0]}}, nullptr); });
  // With another target allocator, a kept variable of this allocator cannot stay.
  ExpectMismatch([&] { (void)(x + y).substitute(IdPolyMap{{0, other[0]}}, other.alloc); });
  // When every variable is replaced, the result moves onto the target allocator.
  const Poly moved = x.substitute(IdPolyMap{{0, other[0]}}, other.alloc);
  EXPECT_EQ(moved.allocator(), other.alloc);
  EXPECT_EQ(List(moved), (Listed{{{0}, 1.0}}));
}

TEST(PolySubstitute, Evaluate) {
  WarningCapture warnings;
  Vars v{B, S, R};
  const Poly p = v[0] * 2.0 + v[1] * 3.0 + v[2] * v[2] + 1.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Binary=1, spin=1, real=2: 2 + 3 + 4 + 1.
  EXPECT_EQ(EvaluatePoly(p, std::vector<double>{1.0, 1.0, 2.0}, std::nullopt), 2.0 + 3.0 + 4.0 + 1.0);
  // Defaults: Binary 0, Ising -1, Real 0.
  EXPECT_EQ(EvaluatePoly(p, std::vector<double>{nan}, std::nullopt), -3.0 + 1.0);
  EXPECT_TRUE(warnings.messages.empty());
  // The default 5 applies to every variable: 10 + 15 + 25 + 1, with warnings for the binary and
  // spin values.
  EXPECT_EQ(EvaluatePoly(p, std::vector<double>{}, 5.0), 10.0 + 15.0 + 25.0 + 1.0);
  EXPECT_EQ(warnings.messages.size(), 2u);  // 5 is neither a binary nor a spin value
  EXPECT_EQ(EvaluatePoly(Poly(), std::vector<double>{}, std::nullopt), 0.0);
}

TEST(PolyFormat, Text) {
  auto alloc = MakeAllocator();
  alloc->append(B, "q_0");
  alloc->append(B, "q_1");
  alloc->append(I, "n_0");
  const Poly q0(alloc, Symbols{0}), q1(alloc, Symbols{1}), n0(alloc, Symbols{2});
  // A coefficient of 1 is omitted, repeated ids print as ^2, and the constant comes last after " -
  // " or " + ".
  EXPECT_EQ(PolyText(2.5 * q0 * n0 * n0 - q1 + 3.0), "2.5 q_0 n_0^2 - q_1 + 3");
  // A leading negative term prints as "- " with a space.
  EXPECT_EQ(PolyText(0.5 - q0 * q1), "- q_0 q_1 + 0.5");
  // The term coefficient 1/3 is printed with 15 digits, while the constant -1/3 on the next line
  // has 16.
  EXPECT_EQ(PolyText(q0 / 3.0), "0.333333333333333 q_0");
  EXPECT_EQ(PolyText(Poly(-1.0 / 3.0)), "-0.3333333333333333");
  EXPECT_EQ(PolyText(Poly()), "0");
  EXPECT_EQ(fmt::format("{:r}", Poly()), "Poly(0)");
  // A coefficient within tolerance of 1 prints as bare q_0; 1.0000000002 does not.
  EXPECT_EQ(PolyText(q0 * 1.00000000005), "q_0");
  EXPECT_EQ(PolyText(q0 * 1.0000000002), "1.0000000002 q_0");
  EXPECT_EQ(PolyText(q1 - q0), "- q_0 + q_1");
  // alloc->size() is 3 here, the count of variables appended above.
  EXPECT_EQ(PolyText(q1 * alloc->size() - q0 - 1.0), "- q_0 + 3 q_1 - 1");
  const Poly ordered = q1 * n0 + q0 * n0;
  // Terms print ordered by variable ids, not by insertion: q1*n0 was added first but prints
  // second.
  EXPECT_EQ(PolyText(ordered), "q_0 n_0 + q_1 n_0");
  EXPECT_EQ(PolyText(pow(n0, 12)), "n_0^12");
  // A NaN coefficient prints with a leading "- ".
  EXPECT_EQ(PolyText(q0 * std::nan("")), "- nan q_0");
  const Poly p = 2.5 * q0 - 1.0;
  // The {:l} spec matches the default text. Combining r and l, or an unknown spec, throws
  // fmt::format_error.
  EXPECT_EQ(fmt::format("{:l}", p), fmt::format("{}", p));
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:rl}"), p), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), p), fmt::format_error);
}
