// PolyArray.take and PolyArray.nonzero, and the gathering of slices along an axis.
#include "core/array/array_args_binding.hpp"
#include "core/array/numpy_result_binding.hpp"
#include "core/array/bind_poly_array_methods.hpp"
#include "core/array/poly_or_poly_array_binding.hpp"

#include <nanobind/stl/optional.h>

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The result of nonzero.
struct NonzeroKind {
  static constexpr auto Name = nb::detail::const_name("tuple[numpy.ndarray[Any, numpy.dtype[numpy.uint64]], ...]");
};
using NonzeroResult = ObjectResult<NonzeroKind, nb::tuple>;

}  // namespace

PolyArray GatherAlongAxis(const PolyArray& array, std::size_t axis, std::span<const std::int64_t> positions,
                          bool keep_axis) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  ArrayShape result_shape(shape.begin(), shape.end());
  result_shape[axis] = positions.size();
  if (!keep_axis) result_shape.erase(result_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const std::size_t count = ElementCount(result_shape);
  if (count == 0) return CreatePolyArray(result_shape);
  const ArrayShape outer(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const ArrayShape inner(shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, shape.end());
  const ArrayStrides outer_strides(strides.begin(), strides.begin() + static_cast<std::ptrdiff_t>(axis));
  const ArrayStrides inner_strides(strides.begin() + static_cast<std::ptrdiff_t>(axis) + 1, strides.end());
  const std::ptrdiff_t step = strides[axis];
  const Poly* in = array.data();
  PolyBlockBuilder out(count);
  ForEachOffset(outer, outer_strides.data(), [&](std::ptrdiff_t o) {
    for (const std::int64_t k : positions) {
      const std::ptrdiff_t base = o + static_cast<std::ptrdiff_t>(k) * step;
      ForEachOffset(inner, inner_strides.data(), [&](std::ptrdiff_t i) { out.push(in[base + i]); });
    }
  });
  return CreatePolyArrayOnBlock(out.finish(), result_shape);
}

namespace {

// The offset of the element at row-major position `flat`.
std::ptrdiff_t FlatOffset(const PolyArray& array, std::uint64_t flat) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  std::ptrdiff_t offset = 0;
  for (std::size_t a = shape.size(); a-- > 0;) {
    offset += static_cast<std::ptrdiff_t>(flat % shape[a]) * strides[a];
    flat /= shape[a];
  }
  return offset;
}

// i, or i + n when negative; IndexError with `message` (filled with i) when outside [-n, n).
template <class Message>
std::int64_t NormalizeIndex(std::int64_t i, std::uint64_t n, Message&& message) {
  const auto size = static_cast<std::int64_t>(n);
  if (i < -size || i >= size) throw std::out_of_range(message(i));
  return i < 0 ? i + size : i;
}

std::vector<std::int64_t> ReadIndexList(const nb::list& list, const char* error) {
  auto indices = LoadInt64List(list);
  if (!indices) throw nb::type_error(error);
  return std::move(*indices);
}

PolyOrPolyArray TakeFlat(const PolyArray& self, const IntOrIntList& indices) {
  const std::uint64_t size = self.size();
  auto message = [size](std::int64_t i) {
    return fmt::format("index {} is out of bounds for axis 0 with size {}", i, size);
  };
  const Poly* in = self.data();
  PolyOrPolyArray result;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&indices.value)) {
    result.value = in[FlatOffset(self, static_cast<std::uint64_t>(NormalizeIndex(*i, size, message)))];
    return result;
  }
  std::vector<std::int64_t> list = ReadIndexList(std::get<nb::list>(indices.value), "indices must be an int or list of ints");
  for (std::int64_t& i : list) i = NormalizeIndex(i, size, message);
  PolyArray taken = CreatePolyArray(ArrayShape{list.size()});
  Poly* out = taken.data();
  for (const std::int64_t i : list) *out++ = in[FlatOffset(self, static_cast<std::uint64_t>(i))];
  result.value = std::move(taken);
  return result;
}

PolyOrPolyArray TakeAlongAxis(const PolyArray& self, const IntOrIntList& indices, std::int64_t axis) {
  const auto nd = static_cast<std::int64_t>(self.dimension());
  if (axis < -nd || axis >= nd)
    throw std::invalid_argument(fmt::format("axis {} is out of bounds for array of dimension {}", axis, nd));
  if (axis < 0) axis += nd;
  const auto a = static_cast<std::size_t>(axis);
  const std::uint64_t n = self.shape()[a];
  auto message = [n, axis](std::int64_t i) {
    return fmt::format("index {} is out of bounds for axis {} with size {}", i, axis, n);
  };
  PolyOrPolyArray result;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&indices.value)) {
    const std::int64_t k = NormalizeIndex(*i, n, message);
    if (nd == 1) {
      result.value = self.data()[static_cast<std::ptrdiff_t>(k) * self.strides()[0]];
      return result;
    }
    result.value = GatherAlongAxis(self, a, std::span<const std::int64_t>(&k, 1), false);
    return result;
  }
  std::vector<std::int64_t> list = ReadIndexList(std::get<nb::list>(indices.value), "indices must be int or list of ints");
  for (std::int64_t& i : list) i = NormalizeIndex(i, n, message);
  result.value = GatherAlongAxis(self, a, list);
  return result;
}

PolyOrPolyArray Take(const PolyArray& self, const IntOrIntList& indices, std::optional<std::int64_t> axis) {
  return axis ? TakeAlongAxis(self, indices, *axis) : TakeFlat(self, indices);
}

bool IsZeroElement(const Poly& p) noexcept {
  return p.empty() || (p.size() == 1 && p.begin()->first.empty() && IsZero(p.begin()->second));
}

NonzeroResult Nonzero(const PolyArray& self) {
  const auto& shape = self.shape();
  const std::size_t nd = shape.size();
  std::vector<std::vector<std::uint64_t>> lists(nd == 0 ? 1 : nd);
  const Poly* in = self.data();
  if (nd == 0) {
    if (!IsZeroElement(*in)) lists[0].push_back(0);
  } else {
    std::vector<std::size_t> index(nd, 0);
    ForEachOffset(shape, self.strides().data(), [&](std::ptrdiff_t o) {
      if (!IsZeroElement(in[o]))
        for (std::size_t a = 0; a < nd; ++a) lists[a].push_back(index[a]);
      for (std::size_t a = nd; a-- > 0;) {
        if (++index[a] < shape[a]) break;
        index[a] = 0;
      }
    });
  }
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(lists.size()));
  if (!tuple) {
    PyErr_Clear();
    throw std::invalid_argument("failed to create tuple object");
  }
  NonzeroResult result{nb::steal<nb::tuple>(tuple)};
  // A 0-d array's one index list is used in place; the others are copied into NumPy's own arrays.
  const nb::rv_policy policy = nd == 0 ? nb::rv_policy(nb::rv_policy::reference) : nb::rv_policy(nb::rv_policy::copy);
  for (std::size_t a = 0; a < lists.size(); ++a) {
    nb::object array = nb::cast(WrapAsNumpyIndexArray(std::move(lists[a])), policy);
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(a), array.release().ptr());
  }
  return result;
}

}  // namespace

void BindPolyArrayTake(PolyArrayClass& cls) {
  cls.def("take", &Take, nb::arg("indices"), nb::arg("axis").none() = nb::none());
  cls.def("nonzero", &Nonzero);
}

}  // namespace libtavo
