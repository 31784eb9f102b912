// IntermediateMapping as a read-only Python mapping: user variables to polynomials over the
// intermediate model's variables.
#include "core/model/conversion/intermediate_mapping_binding.hpp"
#include "core/model/conversion/intermediate_mapping.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

constexpr const char* kClassName = "IntermediateMapping";

// A position in the owner's map; the Python view keeps the object it was made from alive.
template <int Kind>
struct MappingView {
  const IntermediateMapping* owner;
  std::size_t position = 0;
};

using KeysView = MappingView<0>;
using ValuesView = MappingView<1>;
using ItemsView = MappingView<2>;

Poly GetItem(const IntermediateMapping& mapping, const Poly& key) {
  if (const Poly* value = mapping.Find(key)) return *value;
  throw nb::key_error(PolyText(key).c_str());
}

std::string Entries(const IntermediateMapping& mapping, TextForm form) {
  fmt::memory_buffer out;
  bool first = true;
  for (const auto& [id, value] : mapping.map) {
    if (!first) fmt::format_to(std::back_inserter(out), ", ");
    first = false;
    if (form == TextForm::Repr) {
      fmt::format_to(std::back_inserter(out), "{:r}", MappingEntry{mapping.Key(id), value});
    } else {
      fmt::format_to(std::back_inserter(out), "{}", MappingEntry{mapping.Key(id), value});
    }
  }
  return fmt::to_string(out);
}

void ReprPretty(const IntermediateMapping& mapping, nb::handle p, StrictBool cycle) {
  if (cycle.value) {
    p.attr("text")(fmt::format("{}(...)", kClassName));
    return;
  }
  nb::object group = p.attr("group")(4, fmt::format("{}({{", kClassName), "})");
  group.attr("__enter__")();
  p.attr("breakable")("");
  bool first = true;
  for (const auto& [id, value] : mapping.map) {
    if (!first) {
      p.attr("text")(",");
      p.attr("breakable")();
    }
    first = false;
    p.attr("text")(fmt::format("{:r}", MappingEntry{mapping.Key(id), value}));
  }
  p.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

template <class View>
void BindView(nb::handle scope, const char* name) {
  nb::class_<View> cls(scope, name);
  if constexpr (std::is_same_v<View, KeysView>) {
    cls.def("__contains__", [](const View& v, const Poly& key) { return v.owner->Find(key) != nullptr; });
    cls.def("__contains__", [](const View&, nb::handle) { return false; }, nb::arg().none());
  }
  cls.def("__len__", [](const View& v) { return v.owner->map.size(); })
      .def("__bool__", [](const View& v) { return !v.owner->map.empty(); })
      .def("__iter__", [](const View& v) { return View{v.owner, 0}; }, nb::keep_alive<0, 1>());
  if constexpr (std::is_same_v<View, KeysView>) {
    cls.def("__next__", [](View& v) {
      const auto& map = v.owner->map;
      if (v.position >= map.size()) throw nb::stop_iteration();
      return v.owner->Key(map.nth(v.position++)->first);
    });
  } else if constexpr (std::is_same_v<View, ValuesView>) {
    cls.def("__next__", [](View& v) {
      const auto& map = v.owner->map;
      if (v.position >= map.size()) throw nb::stop_iteration();
      return Poly(map.nth(v.position++)->second);
    });
  } else {
    cls.def("__next__", [](View& v) {
      const auto& map = v.owner->map;
      if (v.position >= map.size()) throw nb::stop_iteration();
      const auto& [id, value] = *map.nth(v.position++);
      return nb::typed<nb::tuple, Poly, Poly>(nb::make_tuple(v.owner->Key(id), Poly(value)));
    });
  }
}

}  // namespace

void BindIntermediateMapping(nb::handle scope) {
  nb::class_<IntermediateMapping> cls(scope, kClassName);
  cls.def("__len__", [](const IntermediateMapping& m) { return m.map.size(); })
      .def("__bool__", [](const IntermediateMapping& m) { return !m.map.empty(); })
      .def("__repr__",
           [](const IntermediateMapping& m) {
             return fmt::format("{}({{{}}})", kClassName, Entries(m, TextForm::Repr));
           })
      .def("__str__", [](const IntermediateMapping& m) { return fmt::format("{{{}}}", Entries(m, TextForm::Str)); })
      .def("_repr_pretty_", &ReprPretty)
      .def("__contains__", [](const IntermediateMapping& m, const Poly& key) { return m.Find(key) != nullptr; })
      .def("__contains__", [](const IntermediateMapping&, nb::handle) { return false; }, nb::arg().none())
      .def("__iter__", [](const IntermediateMapping& m) { return KeysView{&m, 0}; }, nb::keep_alive<0, 1>())
      .def("__getitem__", &GetItem)
      .def("keys", [](const IntermediateMapping& m) { return KeysView{&m, 0}; }, nb::keep_alive<0, 1>())
      .def("values", [](const IntermediateMapping& m) { return ValuesView{&m, 0}; }, nb::keep_alive<0, 1>())
      .def("items", [](const IntermediateMapping& m) { return ItemsView{&m, 0}; }, nb::keep_alive<0, 1>());
  BindView<KeysView>(cls, "KeysView");
  BindView<ItemsView>(cls, "ItemsView");
  BindView<ValuesView>(cls, "ValuesView");
}

}  // namespace libtavo
