/*
 * Checks that a quadratic binary or Ising polynomial is mapped onto chains of physical qubits,
 * along with the pieces that feed that mapping. Small graphs come from MakePhysicalGraph or from
 * the Chimera, Pegasus and Zephyr fabrics, and their views go to EmbedPoly, ChainStrength and the
 * minor and clique steps. Embedded results are flattened by List and compared term by term. Fake
 * minor and clique steps, driven through detail::ChooseEmbedding, check which method wins, how
 * often each step runs and which error surfaces. The remaining tests cover search limits, the QPU
 * graph table and the text forms of graphs and methods.
 */
#include "embedding/embed_poly.hpp"
#include "embedding/embedding_method.hpp"
#include "embedding/minor_embedding.hpp"
#include "embedding/qpu_graph_table.hpp"
#include "embedding/topology_fabric.hpp"
#include "tests/cpp/pool_size.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace libtavo;

namespace {

using Listed = std::vector<std::pair<std::vector<std::uint32_t>, double>>;

// Flattens a Poly into (variable ids, coefficient) pairs in the Poly's own term order, so that
// whole results can be compared with one EXPECT_EQ.
Listed List(const Poly& p) {
  Listed out;
  for (const Term& t : p) out.emplace_back(std::vector<std::uint32_t>(t.first.begin(), t.first.end()), t.second);
  return out;
}

// Variables of the given kinds on one allocator.
struct Vars {
  // Each Vars owns a fresh allocator, and each variable is named v plus its index at the time it
  // is appended.
  AllocatorPtr alloc = MakeAllocator();
  explicit Vars(std::initializer_list<VariableType> kinds) {
    for (VariableType k : kinds) alloc->append(k, fmt::format("v{}", alloc->size()));
  }
  // Builds a one-term Poly on this allocator: Term({0, 1}, 2) is 2·v0·v1.
  Poly Term(std::initializer_list<std::uint32_t> ids, double c) const { return Poly(alloc, Symbols(ids), c); }
};

constexpr auto B = VariableType::Binary;
constexpr auto S = VariableType::Ising;

// The triangle 0-1, 1-2, 0-2, of unknown type.
CachedPhysicalGraph Triangle() { return MakePhysicalGraph(-1, {}, {0, 1, 2}, {{0, 1}, {1, 2}, {0, 2}}, 3); }

// Passes only if f throws std::invalid_argument with exactly this message. A normal return records
// a failure, and any other exception escapes to gtest and fails the test.
void ExpectInvalid(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), text);
  }
}

}  // namespace

// The constant 3 yields no edge, the linear v0 yields the self-pair {0, 0}, and v0·v1 yields {0,
// 1}, all in term order. A cubic term is refused with kHighOrderEdges.
TEST(ToEdges, PairsInTermOrderWithoutConstant) {
  Vars v{B, B, B};
  Poly p = Poly(3.0) + v.Term({0}, 2) + v.Term({0, 1}, 5);
  EXPECT_EQ(ToEdges(p), (EdgeList{{0, 0}, {0, 1}}));
  ExpectInvalid([&] { ToEdges(v.Term({0, 1, 2}, 1.0) + p); }, kHighOrderEdges);
  EXPECT_TRUE(ToEdges(Poly(4.0)).empty());
}

// 2·v0·v1 has its coupler weight split over the two couplers 0-2 and 1-2, 1 each. The chain {0, 1}
// gets 2s·x0 + 2s·x1 − 4s·x0·x1, with s = √2 (1·√(2²/2), the rule that
// ChainStrengthFloorsAtMinimum shows). That penalty is 0 when the chain agrees and 2s when it
// breaks.
TEST(EmbedPoly, BinaryProductOnTwoChains) {
  Vars v{B, B};
  const CachedPhysicalGraph g = Triangle();
  const Poly result = EmbedPoly(v.Term({0, 1}, 2.0), g.view(), {{0, 1}, {2}}, 1.0, 1.0);
  const double s = std::sqrt(2.0);
  const Listed expected{{{0, 2}, 1.0}, {{1, 2}, 1.0}, {{0}, 2 * s}, {{1}, 2 * s}, {{0, 1}, -4 * s}};
  const Listed got = List(result);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_NEAR(got[i].second, expected[i].second, 1e-12) << i;
  }
  // The result lives on its own allocator, holding one binary variable per qubit of the triangle.
  // Adding it to a Poly on the logical allocator therefore throws.
  ASSERT_NE(result.allocator(), v.alloc);
  EXPECT_EQ(result.allocator()->size(), 3u);
  EXPECT_EQ(result.allocator()->type_of(2), B);
  EXPECT_THROW(Poly(v.Term({0}, 1.0)) += result, std::invalid_argument);
}

// In Ising form the product again splits 1 and 1 over the two couplers, and the chain coupling
// becomes −s·z0·z1 = −√2. Every term is quadratic: there are no linear terms and no constant.
TEST(EmbedPoly, IsingProductOnTwoChains) {
  Vars v{S, S};
  const CachedPhysicalGraph g = Triangle();
  const Listed got = List(EmbedPoly(v.Term({0, 1}, 2.0), g.view(), {{0, 1}, {2}}, 1.0, 1.0));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_NEAR(got[2].second, -std::sqrt(2.0), 1e-12);
  for (const auto& [key, c] : got) EXPECT_EQ(key.size(), 2u);
}

// A constant with no chains comes out as just that constant, on an allocator that exists but holds
// no variables.
TEST(EmbedPoly, ConstantAloneWithoutChains) {
  const CachedPhysicalGraph g = Triangle();
  const Poly result = EmbedPoly(Poly(2.5), g.view(), {}, 1.0, 1.0);
  EXPECT_EQ(List(result), (Listed{{{}, 2.5}}));
  ASSERT_TRUE(result.allocator());
  EXPECT_EQ(result.allocator()->size(), 0u);
}

// 3·v0 is shared evenly over the three qubits of its chain, 1 each. A coefficient of 3e-10 shares
// out to 1e-10 per qubit and is dropped, which leaves only the constant.
TEST(EmbedPoly, LinearShareSpreadAndTiny) {
  Vars v{B};
  const CachedPhysicalGraph g = MakePhysicalGraph(-1, {}, {0, 1, 2}, {{0, 1}, {1, 2}}, 3);
  // The chain 0-1-2 has two internal couplers; min_strength 0 and no quadratic term: no ties.
  const Listed got = List(EmbedPoly(v.Term({0}, 3.0), g.view(), {{0, 1, 2}}, 1.0, 0.0));
  EXPECT_EQ(got, (Listed{{{0}, 1.0}, {{1}, 1.0}, {{2}, 1.0}}));
  const Listed tiny = List(EmbedPoly(v.Term({0}, 3e-10) + 1.0, g.view(), {{0, 1, 2}}, 1.0, 0.0));
  EXPECT_EQ(tiny, (Listed{{{}, 1.0}}));
}

// Linear terms alone still give the floor of 1.5, even with a factor of 10, and a negative factor
// gives the floor of 1.0. The quadratic coefficient 3 over 2 variables with factor 2 gives
// 2·√(3²/2) ≈ 4.24, which is above the floor.
TEST(EmbedPoly, ChainStrengthFloorsAtMinimum) {
  Vars v{B, B};
  const Poly p = v.Term({0}, 1.0) + v.Term({0, 1}, 3.0);
  EXPECT_DOUBLE_EQ(ChainStrength(v.Term({0}, 5.0), 2, 10.0, 1.5), 1.5);
  EXPECT_DOUBLE_EQ(ChainStrength(p, 2, -1.0, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(ChainStrength(p, 2, 2.0, 1.0), 2.0 * std::sqrt(9.0 / 2));
}

// Mixed kinds, integer kinds and cubic terms fail with kNotQuadraticBinaryOrIsing. Every mapping
// problem that follows fails with kNoValidMapping.
TEST(EmbedPoly, Refusals) {
  const CachedPhysicalGraph g = Triangle();
  Vars mixed{B, S};
  ExpectInvalid([&] { EmbedPoly(mixed.Term({0, 1}, 1.0), g.view(), {{0}, {1}}, 1, 1); }, kNotQuadraticBinaryOrIsing);
  Vars integer{VariableType::Integer, VariableType::Integer};
  ExpectInvalid([&] { EmbedPoly(integer.Term({0, 1}, 1.0), g.view(), {{0}, {1}}, 1, 1); },
                kNotQuadraticBinaryOrIsing);
  Vars v{B, B, B};
  ExpectInvalid([&] { EmbedPoly(v.Term({0, 1, 2}, 1.0), g.view(), {{0}, {1}, {2}}, 1, 1); },
                kNotQuadraticBinaryOrIsing);
  // A qubit past the adjacency table, a linear term without chain or on an empty chain, a product
  // of chains without coupler between them.
  ExpectInvalid([&] { EmbedPoly(v.Term({0}, 1.0), g.view(), {{3}}, 1, 1); }, kNoValidMapping);
  // Variable 1 has no chain, since only one chain is given.
  ExpectInvalid([&] { EmbedPoly(v.Term({1}, 1.0), g.view(), {{0}}, 1, 1); }, kNoValidMapping);
  // Variable 1 has a chain, but it is empty.
  ExpectInvalid([&] { EmbedPoly(v.Term({1}, 1.0), g.view(), {{0}, {}}, 1, 1); }, kNoValidMapping);
  // Three qubit ids but only the coupler 0-1, so the chains {0} and {2} share no coupler.
  const CachedPhysicalGraph path = MakePhysicalGraph(-1, {}, {0, 1, 2}, {{0, 1}}, 3);
  ExpectInvalid([&] { EmbedPoly(v.Term({0, 1}, 1.0), path.view(), {{0}, {2}}, 1, 1); }, kNoValidMapping);
  // The largest qubit id would wrap the qubit count: refused before anything is allocated.
  ExpectInvalid([&] { EmbedPoly(v.Term({0}, 1.0), g.view(), {{std::numeric_limits<std::uint32_t>::max()}}, 1, 1); },
                kNoValidMapping);
}

// Checks all 8 assignments of three binaries. Each logical value is copied onto both qubits of its
// chain, and the embedded energy must equal the logical energy within 1e-9. So intact chains add
// no penalty, and the constant 0.25 carries over.
TEST(EmbedPoly, CliqueOnFabricKeepsEnergyOfIntactChains) {
  // Every assignment with intact chains has the energy of the logical assignment.
  Vars v{B, B, B};
  const Poly p = v.Term({0, 1}, 1.5) + v.Term({1, 2}, -2.0) + v.Term({0, 2}, 0.5) + v.Term({1}, 0.7) + 0.25;
  // A single unit cell with qubit ids 0 to 7; each chain pairs qubit i with qubit i + 4.
  const CachedPhysicalGraph g = ChimeraFabric(1, 1, 4);
  const Chains chains{{0, 4}, {1, 5}, {2, 6}};
  const Poly e = EmbedPoly(p, g.view(), chains, 1.0, 1.0);
  for (unsigned bits = 0; bits < 8; ++bits) {
    std::vector<double> logical{double(bits & 1), double((bits >> 1) & 1), double((bits >> 2) & 1)};
    std::vector<double> qubits(8, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
      for (auto q : chains[i]) qubits[q] = logical[i];
    EXPECT_NEAR(EvaluatePoly(e, qubits, 0.0), EvaluatePoly(p, logical, 0.0), 1e-9) << bits;
  }
}

namespace {

// One search outcome of a fake step: chains of the given total, or an error.
struct Outcome {
  // Found returns chains, Failed throws the step's own embedding error, and Other throws an
  // unrelated error type.
  enum Kind { Found, Failed, Other } kind = Found;
  std::size_t qubits = 0;
};
Outcome Found(std::size_t q) { return {Outcome::Found, q}; }
Outcome Failed() { return {Outcome::Failed, 0}; }
Outcome Other() { return {Outcome::Other, 0}; }

// One chain made of `qubits` copies of tag. Tag 1 marks the minor step and tag 2 the clique step,
// so the winner can be read from the chain's first entry.
Chains ChainsOf(std::size_t qubits, std::uint32_t tag) {
  Chains chains(1);
  chains[0].assign(qubits, tag);
  return chains;
}

// One run's result text and how many times each fake step was called.
struct ChoiceRun {
  std::string result;  // "minor", "clique" or the error text
  int minor_calls = 0;
  int clique_calls = 0;
  bool minor_saw_cancel = false;
};

// Runs detail::ChooseEmbedding with fake steps, where only the minor step receives the cancel
// flag. When minor_waits_for_cancel is set, the minor step polls every millisecond, for up to 10
// s, for cancel. It then throws whatever it saw, recording whether cancel was set. Any exception
// becomes the result text.
ChoiceRun Choose(EmbeddingMethod method, Outcome minor, Outcome clique, bool minor_waits_for_cancel = false) {
  ChoiceRun run;
  std::atomic<int> minor_calls{0};
  std::atomic<bool> saw_cancel{false};
  auto minor_step = [&](const std::atomic<bool>& cancel) -> Chains {
    ++minor_calls;
    if (minor_waits_for_cancel) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!cancel.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_cancel = cancel.load();
      throw std::runtime_error("cancelled");
    }
    // The minor failure throws MinorEmbeddingError, while Other throws invalid_argument. That lets
    // the cases tell a fallback apart from an error passing straight through.
    if (minor.kind == Outcome::Failed) throw MinorEmbeddingError(kMinorEmbeddingFailed);
    if (minor.kind == Outcome::Other) throw std::invalid_argument(kTimeoutMustBePositive);
    return ChainsOf(minor.qubits, 1);
  };
  auto clique_step = [&]() -> Chains {
    ++run.clique_calls;
    if (clique.kind == Outcome::Failed) throw CliqueEmbeddingError(kCliqueEmbeddingFailed);
    if (clique.kind == Outcome::Other) throw std::runtime_error(kNotDWaveGraphType);
    return ChainsOf(clique.qubits, 2);
  };
  try {
    const Chains chains = detail::ChooseEmbedding(method, minor_step, clique_step);
    // The result is "empty" only if the winning chain holds no qubits.
    run.result = chains[0].empty() ? "empty" : chains[0][0] == 1 ? "minor" : "clique";
  } catch (const std::exception& e) {
    run.result = e.what();
  }
  run.minor_calls = minor_calls;
  run.minor_saw_cancel = saw_cancel;
  return run;
}

}  // namespace

// Minor and Clique each run only their own step. Default tries clique first and runs minor only
// after a CliqueEmbeddingError. Any other clique error stops at once, and the value 7 acts like
// Default. Parallel runs both steps and keeps the smaller qubit total, taking minor on a 35/35
// tie. When one step fails it keeps the other; when both fail it reports kBothEmbeddingsFailed. A
// non-embedding minor error beats a found clique.
TEST(ChooseEmbedding, MethodRules) {
  using M = EmbeddingMethod;
  struct Case {
    M method;
    Outcome minor, clique;
    std::string result;
    int minor_calls, clique_calls;
  };
  const std::string both = kBothEmbeddingsFailed;
  const std::vector<Case> cases{
      {M::Minor, Found(5), Found(1), "minor", 1, 0},
      {M::Minor, Failed(), Found(1), kMinorEmbeddingFailed, 1, 0},
      {M::Clique, Found(1), Found(5), "clique", 0, 1},
      {M::Clique, Found(1), Failed(), kCliqueEmbeddingFailed, 0, 1},
      {M::Default, Found(1), Found(5), "clique", 0, 1},
      {M::Default, Found(5), Failed(), "minor", 1, 1},
      {M::Default, Failed(), Failed(), both, 1, 1},
      {M::Default, Found(5), Other(), kNotDWaveGraphType, 0, 1},
      {M::Default, Other(), Failed(), kTimeoutMustBePositive, 1, 1},
      {static_cast<M>(7), Found(5), Failed(), "minor", 1, 1},
      {M::Parallel, Found(35), Found(35), "minor", 1, 1},
      {M::Parallel, Found(35), Found(40), "minor", 1, 1},
      {M::Parallel, Found(35), Found(30), "clique", 1, 1},
      {M::Parallel, Failed(), Found(30), "clique", 1, 1},
      {M::Parallel, Found(35), Failed(), "minor", 1, 1},
      {M::Parallel, Failed(), Failed(), both, 1, 1},
      {M::Parallel, Other(), Found(3), kTimeoutMustBePositive, 1, 1},
  };
  for (const Case& c : cases) {
    const ChoiceRun run = Choose(c.method, c.minor, c.clique);
    EXPECT_EQ(run.result, c.result) << static_cast<int>(c.method);
    EXPECT_EQ(run.minor_calls, c.minor_calls) << static_cast<int>(c.method) << " " << c.result;
    EXPECT_EQ(run.clique_calls, c.clique_calls) << static_cast<int>(c.method) << " " << c.result;
  }
}

// The clique step throws a non-embedding error while the minor step is still waiting. The choice
// must set cancel and wait for the minor task, so that task sees cancel, and it must return well
// before the minor step's own 10 s limit.
TEST(ChooseEmbedding, ParallelCliqueErrorStopsAndAwaitsMinorTask) {
  const auto start = std::chrono::steady_clock::now();
  const ChoiceRun run = Choose(EmbeddingMethod::Parallel, Found(1), Other(), true);
  EXPECT_EQ(run.result, kNotDWaveGraphType);
  EXPECT_EQ(run.minor_calls, 1);
  EXPECT_TRUE(run.minor_saw_cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Types -1, 0, 1 and 5 fail with a runtime_error carrying kNotDWaveGraphType, not with
// CliqueEmbeddingError, and the finder is never called. A Chimera shape of two values is also
// refused before the finder runs. On Zephyr the finder's answer passes through, but its empty
// answer for n = 3 becomes CliqueEmbeddingError.
TEST(CliqueEmbeddingStep, TypeShapeAndEmptyAnswer) {
  int calls = 0;
  auto finder = [&](std::uint32_t n, const PhysicalGraphView&) {
    ++calls;
    return n == 2 ? Chains{{7}, {8}} : Chains{};
  };
  for (std::int32_t type : {-1, 0, 1, 5}) {
    const CachedPhysicalGraph g = MakePhysicalGraph(type, {4}, {}, {}, 0);
    try {
      CliqueEmbeddingStep(2, g.view(), finder);
      ADD_FAILURE() << type;
    } catch (const CliqueEmbeddingError&) {
      ADD_FAILURE() << type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kNotDWaveGraphType);
    }
  }
  EXPECT_EQ(calls, 0);
  const CachedPhysicalGraph short_shape = MakePhysicalGraph(2, {4, 4}, {}, {}, 0);
  EXPECT_THROW(CliqueEmbeddingStep(2, short_shape.view(), finder), std::runtime_error);
  EXPECT_EQ(calls, 0);
  const CachedPhysicalGraph zephyr = MakePhysicalGraph(4, {6, 4}, {}, {}, 0);
  EXPECT_EQ(CliqueEmbeddingStep(2, zephyr.view(), finder), (Chains{{7}, {8}}));
  EXPECT_THROW(CliqueEmbeddingStep(3, zephyr.view(), finder), CliqueEmbeddingError);
}

namespace {

// Every pair i < j, which gives n(n−1)/2 edges: 3 for n = 3, 780 for n = 40.
EdgeList Complete(std::uint32_t n) {
  EdgeList edges;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) edges.emplace_back(i, j);
  return edges;
}

}  // namespace

// Zero, negative and NaN timeouts are refused. An empty source returns an empty embedding, and a
// tiny positive timeout is accepted.
TEST(MinorEmbedding, TimeoutMustBePositive) {
  const CachedPhysicalGraph g = ChimeraFabric(2, 2, 4);
  for (double t : {0.0, -1.0, std::nan("")})
    ExpectInvalid([&] { MinorEmbedding(Complete(3), g.view().edges, t); }, kTimeoutMustBePositive);
  EXPECT_TRUE(MinorEmbedding({}, g.view().edges, 1.0).empty());
  EXPECT_NO_THROW(MinorEmbedding(Complete(3), g.view().edges, 0.001));
}

// The step returns exactly the requested number of chains. Source nodes 0 to 3 get non-empty
// chains and the rest are empty, and a count of 2 yields 2 chains.
TEST(MinorEmbedding, StepPadsAndFails) {
  const CachedPhysicalGraph g = ChimeraFabric(2, 2, 4);
  // Nodes 0 to 3 in the source; the step asks for 6 chains.
  const Chains chains = MinorEmbeddingStep(Complete(4), 6, g.view(), 10.0);
  ASSERT_EQ(chains.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(chains[i].empty());
  EXPECT_TRUE(chains[4].empty() && chains[5].empty());
  EXPECT_EQ(MinorEmbeddingStep(Complete(4), 2, g.view(), 10.0).size(), 2u);
  // K_12 does not fit in 8 qubits.
  const CachedPhysicalGraph small = ChimeraFabric(1, 1, 4);
  EXPECT_THROW(MinorEmbeddingStep(Complete(12), 12, small.view(), 0.5), MinorEmbeddingError);
}

// C(3, 3, 4) has 72 qubits. A 0.3 s timeout must end the hopeless K_40 search with
// MinorEmbeddingError. The cancel flag, set after 200 ms, must end a search allowed 600 s with a
// runtime_error, well inside 5 s.
TEST(MinorEmbedding, TimeOutAndCancelEndALongSearch) {
  // K_40 cannot fit in C(3, 3, 4): without a limit the search runs its ten tries for a long time.
  const CachedPhysicalGraph g = ChimeraFabric(3, 3, 4);
  const EdgeList edges = Complete(40);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(MinorEmbeddingStep(edges, 40, g.view(), 0.3), MinorEmbeddingError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(MinorEmbedding(edges, g.view().edges, 600.0, &cancel), std::runtime_error);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A pool of 16 gives 8 search threads; a pool of 3 gives 3.
TEST(MinorEmbedding, ThreadsFollowThePool) {
  PoolSize pool(16);
  EXPECT_EQ(MinorEmbeddingThreads(), 8u);
  pool.set(3);
  EXPECT_EQ(MinorEmbeddingThreads(), 3u);
}

// An id of 2^31 is refused with invalid_argument.
TEST(MinorEmbedding, RefusesIdsTheLibraryCannotHold) {
  const EdgeList edges{{0, 0x80000000u}};
  EXPECT_THROW(MinorEmbedding(edges, edges, 1.0), std::invalid_argument);
}

// Each fabric's id, node and edge counts are checked. Nodes must be sorted and edges strictly
// increasing, which is why adjacent_find with >= must find nothing. Every adjacency row must be
// sorted and mirrored, and the neighbour total must be twice the edge count. Chimera 16×16×4 has
// all 2048 ids present, while Pegasus 16 has 5760 ids of which 5640 are nodes.
TEST(Fabrics, LayoutAndCounts) {
  struct Case {
    CachedPhysicalGraph graph;
    std::size_t ids, nodes, edges;
  };
  Case cases[] = {{ChimeraFabric(16, 16, 4), 2048, 2048, 6016},
                  {PegasusFabric(16), 5760, 5640, 40484},
                  {ZephyrFabric(6, 4), 1248, 1248, 11400}};
  for (const Case& c : cases) {
    const PhysicalGraphView g = c.graph.view();
    EXPECT_EQ(g.adjacency.size(), c.ids);
    EXPECT_EQ(g.nodes.size(), c.nodes);
    EXPECT_EQ(g.edges.size(), c.edges);
    EXPECT_TRUE(std::is_sorted(g.nodes.begin(), g.nodes.end()));
    EXPECT_TRUE(std::adjacent_find(g.edges.begin(), g.edges.end(), std::greater_equal<>()) == g.edges.end());
    std::size_t neighbours = 0;
    for (std::uint32_t q = 0; q < g.adjacency.size(); ++q) {
      neighbours += g.adjacency[q].size();
      EXPECT_TRUE(std::is_sorted(g.adjacency[q].begin(), g.adjacency[q].end()));
      for (std::uint32_t v : g.adjacency[q]) {
        const auto& back = g.adjacency[v];
        EXPECT_TRUE(std::binary_search(back.begin(), back.end(), q));
      }
    }
    EXPECT_EQ(neighbours, 2 * g.edges.size());
  }
  // In Pegasus, ids 0 to 29 have no neighbours, and the exact neighbour lists of the first and
  // last nodes pin the id layout.
  const PhysicalGraphView p = cases[1].graph.view();
  for (std::uint32_t q = 0; q < 30; ++q) EXPECT_TRUE(p.adjacency[q].empty()) << q;
  EXPECT_EQ(p.nodes[0], 30u);
  EXPECT_EQ(p.nodes.back(), 5729u);
  EXPECT_EQ(std::vector<std::uint32_t>(p.adjacency[30].begin(), p.adjacency[30].end()),
            (std::vector<std::uint32_t>{31, 45, 2940, 2955, 2970, 2985}));
  EXPECT_EQ(std::vector<std::uint32_t>(p.adjacency[5729].begin(), p.adjacency[5729].end()),
            (std::vector<std::uint32_t>{2774, 2789, 2804, 2819, 5714, 5728}));
  const PhysicalGraphView z = cases[2].graph.view();
  EXPECT_EQ(std::vector<std::uint32_t>(z.adjacency[0].begin(), z.adjacency[0].end()),
            (std::vector<std::uint32_t>{1, 6, 624, 636, 648, 660, 672, 684, 696, 708}));
}

// Builds a row in the table's layout from Z(1, 1) without qubit 0. The nodes and the edges not
// touching qubit 0 are kept, neighbours are flattened qubit by qubit, and degrees[q] is each
// qubit's neighbour count: the new total minus the sum so far. Qubit 0 gets 0.
TEST(QpuGraphTable, RowsWithheldNamesAndCase) {
  // A row laid out as the compiled-in data is: the fabric of Z(1, 1) with one qubit absent.
  const CachedPhysicalGraph fabric = ZephyrFabric(1, 1);
  const PhysicalGraphView f = fabric.view();
  std::vector<std::uint32_t> nodes(f.nodes.begin() + 1, f.nodes.end());
  std::vector<QubitPair> edges;
  for (const auto& e : f.edges)
    if (e.first != 0) edges.push_back(e);
  std::vector<std::uint32_t> neighbours, degrees{0};
  for (std::uint32_t q = 1; q < f.adjacency.size(); ++q) {
    for (std::uint32_t v : f.adjacency[q])
      if (v != 0) neighbours.push_back(v);
    degrees.push_back(static_cast<std::uint32_t>(neighbours.size()) -
                      std::accumulate(degrees.begin(), degrees.end(), 0u));
  }
  const std::vector<std::uint32_t> shape{1, 1};
  const QpuGraphRow rows[] = {{"Test_system1.0", 4, shape, nodes, edges, neighbours, degrees}};
  // The second argument lists names whose graphs are withheld.
  const QpuGraphTable table(rows, {"Withheld_system"});

  // Find matches the exact, case-sensitive name and rebuilds the full id range, with qubit 0 left
  // without neighbours. Other names give an empty optional, and a withheld name throws.
  const std::optional<PhysicalGraphView> view = table.Find("Test_system1.0");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, 4);
  EXPECT_EQ(view->adjacency.size(), f.adjacency.size());
  EXPECT_TRUE(view->adjacency[0].empty());
  EXPECT_EQ(view->edges.size(), edges.size());
  EXPECT_FALSE(table.Find("test_system1.0"));
  EXPECT_FALSE(table.Find("Other"));
  EXPECT_THROW(table.Find("Withheld_system"), std::runtime_error);

  // A degree list cut to 3 entries, shorter than the qubit count, is rejected at construction with
  // logic_error.
  const QpuGraphRow broken[] = {{"Broken", 4, shape, nodes, edges, neighbours, std::span(degrees).first(3)}};
  EXPECT_THROW(QpuGraphTable(broken, {}), std::logic_error);
}

// These built-in names are withheld: the error names the system and says "not included". The
// lower-case name is simply not found, so the withheld check also uses exact case.
TEST(QpuGraphTable, BuiltinSystemsAreWithheld) {
  for (const char* name : {"Advantage_system4.1", "Advantage_system6.4", "Advantage2_prototype2.3"}) {
    try {
      BuiltinQpuGraphs().Find(name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("not included"), std::string::npos);
    }
  }
  EXPECT_FALSE(BuiltinQpuGraphs().Find("advantage_system4.1"));
}

// The plain form lists the type name, shape, nodes, edges as tuples and one adjacency row per id,
// and {:r} wraps it in Graph(...). Type 9 prints an empty type name. GraphTypeName covers -1 to 4,
// and -2 gives "".
TEST(GraphText, PlainReprAndTypeNames) {
  const CachedPhysicalGraph g = MakePhysicalGraph(3, {2}, {0, 2}, {{0, 2}}, 3);
  EXPECT_EQ(fmt::format("{}", g.view()),
            "{\"type\": Pegasus, \"shape\": [2], \"nodes\": [0, 2], \"edges\": [(0, 2)], "
            "\"adjacency\": [[2], [], [0]]}");
  EXPECT_EQ(fmt::format("{:r}", g.view()), "Graph(" + fmt::format("{}", g.view()) + ")");
  const CachedPhysicalGraph odd = MakePhysicalGraph(9, {}, {}, {}, 0);
  EXPECT_EQ(fmt::format("{}", odd.view()),
            "{\"type\": , \"shape\": [], \"nodes\": [], \"edges\": [], \"adjacency\": []}");
  const std::vector<std::string> names{"Unknown", "Complete", "Kings", "Chimera", "Pegasus", "Zephyr"};
  for (int t = -1; t <= 4; ++t) EXPECT_EQ(GraphTypeName(t), names[t + 1]);
  EXPECT_EQ(GraphTypeName(-2), "");
}

// The plain form gives the bare name and {:r} the qualified one. An out-of-range value prints
// empty, and the unknown spec x throws format_error.
TEST(EmbeddingMethodText, Names) {
  EXPECT_EQ(fmt::format("{}", EmbeddingMethod::Clique), "Clique");
  EXPECT_EQ(fmt::format("{:r}", EmbeddingMethod::Clique), "EmbeddingMethod.Clique");
  EXPECT_EQ(fmt::format("{}", static_cast<EmbeddingMethod>(4)), "");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), EmbeddingMethod::Minor), fmt::format_error);
}
