// Clique embedding through dwave_networkx and minorminer.busclique.
#include "core/array/poly_array.hpp"
#include "embedding/embedding_binding.hpp"
#include "module/interpreter_lock.hpp"
#include "module/sequence_reading.hpp"

#include <nanobind/stl/string.h>

#include <limits>
#include <mutex>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

// An int (or an object with __index__) that fits 32 unsigned bits; "bad cast" otherwise.
std::uint32_t ToQubitId(nb::handle object) {
  PyObject* index = PyNumber_Index(object.ptr());
  if (!index) {
    PyErr_Clear();
    throw BadCast();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw BadCast();
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) throw BadCast();
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> ToChain(nb::handle sequence) {
  std::vector<std::uint32_t> chain;
  const bool read = ReadSequence(sequence, chain, [](nb::handle item, std::uint32_t& out) {
    out = ToQubitId(item);
    return true;
  });
  if (!read) throw BadCast();
  return chain;
}

// dwave_networkx warns at its first import that it is deprecated: a notice for the package's own
// users, kept from ours by a filter that holds for this import only.
nb::object ImportDWaveNetworkx() {
  nb::module_ warnings = nb::module_::import_("warnings");
  nb::object guard = warnings.attr("catch_warnings")();
  guard.attr("__enter__")();
  auto leave = [&] { guard.attr("__exit__")(nb::none(), nb::none(), nb::none()); };
  nb::object networkx;
  try {
    warnings.attr("filterwarnings")("ignore", "dwave-networkx is deprecated", nb::handle(PyExc_DeprecationWarning));
    networkx = nb::module_::import_("dwave_networkx");
  } catch (...) {
    leave();
    throw;
  }
  leave();
  return networkx;
}

nb::object MakeTopologyGraph(nb::handle networkx, const PhysicalGraphView& graph) {
  nb::list nodes;
  for (const std::uint32_t q : graph.nodes) nodes.append(q);
  nb::list edges;
  for (const auto& [a, b] : graph.edges) edges.append(nb::make_tuple(a, b));
  const auto& s = graph.shape;
  switch (static_cast<GraphType>(graph.type)) {
    case GraphType::Chimera:
      return networkx.attr("chimera_graph")(s[0], s[1], s[2], nb::arg("node_list") = nodes,
                                            nb::arg("edge_list") = edges);
    case GraphType::Pegasus:
      return networkx.attr("pegasus_graph")(s[0], nb::arg("node_list") = nodes, nb::arg("edge_list") = edges);
    case GraphType::Zephyr:
      return networkx.attr("zephyr_graph")(s[0], s[1], nb::arg("node_list") = nodes, nb::arg("edge_list") = edges);
    default: throw std::runtime_error(kNotDWaveGraphType);
  }
}

// minorminer's clique cache replaces its files outside its own locks, so two searches at once can
// lose one of them: the module's searches run one at a time in this process. Held across minorminer's
// Python call: once Python finalizes, a search that stopped there hands it to the next one.
PythonCallLock& CliqueCacheLock() {
  static auto* const lock = new PythonCallLock();  // never destroyed: a search may hold it at exit
  return *lock;
}

}  // namespace

EmbeddingMethod ToEmbeddingMethod(const EmbeddingMethodArg& arg) { return ResolveStringOrEnum(arg); }

Chains FindCliqueEmbedding(std::uint32_t n, const PhysicalGraphView& graph) {
  nb::module_ busclique = nb::module_::import_("minorminer.busclique");
  nb::object networkx = ImportDWaveNetworkx();
  nb::object topology = MakeTopologyGraph(networkx, graph);
  std::unique_lock lock(CliqueCacheLock());
  nb::object answer = busclique.attr("find_clique_embedding")(n, topology);
  lock.unlock();
  if (!PyDict_Check(answer.ptr())) throw BadCast();
  nb::dict chain_map = nb::borrow<nb::dict>(answer);
  Chains chains;
  if (n == 0 || chain_map.size() == 0) return chains;
  chains.resize(n);
  for (auto [key, value] : chain_map) {
    const std::uint32_t node = ToQubitId(key);
    if (node >= n) throw std::runtime_error("minorminer.busclique.find_clique_embedding returns invalid chain map");
    chains[node] = ToChain(value);
  }
  return chains;
}

namespace detail {

Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                  double timeout) {
  return EmbedGraph(edges, n, graph, method, timeout, FindCliqueEmbedding);
}

}  // namespace detail
}  // namespace libtavo
