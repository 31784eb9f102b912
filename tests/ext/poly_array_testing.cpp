// Layout probes and strided views of PolyArray for the tests of the array methods.
#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

void RegisterPolyArrayTesting(nb::module_& m) {
  m.def("poly_array_shape", [](const PolyArray& a) { return std::vector<std::size_t>(a.shape().begin(), a.shape().end()); });
  m.def("poly_array_strides",
        [](const PolyArray& a) { return std::vector<std::ptrdiff_t>(a.strides().begin(), a.strides().end()); });
  m.def("shares_block", [](const PolyArray& a, const PolyArray& b) {
    return a.storage().owner() && a.storage().owner() == b.storage().owner();
  });
  // The view with its axes in the order `axes` (a permutation).
  m.def("permuted_view", [](const PolyArray& a, const std::vector<std::size_t>& axes) {
    if (axes.size() != a.dimension()) throw std::invalid_argument("axes");
    ArrayShape shape;
    ArrayStrides strides;
    for (std::size_t axis : axes) {
      shape.push_back(a.shape().at(axis));
      strides.push_back(a.strides().at(axis));
    }
    return detail::MakePolyArrayView(a, const_cast<Poly*>(a.data()), shape, strides);
  });
  // The view of every `step`-th position along `axis`.
  m.def("stepped_view", [](const PolyArray& a, std::size_t axis, std::size_t step) {
    if (axis >= a.dimension() || step == 0) throw std::invalid_argument("axis or step");
    ArrayShape shape(a.shape().begin(), a.shape().end());
    ArrayStrides strides(a.strides().begin(), a.strides().end());
    shape[axis] = (shape[axis] + step - 1) / step;
    strides[axis] *= static_cast<std::ptrdiff_t>(step);
    return detail::MakePolyArrayView(a, const_cast<Poly*>(a.data()), shape, strides);
  });
}
