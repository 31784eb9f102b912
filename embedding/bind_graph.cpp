// Python class Graph, enum EmbeddingMethod and the functions embed and to_edges.
#include "core/poly/poly_binding.hpp"
#include "embedding/embed_poly.hpp"
#include "embedding/embedding_binding.hpp"
#include "module/registrars.hpp"
#include "module/timedelta_arg.hpp"

#include <fmt/format.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// PyList_SET_ITEM takes over each new reference. Slots not yet filled stay NULL, which the list's
// deallocation accepts if a conversion throws part way.
nb::list IdList(std::span<const std::uint32_t> ids) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(ids[i]);
    if (!item) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

nb::list EdgeTuples(std::span<const QubitPair> edges) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(edges[i].first),
                                   static_cast<unsigned long>(edges[i].second));
    if (!pair) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

nb::list AdjacencyLists(const PhysicalGraphView& graph) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(graph.adjacency.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < graph.adjacency.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), IdList(graph.adjacency[i]).release().ptr());
  return list;
}

std::string GraphText(const PhysicalGraphView& graph, bool repr) {
  fmt::memory_buffer buffer;
  AppendGraphText(graph, repr, buffer);
  return std::string(buffer.data(), buffer.size());
}

// Drives IPython's printer: text, breakable and group, the groups entered and left as contexts.
class PrettyPrinter {
 public:
  // The printer's three methods are looked up once and kept for as long as this wrapper lives.
  explicit PrettyPrinter(nb::handle printer)
      : text_(printer.attr("text")), breakable_(printer.attr("breakable")), group_(printer.attr("group")) {}

  void Text(const std::string& s) const { text_(s); }
  void Break() const { breakable_(); }
  void EmptyBreak() const { breakable_(""); }

  template <class Items>
  void Group(const char* open, const char* close, Items&& items) const {
    // group(4, open, close) indents broken lines by 4. The context is left after the items so that
    // the group closes around them.
    nb::object context = group_(4, open, close);
    context.attr("__enter__")();
    items();
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
  }

  // "[" and "]" around the items, each written by item(i), separated by "," and a breakable.
  template <class Item>
  void ListBlock(std::size_t count, Item&& item) const {
    Group("[", "]", [&] {
      // breakable("") writes nothing while the group fits on one line and a line break when it
      // does not. The brackets therefore hug the items when flat and stand on their own lines when
      // broken.
      EmptyBreak();
      for (std::size_t i = 0; i < count; ++i) {
        if (i) {
          Text(",");
          Break();
        }
        item(i);
      }
      EmptyBreak();
    });
  }

  void IdBlock(std::span<const std::uint32_t> ids) const {
    ListBlock(ids.size(), [&](std::size_t i) { Text(fmt::format("{}", ids[i])); });
  }

 private:
  nb::object text_, breakable_, group_;
};

void GraphReprPretty(const PhysicalGraphView& graph, nb::handle printer, StrictBool cycle) {
  // IPython passes cycle true when the graph is reached again inside its own printing; the short
  // form ends the recursion.
  if (cycle.value) {
    printer.attr("text")("Graph(...)");
    return;
  }
  const PrettyPrinter p(printer);
  // The keys come in the order type, shape, nodes, edges, adjacency. Each is followed by "," and a
  // breakable, so a long value can wrap onto a line of its own.
  p.Group("Graph({", "})", [&] {
    p.EmptyBreak();
    p.Text(fmt::format("\"type\": {},", GraphTypeName(graph.type)));
    p.Break();
    p.Text("\"shape\": ");
    p.IdBlock(graph.shape);
    p.Text(",");
    p.Break();
    p.Text("\"nodes\": ");
    p.IdBlock(graph.nodes);
    p.Text(",");
    p.Break();
    p.Text("\"edges\": ");
    p.ListBlock(graph.edges.size(),
                [&](std::size_t i) { p.Text(fmt::format("({}, {})", graph.edges[i].first, graph.edges[i].second)); });
    p.Text(",");
    p.Break();
    p.Text("\"adjacency\": ");
    p.ListBlock(graph.adjacency.size(), [&](std::size_t i) { p.IdBlock(graph.adjacency[i]); });
    p.EmptyBreak();
  });
}

// A one-dimensional uint32 array that owns a copy of the chain.
nb::object ChainArray(const std::vector<std::uint32_t>& chain) {
  // At least one element is allocated, so an empty chain still has a buffer. From the next line
  // on, the capsule owns it and frees it with delete[].
  auto* buffer = new std::uint32_t[chain.empty() ? 1 : chain.size()];
  nb::capsule owner(buffer, [](void* p) noexcept { delete[] static_cast<std::uint32_t*>(p); });
  std::copy(chain.begin(), chain.end(), buffer);
  const std::size_t shape[1] = {chain.size()};
  // The array has shape {size}, views the buffer and keeps the capsule as its owner, so the chain
  // is copied only once.
  return nb::cast(nb::ndarray<nb::numpy, std::uint32_t, nb::ndim<1>>(buffer, 1, shape, owner));
}

nb::tuple Embed(const Poly& poly, const PhysicalGraphView& graph, const EmbeddingMethodArg& method_arg,
                TimedeltaArg timeout, double chain_strength) {
  const EmbeddingMethod method = ToEmbeddingMethod(method_arg);
  EdgeList edges = ToEdges(poly);
  std::uint64_t n = 0;
  // n is one more than the largest variable id in any edge: edges (0, 0) and (2, 5) give n = 6.
  // Using 64 bits keeps id 2^32 - 1 from wrapping n to 0.
  for (const auto& [a, b] : edges) n = std::max<std::uint64_t>(n, std::uint64_t{std::max(a, b)} + 1);
  Chains chains;
  // A polynomial with only a constant has no edges and gets no chains, but it still goes to
  // EmbedPoly, which keeps the constant.
  if (n != 0) {
    if (n > std::numeric_limits<std::uint32_t>::max())
      throw std::invalid_argument(fmt::format("variable id {} is out of range", n - 1));
    chains = detail::EmbedGraph(edges, static_cast<std::uint32_t>(n), graph, method, timeout.seconds);
  }
  // The minimum chain strength is fixed at 1.0 here.
  Poly embedded = EmbedPoly(poly, graph, chains, chain_strength, 1.0);

  nb::list arrays;
  for (const auto& chain : chains) arrays.append(ChainArray(chain));
  // The tuple holds the embedded polynomial, one uint32 array per logical variable's chain, and
  // the logical edges.
  return nb::make_tuple(nb::cast(std::move(embedded)), arrays, EdgeTuples(edges));
}

}  // namespace

void BindGraph(nb::module_& m) {
  nb::class_<PhysicalGraphView> graph(m, "Graph");
  nb::enum_<EmbeddingMethod> method(m, "EmbeddingMethod");
  // Each member is registered under its name from EnumNames, so the Python names follow that
  // table.
  for (const auto& [name, value] : EnumNames<EmbeddingMethod>::kEntries) method.value(std::string(name).c_str(), value);
  method.def("__str__", [](EmbeddingMethod e) { return fmt::format("{}", e); });
  method.def("__repr__", [](EmbeddingMethod e) { return fmt::format("{:r}", e); });

  // Each property access builds a new Python list, so changing that list leaves the graph as it
  // was.
  graph.def_prop_ro("type", [](const PhysicalGraphView& g) { return std::string(GraphTypeName(g.type)); });
  graph.def_prop_ro("shape", [](const PhysicalGraphView& g) { return IdList(g.shape); },
                    nb::sig("def shape(self) -> List[int]"));
  graph.def_prop_ro("nodes", [](const PhysicalGraphView& g) { return IdList(g.nodes); },
                    nb::sig("def nodes(self) -> List[int]"));
  graph.def_prop_ro("edges", [](const PhysicalGraphView& g) { return EdgeTuples(g.edges); },
                    nb::sig("def edges(self) -> List[Tuple[int, int]]"));
  graph.def_prop_ro("adjacency", &AdjacencyLists, nb::sig("def adjacency(self) -> List[List[int]]"));
  graph.def("__repr__", [](const PhysicalGraphView& g) { return GraphText(g, true); });
  graph.def("__str__", [](const PhysicalGraphView& g) { return GraphText(g, false); });
  graph.def("_repr_pretty_", &GraphReprPretty, nb::arg("p"), nb::arg("cycle"),
            nb::sig("def _repr_pretty_(self, p: Any, cycle: bool) -> None"));

  // The defaults are EmbeddingMethod.Default, a ten-second timeout and chain strength 1.0. nb::sig
  // sets only the signature that Python shows.
  m.def("embed", &Embed, nb::arg("poly"), nb::arg("client_graph"),
        nb::arg("embedding_method") = EmbeddingMethod::Default,
        nb::arg("embedding_timeout") = TimedeltaArg{10.0}, nb::arg("chain_strength") = 1.0,
        nb::sig("def embed(poly: zandrel.Poly, client_graph: zandrel.Graph, "
                "embedding_method: Union[str, zandrel.EmbeddingMethod] = EmbeddingMethod.Default, "
                "embedding_timeout: datetime.timedelta = datetime.timedelta(seconds=10), "
                "chain_strength: float = 1.0) -> Tuple[zandrel.Poly, "
                "list[numpy.ndarray[Any, numpy.dtype[numpy.uint32]]], List[Tuple[int, int]]]"));
  // These are the same logical edges that embed returns as its third item.
  m.def("to_edges", [](const Poly& poly) { return EdgeTuples(ToEdges(poly)); }, nb::arg("poly"),
        nb::sig("def to_edges(poly: zandrel.Poly) -> List[Tuple[int, int]]"));
}

}  // namespace libtavo
