// PolyArray.to_list and PolyArray.to_numpy with their aliases.
#include "core/array/numpy_result_binding.hpp"
#include "core/array/bind_poly_array_methods.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

// Nested lists of polynomials, or one polynomial.
struct PolyOrPolyListKind {
  // The signature name shown to Python: a single Poly for a 0-d array, nested lists of Poly
  // otherwise.
  static constexpr auto Name = nb::detail::const_name("Union[") + nb::detail::make_caster<Poly>::Name +
                               nb::detail::const_name(", list[") + nb::detail::make_caster<Poly>::Name +
                               nb::detail::const_name("]]");
};
using PolyOrPolyList = ObjectResult<PolyOrPolyListKind>;

// Wraps a fresh copy of `p`, so the Python object owns its own Poly rather than pointing into the
// array's storage.
nb::object NewPolyObject(const Poly& p) { return nb::cast(Poly(p), nb::rv_policy::move); }

// The list of the elements below axis `axis` starting at `offset`, each inner list built once.
nb::object BuildList(const PolyArray& self, std::size_t axis, std::ptrdiff_t offset) {
  // The element at index i on this axis lies at `offset + i * stride`. For example, with shape (2,
  // 3) and strides (3, 1), row 1 starts at offset 3 and its last element is at offset 5.
  const std::size_t n = self.shape()[axis];
  const std::ptrdiff_t stride = self.strides()[axis];
  const bool innermost = axis + 1 == self.dimension();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw nb::python_error();
  // Stealing the new list means it is released if a nested build throws, even though some of its
  // slots are still NULL.
  nb::object result = nb::steal(list);
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t o = offset + static_cast<std::ptrdiff_t>(i) * stride;
    nb::object item = innermost ? NewPolyObject(self.data()[o]) : BuildList(self, axis + 1, o);
    // PyList_SET_ITEM takes over the reference, so the item is released from its nb::object first.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return result;
}

PolyOrPolyList ToList(const PolyArray& self) {
  // A 0-d array gives its one element as a Poly, not a list.
  if (self.dimension() == 0) return {NewPolyObject(FirstElement(self))};
  // Any array with no elements gives one flat empty list. For example, shape (2, 0) gives []
  // rather than [[], []].
  if (self.size() == 0) return {nb::list()};
  return {BuildList(self, 0, 0)};
}

Float64NdArray ToNumpy(const PolyArray& self) {
  std::unique_ptr<double[]> data = AllocateDoubles(self.size());
  double* out = data.get();
  const Poly* in = self.data();
  // The buffer is filled contiguously in the order ForEachOffset visits the offsets.
  ForEachOffset(self.shape(), self.strides().data(), [&](std::ptrdiff_t offset) {
    const std::optional<double> value = in[offset].try_constant_value();
    // One non-constant element aborts the whole conversion, and the unique_ptr frees the partly
    // filled buffer.
    if (!value) throw BadCast();
    *out++ = *value;
  });
  // The buffer's ownership passes to the returned NumPy array.
  return WrapAsNumpyArray(self.shape(), std::move(data));
}

}  // namespace

void BindPolyArrayExport(PolyArrayClass& cls) {
  cls.def("to_list", &ToList)
      .def("tolist", &ToList, "alias of :meth:`~zandrel.PolyArray.to_list`")
      .def("to_numpy", &ToNumpy)
      .def("tonumpy", &ToNumpy, "alias of :meth:`~zandrel.PolyArray.to_numpy`");
}

}  // namespace libtavo
