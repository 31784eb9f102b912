/*
 * Turns a polynomial of degree at most 2 into its logical edges and spreads it over embedding
 * chains. EmbedPoly checks the variable type and the chain qubits, then numbers the qubits on a
 * new allocator. It maps each qubit to its chain and groups the graph's couplers by ordered chain
 * pair. Finally it splits each coefficient evenly and adds the ties inside each chain, weighted by
 * ChainStrength.
 */
#include "embedding/embed_poly.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace libtavo {

EdgeList ToEdges(const Poly& poly) {
  EdgeList edges;
  edges.reserve(poly.size());
  for (const auto& [key, coefficient] : poly) {
    switch (key.size()) {
      case 0: break;
      case 1: edges.emplace_back(key[0], key[0]); break;
      case 2: edges.emplace_back(key[0], key[1]); break;
      default: throw std::invalid_argument(kHighOrderEdges);
    }
  }
  return edges;
}

double ChainStrength(const Poly& poly, std::size_t num_chains, double chain_strength, double min_strength) {
  double sum_squares = 0.0;
  for (const auto& [key, coefficient] : poly)
    if (key.size() == 2) sum_squares += coefficient * coefficient;
  // Example: quadratic coefficients 3 and 4 over 2 chains give sqrt(25 / 2) ≈ 3.54 times
  // chain_strength. Linear terms and the constant do not count, and num_chains must not be 0.
  const double strength = chain_strength * std::sqrt(sum_squares / static_cast<double>(num_chains));
  return min_strength > strength ? min_strength : strength;
}

namespace {

constexpr std::uint32_t kNoChain = std::numeric_limits<std::uint32_t>::max();

// The variable type of the embedded polynomial: Binary or Ising, by the rule of the variable check.
VariableType OutputType(const Poly& poly) {
  std::array<bool, kNumVariableTypes> present{};
  std::array<std::size_t, kNumVariableTypes> max_indices{};
  for (const auto& [key, coefficient] : poly) {
    if (key.empty()) continue;
    if (!poly.allocator()) throw std::invalid_argument(kNotQuadraticBinaryOrIsing);
    for (const std::uint32_t id : key) {
      const auto type = static_cast<std::size_t>(poly.allocator()->type_of(id));
      present[type] = true;
      // max_indices holds the largest term size seen for each type, not an id.
      max_indices[type] = std::max(max_indices[type], key.size());
    }
  }
  constexpr auto kBinary = static_cast<std::size_t>(VariableType::Binary);
  constexpr auto kIsing = static_cast<std::size_t>(VariableType::Ising);
  const bool integer_or_real = present[static_cast<std::size_t>(VariableType::Integer)] ||
                               present[static_cast<std::size_t>(VariableType::Real)];
  // A polynomial with only a constant is Binary, since nothing is marked present. Binary and Ising
  // together, any integer or real variable, or a term of three or more variables throws.
  if (!integer_or_real && !present[kIsing] && max_indices[kBinary] <= 2) return VariableType::Binary;
  if (!integer_or_real && present[kIsing] && !present[kBinary] && max_indices[kIsing] <= 2) return VariableType::Ising;
  throw std::invalid_argument(kNotQuadraticBinaryOrIsing);
}

// The first chain goes in the high 32 bits and the second in the low, so (1, 2) and (2, 1) are
// distinct keys.
std::uint64_t PairKey(std::uint32_t i, std::uint32_t j) { return (static_cast<std::uint64_t>(i) << 32) | j; }

}  // namespace

Poly EmbedPoly(const Poly& poly, const PhysicalGraphView& graph, const Chains& chains, double chain_strength,
               double min_strength) {
  const VariableType type = OutputType(poly);
  const std::size_t table_size = graph.adjacency.size();

  // Every chain qubit must have an adjacency entry; checked before the qubit count sizes anything.
  // The count is taken in 64 bits and must leave room for the ids of the new allocator.
  std::uint64_t num_qubits = 0;
  std::size_t total_qubits = 0;
  for (const auto& chain : chains) {
    total_qubits += chain.size();
    for (const std::uint32_t q : chain) {
      if (q >= table_size) throw std::invalid_argument(kNoValidMapping);
      num_qubits = std::max<std::uint64_t>(num_qubits, std::uint64_t{q} + 1);
    }
  }
  if (num_qubits > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument(fmt::format("qubit id {} is out of range", num_qubits - 1));

  auto allocator = MakeAllocator();
  if (num_qubits != 0) {
    const std::array<std::uint64_t, 1> shape{num_qubits};
    allocator->AddArrayVariables(type, shape);
  }

  // Indexed by qubit, with kNoChain for a qubit that is in no chain; a qubit listed in two chains
  // keeps the later one.
  std::vector<std::uint32_t> qubit_chain(chains.empty() ? 0 : table_size, kNoChain);
  for (std::uint32_t i = 0; i < chains.size(); ++i)
    for (const std::uint32_t q : chains[i]) qubit_chain[q] = i;

  // Couplers between chains i and j (oriented from i to j); those inside chain i stand twice under (i, i).
  std::unordered_map<std::uint64_t, std::vector<QubitPair>> couplers;
  std::size_t coupler_entries = 0;
  for (std::uint32_t j = 0; j < chains.size(); ++j)
    for (const std::uint32_t u : chains[j])
      for (const std::uint32_t v : graph.adjacency[u]) {
        // A neighbour past the table, or one outside every chain, adds no coupler.
        if (v >= qubit_chain.size() || qubit_chain[v] == kNoChain) continue;
        couplers[PairKey(j, qubit_chain[v])].emplace_back(u, v);
        ++coupler_entries;
      }

  Poly result;
  result.set_allocator(allocator);
  TermMap& terms = result.terms();
  // The reserve allows one term per chain qubit, one per coupler (each is found from both ends)
  // and one for the constant.
  terms.reserve(total_qubits + coupler_entries / 2 + 1);
  auto add = [&terms](Symbols key, double c) {
    if (!IsZero(c)) terms.add(std::move(key), c);
  };

  for (const auto& [key, c] : poly) {
    if (key.empty()) {
      add(Symbols(), c);
    } else if (key.size() == 1) {
      const std::uint32_t i = key[0];
      if (i >= chains.size() || chains[i].empty()) throw std::invalid_argument(kNoValidMapping);
      // Example: a coefficient of 3 on a chain of 3 qubits puts 1 on each qubit.
      const double share = c / static_cast<double>(chains[i].size());
      for (const std::uint32_t q : chains[i]) add(Symbols{q}, share);
    } else {
      const auto it = couplers.find(PairKey(key[0], key[1]));
      if (it == couplers.end() || it->second.empty()) throw std::invalid_argument(kNoValidMapping);
      const double share = c / static_cast<double>(it->second.size());
      for (const auto& [u, v] : it->second) add(Symbols{u, v}, share);
    }
  }

  // Returning here also keeps ChainStrength from dividing by zero chains.
  if (chains.empty()) return result;
  const double strength = ChainStrength(poly, chains.size(), chain_strength, min_strength);
  for (std::uint32_t i = 0; i < chains.size(); ++i) {
    const auto it = couplers.find(PairKey(i, i));
    if (it == couplers.end()) continue;
    for (const auto& [u, v] : it->second) {
      // Each coupler inside a chain is visited from both ends, so its tie is added twice. For
      // binary variables strength·(u + v − 2uv) is 0 when u and v agree and strength when they
      // differ (u = 1, v = 0 gives strength). For Ising spins, −0.5·strength per visit favours
      // equal spins.
      if (type == VariableType::Binary) {
        add(Symbols{u}, strength);
        add(Symbols{v}, strength);
        add(Symbols{u, v}, -2 * strength);
      } else {
        add(Symbols{u, v}, -0.5 * strength);
      }
    }
  }
  return result;
}

}  // namespace libtavo
