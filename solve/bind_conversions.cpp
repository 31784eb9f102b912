// Result.ModelConversion and Result.GraphConversion: read-only properties and text forms.
#include "core/model/model_format.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"
#include "module/repr_pretty.hpp"
#include "module/text_format.hpp"
#include "solve/result_binding.hpp"
#include "solve/result_text.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

using ChainArray = nb::ndarray<nb::numpy, const std::uint32_t, nb::ndim<1>>;

// Only supplies the Python type text of the list that ChainArrays returns, so signatures show a
// list of read-only uint32 arrays rather than a bare list.
struct ChainListKind {
  static constexpr auto Name =
      nb::detail::const_name("list[numpy.ndarray[Any, numpy.dtype[numpy.uint32], writable[False]]]");
};

// Each chain as a read-only uint32 array over the chain's own storage, owned by `owner`.
ObjectResult<ChainListKind, nb::list> ChainArrays(const GraphConversion& conversion, nb::handle owner) {
  // The list is rebuilt on each call, one entry per chain, in the order of `conversion.chains`.
  nb::list arrays;
  for (const auto& chain : *conversion.chains) {
    // A one-dimensional shape of the chain's length: a chain of nodes 3, 7 and 9 gives shape {3},
    // and an empty chain gives an array of shape {0}.
    const std::size_t shape[1] = {chain.size()};
    // The array points at the chain's own data with `owner` as its owner, so the Python
    // GraphConversion, and the storage it holds, stays alive as long as any of these arrays does.
    arrays.append(ChainArray(chain.data(), 1, shape, owner).cast());
  }
  return {std::move(arrays)};
}

// The Python object of a conversion that Python reached: it exists while a method runs on it.
nb::object Self(const GraphConversion& conversion) {
  // nb::find gives the Python wrapper already bound to this C++ address, or an invalid handle when
  // there is none, which is why the failure is thrown here.
  nb::object self = nb::find(&conversion);
  if (!self.is_valid()) throw std::runtime_error("GraphConversion has no Python object");
  return self;
}

// Prints model through its {:r} form, or None when absent; mapping is wrapped as an
// IntermediateMapping and printed through Python, or None. Each line but the last, num_variables,
// carries its own trailing comma.
void ReprPrettyModelConversion(const ModelConversion& c, nb::handle printer, bool cycle) {
  ReprPretty(printer, cycle, "ModelConversion", "", [&](PrettyGroup& line) {
    line(c.model ? fmt::format("\"model\": {:r},", *c.model) : std::string("\"model\": None,"));
    KeyedPrettyLine(line, printer, "mapping", c.mapping ? nb::cast(IntermediateMapping(*c.mapping)) : nb::none());
    KeyedPrettyLine(line, printer, "values_list", nb::cast(ValuesList(c.values_list)));
    line(fmt::format("\"num_variables\": {}", c.num_variables));
  });
}

// The seven members of a GraphConversion's text forms as Python objects, in order.
std::array<std::pair<const char*, nb::object>, 7> GraphConversionEntries(const GraphConversion& c) {
  // src_graph and chains are read through the Python properties, so the text shows the same values
  // Python gets, with chains as arrays. The other five entries are built from the members. Needs
  // the Python object, so Self throws without one.
  nb::object self = Self(c);
  return {{{"src_graph", self.attr("src_graph")},
           {"dst_graph", nb::cast(PhysicalGraphView(c.dst_graph))},
           {"chains", self.attr("chains")},
           {"poly", nb::cast(Poly(*c.poly))},
           {"values_list", nb::cast(ValuesList(c.values_list))},
           {"chain_break_fractions", nb::cast(ChainBreakFractions(c.chain_break_fractions))},
           {"num_variables", nb::cast(c.num_variables)}}};
}

// repr true wraps the entries as GraphConversion({...}), false gives bare {...}. Each value uses
// PyObjectText in the same mode. With repr false the text starts {"src_graph": ...
std::string GraphConversionText(const GraphConversion& c, bool repr) {
  fmt::memory_buffer out;
  out.append(std::string_view(repr ? "GraphConversion({" : "{"));
  // Set before the first entry, so ", " goes only between entries and never before the first.
  bool first = true;
  for (const auto& [key, value] : GraphConversionEntries(c)) {
    if (!first) out.append(std::string_view(", "));
    first = false;
    fmt::format_to(std::back_inserter(out), "\"{}\": {}", key, PyObjectText(value, repr));
  }
  out.append(std::string_view(repr ? "})" : "}"));
  return fmt::to_string(out);
}

// A nested group between `open` and `close` with one printer line per item, separated by ",".
template <class Items, class Item>
void PrettyList(nb::handle printer, const char* open, const char* close, const Items& items, Item item) {
  // Every item gets its own printer line inside one nested group, with "," between lines. Close
  // ends the group once the last item is printed.
  PrettyGroup group(printer, open, close, ",");
  for (const auto& x : items) group.Line([&] { item(x); });
  group.Close();
}

// Unlike the text forms, src_graph here is printed from the C++ edges as {(a, b), ...}, and chains
// as nested lists of node numbers, not as arrays. For example, chains {0, 4} and {1} print as [[0,
// 4], [1]].
void ReprPrettyGraphConversion(const GraphConversion& c, nb::handle printer, bool cycle) {
  auto text = [&](const std::string& s) { printer.attr("text")(s); };
  ReprPretty(printer, cycle, "GraphConversion", "", [&](PrettyGroup& line) {
    KeyedLine(line, printer, "src_graph", [&] {
      PrettyList(printer, "{", "}", *c.src_graph,
                 [&](const QubitPair& e) { text(fmt::format("({}, {})", e.first, e.second)); });
    });
    KeyedPrettyLine(line, printer, "dst_graph", nb::cast(PhysicalGraphView(c.dst_graph)));
    KeyedLine(line, printer, "chains", [&] {
      PrettyList(printer, "[", "]", *c.chains, [&](const std::vector<std::uint32_t>& chain) {
        PrettyList(printer, "[", "]", chain, [&](std::uint32_t node) { text(fmt::format("{}", node)); });
      });
    });
    // poly goes on one line in its {:r} form, with no nested group.
    line(fmt::format("\"poly\": {:r},", *c.poly));
    KeyedPrettyLine(line, printer, "values_list", nb::cast(ValuesList(c.values_list)));
    KeyedPrettyLine(line, printer, "chain_break_fractions", nb::cast(ChainBreakFractions(c.chain_break_fractions)));
    line(fmt::format("\"num_variables\": {}", c.num_variables));
  });
}

}  // namespace

// model and mapping are returned as raw pointers with reference_internal: a null pointer becomes
// None, and any returned object keeps the conversion alive. num_variables is returned by value.
void BindModelConversionMembers(nb::class_<ModelConversion>& conversion) {
  constexpr auto kInternal = nb::rv_policy::reference_internal;
  conversion
      .def_prop_ro("model", [](const ModelConversion& c) { return c.model.get(); }, kInternal)
      .def_prop_ro("mapping", [](const ModelConversion& c) { return c.mapping.get(); }, kInternal)
      .def_prop_ro("values_list", [](const ModelConversion& c) -> const ValuesList& { return c.values_list; },
                   kInternal)
      .def_prop_ro("num_variables", [](const ModelConversion& c) { return c.num_variables; })
      .def("__repr__", [](const ModelConversion& c) { return fmt::format("{:r}", c); })
      .def("__str__", [](const ModelConversion& c) { return fmt::format("{}", c); })
      .def("_repr_pretty_", [](const ModelConversion& c, nb::handle printer, StrictBool cycle) {
        ReprPrettyModelConversion(c, printer, cycle.value);
      });
}

void BindGraphConversionMembers(nb::class_<GraphConversion>& conversion) {
  constexpr auto kInternal = nb::rv_policy::reference_internal;
  // src_graph is returned by value, so each read gives a fresh copy of the edges. chains builds
  // new arrays on each read, owned by the conversion's Python object through Self.
  conversion.def_prop_ro("src_graph", [](const GraphConversion& c) { return *c.src_graph; })
      .def_prop_ro("dst_graph", [](const GraphConversion& c) -> const PhysicalGraphView& { return c.dst_graph; },
                   kInternal)
      .def_prop_ro("chains", [](const GraphConversion& c) { return ChainArrays(c, Self(c)); })
      .def_prop_ro("poly", [](const GraphConversion& c) -> const Poly& { return *c.poly; }, kInternal)
      .def_prop_ro("values_list", [](const GraphConversion& c) -> const ValuesList& { return c.values_list; },
                   kInternal)
      .def_prop_ro(
          "chain_break_fractions",
          [](const GraphConversion& c) -> const ChainBreakFractions& { return c.chain_break_fractions; }, kInternal)
      .def_prop_ro("num_variables", [](const GraphConversion& c) { return c.num_variables; })
      .def("__repr__", [](const GraphConversion& c) { return GraphConversionText(c, true); })
      .def("__str__", [](const GraphConversion& c) { return GraphConversionText(c, false); })
      .def("_repr_pretty_", [](const GraphConversion& c, nb::handle printer, StrictBool cycle) {
        ReprPrettyGraphConversion(c, printer, cycle.value);
      });
}

}  // namespace libtavo::detail
