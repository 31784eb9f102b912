// The Python side of embedding, for the bindings of this folder and of the D-Wave client: the
// clique search through dwave_networkx and minorminer.busclique, the method choice with it, and the
// argument form of an embedding method. Everything here runs with the interpreter lock held.
#pragma once

#include "embedding/embedding_method.hpp"
#include "module/string_or_enum.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace libtavo {

// Union[str, EmbeddingMethod]: the text resolved without regard to case.
using EmbeddingMethodArg = StringOrEnum<EmbeddingMethod>;
EmbeddingMethod ToEmbeddingMethod(const EmbeddingMethodArg& arg);

// The clique embedding of n nodes found by minorminer.busclique on the dwave_networkx graph of
// `graph`'s topology, or nothing. Python errors propagate; an answer of the wrong form is "bad cast".
Chains FindCliqueEmbedding(std::uint32_t n, const PhysicalGraphView& graph);

namespace detail {

// The method choice with the module's clique search.
Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                  double timeout);

}  // namespace detail
}  // namespace libtavo
