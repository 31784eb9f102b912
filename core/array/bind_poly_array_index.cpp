// PolyArray.__getitem__ and __setitem__.
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/list_operand_binding.hpp"
#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_array_assign.hpp"
#include "core/array/poly_array_index_binding.hpp"
#include "core/array/bind_poly_array_members.hpp"

#include <nanobind/stl/variant.h>

namespace nb = nanobind;

namespace libtavo {

// The value of __setitem__: a polynomial (borrowed), a number, a list, a NumPy array or a
// polynomial array (borrowed).
struct PolyArrayItemValue {
  // The order of the alternatives matters: SetItem switches on index() 0 to 4 in exactly this
  // order.
  std::variant<const Poly*, double, nb::list, nb::ndarray<nb::ro>, const PolyArray*> value;
};

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::PolyArrayItemValue> {
  NB_TYPE_CASTER(libtavo::PolyArrayItemValue,
                 const_name("Union[") + make_caster<libtavo::Poly>::Name +
                     const_name(", float, int, list, numpy.ndarray, ") + make_caster<libtavo::PolyArray>::Name +
                     const_name("]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    PyObject* o = src.ptr();
    const bool convert = flags & (uint32_t)cast_flags::convert;
    // Checks run from most to least specific. A Poly is taken first so it is never read as a
    // number or array, and an exact float needs no conversion.
    if (const libtavo::Poly* poly = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = poly;
      return true;
    }
    if (PyFloat_CheckExact(o)) {
      value.value = PyFloat_AS_DOUBLE(o);
      return true;
    }
    // Only on the converting pass are other objects tried as numbers. Because -1.0 is itself a
    // valid value, failure is signalled by -1.0 together with a pending error.
    if (convert) {
      const double d = PyFloat_AsDouble(o);
      if (!(d == -1.0 && PyErr_Occurred())) {
        value.value = d;
        return true;
      }
      // The float error is cleared before the int() path is tried, which reads into 32 bits.
      PyErr_Clear();
      std::int32_t i = 0;
      if (libtavo::ReadInteger(src, true, libtavo::IntConversion::IntCall, i)) {
        value.value = static_cast<double>(i);
        return true;
      }
    }
    if (PyList_Check(o)) {
      // The list is borrowed, not copied; its items are converted later in SetItem.
      value.value = borrow<list>(src);
      return true;
    }
    make_caster<ndarray<ro>> array;
    // ReadableArraySource gates nanobind's ndarray caster before it is tried.
    if (libtavo::ReadableArraySource(src) && array.from_python(src, flags, cleanup)) {
      value.value = std::move(array.value);
      return true;
    }
    if (const libtavo::PolyArray* poly_array = libtavo::LoadInstance<libtavo::PolyArray>(src)) {
      value.value = poly_array;
      return true;
    }
    return false;
  }
};

}  // namespace nanobind::detail

namespace libtavo {
namespace {

using ItemResult = nb::typed<nb::object, std::variant<PolyArray, Poly>>;

// A slice selection returns a view on the array's storage, and keep_alive_obj keeps the array
// object alive while the view exists. A single element is returned by reference_internal, so
// writing to that Poly changes the array.
ItemResult GetItem(nb::pointer_and_handle<PolyArray> self, const PolyArrayIndex& index) {
  const PolyArray& array = *self.p;
  IndexSelection selection = ParseIndex(array.shape(), index);
  if (const auto* slices = std::get_if<SliceList>(&selection)) {
    nb::object view = nb::cast(ViewOfSelection(array, SelectSlices(array, *slices)), nb::rv_policy::move);
    nb::keep_alive_obj(view, self.h);
    return nb::borrow<ItemResult>(view);
  }
  Poly& element = SelectedElement(array, selection);
  return nb::borrow<ItemResult>(nb::cast(&element, nb::rv_policy::reference_internal, self.h));
}

void SetItem(PolyArray& self, const PolyArrayIndex& index, const PolyArrayItemValue& item) {
  IndexSelection selection = ParseIndex(self.shape(), index);
  const auto* slices = std::get_if<SliceList>(&selection);
  if (!slices) {
    Poly& element = SelectedElement(self, selection);
    if (const auto* p = std::get_if<const Poly*>(&item.value)) {
      // The copy is taken before the element is overwritten, so a source that aliases the element,
      // as in a[0] = a[0], is read intact.
      Poly copy = **p;
      element = std::move(copy);
    } else if (const auto* number = std::get_if<double>(&item.value)) {
      // Clearing the terms and then adding the number leaves the element as that constant.
      element.terms().clear();
      element += *number;
    } else {
      // Lists, NumPy arrays and PolyArrays cannot be assigned to a single element.
      throw nb::value_error("setting an array element with a not-Poly object.");
    }
    return;
  }
  const StridedSelection region = SelectSlices(self, *slices);
  // The case numbers follow the variant's alternatives: Poly, number, list, NumPy array,
  // PolyArray.
  switch (item.value.index()) {
    case 0:
      FillWithPoly(region.data, region.shape, region.strides, *std::get<0>(item.value));
      break;
    case 1:
      FillWithPoly(region.data, region.shape, region.strides, Poly(std::get<1>(item.value)));
      break;
    case 2:
      // Lists and NumPy arrays are first converted into a new array of Poly before assignment.
      AssignIntoSelection(self, region, nb_range_to_xtarray<Poly>(std::get<2>(item.value)), true);
      break;
    case 3:
      AssignIntoSelection(self, region, CreatePolyArrayFromNdArray(nb_ndarray_to_xtarray(std::get<3>(item.value))),
                          true);
      break;
    default:
      AssignIntoSelection(self, region, *std::get<4>(item.value), false);
      break;
  }
}

}  // namespace

void BindPolyArrayItemAccess(PolyArrayClass& cls) {
  // none() lets None reach ParseIndex as an index.
  cls.def("__getitem__", &GetItem, nb::arg().none());
  cls.def("__setitem__", &SetItem, nb::arg("arg").none(), nb::arg("value"));
}

}  // namespace libtavo
