// The batched and specialised paths of the polynomial core against the plain rules written out
// term by term: the same terms in the same order with bit-identical coefficients.
#include "core/poly/poly.hpp"
#include "tests/cpp/pool_size.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace libtavo;

namespace {

constexpr auto B = VariableType::Binary;
constexpr auto S = VariableType::Ising;
constexpr auto I = VariableType::Integer;
constexpr auto R = VariableType::Real;

AllocatorPtr MakeRandomAllocator(std::size_t n, std::mt19937& rng) {
  auto alloc = libtavo::MakeAllocator();
  const VariableType kinds[] = {B, S, I, R};
  for (std::size_t i = 0; i < n; ++i) alloc->append(kinds[rng() % 4], fmt::format("v{}", i));
  return alloc;
}

// Keys from `pool` variables and coefficients of a few magnitudes, so sums often cancel exactly.
Symbols RandomKey(std::mt19937& rng, std::uint32_t pool, int max_degree) {
  std::vector<std::uint32_t> ids;
  const int degree = static_cast<int>(rng() % (max_degree + 1));
  for (int d = 0; d < degree; ++d) ids.push_back(static_cast<std::uint32_t>(rng() % pool));
  return Symbols(std::span<const std::uint32_t>(ids));
}

double RandomCoefficient(std::mt19937& rng) {
  static const double values[] = {1.0, -1.0, 2.0, -2.0, 0.5, 3.0};
  return values[rng() % 6];
}

Poly RandomPoly(std::mt19937& rng, const AllocatorPtr& alloc, std::size_t terms, int max_degree,
                std::uint32_t pool, bool tiny = true) {
  Poly p(0.0, alloc);
  for (std::size_t i = 0; i < terms; ++i) p.terms().add(RandomKey(rng, pool, max_degree), RandomCoefficient(rng));
  // A stored coefficient that counts as zero (scaling leaves such terms behind).
  if (tiny && p.size() > 2) p.terms().coefficient(rng() % p.size()) = 1e-12;
  return p;
}

void ExpectSameTerms(const TermMap& a, const TermMap& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].first, b[i].first) << "term " << i;
    ASSERT_EQ(std::memcmp(&a[i].second, &b[i].second, sizeof(double)), 0)
        << "term " << i << ": " << a[i].second << " vs " << b[i].second;
  }
}

void ExpectSame(const Poly& a, const Poly& b) {
  EXPECT_EQ(a.allocator(), b.allocator());
  ExpectSameTerms(a.terms(), b.terms());
}

// The product rule: every pair in loop order, added one by one.
Poly PairwiseProduct(const Poly& p, const Poly& q) {
  Poly out(0.0, p.allocator());
  for (const Term& a : p)
    for (const Term& b : q) {
      const double c = a.second * b.second;
      if (!IsZero(c)) out.terms().add(multiply_symbols(a.first, b.first, *p.allocator()), c);
    }
  return out;
}

// The substitution rule with polynomial arithmetic throughout.
Poly GeneralSubstitute(const Poly& p, const IdPolyMap& polys, const AllocatorPtr& target) {
  const AllocatorPtr& result_allocator = target ? target : p.allocator();
  const bool own_differs = p.allocator() && result_allocator && p.allocator() != result_allocator;
  Poly result(0.0, result_allocator);
  for (const Term& t : p) {
    Symbols::container_type kept;
    Poly factor(t.second);
    for (Symbols::index_type i : t.first) {
      auto it = polys.find(i);
      if (it == polys.end()) {
        if (own_differs) throw std::invalid_argument(kAllocatorMismatch);
        kept.push_back(i);
        continue;
      }
      const Poly& q = it->second;
      if (q.allocator() && result_allocator && q.allocator() != result_allocator)
        throw std::invalid_argument(kAllocatorMismatch);
      factor *= q;
    }
    factor *= Poly(result_allocator, Symbols(kept, false));
    result += Poly(0.0, factor.allocator());
    for (const Term& f : factor)
      if (!IsZero(f.second)) result.terms().add(f.first, f.second);
  }
  return result;
}

// Runs both and compares the results, or that both fail with the allocator message.
void ExpectSameSubstitution(const Poly& p, const IdPolyMap& polys, const AllocatorPtr& target) {
  std::string expected_error, error;
  Poly expected, got;
  try {
    expected = GeneralSubstitute(p, polys, target);
  } catch (const std::invalid_argument& e) {
    expected_error = e.what();
  }
  try {
    got = p.substitute(polys, target);
  } catch (const std::invalid_argument& e) {
    error = e.what();
  }
  EXPECT_EQ(error, expected_error);
  if (error.empty() && expected_error.empty()) ExpectSame(got, expected);
}

}  // namespace

TEST(PolyFastPaths, BatchedAddsMatchAddsOneByOne) {
  std::mt19937 rng(7);
  // From empty and from maps that already hold terms; small and large, so batches run across the
  // move into the hash map and across its rehashes.
  for (std::size_t prefill : {0, 5, 3000}) {
    for (std::size_t n : {3, 8, 9, 40, 5000, 40000}) {
      const std::uint32_t pool = 1 + static_cast<std::uint32_t>(n / 3);
      TermMap plain, batched;
      for (std::size_t i = 0; i < prefill; ++i) {
        const Symbols key = RandomKey(rng, pool, 3);
        const double c = RandomCoefficient(rng);
        plain.add(key, c);
        batched.add(key, c);
      }
      std::vector<Term> terms;
      for (std::size_t i = 0; i < n; ++i) terms.emplace_back(RandomKey(rng, pool, 3), RandomCoefficient(rng));
      TermMap summed = batched;
      TermAdder adder(batched);
      for (const Term& t : terms) {
        plain.add(t.first, t.second);
        adder.add(Symbols(t.first), t.second);
      }
      adder.flush();
      ExpectSameTerms(batched, plain);
      // add_terms skips coefficients that count as zero.
      terms.emplace_back(RandomKey(rng, pool, 3), -1e-11);
      terms.emplace_back(RandomKey(rng, pool, 3), 0.0);
      summed.add_terms(terms.data(), terms.data() + terms.size());
      ExpectSameTerms(summed, plain);
    }
  }
}

TEST(PolyFastPaths, BulkSumMatchesAddsOneByOne) {
  std::mt19937 rng(11);
  struct Case {
    std::size_t sources, terms;
    std::uint32_t pool;
    bool exact_coefficients;  // small integers: sums cancel and the bulk build falls back
    int degree = 2;           // above 4, keys hold their indices on the heap
  };
  // Few and many sources; mostly distinct keys, many repeats, cancelling sums, a handful of keys
  // summed from many terms; sizes below and above the parallel threshold.
  for (const Case& c : {Case{1, 20, 8, true}, Case{3, 30000, 1u << 20, false}, Case{40, 5000, 3000, false}, Case{4, 20000, 1u << 22, false},
                        Case{2, 60000, 1u << 22, true}, Case{8, 20000, 500, true}, Case{1, 200000, 1u << 24, false}, Case{3, 20000, 64, false, 7}, Case{2, 10, 5, false, 6},
                        Case{1, 100000, 6, false}}) {
    std::vector<std::vector<Term>> runs(c.sources);
    std::vector<TermSource> sources;
    TermMap plain;
    for (std::size_t s = 0; s < c.sources; ++s) {
      for (std::size_t i = 0; i < c.terms; ++i) {
        const double v = c.exact_coefficients ? RandomCoefficient(rng) : std::ldexp(static_cast<double>(rng()), -20) + 0.25;
        runs[s].emplace_back(RandomKey(rng, c.pool, c.degree), v);
      }
      runs[s].emplace_back(RandomKey(rng, c.pool, 2), 1e-12);  // skipped, or kept by a copy
      const double scale = s % 3 == 1 ? -0.5 : s % 3 == 2 ? 3.0 : 1.0;
      const bool skip_zero = s % 4 != 3;
      sources.push_back(TermSource{runs[s].data(), runs[s].data() + runs[s].size(), scale, skip_zero});
      for (const Term& t : runs[s])
        if (!skip_zero || !IsZero(t.second * scale)) plain.add(t.first, t.second * scale);
    }
    // The bulk build gives the same terms whatever the pool size.
    PoolSize pool;
    for (const std::uint32_t size : {1u, 4u}) {
      pool.set(size);
      TermMap bulk;
      bulk.add(Symbols{1, 2}, 5.0);  // replaced
      bulk.assign_sum(sources);
      ExpectSameTerms(bulk, plain);
      for (std::size_t i = 0; i < bulk.size(); ++i) ASSERT_EQ(bulk.find(bulk[i].first), i);
      EXPECT_EQ(bulk.find(Symbols{c.pool, c.pool + 1}), TermMap::npos);
      // The index stays usable: erase half the terms, then every remaining key is still found.
      for (std::size_t i = 0; i < bulk.size(); i += 2) bulk.erase_at(i);
      for (std::size_t i = 0; i < bulk.size(); ++i) ASSERT_EQ(bulk.find(bulk[i].first), i);
    }
  }
}

TEST(PolyFastPaths, SumsOfRunsMatchAddingTheRunsSums) {
  std::mt19937 rng(31);
  PoolSize pool;
  struct Case {
    std::size_t runs, terms;
    std::uint32_t pool;
    bool exact_coefficients;  // small integers: sums cancel and the bulk sum gives up
  };
  // Distinct keys; keys repeated within and across runs with rounded sums; sums that cancel; empty
  // runs among the others.
  for (const Case& c : {Case{4, 20000, 1u << 24, false}, Case{32, 2000, 3000, false}, Case{8, 6000, 200, true},
                        Case{5, 9000, 40, false}, Case{1, 70000, 1000, false}}) {
    SCOPED_TRACE(testing::Message() << c.runs << " runs of " << c.terms);
    std::vector<Term> terms;
    std::vector<std::size_t> ends;
    TermMap expected;
    for (std::size_t r = 0; r < c.runs; ++r) {
      TermMap run_sum;
      const std::size_t size = r % 5 == 4 ? 0 : c.terms;
      for (std::size_t i = 0; i < size; ++i) {
        // Full mantissas: the sums round, differently when grouped differently.
        const double v = c.exact_coefficients ? RandomCoefficient(rng) : static_cast<double>(rng()) / 7.0 + 0.1;
        terms.emplace_back(RandomKey(rng, c.pool, 2), v);
        run_sum.add(terms.back().first, v);
      }
      ends.push_back(terms.size());
      for (const Term& t : run_sum) expected.add(t.first, t.second);
    }
    for (const std::uint32_t size : {1u, 4u}) {
      pool.set(size);
      TermMap map;
      Term* data = map.prepare_distinct(terms.size());
      for (std::size_t i = 0; i < terms.size(); ++i) new (data + i) Term(terms[i]);
      map.commit_distinct(terms.size(), false);
      if (!map.sum_runs(ends)) {
        // Given up: the terms are as they were.
        EXPECT_TRUE(c.exact_coefficients);
        ASSERT_EQ(map.size(), terms.size());
        for (std::size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(map[i].first, terms[i].first);
        continue;
      }
      ExpectSameTerms(map, expected);
      for (std::size_t i = 0; i < map.size(); ++i) ASSERT_EQ(map.find(map[i].first), i);
    }
  }
}

TEST(PolyFastPaths, BulkSumStartingWithAMapMatchesAddsOneByOne) {
  std::mt19937 rng(23);
  // Below the small-map size, and below the parallel size (the sum is then made in order); a map
  // that shrank keeps an index larger than the sum's.
  for (auto [terms, kept] : {std::pair<std::size_t, std::size_t>{5, 5}, {12000, 12000}, {12000, 300}}) {
    TermMap base;
    for (std::size_t i = 0; i < terms; ++i) base.add(RandomKey(rng, 1u << 16, 2), RandomCoefficient(rng));
    base.add(RandomKey(rng, 1u << 16, 6), 1.0);  // a key on the heap
    while (base.size() > kept) base.erase_at(base.size() / 3);
    base.coefficient(base.size() / 2) = 1e-12;  // kept by the copy
    std::vector<Term> run;
    for (std::size_t i = 0; i < kept / 2; ++i) run.emplace_back(RandomKey(rng, 1u << 16, 2), RandomCoefficient(rng));
    for (std::size_t i = 0; i < kept / 4; ++i) run.emplace_back(base[i].first, -0.5 * base[i].second);  // cancels
    const TermSource sources[] = {{base.begin(), base.end(), 1.0, false, &base}, {run.data(), run.data() + run.size(), 2.0}};
    TermMap plain;
    for (const Term& t : base) plain.add(t.first, t.second);
    for (const Term& t : run)
      if (!IsZero(2.0 * t.second)) plain.add(t.first, 2.0 * t.second);
    TermMap bulk;
    bulk.assign_sum(sources);
    ExpectSameTerms(bulk, plain);
    for (std::size_t i = 0; i < bulk.size(); ++i) ASSERT_EQ(bulk.find(bulk[i].first), i);
  }
}

TEST(PolyFastPaths, DistinctTermsBuiltInBulkAreIndexed) {
  // Sizes below the index, below and above the parallel index build.
  for (std::size_t n : {0, 1, 8, 9, 1000, 40000, 300000}) {
    TermMap map;
    map.add(Symbols{7, 8, 9}, 2.0);  // replaced
    Term* data = map.prepare_distinct(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::uint32_t>(k / 2);
      new (data + k) Term(k % 2 ? Symbols{i, i + 1} : Symbols{i}, 0.5 + static_cast<double>(k));
    }
    map.commit_distinct(n, false);
    ASSERT_EQ(map.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(map.find(map[k].first), k);
      ASSERT_EQ(map[k].second, 0.5 + static_cast<double>(k));
    }
    EXPECT_EQ(map.find(Symbols{7, 8, 9}), TermMap::npos);
    // The map goes on by the usual rules: a sum in place, a new key appended, a removal.
    if (n > 1) {
      map.add(Symbols{0}, 1.0);
      EXPECT_EQ(map[0].second, 1.5);
      map.add(Symbols{0}, -1.5);
      EXPECT_EQ(map.size(), n - 1);
      EXPECT_EQ(map.find(map[0].first), 0u);
    }
    map.add(Symbols{7, 8, 9}, 2.0);
    EXPECT_EQ(map.find(Symbols{7, 8, 9}), map.size() - 1);
  }
}

// Terms kept by value, to compare a map with what it held before.
std::vector<Term> Snapshot(const TermMap& m) { return std::vector<Term>(m.begin(), m.end()); }

void ExpectTerms(const TermMap& m, const std::vector<Term>& terms) {
  ASSERT_EQ(m.size(), terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    ASSERT_EQ(m[i].first, terms[i].first) << "term " << i;
    ASSERT_EQ(m[i].second, terms[i].second) << "term " << i;
    ASSERT_EQ(m.find(terms[i].first), i);
  }
}

TEST(PolyFastPaths, CopiesShareTermsUntilChanged) {
  using Change = void (*)(TermMap&);
  const std::pair<const char*, Change> changes[] = {
      {"sum in place", [](TermMap& m) { m.add(m[m.size() / 2].first, 1.0); }},
      {"sum to zero", [](TermMap& m) { m.add(m[0].first, -m[0].second); }},
      {"new key", [](TermMap& m) { m.add(Symbols{1u << 21}, 1.0); }},
      {"append", [](TermMap& m) { m.append_new(Symbols{1u << 21, 1u << 22}, 2.0); }},
      {"erase", [](TermMap& m) { m.erase_at(0); }},
      {"coefficient", [](TermMap& m) { m.coefficient(m.size() - 1) = 7.0; }},
      {"every coefficient", [](TermMap& m) { m.for_each_coefficient([](double& c) { c = -c; }); }},
      {"reserve", [](TermMap& m) { m.reserve(3 * m.size() + 20); }},
      {"run of terms", [](TermMap& m) {
         const std::vector<Term> run(m.begin(), m.begin() + m.size() / 3);
         m.add_terms(run.data(), run.data() + run.size(), true);
       }},
  };
  std::mt19937 rng(5);
  // Without and with an index, a large map; keys on the heap among them.
  for (std::size_t n : {2, 8, 9, 300, 100000}) {
    TermMap source;
    while (source.size() < n) source.add(RandomKey(rng, 1u << 20, source.size() % 7 == 0 ? 6 : 2), 0.5 + static_cast<double>(source.size()));
    const std::vector<Term> before = Snapshot(source);
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(testing::Message() << n << " terms, " << name);
      TermMap expected;
      for (const Term& t : before) expected.add(t.first, t.second);
      change(expected);
      // Changing the copy leaves the source; changing the source leaves a copy.
      TermMap copy(source);
      change(copy);
      ExpectTerms(copy, Snapshot(expected));
      ExpectTerms(source, before);
      TermMap other;
      other = source;
      change(source);
      ExpectTerms(source, Snapshot(expected));
      ExpectTerms(other, before);
      source = std::move(other);
    }
    // A copy outlives its source; copies changed on several threads at once.
    auto held = std::make_unique<TermMap>(source);
    TermMap last(*held);
    held.reset();
    ExpectTerms(last, before);
    std::vector<TermMap> copies(8, last);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < copies.size(); ++k)
      threads.emplace_back([&copies, k] { copies[k].add(Symbols{static_cast<std::uint32_t>(k), 1u << 23}, 1.0); });
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < copies.size(); ++k) {
      ASSERT_EQ(copies[k].size(), n + 1);
      ASSERT_EQ(copies[k].find(Symbols{static_cast<std::uint32_t>(k), 1u << 23}), n);
    }
    ExpectTerms(last, before);
  }
}

TEST(PolyFastPaths, MapsBuiltInBulkIndexOnFirstNeed) {
  // Built without an index: lookups on copies on several threads at once build one (each map then
  // finds every key), and changes after such a lookup keep every key findable.
  for (std::size_t n : {9, 5000, 120000}) {
    SCOPED_TRACE(testing::Message() << n << " terms");
    TermMap bulk;
    Term* data = bulk.prepare_distinct(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::uint32_t>(k);
      new (data + k) Term(k % 3 ? Symbols{i, i + 1} : Symbols{i, i + 1, i + 2, i + 3, i + 4}, 1.0 + static_cast<double>(k));
    }
    bulk.commit_distinct(n, true);
    const std::vector<Term> before = Snapshot(bulk);
    std::vector<TermMap> copies(6, bulk);
    std::vector<std::thread> threads;
    std::atomic<std::size_t> wrong{0};
    for (std::size_t k = 0; k < copies.size(); ++k)
      threads.emplace_back([&, k] {
        const TermMap& map = k % 2 ? copies[k] : bulk;
        for (std::size_t i = 0; i < n; ++i)
          if (map.find(before[i].first) != i) ++wrong;
        if (map.find(Symbols{7u << 20}) != TermMap::npos) ++wrong;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    // A copy changed after the lookups; the source changed once it holds its terms alone.
    copies[1].add(before[n / 2].first, 1.0);
    copies[1].add(Symbols{7u << 20}, 2.0);
    copies.clear();
    bulk.erase_at(0);
    bulk.add(Symbols{7u << 20}, 3.0);
    ASSERT_EQ(bulk.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bulk.find(bulk[i].first), i);
    EXPECT_EQ(bulk.find(before[0].first), TermMap::npos);
  }
}

TEST(PolyFastPaths, LinearProductsMatchTheTermRules) {
  // Polynomials of degree <= 1 over every kind (squares of a variable reduce by kind), with
  // constants, tiny stored coefficients, shared variables and sums that cancel; the last rounds
  // have more variables than the numbered product takes.
  std::mt19937 rng(29);
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t pool = round >= 14 ? 1200 : round % 2 ? 300 : 12;
    const auto alloc = MakeRandomAllocator(pool, rng);
    const std::size_t size = round >= 14 ? 700 : 20 + rng() % 150;
    const Poly p = RandomPoly(rng, alloc, size, 1, pool);
    const Poly q = RandomPoly(rng, alloc, size / 2 + rng() % 100, 1, pool, round % 3 != 0);
    {
      SCOPED_TRACE("p * q");
      ExpectSame(p * q, PairwiseProduct(p, q));
    }
    const Poly copy = p;
    {
      SCOPED_TRACE("p * p");
      ExpectSame(p * p, PairwiseProduct(p, copy));
    }
  }
}

TEST(PolyFastPaths, ProductsAndSumsMatchTheTermRules) {
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    const auto alloc = MakeRandomAllocator(40, rng);
    const std::uint32_t pool = round % 2 ? 40 : 8;  // a small pool: many equal keys and cancellations
    const Poly p = RandomPoly(rng, alloc, 1 + rng() % 150, 2, pool);
    const Poly q = RandomPoly(rng, alloc, 1 + rng() % 150, 3, pool, round % 3 != 0);
    const Poly expected = PairwiseProduct(p, q);
    {
      SCOPED_TRACE("p * q");
      ExpectSame(p * q, expected);
    }
    Poly in_place = p;
    in_place *= q;
    {
      SCOPED_TRACE("p *= q");
      ExpectSame(in_place, expected);
    }
    const Poly copy = p;
    {
      SCOPED_TRACE("p * p");
      ExpectSame(p * p, PairwiseProduct(p, copy));
    }

    // Sums and differences, also into an empty polynomial (which may copy the map whole).
    for (const Poly* left : {&p, static_cast<const Poly*>(nullptr)}) {
      const Poly start = left ? *left : Poly();
      for (double sign : {1.0, -1.0}) {
        Poly expected_sum = start;
        expected_sum += Poly(0.0, q.allocator());
        for (const Term& t : q)
          if (!IsZero(sign * t.second)) expected_sum.terms().add(t.first, sign * t.second);
        SCOPED_TRACE(sign > 0 ? "sum" : "difference");
        ExpectSame(sign > 0 ? start + q : start - q, expected_sum);
        Poly in_place_sum = start;
        if (sign > 0) {
          in_place_sum += q;
        } else {
          in_place_sum -= q;
        }
        ExpectSame(in_place_sum, expected_sum);
        Poly moved = start, temporary = q;
        if (sign > 0) {
          moved += std::move(temporary);
        } else {
          moved -= std::move(temporary);
        }
        ExpectSame(moved, expected_sum);
      }
    }
  }
}

TEST(PolyFastPaths, SubstitutionMatchesTheGeneralRule) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const auto alloc = MakeRandomAllocator(30, rng);
    const auto other = MakeRandomAllocator(30, rng);
    // Large polynomials read the replacements from a table by id, small ones from the map.
    const Poly p = RandomPoly(rng, alloc, round % 4 ? 1 + rng() % 12 : 400, 3, 30);
    const bool into_other = round % 5 == 0;
    const AllocatorPtr& target_alloc = into_other ? other : alloc;
    auto variable = [&](std::uint32_t id, double c) { return Poly(target_alloc, Symbols{id}, c); };
    IdPolyMap polys;
    for (std::uint32_t id = 0; id < 30; ++id) {
      if (!into_other && rng() % 3 == 0) continue;  // stays
      switch (rng() % 10) {
        case 0: polys.emplace(id, Poly(static_cast<double>(rng() % 3))); break;       // 0, 1 or 2
        case 1: polys.emplace(id, Poly(rng() % 2 ? 1e-11 : std::nan(""))); break;
        case 2: polys.emplace(id, variable(rng() % 30, RandomCoefficient(rng))); break;
        case 3: polys.emplace(id, Poly(target_alloc, RandomKey(rng, 30, 2), 0.5)); break;
        case 4: polys.emplace(id, Poly(alloc, Symbols{id}, 1.0)); break;  // wrong allocator into `other`
        case 5:
          if (round % 2) {  // a sum: the general path
            polys.emplace(id, variable(rng() % 30, 1.0) + variable(rng() % 30, -1.0) + 1.0);
            break;
          }
          [[fallthrough]];
        default: polys.emplace(id, variable(rng() % 30, 1.0)); break;  // renumbering, with collisions
      }
    }
    ExpectSameSubstitution(p, polys, into_other ? other : nullptr);
    // A partial map into another allocator fails in both.
    if (into_other && !polys.empty()) {
      polys.erase(polys.begin());
      ExpectSameSubstitution(p, polys, other);
    }
  }
}

TEST(PolyFastPaths, NumberSubstitutionByTableAndByMap) {
  std::mt19937 rng(3);
  auto alloc = libtavo::MakeAllocator();
  for (int i = 0; i < 50; ++i) alloc->append(R, fmt::format("r{}", i));
  IdValueMap values;
  for (std::uint32_t id = 0; id < 50; id += 2) values[id] = id % 4 ? 0.5 : -2.0;
  for (std::size_t terms : {3, 500}) {
    const Poly p = RandomPoly(rng, alloc, terms, 3, 50);
    Poly expected(0.0, alloc);
    for (const Term& t : p) {
      Symbols::container_type kept;
      double c = t.second;
      for (Symbols::index_type i : t.first) {
        auto it = values.find(i);
        if (it == values.end()) {
          kept.push_back(i);
        } else {
          c *= it->second;
        }
      }
      if (!IsZero(c)) expected.terms().add(Symbols(kept, false), c);
    }
    ExpectSame(p.substitute(values), expected);
  }
}
