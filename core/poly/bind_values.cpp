#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"
#include "core/poly/bind_values.hpp"
#include "core/poly/values.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

// A position in the owner's entry list; the Python view keeps the object it was made from alive.
template <int Kind>
struct ValuesView {
  const Values* owner;
  std::size_t position = 0;
};

using KeysView = ValuesView<0>;
using ValuesValuesView = ValuesView<1>;
using ItemsView = ValuesView<2>;

double GetItem(const Values& values, const Poly& key) {
  if (auto v = values.FindValue(key)) return *v;
  throw nb::key_error(PolyText(key).c_str());
}

template <class View>
void BindView(nb::handle scope, const char* name) {
  nb::class_<View> cls(scope, name);
  cls.def("__len__", [](const View& v) { return v.owner->Entries().size(); })
      .def("__bool__", [](const View& v) { return !v.owner->Entries().empty(); })
      .def("__iter__", [](const View& v) { return View{v.owner, 0}; }, nb::keep_alive<0, 1>());
  if constexpr (std::is_same_v<View, KeysView>) {
    cls.def("__next__", [](View& v) {
      const auto& entries = v.owner->Entries();
      if (v.position >= entries.size()) throw nb::stop_iteration();
      return v.owner->EntryKey(entries[v.position++].first);
    });
    cls.def("__contains__", [](const View& v, const Poly& key) { return v.owner->FindValue(key).has_value(); });
    cls.def("__contains__", [](const View&, nb::handle) { return false; }, nb::arg().none());
  } else if constexpr (std::is_same_v<View, ValuesValuesView>) {
    cls.def("__next__", [](View& v) {
      const auto& entries = v.owner->Entries();
      if (v.position >= entries.size()) throw nb::stop_iteration();
      return entries[v.position++].second;
    });
  } else {
    cls.def("__next__", [](View& v) {
      const auto& entries = v.owner->Entries();
      if (v.position >= entries.size()) throw nb::stop_iteration();
      const auto& [id, value] = entries[v.position++];
      return nb::typed<nb::tuple, Poly, double>(nb::make_tuple(v.owner->EntryKey(id), value));
    });
  }
}

void ReprPrettyValues(const Values& values, nb::handle p, StrictBool cycle) {
  if (cycle.value) {
    p.attr("text")("Values(...)");
    return;
  }
  nb::object group = p.attr("group")(4, "Values({", "})");
  group.attr("__enter__")();
  p.attr("breakable")("");
  bool first = true;
  for (const auto& [id, value] : values.Entries()) {
    if (!first) {
      p.attr("text")(",");
      p.attr("breakable")();
    }
    first = false;
    p.attr("text")(fmt::format("{:r}: {}", values.EntryKey(id), value));
  }
  p.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace

void BindValues(nb::module_& m) {
  nb::class_<Values> cls(m, "Values");
  cls.def("__len__", [](const Values& v) { return v.Entries().size(); })
      .def("__bool__", [](const Values& v) { return !v.Entries().empty(); })
      .def("__repr__", [](const Values& v) { return ValuesText(v, true); })
      .def("__str__", [](const Values& v) { return ValuesText(v, false); })
      .def("_repr_pretty_", &ReprPrettyValues)
      .def("__contains__", [](const Values& v, const Poly& key) { return v.FindValue(key).has_value(); })
      .def("__contains__", [](const Values&, nb::handle) { return false; }, nb::arg().none())
      .def("__iter__", [](const Values& v) { return KeysView{&v, 0}; }, nb::keep_alive<0, 1>())
      .def("__getitem__", &GetItem)
      .def("keys", [](const Values& v) { return KeysView{&v, 0}; }, nb::keep_alive<0, 1>())
      .def("values", [](const Values& v) { return ValuesValuesView{&v, 0}; }, nb::keep_alive<0, 1>())
      .def("items", [](const Values& v) { return ItemsView{&v, 0}; }, nb::keep_alive<0, 1>());
  BindView<KeysView>(cls, "KeysView");
  BindView<ValuesValuesView>(cls, "ValuesView");
  BindView<ItemsView>(cls, "ItemsView");
}

}  // namespace libtavo::detail
