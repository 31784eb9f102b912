// PolyArray.__deepcopy__, the nested class PolyArray.Iterator, __iter__ and __len__.
#include "core/array/poly_array_iterator.hpp"
#include "core/array/bind_poly_array_members.hpp"

#include <nanobind/stl/variant.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

using ItemResult = nb::typed<nb::object, std::variant<PolyArray, Poly>>;

// Each yielded item keeps the iterator alive, and with it the snapshot of the array's block.
ItemResult Next(nb::pointer_and_handle<PolyArrayIterator> self) {
  PolyArrayIterator& it = *self.p;
  if (it.at_end()) throw nb::stop_iteration();
  if (it.yields_elements()) {
    return nb::borrow<ItemResult>(nb::cast(&it.next_element(), nb::rv_policy::reference_internal, self.h));
  }
  nb::object item = nb::cast(it.next_item(), nb::rv_policy::move);
  nb::keep_alive_obj(item, self.h);
  return nb::borrow<ItemResult>(item);
}

}  // namespace

void BindPolyArrayIteration(PolyArrayClass& cls) {
  cls.def("__deepcopy__", [](const PolyArray& self, nb::dict) { return CopyPolyArray(self, false); });
  nb::class_<PolyArrayIterator>(cls, "Iterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow<nb::typed<nb::object, PolyArrayIterator>>(self); })
      .def("__next__", &Next);
  cls.def("__iter__", [](const PolyArray& self) { return PolyArrayIterator(self); }, nb::keep_alive<0, 1>());
  cls.def("__len__", [](const PolyArray& self) -> std::size_t { return self.dimension() == 0 ? 0 : self.shape()[0]; });
}

}  // namespace libtavo
