// Helpers of the element-wise operator tests: views with arbitrary strides and allocator identity.
#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

void RegisterElementwiseTesting(nb::module_& m) {
  // A view of a's block starting `offset` elements after a's first element.
  m.def("strided_view", [](const PolyArray& a, std::ptrdiff_t offset, std::vector<std::size_t> shape,
                           std::vector<std::ptrdiff_t> strides) {
    if (shape.size() != strides.size()) throw std::invalid_argument("shape and strides differ in length");
    return detail::MakePolyArrayView(a, const_cast<Poly*>(a.data()) + offset, ArrayShape(shape.begin(), shape.end()),
                                     ArrayStrides(strides.begin(), strides.end()));
  });
  // An integer that identifies the polynomial's allocator (0 for none).
  m.def("allocator_id", [](const Poly& p) { return reinterpret_cast<std::uintptr_t>(p.allocator().get()); });
}
