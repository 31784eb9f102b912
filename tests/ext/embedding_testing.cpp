// Hardware graphs for the embedding tests (fabrics and graphs from coupler lists, kept until the
// process ends, as the module keeps its graphs) and the embedding steps that Python cannot call.
#include "embedding/embedding_binding.hpp"
#include "embedding/minor_embedding.hpp"
#include "embedding/qpu_graph_table.hpp"
#include "embedding/topology_fabric.hpp"
#include "testing.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <deque>
#include <stdexcept>

namespace nb = nanobind;
using namespace libtavo;

namespace {

PhysicalGraphView Keep(CachedPhysicalGraph graph) {
  static std::deque<CachedPhysicalGraph> kept;
  return kept.emplace_back(std::move(graph)).view();
}

}  // namespace

void BindEmbeddingTests(nb::module_& m) {
  // The fabric of "chimera" (m, n, t), "pegasus" (m) or "zephyr" (m, t).
  m.def("fabric", [](const std::string& kind, const std::vector<std::uint32_t>& shape) {
    if (kind == "chimera" && shape.size() == 3) return Keep(ChimeraFabric(shape[0], shape[1], shape[2]));
    if (kind == "pegasus" && shape.size() == 1) return Keep(PegasusFabric(shape[0]));
    if (kind == "zephyr" && shape.size() == 2) return Keep(ZephyrFabric(shape[0], shape[1]));
    throw std::invalid_argument("unknown fabric");
  });
  m.def(
      "make_graph",
      [](std::int32_t type, std::vector<std::uint32_t> shape, std::vector<std::uint32_t> nodes,
         std::vector<QubitPair> edges, std::uint32_t num_qubits) {
        return Keep(MakePhysicalGraph(type, std::move(shape), std::move(nodes), std::move(edges), num_qubits));
      },
      nb::arg("type"), nb::arg("shape"), nb::arg("nodes"), nb::arg("edges"), nb::arg("num_qubits"));
  m.def("qpu_graph", [](const std::string& name) { return BuiltinQpuGraphs().Find(name); });
  m.def("clique_step", [](std::uint32_t n, const PhysicalGraphView& graph) {
    return CliqueEmbeddingStep(n, graph, FindCliqueEmbedding);
  });
  m.def("minor_step", [](const EdgeList& edges, std::uint32_t n, const PhysicalGraphView& graph, double timeout) {
    return MinorEmbeddingStep(edges, n, graph, timeout);
  });
  m.def("minor_embedding_threads", &MinorEmbeddingThreads);
}
