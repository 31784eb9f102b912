// PolyArray.repeat, PolyArray.reshape and PolyArray.sum.
#include "core/array/array_args_binding.hpp"
#include "core/array/bind_poly_array_methods.hpp"
#include "core/array/poly_array_reshape.hpp"
#include "core/array/poly_array_select.hpp"
#include "core/array/poly_array_sum.hpp"
#include "core/array/shape_arg_binding.hpp"

#include <nanobind/stl/optional.h>

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// nanobind reports std::invalid_argument as a Python ValueError.
constexpr const char* kNegativeDimensions = "negative dimensions are not allowed";

// The counts of `repeats`: one count, or a list whose items are checked in order.
std::vector<std::int64_t> ReadRepeats(const IntOrIntList& repeats) {
  // A single count is checked once. List items are each read by __index__ and checked in order:
  // the first non-integer raises TypeError and the first negative count raises ValueError.
  if (const std::int64_t* count = std::get_if<std::int64_t>(&repeats.value)) {
    if (*count < 0) throw std::invalid_argument(kNegativeDimensions);
    return {*count};
  }
  const nb::list& list = std::get<nb::list>(repeats.value);
  std::vector<std::int64_t> counts;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    std::int64_t count;
    if (!ReadInteger(item, true, IntConversion::Index, count)) throw nb::type_error("repeats must be int or list of ints");
    if (count < 0) throw std::invalid_argument(kNegativeDimensions);
    counts.push_back(count);
  }
  return counts;
}

PolyArray Repeat(const PolyArray& self, const IntOrIntList& repeats, std::optional<std::int64_t> axis) {
  const std::vector<std::int64_t> counts = ReadRepeats(repeats);
  // `single` lets RepeatElements tell 2 from [2], since both give one count.
  const bool single = std::holds_alternative<std::int64_t>(repeats.value);
  // A given axis is normalized against the array; None passes no axis.
  return RepeatElements(self, counts, single, axis ? std::optional<std::size_t>(NormalizeAxis(self, *axis)) : std::nullopt);
}

PolyArray Reshape(const PolyArray& self, const std::vector<std::int32_t>& entries) {
  // The entries are completed against the element count before reshaping.
  return ReshapePolyArray(self, CompleteReshapeShape(entries, self.size()), true);
}

}  // namespace

void BindPolyArrayRepeat(PolyArrayClass& cls) {
  cls.def("repeat", &Repeat, nb::arg("repeats"), nb::arg("axis").none() = nb::none());
}

void BindPolyArrayReshape(PolyArrayClass& cls) {
  // One overload takes the shape as an int or tuple; the other takes it as separate arguments, as
  // in a.reshape(2, 3). keep_alive<0, 1> keeps the array alive as long as the result.
  cls.def(
      "reshape", [](const PolyArray& self, const ShapeArg& shape) { return Reshape(self, ShapeEntries(shape)); },
      nb::arg("shape"), nb::keep_alive<0, 1>());
  cls.def(
      "reshape", [](const PolyArray& self, const nb::args& shape) { return Reshape(self, ShapeEntries(shape)); },
      nb::arg("shape"), nb::keep_alive<0, 1>(),
      nb::sig("def reshape(self, *shape: int) -> zandrel.PolyArray"));
}

void BindPolyArraySum(PolyArrayClass& cls) {
  // The std::nullptr_t overload matches only None and sums every element, starting from an empty
  // Poly; the second overload sums along the given axes.
  cls.def("sum", [](const PolyArray& self, std::nullptr_t) { return SumAll(self, Poly()); },
          nb::arg("axis").none() = nb::none());
  cls.def("sum", [](const PolyArray& self, const AxisArg& axis) { return SumByAxisArg(self, axis); },
          nb::arg("axis").none());
}

}  // namespace libtavo
