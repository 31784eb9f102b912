// Storage of term keys: inline/heap transitions under copy, move, swap and multiply_symbols.
#include "core/poly/symbols.hpp"
#include "core/poly/variable.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

using namespace libtavo;

namespace {

using Indices = std::vector<std::uint32_t>;

// Degrees around the inline limit of 4.
const std::size_t kDegrees[] = {0, 1, 4, 5, 9};

// n consecutive indices from first, e.g. Range(3, 10) is {10, 11, 12}.
Indices Range(std::size_t n, std::uint32_t first) {
  Indices v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The temporary vector outlives the span until the constructor returns.
Symbols Make(std::size_t n, std::uint32_t first) { return Symbols(std::span<const std::uint32_t>(Range(n, first))); }

// An inline key's data lies inside the Symbols object itself; a heap key's data lies elsewhere.
bool IsInline(const Symbols& s) {
  const auto* p = reinterpret_cast<const char*>(s.data());
  const auto* self = reinterpret_cast<const char*>(&s);
  return p >= self && p < self + sizeof(Symbols);
}

// The key holds exactly `expected`, with the matching hash.
void ExpectKey(const Symbols& s, const Indices& expected) {
  // Checks iteration, size, empty, the hash against HashIndices over the same indices, and indexed
  // access, so a stale hash or length after a transition fails here.
  EXPECT_EQ(Indices(s.begin(), s.end()), expected);
  EXPECT_EQ(s.size(), expected.size());
  EXPECT_EQ(s.empty(), expected.empty());
  EXPECT_EQ(s.hash(), Symbols::HashIndices(expected.data(), expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s[i], expected[i]);
}

// Only the kind matters to multiply_symbols; every variable gets the same name.
VariableAllocator Allocator(VariableType kind, std::size_t n) {
  VariableAllocator a;
  for (std::size_t i = 0; i < n; ++i) a.append(kind, "v");
  return a;
}

}  // namespace

TEST(SymbolsStorage, ShortKeysStayInline) {
  // Degrees 0, 1 and 4 must be inline, 5 and 9 on the heap.
  for (std::size_t n : kDegrees) EXPECT_EQ(IsInline(Make(n, 0)), n <= 4) << n;
}

TEST(SymbolsStorage, CopyAndMoveConstruct) {
  for (std::size_t n : kDegrees) {
    SCOPED_TRACE(n);
    const Indices want = Range(n, 10);
    // Covers both inline and heap sources, since the degree loop spans the inline limit.
    Symbols source = Make(n, 10);
    const Symbols copy(source);
    ExpectKey(copy, want);
    ExpectKey(source, want);
    Symbols moved(std::move(source));
    ExpectKey(moved, want);
    // The moved-from key is valid (unchanged or empty) and can take a new value.
    EXPECT_TRUE(source.empty() || source == moved);
    // A moved-from key must accept a heap-sized value.
    source = Make(5, 0);
    ExpectKey(source, Range(5, 0));
  }
}

TEST(SymbolsStorage, AssignBetweenAllDegrees) {
  // The 25 pairs cover inline to inline, inline to heap, heap to inline and heap to heap.
  for (std::size_t from : kDegrees) {
    for (std::size_t to : kDegrees) {
      SCOPED_TRACE(testing::Message() << from << " -> " << to);
      const Indices want = Range(from, 100);
      const Symbols source = Make(from, 100);

      Symbols copied = Make(to, 0);
      // Kept to check that a large enough heap buffer is reused.
      const auto* old_buffer = copied.data();
      copied = source;
      ExpectKey(copied, want);
      ExpectKey(source, want);
      // A heap buffer large enough is kept.
      if (to > 4 && from <= to) { EXPECT_EQ(copied.data(), old_buffer); }

      Symbols moved = Make(to, 0);
      // The move needs a donor of its own because source is const.
      Symbols donor = source;
      moved = std::move(donor);
      ExpectKey(moved, want);
      EXPECT_TRUE(donor.empty() || donor == moved);
      // Taking a degree-9 value after the move checks that the donor's storage is still usable.
      donor = Make(9, 50);
      ExpectKey(donor, Range(9, 50));

      // Swaps by the free function and then by the member, which must restore both keys.
      Symbols a = Make(to, 0), b = Make(from, 100);
      swap(a, b);
      ExpectKey(a, want);
      ExpectKey(b, Range(to, 0));
      a.swap(b);
      ExpectKey(a, Range(to, 0));
      ExpectKey(b, want);
    }
  }
}

TEST(SymbolsStorage, SelfAssignment) {
  // Copy, move and swap with itself must leave the key unchanged at every degree.
  for (std::size_t n : kDegrees) {
    SCOPED_TRACE(n);
    Symbols s = Make(n, 3);
    Symbols& alias = s;
    s = alias;
    ExpectKey(s, Range(n, 3));
    s = std::move(alias);
    ExpectKey(s, Range(n, 3));
    s.swap(alias);
    ExpectKey(s, Range(n, 3));
  }
}

TEST(SymbolsStorage, ShortKeyInReusedHeapBuffer) {
  // A heap key assigned a short key keeps its buffer; copies of it are inline again.
  Symbols s = Make(9, 0);
  s = Make(1, 7);
  ExpectKey(s, {7});
  const Symbols copy(s);
  ExpectKey(copy, {7});
  // Built from the heap key's buffer, the copy is inline because one index fits.
  EXPECT_TRUE(IsInline(copy));
  EXPECT_EQ(copy, s);
  Symbols moved(std::move(s));
  ExpectKey(moved, {7});
}

// Each case is written into results of every degree in kDegrees, so inline and heap results meet
// inline and heap products.
TEST(SymbolsStorage, MultiplyIntoReusedResult) {
  const auto integers = Allocator(VariableType::Integer, 64);
  const auto binaries = Allocator(VariableType::Binary, 64);
  const auto isings = Allocator(VariableType::Ising, 64);
  struct Case {
    const char* name;
    Symbols a, b;
    const VariableAllocator* allocator;
    Indices expected;
  };
  const Case cases[] = {
      {"quadratic", Symbols{3}, Symbols{1}, &integers, {1, 3}},
      {"heap product", Make(3, 0), Make(3, 3), &integers, Range(6, 0)},
      {"repeats kept", Make(5, 0), Make(5, 0),
       &integers, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
      {"reduced to inline", Make(3, 0), Make(3, 0), &binaries, Range(3, 0)},
      {"reduced to heap", Make(6, 0), Make(6, 3), &binaries, Range(9, 0)},
      {"bound past the stack, reduced", Make(20, 0), Make(20, 0), &binaries, Range(20, 0)},
      {"bound past the stack, reduced to inline", Make(20, 0), Make(18, 2), &isings, {0, 1}},
      {"long", Make(20, 0), Make(20, 20), &integers, Range(40, 0)},
      {"empty factor", Symbols{}, Make(9, 1), &integers, Range(9, 1)},
  };
  for (const Case& c : cases) {
    for (std::size_t before : kDegrees) {
      SCOPED_TRACE(testing::Message() << c.name << ", result of degree " << before);
      // Indices from 30 share nothing with any product, so stale entries would show.
      Symbols result = Make(before, 30);
      const bool was_inline = IsInline(result);
      multiply_symbols(c.a, c.b, *c.allocator, result);
      ExpectKey(result, c.expected);
      // The in-place and returning forms must agree, and the product must not depend on factor
      // order.
      EXPECT_EQ(result, multiply_symbols(c.a, c.b, *c.allocator));
      EXPECT_EQ(result, multiply_symbols(c.b, c.a, *c.allocator));
      // A short product written into an inline result allocates no buffer.
      if (was_inline && c.expected.size() <= 4) { EXPECT_TRUE(IsInline(result)); }
      // The result can be written again with a different size.
      multiply_symbols(Symbols{2}, Symbols{2}, binaries, result);
      ExpectKey(result, {2});
    }
  }
  // {0..3} times itself has 8 entries before binary reduction leaves 4; the result must still be
  // inline.
  EXPECT_TRUE(IsInline(multiply_symbols(Make(4, 0), Make(4, 0), binaries)));
}

TEST(SymbolsStorage, SameIndicesEqualAcrossConstructors) {
  // Every way of building the same sorted indices must give equal keys with equal hashes.
  for (std::size_t n : kDegrees) {
    SCOPED_TRACE(n);
    const Indices sorted = Range(n, 5);
    const Indices reversed(sorted.rbegin(), sorted.rend());
    const Symbols reference{std::span<const std::uint32_t>(sorted)};
    const Symbols::container_type presorted(sorted.begin(), sorted.end());
    const Symbols::container_type unsorted(reversed.begin(), reversed.end());
    Symbols reassigned = Make(9, 40);
    reassigned = reference;
    const auto ints = Allocator(VariableType::Integer, 16);
    const Symbols built[] = {
        Symbols(std::span<const std::uint32_t>(reversed)),
        Symbols(presorted, false),
        Symbols(unsorted),
        Symbols(reference),
        reassigned,
        multiply_symbols(Symbols{}, reference, ints),
        n == 0 ? Symbols{} : multiply_symbols(Make(1, 5), Make(n - 1, 6), ints),
    };
    for (const Symbols& s : built) {
      ExpectKey(s, sorted);
      EXPECT_EQ(s, reference);
      EXPECT_EQ(SymbolsHash{}(s), SymbolsHash{}(reference));
    }
    // The same length shifted by one must differ.
    if (n > 0) { EXPECT_FALSE(Make(n, 6) == reference); }
  }
  // The initializer list is sorted and keeps its repeats, giving {1, 4, 4}.
  EXPECT_EQ((Symbols{4, 1, 4}), Symbols(Symbols::container_type{1, 4, 4}, false));
}
