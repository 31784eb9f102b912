// The logical graph of a quadratic polynomial, and the polynomial spread over the chains of an
// embedding with the chains tied together.
#pragma once

#include "core/poly/poly.hpp"
#include "embedding/physical_graph.hpp"

namespace libtavo {

inline constexpr const char* kHighOrderEdges = "high-order polynomial cannot be converted to graph edges";
inline constexpr const char* kNotQuadraticBinaryOrIsing =
    "poly must be a quadratic polynomial only in binary or Ising variables";
inline constexpr const char* kNoValidMapping = "map does not have a valid mapping for the input polynomial";

// (i, i) per linear term and (i, j) per quadratic term, in term order; the constant is skipped and a
// term of three or more indices throws std::invalid_argument.
EdgeList ToEdges(const Poly& poly);

// The chain strength of a polynomial embedded with `num_chains` chains: chain_strength times the root
// mean square over chains of the quadratic coefficients, at least `min_strength`.
double ChainStrength(const Poly& poly, std::size_t num_chains, double chain_strength, double min_strength);

// `poly` over the qubits of `chains` on a new allocator (variable k stands for qubit k): each linear
// coefficient spread evenly over its chain, each quadratic one over the couplers between the two
// chains, and the couplers inside each chain weighted by the chain strength. Only the graph's
// adjacency is read. Failures throw std::invalid_argument.
Poly EmbedPoly(const Poly& poly, const PhysicalGraphView& graph, const Chains& chains, double chain_strength,
               double min_strength);

}  // namespace libtavo
