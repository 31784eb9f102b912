// Result.ModelConversion and Result.GraphConversion: read-only properties and text forms.
#include "core/model/model_format.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"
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

// Each chain as a read-only uint32 array over the chain's own storage, owned by `owner`.
nb::typed<nb::list, ChainArray> ChainArrays(const GraphConversion& conversion, nb::handle owner) {
  nb::typed<nb::list, ChainArray> arrays;
  for (const std::vector<std::uint32_t>& chain : *conversion.chains) {
    const std::size_t shape[1] = {chain.size()};
    arrays.append(ChainArray(chain.data(), 1, shape, owner).cast());
  }
  return arrays;
}

// The Python object of a conversion that Python reached: it exists while a method runs on it.
nb::object Self(const GraphConversion& conversion) {
  nb::object self = nb::find(&conversion);
  if (!self.is_valid()) throw std::runtime_error("GraphConversion has no Python object");
  return self;
}

void ReprPrettyModelConversion(const ModelConversion& c, nb::handle printer, bool cycle) {
  const PrettyPrinter p{printer};
  if (cycle) {
    p.Text("ModelConversion(...)");
    return;
  }
  nb::object group = p.OpenGroup("ModelConversion({", "})");
  p.EmptyBreakable();
  if (c.model) {
    p.Text(fmt::format("\"model\": {:r},", *c.model));
  } else {
    p.Text("\"model\": None,");
  }
  p.Breakable();
  p.Text("\"mapping\": ");
  if (c.mapping) {
    nb::cast(IntermediateMapping(*c.mapping)).attr("_repr_pretty_")(printer, false);
  } else {
    p.Text("None");
  }
  p.Text(",");
  p.Breakable();
  p.Text("\"values_list\": ");
  nb::cast(ValuesList(c.values_list)).attr("_repr_pretty_")(printer, false);
  p.Text(",");
  p.Breakable();
  p.Text(fmt::format("\"num_variables\": {}", c.num_variables));
  p.EmptyBreakable();
  PrettyPrinter::CloseGroup(group);
}

// The seven members of a GraphConversion's text forms as Python objects, in order.
std::array<std::pair<const char*, nb::object>, 7> GraphConversionEntries(const GraphConversion& c) {
  nb::object self = Self(c);
  return {{{"src_graph", self.attr("src_graph")},
           {"dst_graph", nb::cast(PhysicalGraphView(c.dst_graph))},
           {"chains", self.attr("chains")},
           {"poly", nb::cast(Poly(*c.poly))},
           {"values_list", nb::cast(ValuesList(c.values_list))},
           {"chain_break_fractions", nb::cast(ChainBreakFractions(c.chain_break_fractions))},
           {"num_variables", nb::cast(c.num_variables)}}};
}

std::string GraphConversionText(const GraphConversion& c, bool repr) {
  fmt::memory_buffer out;
  out.append(std::string_view(repr ? "GraphConversion({" : "{"));
  bool first = true;
  for (const auto& [key, value] : GraphConversionEntries(c)) {
    if (!first) out.append(std::string_view(", "));
    first = false;
    fmt::format_to(std::back_inserter(out), "\"{}\": {}", key, PyObjectText(value, repr));
  }
  out.append(std::string_view(repr ? "})" : "}"));
  return fmt::to_string(out);
}

// A nested group "{open} item, item {close}" with one printer line per item.
template <class Items, class Item>
void PrettyList(const PrettyPrinter& p, const char* open, const char* close, const Items& items, Item item) {
  nb::object group = p.OpenGroup(open, close);
  p.EmptyBreakable();
  bool first = true;
  for (const auto& x : items) {
    if (!first) {
      p.Text(",");
      p.Breakable();
    }
    first = false;
    item(x);
  }
  p.EmptyBreakable();
  PrettyPrinter::CloseGroup(group);
}

void ReprPrettyGraphConversion(const GraphConversion& c, nb::handle printer, bool cycle) {
  const PrettyPrinter p{printer};
  if (cycle) {
    p.Text("GraphConversion(...)");
    return;
  }
  nb::object group = p.OpenGroup("GraphConversion({", "})");
  p.EmptyBreakable();
  p.Text("\"src_graph\": ");
  PrettyList(p, "{", "}", *c.src_graph, [&](const QubitPair& e) { p.Text(fmt::format("({}, {})", e.first, e.second)); });
  p.Text(",");
  p.Breakable();
  p.Text("\"dst_graph\": ");
  nb::cast(PhysicalGraphView(c.dst_graph)).attr("_repr_pretty_")(printer, false);
  p.Text(",");
  p.Breakable();
  p.Text("\"chains\": ");
  PrettyList(p, "[", "]", *c.chains, [&](const std::vector<std::uint32_t>& chain) {
    PrettyList(p, "[", "]", chain, [&](std::uint32_t node) { p.Text(fmt::format("{}", node)); });
  });
  p.Text(",");
  p.Breakable();
  p.Text(fmt::format("\"poly\": {:r},", *c.poly));
  p.Breakable();
  p.Text("\"values_list\": ");
  nb::cast(ValuesList(c.values_list)).attr("_repr_pretty_")(printer, false);
  p.Text(",");
  p.Breakable();
  p.Text("\"chain_break_fractions\": ");
  nb::cast(ChainBreakFractions(c.chain_break_fractions)).attr("_repr_pretty_")(printer, false);
  p.Text(",");
  p.Breakable();
  p.Text(fmt::format("\"num_variables\": {}", c.num_variables));
  p.EmptyBreakable();
  PrettyPrinter::CloseGroup(group);
}

}  // namespace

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
