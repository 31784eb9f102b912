// Reads PolyArray internals that Python cannot see yet: shape, strides and elements in row-major
// order, views with arbitrary strides, block sharing and allocator identity.
#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

void RegisterArrayTesting(nb::module_& m) {
  // (shape, strides, elements): the elements are copies, in row-major order of the indices.
  m.def("array_info", [](const PolyArray& a) {
    std::vector<Poly> elements;
    elements.reserve(a.size());
    const Poly* data = a.data();
    ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { elements.push_back(data[offset]); });
    return std::make_tuple(std::vector<std::size_t>(a.shape().begin(), a.shape().end()),
                           std::vector<std::ptrdiff_t>(a.strides().begin(), a.strides().end()), std::move(elements));
  });
  // A view of a's block starting `offset` elements after a's first element.
  m.def("array_view", [](const PolyArray& a, std::ptrdiff_t offset, std::vector<std::size_t> shape,
                         std::vector<std::ptrdiff_t> strides) {
    if (shape.size() != strides.size()) throw std::invalid_argument("shape and strides differ in length");
    return detail::MakePolyArrayView(a, const_cast<Poly*>(a.data()) + offset, ArrayShape(shape.begin(), shape.end()),
                                     ArrayStrides(strides.begin(), strides.end()));
  });
  // The element at a block offset from a's first element, as a Poly that refers to it in place.
  m.def(
      "array_element", [](PolyArray& a, std::ptrdiff_t offset) -> Poly& { return a.data()[offset]; },
      nb::rv_policy::reference, nb::keep_alive<0, 1>());
  m.def("same_block", [](const PolyArray& a, const PolyArray& b) {
    return a.storage().owner() && a.storage().owner() == b.storage().owner();
  });
  // An integer that identifies the polynomial's allocator (0 for none).
  m.def("allocator_id", [](const Poly& p) { return reinterpret_cast<std::uintptr_t>(p.allocator().get()); });
}
