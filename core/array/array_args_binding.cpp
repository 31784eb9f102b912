#include "core/array/poly_or_poly_array_binding.hpp"
#include "core/array/array_args_binding.hpp"

#include <fmt/format.h>

namespace nb = nanobind;

namespace libtavo {
std::optional<std::vector<std::int64_t>> LoadInt64List(nb::handle list) {
  std::vector<std::int64_t> result;
  result.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())));
  // Conversions may run Python code that changes the list: re-read its size each time.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    std::int64_t v;
    if (!ReadInteger(item, true, IntConversion::Index, v)) return std::nullopt;
    result.push_back(v);
  }
  return result;
}

std::optional<std::vector<std::int32_t>> LoadIntSequence(nb::handle sequence, std::uint32_t flags) {
  std::vector<std::int32_t> result;
  const Py_ssize_t n = PySequence_Size(sequence.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  result.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::int32_t v;
    if (!ReadInteger(item, Converting(flags), IntConversion::Index, v)) return std::nullopt;
    result.push_back(v);
  }
  return result;
}

PolyOrPolyArray SumByAxisArg(const PolyArray& array, const AxisArg& axis) {
  PolyOrPolyArray result;
  if (std::holds_alternative<std::monostate>(axis.value)) {
    result.value = SumAll(array, Poly());
    return result;
  }
  PolyArray reduced = [&] {
    if (const std::int32_t* single = std::get_if<std::int32_t>(&axis.value)) return SumAlongAxis(array, *single);
    const nb::tuple& tuple = std::get<nb::tuple>(axis.value);
    auto axes = LoadIntSequence(tuple, static_cast<std::uint32_t>(nb::detail::cast_flags::convert));
    if (!axes) {
      throw nb::type_error(
          fmt::format("argument {} cannot be interpreted as axes", nb::str(tuple).c_str()).c_str());
    }
    return SumAlongAxes(array, *axes);
  }();
  if (reduced.dimension() == 0) {
    result.value = std::move(FirstElement(reduced));
  } else {
    result.value = std::move(reduced);
  }
  return result;
}

}  // namespace libtavo
