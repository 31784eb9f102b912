/*
 * Builds and prints hardware graphs. MakePhysicalGraph turns a coupler list into sorted neighbour
 * lists for each qubit and passes them to the CachedPhysicalGraph constructor. That record keeps
 * the vectors plus spans over them, so view() returns a PhysicalGraphView without copying.
 * AppendGraphText writes a view as text.
 */
#include "embedding/physical_graph.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

namespace libtavo {

std::string_view GraphTypeName(std::int32_t type) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"Unknown", "Complete", "Kings", "Chimera", "Pegasus", "Zephyr"};
  // The index is the code plus one, so -1 picks "Unknown" and 4 picks "Zephyr"; a code such as 5
  // or -2 gives an empty view.
  return type >= -1 && type <= 4 ? kNames[static_cast<std::size_t>(type + 1)] : std::string_view();
}

CachedPhysicalGraph::CachedPhysicalGraph(std::int32_t type, std::vector<std::uint32_t> shape,
                                         std::vector<std::uint32_t> nodes, std::vector<QubitPair> edges,
                                         std::vector<std::vector<std::uint32_t>> adjacency)
    : type_(type),
      shape_(std::move(shape)),
      nodes_(std::move(nodes)),
      edges_(std::move(edges)),
      adjacency_(std::move(adjacency)) {
  // The spans are made after the vectors are moved in, so they point at buffers the record owns,
  // which a later move leaves in place.
  adjacency_spans_.reserve(adjacency_.size());
  for (const auto& neighbours : adjacency_) adjacency_spans_.emplace_back(neighbours);
}

CachedPhysicalGraph MakePhysicalGraph(std::int32_t type, std::vector<std::uint32_t> shape,
                                      std::vector<std::uint32_t> nodes, std::vector<QubitPair> edges,
                                      std::uint32_t num_qubits) {
  std::vector<std::vector<std::uint32_t>> adjacency(num_qubits);
  // Each coupler is listed under both qubits, once for a self-coupler: (0, 1) and (1, 2) over 3
  // qubits give [1], [0, 2], [1].
  for (const auto& [a, b] : edges) {
    if (a >= num_qubits || b >= num_qubits)
      throw std::invalid_argument(fmt::format("coupler ({}, {}) names a qubit beyond the {} qubits of the graph", a, b,
                                              num_qubits));
    adjacency[a].push_back(b);
    if (a != b) adjacency[b].push_back(a);
  }
  for (auto& neighbours : adjacency) std::sort(neighbours.begin(), neighbours.end());
  return CachedPhysicalGraph(type, std::move(shape), std::move(nodes), std::move(edges), std::move(adjacency));
}

namespace {

void AppendIds(std::span<const std::uint32_t> ids, fmt::memory_buffer& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) fmt::format_to(std::back_inserter(out), ", ");
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out.push_back(']');
}

}  // namespace

void AppendGraphText(const PhysicalGraphView& graph, bool repr, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  if (repr) fmt::format_to(it, "Graph(");
  // "{{" prints a single brace, and the type name goes unquoted, empty for an unnamed code.
  fmt::format_to(it, "{{\"type\": {}, \"shape\": ", GraphTypeName(graph.type));
  AppendIds(graph.shape, out);
  fmt::format_to(it, ", \"nodes\": ");
  AppendIds(graph.nodes, out);
  fmt::format_to(it, ", \"edges\": [");
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    if (i) fmt::format_to(it, ", ");
    fmt::format_to(it, "({}, {})", graph.edges[i].first, graph.edges[i].second);
  }
  fmt::format_to(it, "], \"adjacency\": [");
  for (std::size_t i = 0; i < graph.adjacency.size(); ++i) {
    if (i) fmt::format_to(it, ", ");
    AppendIds(graph.adjacency[i], out);
  }
  fmt::format_to(it, "]}}");
  if (repr) out.push_back(')');
}

}  // namespace libtavo
