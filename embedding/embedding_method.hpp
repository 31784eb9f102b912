// The choice between minor and clique embedding, and the embedding of a logical graph by it.
#pragma once

#include "embedding/physical_graph.hpp"
#include "core/runtime/enum_names.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace libtavo {

enum class EmbeddingMethod : std::uint32_t { Default = 0, Minor = 1, Clique = 2, Parallel = 3 };

template <>
struct EnumNames<EmbeddingMethod> {
  static constexpr std::string_view kName = "EmbeddingMethod";
  static constexpr std::array<std::pair<std::string_view, EmbeddingMethod>, 4> kEntries{{
      {"Default", EmbeddingMethod::Default},
      {"Minor", EmbeddingMethod::Minor},
      {"Clique", EmbeddingMethod::Clique},
      {"Parallel", EmbeddingMethod::Parallel},
  }};
};

// The entry's name; empty for a value outside 0 to 3.
std::string_view EmbeddingMethodName(EmbeddingMethod method) noexcept;

// What a client's solve is given for embedding: the method, the time-out of the minor search in
// seconds, and the chain strength of the embedded polynomial.
struct GraphEmbeddingParameters {
  EmbeddingMethod embedding_method = EmbeddingMethod::Default;
  double embedding_timeout = 10.0;
  double chain_strength = 1.0;
};

// The minor search found no embedding.
class MinorEmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clique search found no embedding.
class CliqueEmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kBothEmbeddingsFailed =
    "both clique and minor embeddings failed: the problem size may be too large to embed in the target graph";
inline constexpr const char* kCliqueEmbeddingFailed =
    "clique embedding failed: the problem size may be too large to embed in the target graph";
inline constexpr const char* kNotDWaveGraphType = "graph type is not a D-Wave graph type";

// The search of a clique embedding of n nodes on a Chimera, Pegasus or Zephyr graph; returns one
// chain per node, or nothing when there is none. The module's finder calls Python.
using CliqueFinder = std::function<Chains(std::uint32_t n, const PhysicalGraphView& graph)>;

// The clique step: "graph type is not a D-Wave graph type" (std::runtime_error) for other types and
// a graph whose shape has fewer values than its type needs; CliqueEmbeddingError when `find` finds
// nothing.
Chains CliqueEmbeddingStep(std::uint32_t n, const PhysicalGraphView& graph, const CliqueFinder& find);

namespace detail {

// The two searches as the method choice sees them. The minor step may run on a pool worker; it
// stops early (throwing) when `cancel` is set.
using MinorStep = std::function<Chains(const std::atomic<bool>& cancel)>;
using CliqueStep = std::function<Chains()>;

// Runs the steps by `method`: Minor or Clique alone; Default the clique step, then the minor step
// when it throws CliqueEmbeddingError; Parallel both at once, the minor one on the global pool,
// keeping the result with fewer qubits (the minor one on a tie). Errors other than the two
// embedding errors leave unchanged; in Parallel, a clique error, or a Ctrl-C while the minor task
// is awaited, first stops and awaits the minor task.
Chains ChooseEmbedding(EmbeddingMethod method, const MinorStep& minor, const CliqueStep& clique);

// Chains for the logical nodes 0 to n-1 of `edges` on `graph`, by `method`.
Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                  double timeout, const CliqueFinder& find_clique);

}  // namespace detail
}  // namespace libtavo

// "{}" the entry's name, "{:r}" "EmbeddingMethod.{name}".
template <>
struct fmt::formatter<libtavo::EmbeddingMethod>
    : libtavo::EnumTextReprFormatter<libtavo::EmbeddingMethod, libtavo::EmbeddingMethodName> {};
