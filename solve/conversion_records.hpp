// What a result keeps of the conversions behind it: the converted model with its mapping and the
// answers in the converted variables (every client), and the embedding into a hardware graph with
// the answers on the embedded polynomial (the D-Wave sampler only).
#pragma once

#include "core/model/conversion/intermediate_mapping.hpp"
#include "core/model/model.hpp"
#include "embedding/physical_graph.hpp"
#include "solve/solution.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace libtavo {

// The number of variables of the allocator that the objective and the constraints' left sides
// share, 0 when none has one; std::invalid_argument kAllocatorMismatch for two allocators.
std::uint32_t CountModelVariables(const Model& model);

// Copies share the model and the mapping; the values list's order is the copy's own.
struct ModelConversion {
  ModelConversion() = default;
  // Takes over the converted model, its mapping and each solve's answers; counts the model's
  // variables.
  ModelConversion(Model model, IntermediateMapping mapping, std::vector<std::vector<Values>> values);

  // A conversion of the one solve `solve`: the same model and mapping, that solve's answers in their
  // own order; std::out_of_range kIndexOutOfRange for a solve that does not exist.
  ModelConversion SplitAt(std::size_t solve) const;

  std::shared_ptr<const Model> model;
  std::shared_ptr<const IntermediateMapping> mapping;
  ValuesList values_list;
  std::uint64_t num_variables = 0;
};

// Copies share the edges, the chains and the polynomial; the lists' order is the copy's own.
struct GraphConversion {
  // Takes over everything but the graph view; num_variables is the total chain length.
  GraphConversion(PhysicalGraphView dst_graph, EdgeList src_graph, Chains chains,
                  Poly poly, std::vector<std::vector<Values>> values,
                  std::vector<std::vector<double>> chain_break_fractions);

  // The conversion of the one solve `solve`; std::out_of_range kIndexOutOfRange for a solve that
  // does not exist in either list.
  GraphConversion SplitAt(std::size_t solve) const;

  // The edges of the converted polynomial: (i, j) per quadratic term, (i, i) per linear term.
  std::shared_ptr<const EdgeList> src_graph;
  PhysicalGraphView dst_graph;
  // For each source variable, the hardware nodes of its chain.
  std::shared_ptr<const Chains> chains;
  // The embedded polynomial; its variables stand for hardware nodes.
  std::shared_ptr<const Poly> poly;
  ValuesList values_list;
  ChainBreakFractions chain_break_fractions;
  std::uint64_t num_variables = 0;

 private:
  GraphConversion() = default;
};

}  // namespace libtavo
