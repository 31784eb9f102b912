/*
 * Builds the conversion records a result keeps and cuts them down to one solve. The constructors
 * move the converted model, mapping, edges, chains and polynomial into shared const pointers, so
 * every copy and every split shares them, while the per-solve lists are each record's own. SplitAt
 * keeps only the chosen solve's answers and works the variable count out again from the shared
 * data.
 */
#include "solve/conversion_records.hpp"

#include <stdexcept>

namespace libtavo {

std::uint32_t CountModelVariables(const Model& model) {
  const AllocatorPtr reference = SharedAllocator(model.objective_allocator(), model.constraints.items);
  // The count is the size of the allocator the objective and the constraints share. A model with
  // no allocator at all counts 0 variables.
  return reference ? static_cast<std::uint32_t>(reference->size()) : 0;
}

ModelConversion::ModelConversion(Model model_, IntermediateMapping mapping_, std::vector<std::vector<Values>> values)
    : model(std::make_shared<const Model>(std::move(model_))),
      mapping(std::make_shared<const IntermediateMapping>(std::move(mapping_))),
      values_list(std::move(values)),
      num_variables(CountModelVariables(*model)) {}

ModelConversion ModelConversion::SplitAt(std::size_t solve) const {
  ModelConversion split;
  split.values_list = values_list.SplitAt(solve);
  split.model = model;
  split.mapping = mapping;
  // A default-constructed ModelConversion has no model, so the count falls back to 0.
  split.num_variables = model ? CountModelVariables(*model) : 0;
  return split;
}

namespace {

std::uint64_t TotalChainLength(const Chains& chains) {
  std::uint64_t total = 0;
  // Each chain adds its node count, so chains {0,1} and {2} total 3.
  for (const std::vector<std::uint32_t>& chain : chains) total += chain.size();
  return total;
}

}  // namespace

GraphConversion::GraphConversion(PhysicalGraphView dst_graph_, EdgeList src_graph_,
                                 Chains chains_, Poly poly_, std::vector<std::vector<Values>> values,
                                 std::vector<std::vector<double>> chain_break_fractions_)
    : src_graph(std::make_shared<const EdgeList>(std::move(src_graph_))),
      dst_graph(dst_graph_),
      chains(std::make_shared<const Chains>(std::move(chains_))),
      poly(std::make_shared<const Poly>(std::move(poly_))),
      values_list(std::move(values)),
      chain_break_fractions(std::move(chain_break_fractions_)),
      num_variables(TotalChainLength(*chains)) {}

GraphConversion GraphConversion::SplitAt(std::size_t solve) const {
  GraphConversion split;
  split.values_list = values_list.SplitAt(solve);
  split.chain_break_fractions = chain_break_fractions.SplitAt(solve);
  split.src_graph = src_graph;
  split.dst_graph = dst_graph;
  split.chains = chains;
  split.poly = poly;
  // The default constructor is private and only SplitAt uses it, after copying chains from a built
  // record, so chains is set here.
  split.num_variables = TotalChainLength(*chains);
  return split;
}

}  // namespace libtavo
