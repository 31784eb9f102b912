// PolyArray.take and PolyArray.nonzero.
#include "core/array/array_args_binding.hpp"
#include "core/array/numpy_result_binding.hpp"
#include "core/array/bind_poly_array_methods.hpp"
#include "core/array/poly_array_select.hpp"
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
  // The signature name: a tuple of uint64 NumPy arrays.
  static constexpr auto Name = nb::detail::const_name("tuple[numpy.ndarray[Any, numpy.dtype[numpy.uint64]], ...]");
};
using NonzeroResult = ObjectResult<NonzeroKind, nb::tuple>;

std::vector<std::int64_t> ReadIndexList(const nb::list& list, const char* error) {
  // LoadInt64List gives no value when an item is not an int; the caller chooses the TypeError
  // message.
  auto indices = LoadInt64List(list);
  if (!indices) throw nb::type_error(error);
  return std::move(*indices);
}

PolyOrPolyArray Take(const PolyArray& self, const IntOrIntList& indices, std::optional<std::int64_t> axis) {
  // The axis is normalized once, before either the int path or the list path.
  const std::optional<std::size_t> a = axis ? std::optional<std::size_t>(NormalizeAxis(self, *axis)) : std::nullopt;
  // `true` marks a scalar index, so TakeElements can tell 3 from [3].
  if (const std::int64_t* i = std::get_if<std::int64_t>(&indices.value)) return TakeElements(self, {*i}, true, a);
  return TakeElements(self,
                      ReadIndexList(std::get<nb::list>(indices.value),
                                    axis ? "indices must be int or list of ints" : "indices must be an int or list of ints"),
                      false, a);
}

NonzeroResult Nonzero(const PolyArray& self) {
  // NonzeroPositions gives one list of positions per entry of the result tuple.
  std::vector<std::vector<std::uint64_t>> lists = NonzeroPositions(self);
  const std::size_t nd = self.dimension();
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(lists.size()));
  if (!tuple) {
    // The pending Python error is cleared and a ValueError is raised in its place.
    PyErr_Clear();
    throw std::invalid_argument("failed to create tuple object");
  }
  NonzeroResult result{nb::steal<nb::tuple>(tuple)};
  // A 0-d array's one index list is used in place; the others are copied into NumPy's own arrays.
  const nb::rv_policy policy = nd == 0 ? nb::rv_policy(nb::rv_policy::reference) : nb::rv_policy(nb::rv_policy::copy);
  for (std::size_t a = 0; a < lists.size(); ++a) {
    nb::object array = nb::cast(WrapAsNumpyIndexArray(std::move(lists[a])), policy);
    // PyTuple_SET_ITEM steals the reference, so the array is released from its nb::object first.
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
