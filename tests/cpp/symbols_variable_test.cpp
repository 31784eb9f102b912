/*
 * Checks Symbols keys and their product by variable kind, then VariableAllocator naming and
 * VariableRecord bounds, defaults, value checks and formatting. Keys are sorted on construction
 * and keep repeats, and their hashes are pinned to fixed numbers. multiply_symbols merges two
 * sorted keys and reduces repeated indices by the kind the allocator holds at that index.
 * KindsAllocator puts kind kinds[i] at index i, so each test picks the kind of each index.
 * VariableRecord tests follow each bound from construction through the setters, including the
 * failures that must leave a record or allocator unchanged.
 */
#include "core/poly/symbols.hpp"
#include "core/poly/variable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace libtavo;

namespace {

// Flattens a key into a vector for comparison.
std::vector<std::uint32_t> Indices(const Symbols& s) { return {s.begin(), s.end()}; }

// Every variable gets the same name; only the kinds matter here.
VariableAllocator KindsAllocator(std::initializer_list<VariableType> kinds) {
  VariableAllocator a;
  for (VariableType k : kinds) a.append(k, "v");
  return a;
}

}  // namespace

TEST(Symbols, HashCheckValues) {
  // Pinned values: any change to the hash formula fails here. {} and {0} both hash to 0, so the
  // hash alone does not tell them apart.
  EXPECT_EQ(Symbols{}.hash(), 0u);
  EXPECT_EQ(Symbols{0}.hash(), 0u);
  EXPECT_EQ(Symbols{1}.hash(), 0x9E3779B97F4A7C15ull);
  EXPECT_EQ((Symbols{0, 1}.hash()), 0x7F4A7C159E3779B9ull);
  EXPECT_EQ((Symbols{1, 2, 3}.hash()), 0x1ABEB20EBDCAF34Aull);
}

TEST(Symbols, ConstructionSortsAndKeepsRepeats) {
  // Built from unsorted indices with a repeat; the repeat must survive sorting, so {1, 3} is a
  // different key.
  const Symbols a{3, 1, 3};
  EXPECT_EQ(Indices(a), (std::vector<std::uint32_t>{1, 3, 3}));
  EXPECT_EQ(a, (Symbols{1, 3, 3}));
  EXPECT_EQ(a.hash(), (Symbols{1, 3, 3}.hash()));
  EXPECT_FALSE(a == (Symbols{1, 3}));
}

TEST(Symbols, FiveIndicesHashThroughThreeWords) {
  const Symbols five{4, 3, 2, 1, 0};
  EXPECT_EQ(Indices(five), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const std::uint32_t list[] = {0, 1, 2, 3, 4};
  // The hash computed in the constructor matches HashIndices over the sorted array.
  EXPECT_EQ(five.hash(), Symbols::HashIndices(list, 5));
  // The last word holds index 4 alone: changing it changes the hash, and a copy keeps it.
  EXPECT_NE(five.hash(), (Symbols{0, 1, 2, 3, 5}.hash()));
  // A copy moved in must keep the same indices.
  Symbols moved = Symbols(five);
  EXPECT_EQ(moved, five);
}

TEST(Symbols, ProductReducesByKind) {
  struct Case {
    VariableType kind;
    std::vector<std::uint32_t> expected;
  };
  // Index 2 has the case's kind: a Binary x·x gives x, an Ising s·s gives 1 (the empty key), and
  // Integer and Real keep both factors.
  for (const auto& c : {Case{VariableType::Binary, {2}}, Case{VariableType::Ising, {}},
                        Case{VariableType::Integer, {2, 2}}, Case{VariableType::Real, {2, 2}}}) {
    const auto alloc = KindsAllocator({VariableType::Binary, VariableType::Binary, c.kind});
    const Symbols product = multiply_symbols(Symbols{2}, Symbols{2}, alloc);
    EXPECT_EQ(Indices(product), c.expected);
    // The hash after reduction matches a key built from the reduced indices.
    EXPECT_EQ(product.hash(), Symbols::HashIndices(c.expected.data(), c.expected.size()));
  }
  // s·s·s = s for an Ising s.
  const auto ising = KindsAllocator({VariableType::Ising});
  EXPECT_EQ(Indices(multiply_symbols(Symbols{0, 0}, Symbols{0}, ising)), (std::vector<std::uint32_t>{0}));
}

TEST(Symbols, ProductMergesRuns) {
  // Index 1 is Ising, the others Binary.
  auto alloc = KindsAllocator({VariableType::Binary, VariableType::Ising, VariableType::Binary,
                               VariableType::Binary, VariableType::Binary, VariableType::Binary});
  // Index 1 appears three times and reduces to one (s·s·s = s); index 0 and index 5 each appear
  // once.
  EXPECT_EQ(Indices(multiply_symbols(Symbols{0, 1, 1}, Symbols{1, 5}, alloc)),
            (std::vector<std::uint32_t>{0, 1, 5}));
  const Symbols k{3, 4};
  // An empty factor on either side returns the other key unchanged, hash included.
  const Symbols left = multiply_symbols(Symbols{}, k, alloc);
  EXPECT_EQ(left, k);
  EXPECT_EQ(left.hash(), k.hash());
  EXPECT_EQ(multiply_symbols(k, Symbols{}, alloc), k);
  auto ints = KindsAllocator({VariableType::Integer, VariableType::Integer, VariableType::Integer});
  // Integer indices keep every repeat, merged in sorted order: 0 twice, 1 once, 2 three times.
  EXPECT_EQ(Indices(multiply_symbols(Symbols{0, 2, 2}, Symbols{0, 1, 2}, ints)),
            (std::vector<std::uint32_t>{0, 0, 1, 2, 2, 2}));
}

TEST(VariableAllocator, NumberedNames) {
  VariableAllocator a;
  // Each Binary gets "q_" and its number; from two digits the number is braced, as "q_{10}".
  // Binary bounds 0 and 1 are not stored.
  for (int i = 0; i < 11; ++i) a.add_variable(VariableType::Binary, 0, 1);
  EXPECT_EQ(a[0].name, "q_0");
  EXPECT_EQ(a[9].name, "q_9");
  EXPECT_EQ(a[10].name, "q_{10}");
  EXPECT_EQ(a[10].id, 10u);
  EXPECT_FALSE(a[3].lower_bound.has_value());
  // The counters are per kind.
  a.add_variable(VariableType::Integer, -1, 4);
  EXPECT_EQ(a[11].name, "n_0");
  EXPECT_EQ(a[11].lower_bound, -1.0);
  EXPECT_EQ(a[11].upper_bound, 4.0);
}

TEST(VariableAllocator, PrefixesGainApostrophes) {
  VariableAllocator a;
  // Each next_name_prefix call returns a longer prefix, while name_prefix returns the same text
  // when called twice; Real starts again from "x", as the counters are per kind.
  EXPECT_EQ(a.next_name_prefix(VariableType::Ising), "s");
  EXPECT_EQ(a.next_name_prefix(VariableType::Ising), "s'");
  EXPECT_EQ(a.next_name_prefix(VariableType::Ising), "s''");
  EXPECT_EQ(a.name_prefix(VariableType::Ising), "s'''");
  EXPECT_EQ(a.name_prefix(VariableType::Ising), "s'''");
  EXPECT_EQ(a.next_name_prefix(VariableType::Ising), "s''''");
  EXPECT_EQ(a.next_numbered_name(VariableType::Ising), "s'''_0");
  EXPECT_EQ(a.next_name_prefix(VariableType::Real), "x");
  EXPECT_EQ(a.next_numbered_name(VariableType::Real), "x'_0");
}

TEST(VariableRecord, BoundsAtConstruction) {
  // Bounds given for a Binary are dropped, even ones outside 0 and 1.
  const VariableRecord binary(0, VariableType::Binary, "b", 0.0, 5.0);
  EXPECT_FALSE(binary.lower_bound.has_value());
  EXPECT_FALSE(binary.upper_bound.has_value());
  try {
    // An upper bound below the lower one is refused with this exact message; a NaN upper bound is
    // refused too, while equal bounds pass.
    VariableRecord(0, VariableType::Integer, "n", 3.0, 2.0);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the upper bound must be greater than or equal to the lower bound");
  }
  EXPECT_THROW(VariableRecord(0, VariableType::Real, "x", 0.0, std::nan("")), std::invalid_argument);
  const VariableRecord same(0, VariableType::Integer, "n", 3.0, 3.0);
  EXPECT_EQ(same.upper_bound, 3.0);
  VariableAllocator a;
  // A refused append adds nothing to the allocator.
  EXPECT_THROW(a.append(VariableType::Real, "x", 1.0, 0.0), std::invalid_argument);
  EXPECT_EQ(a.size(), 0u);
}

TEST(VariableRecord, DefaultValue) {
  auto real = [](std::optional<double> lo, std::optional<double> hi) {
    return VariableRecord(0, VariableType::Real, "x", lo, hi).default_value();
  };
  // For Real, 0 when the range holds it, as in (-1, 4); otherwise (2, 5) gives 5 and (-5, -2)
  // gives -2, the upper bound, and (2, none) gives its lower bound 2.
  EXPECT_EQ(real(2, 5), 5);
  EXPECT_EQ(real(2, std::nullopt), 2);
  EXPECT_EQ(real(-5, -2), -2);
  EXPECT_EQ(real(-1, 4), 0);
  EXPECT_EQ(real(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(VariableRecord(0, VariableType::Ising, "s", {}, {}).default_value(), -1);
  EXPECT_EQ(VariableRecord(0, VariableType::Binary, "q", {}, {}).default_value(), 0);
  // A type value no case handles must throw rather than return a default.
  VariableRecord bad(0, VariableType::Binary, "q", {}, {});
  bad.type = static_cast<VariableType>(7);
  EXPECT_THROW(bad.default_value(), std::invalid_argument);
}

TEST(VariableRecord, ValidValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VariableRecord b(0, VariableType::Binary, "q", {}, {});
  // Binary values within 1e-10 of 0 or 1 pass; 2e-10 off fails, as does NaN.
  for (double ok : {0.0, 1.0, 1e-10, 1.0000000001, -1e-10}) EXPECT_TRUE(b.IsValidValue(ok)) << ok;
  for (double bad : {0.5, 2.0, -1.0, 1.0000000002, nan}) EXPECT_FALSE(b.IsValidValue(bad)) << bad;
  const VariableRecord s(0, VariableType::Ising, "s", {}, {});
  for (double ok : {-1.0, 1.0, -0.99999999995}) EXPECT_TRUE(s.IsValidValue(ok)) << ok;
  for (double bad : {0.0, 2.0, nan}) EXPECT_FALSE(s.IsValidValue(bad)) << bad;
  const VariableRecord n(0, VariableType::Integer, "n", -2.0, 3.0);
  // Integrality has a tolerance (2.99999999999 passes), but 3.00000000001 above the upper bound of
  // 3 fails.
  for (double ok : {-2.0, 0.0, 3.0, 2.99999999999}) EXPECT_TRUE(n.IsValidValue(ok)) << ok;
  for (double bad : {0.5, 4.0, -3.0, nan, 3.00000000001}) EXPECT_FALSE(n.IsValidValue(bad)) << bad;
  const VariableRecord free_real(0, VariableType::Real, "x", {}, {});
  // A Real with no bounds accepts anything, NaN included; with bounds, NaN and values just outside
  // are refused.
  EXPECT_TRUE(free_real.IsValidValue(nan));
  EXPECT_TRUE(free_real.IsValidValue(-1e300));
  const VariableRecord bounded(0, VariableType::Real, "x", 0.0, 1.0);
  EXPECT_FALSE(bounded.IsValidValue(nan));
  EXPECT_FALSE(bounded.IsValidValue(1.0000001));
}

TEST(VariableRecord, BoundSetters) {
  VariableRecord n(0, VariableType::Integer, "n", std::nullopt, 3.0);
  try {
    // A refused setter leaves the bound as it was, here still unset.
    n.set_lower_bound(5.0);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the lower bound must be less than or equal to the upper bound");
  }
  EXPECT_FALSE(n.lower_bound.has_value());
  n.set_lower_bound(3.0);
  EXPECT_EQ(n.lower_bound, 3.0);
  EXPECT_THROW(n.set_upper_bound(2.5), std::invalid_argument);
  EXPECT_THROW(n.set_upper_bound(std::nan("")), std::invalid_argument);
  n.set_lower_bound(std::nullopt);
  // A NaN upper bound is refused even with no lower bound to compare against.
  EXPECT_THROW(n.set_upper_bound(std::nan("")), std::invalid_argument);  // no lower bound left: refused all the same
  EXPECT_EQ(n.upper_bound, 3.0);
  // An Integer upper bound of -infinity is refused, and the bound stays 3.
  EXPECT_THROW(n.set_upper_bound(-HUGE_VAL), std::invalid_argument);  // no integer left
  EXPECT_EQ(n.upper_bound, 3.0);
  VariableRecord b(0, VariableType::Binary, "q", {}, {});
  // Setting a Binary's bound is ignored: it stays unset.
  b.set_upper_bound(1.0);
  EXPECT_FALSE(b.upper_bound.has_value());
}

TEST(VariableFormat, TypesAndRecords) {
  EXPECT_EQ(fmt::format("{}", VariableType::Binary), "Binary");
  EXPECT_EQ(fmt::format("{:r}", VariableType::Real), "VariableType.Real");
  // An unknown type formats as an empty string; spec letters other than r throw fmt::format_error.
  EXPECT_EQ(fmt::format("{}", static_cast<VariableType>(9)), "");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:l}"), VariableType::Binary), fmt::format_error);
  const VariableRecord q(0, VariableType::Binary, "q_0", {}, {});
  EXPECT_EQ(fmt::format("{}", q), "{name: q_0, id: 0, type: Binary}");
  EXPECT_EQ(fmt::format("{:r}", q), "Variable({name: q_0, id: 0, type: Binary})");
  const VariableRecord n(3, VariableType::Integer, "n_0", 0.0, 10.0);
  // Bounds appear only when set; a missing lower bound prints as -inf.
  EXPECT_EQ(fmt::format("{}", n), "{name: n_0, id: 3, type: Integer, lower_bound: 0, upper_bound: 10}");
  const VariableRecord x(1, VariableType::Real, "x", {}, 2.5);
  EXPECT_EQ(fmt::format("{}", x), "{name: x, id: 1, type: Real, lower_bound: -inf, upper_bound: 2.5}");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), q), fmt::format_error);
}
