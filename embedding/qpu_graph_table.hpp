// The table of QPU graphs compiled into the module, looked up by solver name (exactly, case
// included). The graph data of the named D-Wave systems is published only through D-Wave's service
// with an account; those systems are listed as withheld, and a lookup of one of them fails rather
// than hand out a graph that is not the system's own.
#pragma once

#include "embedding/physical_graph.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libtavo {

// One graph as constant arrays: nodes ascending; couplers (smaller id first) ascending and
// unique; the neighbour lists of qubits 0 to N-1 concatenated, each ascending, with one length per
// qubit id (0 for an absent qubit), N being the qubit count of the complete topology.
struct QpuGraphRow {
  std::string_view name;
  std::int32_t type = static_cast<std::int32_t>(GraphType::Unknown);
  std::span<const std::uint32_t> shape;
  std::span<const std::uint32_t> nodes;
  std::span<const QubitPair> edges;
  std::span<const std::uint32_t> neighbours;
  std::span<const std::uint32_t> degrees;
};

class QpuGraphTable {
 public:
  // Rows must outlive the table. A row whose lengths do not add up to its neighbour lists, or
  // that holds twice as many neighbours as couplers, throws std::logic_error.
  QpuGraphTable(std::span<const QpuGraphRow> rows, std::vector<std::string> withheld);
  QpuGraphTable(const QpuGraphTable&) = delete;
  QpuGraphTable& operator=(const QpuGraphTable&) = delete;

  // The graph of `name`, or nothing. A withheld system throws std::runtime_error.
  std::optional<PhysicalGraphView> Find(std::string_view name) const;

 private:
  std::vector<std::vector<std::span<const std::uint32_t>>> adjacency_;
  std::unordered_map<std::string, PhysicalGraphView> views_;
  std::vector<std::string> withheld_;
};

// The module's table, built when the module is loaded.
const QpuGraphTable& BuiltinQpuGraphs();

}  // namespace libtavo
