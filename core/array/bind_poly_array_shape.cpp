// PolyArray shape members: size, ndim, flat, shape, T; view, transpose, swapaxes, diagonal, fill,
// flatten, ravel, roll.
#include "core/array/poly_array_assign.hpp"
#include "core/array/poly_array_axes.hpp"
#include "core/array/poly_array_index_binding.hpp"
#include "core/array/bind_poly_array_members.hpp"
#include "core/array/poly_array_reshape.hpp"
#include "core/array/shape_arg_binding.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/sequence_reading.hpp"

#include <nanobind/stl/optional.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The axes of the first transpose overload: a tuple, or None when absent.
struct AxesKind {
  // Only None or a tuple is accepted, so a.transpose(1, 0) falls through to the *axes overload.
  static bool Accepts(PyObject* o) noexcept { return o == Py_None || PyTuple_Check(o); }
  static constexpr auto Name = nb::detail::const_name("tuple[int, ...]");
};
using AxesTuple = ObjectArg<AxesKind>;

using Permutation = std::vector<std::int64_t>;

// The items of a tuple as 64-bit axes; TypeError "axes must be a tuple of ints".
Permutation ReadAxes(nb::handle tuple) {
  Permutation axes;
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
  axes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    std::int64_t a = 0;
    // Each axis is read by int(); the first item that fails raises TypeError.
    if (!ReadInteger(PyTuple_GET_ITEM(tuple.ptr(), k), true, IntConversion::IntCall, a)) throw nb::type_error("axes must be a tuple of ints");
    axes.push_back(a);
  }
  return axes;
}

nb::typed<nb::tuple, int, nb::ellipsis> Shape(const PolyArray& self) {
  const auto& shape = self.shape();
  // A 0-d array gives the empty tuple ().
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  if (!tuple) throw nb::value_error("failed to create tuple object");
  nb::object result = nb::steal(tuple);
  for (std::size_t k = 0; k < shape.size(); ++k) {
    PyObject* extent = PyLong_FromSize_t(shape[k]);
    if (!extent) throw nb::python_error();
    // PyTuple_SET_ITEM steals `extent`, and the stolen `result` releases the tuple if a later
    // extent fails.
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), extent);
  }
  return nb::borrow<nb::typed<nb::tuple, int, nb::ellipsis>>(result);
}

// The setter changes the shape of this array in place.
void SetShape(PolyArray& self, const ShapeArg& value) { SetPolyArrayShape(self, ShapeEntries(value)); }

}  // namespace

std::vector<std::int32_t> ShapeEntries(nb::handle sequence) {
  std::vector<std::int32_t> entries;
  // Only a tuple or list is accepted, and each item must pass __index__; otherwise TypeError is
  // raised.
  if ((!PyTuple_Check(sequence.ptr()) && !PyList_Check(sequence.ptr())) ||
      !ReadSequence(sequence, entries, [](nb::handle item, std::int32_t& out) {
        return ReadInteger(item, true, IntConversion::Index, out);
      })) {
    throw nb::type_error("shape must be int or tuple of ints");
  }
  return entries;
}

std::vector<std::int32_t> ShapeEntries(const ShapeArg& shape) {
  // A single int gives a one-entry shape, e.g. 5 gives {5}.
  if (shape.single) return {*shape.single};
  return ShapeEntries(shape.tuple);
}

void BindPolyArrayShapeProperties(PolyArrayClass& cls) {
  cls.def_prop_ro("size", [](const PolyArray& self) -> std::size_t { return self.size(); });
  cls.def_prop_ro("ndim", [](const PolyArray& self) -> std::size_t { return self.dimension(); });
  // `flat` is the ravel result and keeps the array alive like ravel.
  cls.def_prop_ro("flat", &RavelPolyArray, nb::keep_alive<0, 1>());
  cls.def_prop_rw("shape", &Shape, &SetShape);
  cls.def_prop_ro("T", &ReversedAxesView, nb::keep_alive<0, 1>());
}

void BindPolyArrayShapeMethods(PolyArrayClass& cls) {
  cls.def("view", [](const PolyArray& self) { return CreatePolyArrayView(self); }, nb::keep_alive<0, 1>());
  cls.def(
      "transpose",
      [](const PolyArray& self, const AxesTuple& axes) {
        // With no axes the axes are reversed, as with `.T`; otherwise the tuple is read as a
        // permutation.
        if (axes.object.is_none()) return ReversedAxesView(self);
        return TransposedView(self, ReadAxes(axes.object));
      },
      nb::arg("axes") = nb::none(), nb::keep_alive<0, 1>());
  cls.def(
      "transpose",
      [](const PolyArray& self, nb::args axes) { return TransposedView(self, ReadAxes(axes)); },
      nb::sig("def transpose(self, *axes: int) -> zandrel.PolyArray"), nb::keep_alive<0, 1>());
  cls.def("swapaxes", &SwappedAxesView, nb::arg("axis1"), nb::arg("axis2"), nb::keep_alive<0, 1>());
  // diagonal is bound without keep_alive, unlike the view methods around it.
  cls.def("diagonal", &DiagonalPolyArray, nb::arg("offset") = 0, nb::arg("axis1") = 0, nb::arg("axis2") = 1);
  cls.def(
      "fill",
      [](PolyArray& self, const PolyOrNumber& value) {
        // A number is turned into a constant Poly before filling.
        FillWithPoly(self, value.poly ? *value.poly : Poly(value.number));
      },
      nb::arg("value"), nb::sig("def fill(self, value: Union[zandrel.Poly, float, int]) -> None"));
  // flatten always copies, while ravel keeps the array alive because its result can share storage.
  cls.def("flatten", [](const PolyArray& self) { return CopyPolyArray(self, true); });
  cls.def("ravel", &RavelPolyArray, nb::keep_alive<0, 1>());
  cls.def("roll", &RollPolyArray, nb::arg("shift"), nb::arg("axis") = nb::none());
}

}  // namespace libtavo
