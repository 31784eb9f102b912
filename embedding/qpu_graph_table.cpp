/*
 * Turns constant graph rows into PhysicalGraphView entries keyed by name, with adjacency spans cut
 * from each row's concatenated neighbour array. Find looks a name up exactly, then checks a list
 * of withheld names, which throw.
 */
#include "embedding/qpu_graph_table.hpp"

#include "core/runtime/never_destroyed.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace libtavo {

QpuGraphTable::QpuGraphTable(std::span<const QpuGraphRow> rows, std::vector<std::string> withheld)
    : withheld_(std::move(withheld)) {
  adjacency_.reserve(rows.size());
  for (const QpuGraphRow& row : rows) {
    const std::uint64_t total = std::accumulate(row.degrees.begin(), row.degrees.end(), std::uint64_t{0});
    // Each coupler adds two neighbour entries, so degrees 1, 2, 1 need 4 neighbours and 2
    // couplers.
    if (total != row.neighbours.size() || total != 2 * row.edges.size())
      throw std::logic_error(fmt::format("inconsistent built-in graph data of {}", row.name));
    auto& spans = adjacency_.emplace_back();
    spans.reserve(row.degrees.size());
    std::size_t offset = 0;
    for (const std::uint32_t degree : row.degrees) {
      spans.push_back(row.neighbours.subspan(offset, degree));
      offset += degree;
    }
    // emplace keeps the first row of a repeated name.
    views_.emplace(std::string(row.name), PhysicalGraphView{row.type, row.shape, row.nodes, row.edges, spans});
  }
}

std::optional<PhysicalGraphView> QpuGraphTable::Find(std::string_view name) const {
  if (auto it = views_.find(std::string(name)); it != views_.end()) return it->second;
  // Only names not found in the map reach this check.
  if (std::find(withheld_.begin(), withheld_.end(), name) != withheld_.end())
    throw std::runtime_error(
        fmt::format("the graph data of the D-Wave system {} is not included in zandrel: its working qubits and "
                    "couplers are published only through D-Wave's service",
                    name));
  return std::nullopt;
}

// The function-local static is built once, on first call.
const QpuGraphTable& BuiltinQpuGraphs() {
  static const NeverDestroyed<QpuGraphTable> table(
      std::span<const QpuGraphRow>{},
      std::vector<std::string>{"Advantage_system4.1", "Advantage_system6.4", "Advantage2_prototype2.3"});
  return *table;
}

namespace {
// Builds the table while the module loads, before any call can reach it.
[[maybe_unused]] const QpuGraphTable& kBuiltAtLoad = BuiltinQpuGraphs();
}  // namespace

}  // namespace libtavo
