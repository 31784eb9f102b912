// PolyArray internals for the tests: layouts, blocks, views, assignment and DLPack test tensors.
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/list_operand_binding.hpp"
#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_array.hpp"
#include "core/array/poly_array_binding.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <xtensor/xmanipulation.hpp>
#include <xtensor/xstrided_view.hpp>

#include <cstdint>
#include <limits>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Collects the elements in the order ForEachOffset visits the offsets built from the shape and
// strides, so a strided or reversed view yields its logical elements rather than its raw buffer;
// reserving size() avoids regrowth.
std::vector<Poly> Elements(const PolyArray& a) {
  std::vector<Poly> result;
  result.reserve(a.size());
  const Poly* data = a.data();
  ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { result.push_back(data[offset]); });
  return result;
}

// Walks the array the same way as Elements and pairs the visited values with the shape, which is
// copied out of the xtensor shape container into a plain vector.
template <class T>
std::tuple<std::vector<std::size_t>, std::vector<T>> DescribeShared(const SharedBlockArray<T>& a) {
  std::vector<T> values;
  ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { values.push_back(a.data()[offset]); });
  return {std::vector<std::size_t>(a.shape().begin(), a.shape().end()), values};
}

// Data of the DLPack test tensors; they never own memory.
alignas(16) unsigned char tensor_bytes[64] = {};

}  // namespace

void RegisterArrayTesting(nb::module_& m) {
  // (shape, strides, back-strides, elements in row-major order).
  m.def("array_layout", [](const PolyArray& a) {
    // Returns three vectors: the shape, the strides and the back-strides.
    return std::make_tuple(std::vector<std::size_t>(a.shape().begin(), a.shape().end()),
                           std::vector<std::ptrdiff_t>(a.strides().begin(), a.strides().end()),
                           std::vector<std::ptrdiff_t>(a.backstrides().begin(), a.backstrides().end()));
  });
  m.def("array_elements", &Elements);
  // True only when the array reports row-major layout; any other layout type gives false.
  m.def("array_is_row_major", [](const PolyArray& a) { return a.layout() == xt::layout_type::row_major; });
  // The number of arrays sharing a's block, and whether a and b share one.
  m.def("block_use_count", [](const PolyArray& a) { return a.storage().owner().use_count(); });
  // Compares the owners from storage(), so two arrays over one block compare equal even when their
  // data pointers differ, as with a slice.
  m.def("same_block", [](const PolyArray& a, const PolyArray& b) {
    return a.storage().owner() == b.storage().owner();
  });
  // The address of the first element, so tests can tell whether a view or copy points into the
  // same memory.
  m.def("element_address", [](const PolyArray& a) { return reinterpret_cast<std::uintptr_t>(a.data()); });
  m.def("create_poly_array", [](const std::vector<std::size_t>& shape) { return CreatePolyArray(shape); });
  m.def("copy_poly_array", &CopyPolyArray);
  // Goes through PolyArray's copy constructor directly, letting tests compare it with
  // CopyPolyArray.
  m.def("value_copy", [](const PolyArray& a) { return PolyArray(a); });
  // Views through xtensor expressions: the transpose, a step-2 slice of axis 0, a reversed axis 0.
  m.def("view_of", [](PolyArray& a, const std::string& kind) -> PolyArray {
    // Any kind other than "self", "transpose" or "step" takes the reversed branch below.
    if (kind == "self") return CreatePolyArrayView(a);
    if (kind == "transpose") {
      auto v = xt::transpose(a);
      return CreatePolyArrayView(v);
    }
    // The slice vector holds one entry, so it affects axis 0 only and every later axis is taken
    // whole.
    xt::xstrided_slice_vector sv;
    if (kind == "step") {
      // Start 0, open end, step 2: for an axis 0 of length 5 the view sees indices 0, 2 and 4.
      sv.push_back(xt::range(0, xt::placeholders::_, 2));
    } else {
      // Open start and end with step -1: for an axis 0 of length 3 the view sees indices 2, 1, 0.
      sv.push_back(xt::range(xt::placeholders::_, xt::placeholders::_, -1));
    }
    auto v = xt::strided_view(a, sv);
    return CreatePolyArrayView(v);
  });
  m.def("assign", [](PolyArray& target, const PolyArray& value) { AssignPolyArray(target, value); });
  m.def("assign_moved", [](PolyArray& target, const PolyArray& value) {
    // Passes the temporary returned by CopyPolyArray(value, false) instead of value itself.
    AssignPolyArray(target, CopyPolyArray(value, false));
  });
  m.def("set_element", [](PolyArray& a, const std::vector<std::size_t>& index, const Poly& value) {
    // The index vector supplies one position per axis through element(begin, end).
    a.element(index.begin(), index.end()) = value;
  });
  m.def("no_copy_reshape_strides",
        [](const std::vector<std::size_t>& shape, const std::vector<std::ptrdiff_t>& strides,
           const std::vector<std::size_t>& new_shape) -> std::optional<std::vector<std::ptrdiff_t>> {
          ArrayStrides result;
          // A false result means NoCopyReshapeStrides found no strides for new_shape over the
          // existing layout; Python receives None.
          if (!NoCopyReshapeStrides(shape, strides, new_shape, result)) return std::nullopt;
          return result;
        });
  // Broadcasting shape (2, 3) against (4,) fails in xtensor.
  m.def("broadcast_shapes", [](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    // xtensor treats the maximum size_t as a dimension not yet set, so the first call copies a and
    // the second merges b, right-aligned: (2, 3) with (3,) gives (2, 3), while (2, 3) with (4,)
    // throws.
    std::vector<std::size_t> out(std::max(a.size(), b.size()), std::numeric_limits<std::size_t>::max());
    xt::broadcast_shape(a, out);
    xt::broadcast_shape(b, out);
    return out;
  });
  m.def("element_count", [](const std::vector<std::size_t>& shape) { return ElementCount(shape); });
  // A one-dimensional tensor of two elements on a device with a DLPack element type.
  m.def("dlpack_tensor", [](int device_type, std::uint8_t code, std::uint8_t bits, std::uint16_t lanes) {
    // Two elements of the requested dtype, backed by the static tensor_bytes buffer.
    const std::size_t shape[1] = {2};
    nb::dlpack::dtype dtype{code, bits, lanes};
    // No owner handle and null strides; device id 0. The reference policy keeps Python from taking
    // ownership of tensor_bytes.
    return nb::ndarray<>(tensor_bytes, 1, shape, nb::handle(), nullptr, dtype, device_type, 0);
  }, nb::rv_policy::reference);
  // The index of the typed operand's alternative, its shape and strides.
  m.def("typed_operand", [](nb::ndarray<> array) {
    // index() reports which alternative of NdArrayVariant NdarrayToXtarray produced; the visitor
    // reads shape and strides from that alternative.
    NdArrayVariant v = NdarrayToXtarray(array);
    return std::visit(
        [&](const auto& view) {
          return std::make_tuple(v.index(), std::vector<std::size_t>(view.shape().begin(), view.shape().end()),
                                 std::vector<std::ptrdiff_t>(view.strides().begin(), view.strides().end()));
        },
        v);
  });
  m.def("double_list", [](const nb::list& l) { return DescribeShared(ListToXtarray<double>(l)); });
  m.def("bool_list", [](const nb::list& l) {
    // The bools are widened to int so the values reach Python as 0 and 1.
    auto [shape, values] = DescribeShared(ListToXtarray<bool>(l));
    return std::make_tuple(shape, std::vector<int>(values.begin(), values.end()));
  });
  m.def("load_poly_value",
        [](nb::handle x, bool convert) { return LoadPolyValue(x, convert); });
  m.def("load_double_value",
        [](nb::handle x, bool fallback, bool convert) { return LoadDoubleValue(x, fallback, convert); });
  m.def("load_number_from_handle",
        [](nb::handle x, bool fallback, bool convert) { return LoadNumberFromHandle(x, fallback, convert); });
}
