// The complete qubit graphs (fabrics) of the D-Wave topologies, numbered as D-Wave numbers qubits
// (linear indices of the topology's coordinates). A fabric has every qubit and coupler of the
// topology; a real processor lacks some of them, so a fabric never stands in for one.
#pragma once

#include "embedding/physical_graph.hpp"

#include <cstdint>

namespace libtavo {

// Chimera C(m, n, t): an m x n grid of unit cells with two shores of t qubits; 2mnt qubits.
CachedPhysicalGraph ChimeraFabric(std::uint32_t m, std::uint32_t n, std::uint32_t t);
// Pegasus P(m): 24m(m-1) qubit ids, of which the 8(m-1) qubits outside the main fabric are absent.
CachedPhysicalGraph PegasusFabric(std::uint32_t m);
// Zephyr Z(m, t): 4tm(2m+1) qubits.
CachedPhysicalGraph ZephyrFabric(std::uint32_t m, std::uint32_t t);

}  // namespace libtavo
