// Hardware graphs: the non-owning view that every embedding routine reads, the owning record that
// views are made over, and the text forms of a graph.
#pragma once

#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace libtavo {

using QubitPair = std::pair<std::uint32_t, std::uint32_t>;
// Logical edges of a polynomial: (i, j) per quadratic term, (i, i) per linear term.
using EdgeList = std::vector<QubitPair>;
// One chain of qubit ids per logical variable id.
using Chains = std::vector<std::vector<std::uint32_t>>;

// Topology codes of the `type` field.
enum class GraphType : std::int32_t { Unknown = -1, Complete = 0, Kings = 1, Chimera = 2, Pegasus = 3, Zephyr = 4 };

// "Unknown", "Complete", "Kings", "Chimera", "Pegasus", "Zephyr" for -1 to 4; empty otherwise.
std::string_view GraphTypeName(std::int32_t type) noexcept;

// A read-only view of a hardware graph. Copies share the storage, which outlives every view
// (constant data of the module, or records kept until the process ends).
struct PhysicalGraphView {
  std::int32_t type = static_cast<std::int32_t>(GraphType::Unknown);
  std::span<const std::uint32_t> shape;
  std::span<const std::uint32_t> nodes;
  std::span<const QubitPair> edges;
  // Entry i lists the neighbours of qubit i (empty for an absent qubit).
  std::span<const std::span<const std::uint32_t>> adjacency;
};

// The owning storage of one graph. The vectors' buffers stay where they are when the record is
// moved, so views made before a move stay valid.
class CachedPhysicalGraph {
 public:
  CachedPhysicalGraph() = default;
  CachedPhysicalGraph(std::int32_t type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
                      std::vector<QubitPair> edges, std::vector<std::vector<std::uint32_t>> adjacency);
  CachedPhysicalGraph(CachedPhysicalGraph&&) noexcept = default;
  CachedPhysicalGraph& operator=(CachedPhysicalGraph&&) noexcept = default;
  CachedPhysicalGraph(const CachedPhysicalGraph&) = delete;
  CachedPhysicalGraph& operator=(const CachedPhysicalGraph&) = delete;

  PhysicalGraphView view() const noexcept { return {type_, shape_, nodes_, edges_, adjacency_spans_}; }

 private:
  std::int32_t type_ = static_cast<std::int32_t>(GraphType::Unknown);
  std::vector<std::uint32_t> shape_;
  std::vector<std::uint32_t> nodes_;
  std::vector<QubitPair> edges_;
  std::vector<std::vector<std::uint32_t>> adjacency_;
  std::vector<std::span<const std::uint32_t>> adjacency_spans_;
};

// Builds the record of a graph from its couplers: the adjacency gets `num_qubits` entries (each
// neighbour list ascending); a qubit id at or beyond `num_qubits` throws std::invalid_argument.
CachedPhysicalGraph MakePhysicalGraph(std::int32_t type, std::vector<std::uint32_t> shape,
                                      std::vector<std::uint32_t> nodes, std::vector<QubitPair> edges,
                                      std::uint32_t num_qubits);

// `{"type": T, "shape": [...], "nodes": [...], "edges": [(a, b), ...], "adjacency": [[...], ...]}`,
// wrapped in "Graph(...)" for the repr.
void AppendGraphText(const PhysicalGraphView& graph, bool repr, fmt::memory_buffer& out);

}  // namespace libtavo

// "{}" the plain text, "{:r}" the repr.
template <>
struct fmt::formatter<libtavo::PhysicalGraphView> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return libtavo::ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(const libtavo::PhysicalGraphView& graph, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    libtavo::AppendGraphText(graph, repr, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};
