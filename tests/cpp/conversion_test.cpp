// Internals of the model conversion that Python does not reach: map composition, term
// quadratization, matrix remapping, the compact allocator's naming and the mapping formatters.
#include "core/model/conversion/compaction.hpp"
#include "core/model/conversion/conversion_state.hpp"
#include "core/model/conversion/intermediate_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace libtavo;

namespace {

// B and S are short names for the two spin types that the tests loop over.
constexpr auto B = VariableType::Binary;
constexpr auto S = VariableType::Ising;

// A fresh allocator holding n variables of one type, named v0, v1, … with ids 0 to n-1. Each is
// also kept as a one-variable Poly in v, so tests can build polynomials such as 2 * x[1] - 1.0.
struct Vars {
  AllocatorPtr alloc = MakeAllocator();
  std::vector<Poly> v;
  Vars(VariableType kind, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) v.emplace_back(alloc, Symbols{alloc->append(kind, fmt::format("v{}", k))});
  }
  const Poly& operator[](std::size_t i) const { return v[i]; }
};

std::string Text(const Poly& p) { return PolyText(p); }

// The value of p for a table of values by id.
double Value(const Poly& p, const std::vector<double>& values) {
  double total = 0;
  for (const Term& t : p) {
    // t.first holds the term's variable ids and t.second its coefficient. A repeated id is
    // multiplied in once per occurrence.
    double product = t.second;
    for (std::uint32_t i : t.first) product *= values[i];
    total += product;
  }
  return total;
}

}  // namespace

TEST(SubstitutionMaps, Compose) {
  Vars x(B, 4);
  SubstitutionMap earlier;
  earlier.emplace(0, 2 * x[1] - 1.0);
  SubstitutionMap later;
  later.emplace(1, Poly(x[2]));
  later.emplace(3, x[2] + x[1]);
  // earlier maps v0 to 2 v1 - 1 and later maps v1 to v2, so the composition rewrites v0 into 2 v2
  // - 1. Entries 1 and 3 of later are carried over as they are.
  const SubstitutionMap c = ComposeSubstitutionMaps(SubstitutionMap(earlier), SubstitutionMap(later), x.alloc, {});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(Text(c.at(0)), "2 v2 - 1");
  EXPECT_EQ(Text(c.at(1)), "v2");
  EXPECT_EQ(Text(c.at(3)), "v1 + v2");

  // The last argument keeps only the ids below it, as the sizes show. With 1, only id 0 survives.
  // With 3 and an empty earlier map, only id 1 of later's ids 1 and 3 survives.
  const SubstitutionMap limited = ComposeSubstitutionMaps(SubstitutionMap(earlier), SubstitutionMap(later), x.alloc, 1);
  EXPECT_EQ(limited.size(), 1u);
  const SubstitutionMap copied = ComposeSubstitutionMaps(SubstitutionMap(), SubstitutionMap(later), x.alloc, 3);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(Text(copied.at(1)), "v2");
}

TEST(SubstitutionMaps, SubstituteThroughMap) {
  Vars x(B, 4);
  SubstitutionMap m;
  m.emplace(1, 2 * x[2] - 1.0);
  m.emplace(3, Poly(0.0, x.alloc));
  // Set-aside variables multiply after the substitutes; a vanishing substitute removes its term.
  const Poly p = 3 * x[0] * x[1] + x[3] * x[0] + 1.0;
  // 3 v0 v1 becomes 3 v0 (2 v2 - 1) = 6 v0 v2 - 3 v0. v3 v0 becomes 0 and its term is dropped. The
  // constant 1 stays.
  EXPECT_EQ(Text(SubstituteThroughMap(p, m, x.alloc)), "6 v0 v2 - 3 v0 + 1");
  EXPECT_EQ(Text(SubstituteThroughMap(p, SubstitutionMap(), x.alloc)), Text(p));
  Vars other(B, 1);
  // A map built on another allocator is rejected with std::invalid_argument.
  EXPECT_THROW(SubstituteThroughMap(p, m, other.alloc), std::invalid_argument);
}

// For every assignment of the term's variables, the least value over the auxiliaries equals the
// term's value.
TEST(Quadratization, ReplacementsKeepTheMinimum) {
  for (VariableType kind : {B, S}) {
    for (std::size_t d = 3; d <= 7; ++d) {
      for (double a : {-2.5, -1.0, 1.0, 3.0}) {
        Vars x(kind, d);
        Symbols::container_type ids;
        for (std::size_t k = 0; k < d; ++k) ids.push_back(static_cast<std::uint32_t>(k));
        const Symbols key(ids);
        // The replacement appends auxiliary variables to x.alloc. Ids below d are the term's
        // variables, and ids d to n-1 are the auxiliaries enumerated below.
        const Poly q = kind == B ? QuadratizeBinaryTerm(key, a, x.alloc) : QuadratizeIsingTerm(key, a, x.alloc);
        ASSERT_LE(q.degree(), 2);
        const std::size_t n = x.alloc->size();
        const double low = kind == B ? 0.0 : -1.0;
        std::vector<double> values(n);
        // h runs over all 2^d assignments of the term's variables. Bit k chooses 1 or low, which
        // is 0 for Binary and -1 for Ising. The inner loop takes the least value over every
        // assignment of the n - d auxiliaries.
        for (std::uint64_t h = 0; h < (std::uint64_t{1} << d); ++h) {
          double term = a;
          // One step stores the variable's value and multiplies it into the term's value.
          for (std::size_t k = 0; k < d; ++k) term *= values[k] = (h >> k & 1) ? 1.0 : low;
          double best = std::numeric_limits<double>::infinity();
          for (std::uint64_t g = 0; g < (std::uint64_t{1} << (n - d)); ++g) {
            for (std::size_t k = d; k < n; ++k) values[k] = (g >> (k - d) & 1) ? 1.0 : low;
            best = std::min(best, Value(q, values));
          }
          ASSERT_NEAR(best, term, 1e-9) << "kind " << static_cast<int>(kind) << " d " << d << " a " << a;
        }
      }
    }
  }
}

TEST(RemapMatrix, PlacesTheBlock) {
  Vars x(B, 6);
  const std::size_t two[] = {2};
  Matrix m(x.alloc, 1, two);
  m.quadratic = CoefficientArray({2, 2}, 0.0);
  m.quadratic(0, 1) = 3;
  m.linear(1) = 4;
  m.constant = 5;
  // The two-variable block is placed at index 2 of a four-variable matrix from id 0. quadratic
  // (0,1) moves to (2,3) and linear 1 moves to 3, while the constant and the allocator carry over.
  const Matrix r = RemapMatrix(m, 0, 4, 2);
  EXPECT_EQ(r.num_variables(), 4u);
  EXPECT_EQ(r.quadratic_at(2, 3), 3);
  EXPECT_EQ(r.linear_at(3), 4);
  EXPECT_EQ(r.constant, 5);
  EXPECT_EQ(r.allocator, x.alloc);
  // The mapped index counts ids from 0. With first id 1 and a count of 2, index 1 is the matrix's
  // own start, so the block stays at (0,1).
  const Matrix same = RemapMatrix(m, 1, 2, 1);
  EXPECT_EQ(same.quadratic_at(0, 1), 3);
  EXPECT_EQ(same.first_variable_id, 1u);
  // Both cases throw. In the first, index 1 lies before first id 2. In the second, index 2 with
  // first id 0 and a count of 3 leaves room for only one of the block's two variables.
  for (auto [first, count, mapped] : {std::tuple{2u, 4u, 1u}, std::tuple{0u, 3u, 2u}}) {
    try {
      RemapMatrix(m, first, count, mapped);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "mapped_index is out of range");
    }
  }
}

TEST(CompactAllocator, ContinuesTheNamingSeries) {
  VariableAllocator a;
  a.append(B, "x");
  a.append(B, a.next_numbered_name(B));  // fixes the stem "q"
  a.append(B, a.next_numbered_name(B));
  a.next_name_prefix(B);  // an array took "q'"
  a.next_name_prefix(S);
  a.append(S, a.next_numbered_name(S));  // stem "s'"
  a.append(VariableType::Integer, "n", 0, 5);
  VariableAllocator reference(a);

  // Keeps ids 0, 2 and 4 (x, q_1, n) under new ids 0 to 2 with their bounds. Ids 1 and 3 are
  // dropped, so find(1) is kNone and find(4) is 2.
  const CompactAllocator compact = BuildCompactAllocator(a, {1, 0, 1, 0, 1});
  ASSERT_EQ(compact.count, 3u);
  EXPECT_FALSE(compact.identity);
  VariableAllocator& c = *compact.allocator;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].name, "x");
  EXPECT_EQ(c[1].name, "q_1");
  EXPECT_EQ(c[2].name, "n");
  EXPECT_EQ(c[2].lower_bound, 0.0);
  EXPECT_EQ(c[2].upper_bound, 5.0);
  EXPECT_EQ(compact.ids.find(4), 2u);
  EXPECT_EQ(compact.ids.find(1), VariableIdMap::kNone);
  // Although q_0 and the s' variable are dropped, the compact allocator continues the original
  // naming series. For every type, its next numbered name and next prefix match those of the
  // untouched copy, including after a prefix is taken.
  for (VariableType kind : {B, S, VariableType::Integer, VariableType::Real}) {
    EXPECT_EQ(c.next_numbered_name(kind), reference.next_numbered_name(kind));
    EXPECT_EQ(c.next_name_prefix(kind), reference.next_name_prefix(kind));
    EXPECT_EQ(c.next_numbered_name(kind), reference.next_numbered_name(kind));
  }
  // Keeping every record reports identity, and all five records are kept.
  const CompactAllocator all = BuildCompactAllocator(a, {1, 1, 1, 1, 1});
  EXPECT_TRUE(all.identity);
  EXPECT_EQ(all.allocator->size(), 5u);
}

TEST(MappingFormatters, Specs) {
  Vars x(B, 2);
  IntermediateMapping mapping{x.alloc, {}, {}, nullptr};
  // An empty mapping prints as {}. r wraps the text in IntermediateMapping(…), and l prints the
  // same text as the default.
  EXPECT_EQ(fmt::format("{}", mapping), "{}");
  EXPECT_EQ(fmt::format("{:r}", mapping), "IntermediateMapping({})");
  mapping.map.emplace(0, 2 * x[1] - 1.0);
  mapping.map.emplace(1, Poly(x[1]));
  EXPECT_EQ(fmt::format("{}", mapping), "{v0: 2 v1 - 1, v1: v1}");
  EXPECT_EQ(fmt::format("{:l}", mapping), "{v0: 2 v1 - 1, v1: v1}");
  EXPECT_EQ(fmt::format("{:r}", mapping), "IntermediateMapping({v0: 2 v1 - 1, v1: v1})");
  const MappingEntry entry{mapping.Key(0), mapping.map.at(0)};
  EXPECT_EQ(fmt::format("{}", entry), "v0: 2 v1 - 1");
  EXPECT_EQ(fmt::format("{:r}", entry), "Poly(v0): Poly(2 v1 - 1)");
  // An unknown spec or a repeated letter throws fmt::format_error. fmt::runtime moves the spec
  // check from compile time to the call.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), mapping), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:rr}"), entry), fmt::format_error);
}

TEST(MappingLookup, KeyTest) {
  Vars x(B, 3);
  IntermediateMapping mapping{x.alloc, {}, {}, nullptr};
  mapping.map.emplace(1, Poly(3.0));
  EXPECT_TRUE(mapping.Find(x[1]));
  // Find matches a key that is the variable times a factor near 1: 1 + 5e-11 matches, but 1 +
  // 2e-10 and NaN do not. A variable without an entry, a sum, another allocator's variable and an
  // empty mapping are not found either.
  EXPECT_TRUE(mapping.Find(x[1] * (1 + 5e-11)));
  EXPECT_FALSE(mapping.Find(x[1] * (1 + 2e-10)));
  EXPECT_FALSE(mapping.Find(x[1] * std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(mapping.Find(x[0]));
  EXPECT_FALSE(mapping.Find(x[1] + 1.0));
  Vars other(B, 2);
  EXPECT_FALSE(mapping.Find(other[1]));
  EXPECT_FALSE(IntermediateMapping{}.Find(x[1]));
}

// Kept variables interleave with the rewritten ones by id, in every view of the mapping.
TEST(MappingLookup, KeptVariablesMergeByIdWithRewrittenOnes) {
  // x is the mapping's source allocator, and y holds the new variables of the kept ids.
  Vars x(B, 6);
  Vars y(B, 6);
  for (const std::vector<std::uint32_t>& rewritten : std::vector<std::vector<std::uint32_t>>{
           {}, {0}, {5}, {1, 4}, {0, 2, 5}, {0, 1, 2, 3, 4, 5}}) {
    IntermediateMapping mapping{x.alloc, {}, {}, y.alloc};
    std::vector<std::pair<std::uint32_t, std::string>> expected;
    std::uint32_t next = 0;
    for (std::uint32_t id = 0; id < 6; ++id) {
      if (std::find(rewritten.begin(), rewritten.end(), id) != rewritten.end()) {
        mapping.map.emplace(id, Poly(static_cast<double>(id) + 0.5));
        expected.emplace_back(id, fmt::format("{}", Poly(static_cast<double>(id) + 0.5)));
      } else if (id != 3) {  // 3 has no entry at all
        // kept pairs an original id with its id in y, numbered in order of appearance, while
        // rewritten ids go in map. Id 3 is in neither unless it is rewritten, so Find(x[3])
        // succeeds only in that case.
        mapping.kept.emplace_back(id, next);
        expected.emplace_back(id, fmt::format("{}", y[next++]));
      }
    }
    ASSERT_EQ(mapping.size(), expected.size());
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    mapping.ForEach([&](std::uint32_t id, const Poly& p) { seen.emplace_back(id, fmt::format("{}", p)); });
    EXPECT_EQ(seen, expected);
    // At(i) returns the same entries in the same ascending-id order as ForEach, whichever list
    // each entry comes from.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto [id, p] = mapping.At(i);
      EXPECT_EQ(std::make_pair(id, fmt::format("{}", p)), expected[i]) << i;
      const std::optional<Poly> found = mapping.Find(x[id]);
      ASSERT_TRUE(found);
      EXPECT_EQ(fmt::format("{}", *found), expected[i].second);
    }
    EXPECT_EQ(mapping.Find(x[3]).has_value(),
              std::find(rewritten.begin(), rewritten.end(), 3u) != rewritten.end());
  }
}
