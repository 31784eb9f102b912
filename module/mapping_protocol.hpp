// A bound class as a read-only Python mapping, with its views.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <type_traits>

namespace libtavo {

namespace detail {

// A position in the owner's entries; the Python view keeps the object it was made from alive.
template <class Owner, int Kind>
struct MappingView {
  const Owner* owner;
  std::size_t position = 0;
};

}  // namespace detail

// Binds to `cls` __len__, __bool__, __contains__ (False for a non-key), __iter__, __getitem__
// (KeyError with Traits::KeyText) and keys/values/items, and the nested view classes KeysView,
// ValuesView and ItemsView. Traits: the types Key and Value and the static functions Size(owner),
// Find(owner, key) (pointer-like), KeyAt(owner, i), ValueAt(owner, i) and KeyText(key).
template <class Traits, class Owner>
void BindReadOnlyMapping(nanobind::class_<Owner>& cls) {
  namespace nb = nanobind;
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using KeysView = detail::MappingView<Owner, 0>;
  using ValuesView = detail::MappingView<Owner, 1>;
  using ItemsView = detail::MappingView<Owner, 2>;
  cls.def("__len__", [](const Owner& o) { return Traits::Size(o); })
      .def("__bool__", [](const Owner& o) { return Traits::Size(o) != 0; })
      .def("__contains__", [](const Owner& o, const Key& key) { return static_cast<bool>(Traits::Find(o, key)); })
      .def("__contains__", [](const Owner&, nb::handle) { return false; }, nb::arg().none())
      .def("__iter__", [](const Owner& o) { return KeysView{&o, 0}; }, nb::keep_alive<0, 1>())
      .def("__getitem__",
           [](const Owner& o, const Key& key) -> Value {
             if (const auto found = Traits::Find(o, key)) return Value(*found);
             throw nb::key_error(Traits::KeyText(key).c_str());
           })
      .def("keys", [](const Owner& o) { return KeysView{&o, 0}; }, nb::keep_alive<0, 1>())
      .def("values", [](const Owner& o) { return ValuesView{&o, 0}; }, nb::keep_alive<0, 1>())
      .def("items", [](const Owner& o) { return ItemsView{&o, 0}; }, nb::keep_alive<0, 1>());

  auto bind_view = [&cls]<class View>(const char* name, auto next) {
    nb::class_<View> view(cls, name);
    view.def("__len__", [](const View& v) { return Traits::Size(*v.owner); })
        .def("__bool__", [](const View& v) { return Traits::Size(*v.owner) != 0; })
        .def("__iter__", [](const View& v) { return View{v.owner, 0}; }, nb::keep_alive<0, 1>())
        .def("__next__", [next](View& v) {
          if (v.position >= Traits::Size(*v.owner)) throw nb::stop_iteration();
          return next(*v.owner, v.position++);
        });
    if constexpr (std::is_same_v<View, KeysView>) {
      view.def("__contains__",
               [](const View& v, const Key& key) { return static_cast<bool>(Traits::Find(*v.owner, key)); });
      view.def("__contains__", [](const View&, nb::handle) { return false; }, nb::arg().none());
    }
  };
  bind_view.template operator()<KeysView>("KeysView", [](const Owner& o, std::size_t i) -> Key {
    return Traits::KeyAt(o, i);
  });
  bind_view.template operator()<ValuesView>("ValuesView", [](const Owner& o, std::size_t i) -> Value {
    return Traits::ValueAt(o, i);
  });
  bind_view.template operator()<ItemsView>("ItemsView", [](const Owner& o, std::size_t i) {
    return nb::typed<nb::tuple, Key, Value>(nb::make_tuple(Traits::KeyAt(o, i), Traits::ValueAt(o, i)));
  });
}

}  // namespace libtavo
