// The Python class VariableGenerator and its argument readers.
#include "core/array/variable_generator.hpp"
#include "core/array/variable_generator_binding.hpp"
#include "module/registrars.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The str() of a Python object, used in error messages.
std::string Str(nb::handle h) { return nb::str(h).c_str(); }

[[noreturn]] void ThrowInvalidShape(nb::handle tuple) {
  throw std::invalid_argument(fmt::format("invalid 'shape': {}", Str(tuple)));
}

// A non-negative integer by int() (floats refused), or false.
bool ReadDimension(nb::handle item, std::uint64_t& out) {
  return ReadInteger(item, true, IntConversion::IntCall, out);
}

bool ReadBound(nb::handle item, std::optional<double>& out) {
  // None leaves the bound empty; any other value must convert to float.
  if (item.is_none()) return true;
  const double v = PyFloat_AsDouble(item.ptr());
  // -1.0 with a pending error is the failure signal, because -1.0 is a valid bound.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

using VariableList = nb::typed<nb::list, VariableWrapper>;

VariableList Variables(const VariableGenerator& g) {
  const AllocatorPtr& allocator = g.allocator();
  const std::size_t n = allocator->size();
  // A NULL list from PyList_New shows up as an invalid handle and raises the pending Python error.
  VariableList result = nb::steal<VariableList>(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!result.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < n; ++i) {
    // Each wrapper holds a variable index and shares the generator's allocator.
    nb::object v = nb::cast(VariableWrapper{static_cast<std::uint32_t>(i), allocator});
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
  }
  return result;
}

Poly Scalar(VariableGenerator& g, const VariableTypeArg& type, const BoundsArg& bounds, const std::string& name) {
  // The bounds are read before the type string or enum is resolved.
  const auto [lower, upper] = ReadBounds(bounds);
  return g.scalar(ResolveStringOrEnum(type), lower, upper, name);
}

PolyArray Array(VariableGenerator& g, const VariableTypeArg& type, const ShapeArg& shape, const BoundsArg& bounds,
                const std::string& name) {
  const ArrayShape dims = ReadGeneratorShape(shape);
  const auto [lower, upper] = ReadBounds(bounds);
  return g.array(ResolveStringOrEnum(type), dims, lower, upper, name);
}

PolyArray ArrayOfArgs(VariableGenerator& g, const VariableTypeArg& type, const nb::args& shape) {
  const ArrayShape dims = ReadShapeTuple(shape);
  // The *shape form takes no bounds and no name.
  return g.array(ResolveStringOrEnum(type), dims, std::nullopt, std::nullopt, {});
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> ReadBounds(const BoundsArg& bounds) {
  std::pair<std::optional<double>, std::optional<double>> result;
  const nb::tuple& t = bounds.object;
  // The bounds must be exactly two items. For example, (0, None) gives lower 0 and no upper bound,
  // while (0,) raises ValueError.
  if (t.size() != 2 || !ReadBound(t[0], result.first) || !ReadBound(t[1], result.second))
    throw std::invalid_argument(fmt::format("invalid 'bounds': {}", Str(t)));
  return result;
}

ArrayShape ReadShapeTuple(nb::handle tuple) {
  const Py_ssize_t n = PyTuple_Size(tuple.ptr());
  ArrayShape shape(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Every item must be read by ReadDimension; the first failure reports the whole tuple.
    if (!ReadDimension(PyTuple_GET_ITEM(tuple.ptr(), i), shape[static_cast<std::size_t>(i)])) ThrowInvalidShape(tuple);
  }
  return shape;
}

ArrayShape ReadGeneratorShape(const ShapeArg& shape) {
  if (shape.single) {
    // A negative single dimension is rejected here; tuple items go through ReadDimension instead.
    if (*shape.single < 0) throw std::invalid_argument("negative dimensions are not allowed");
    return ArrayShape{static_cast<std::size_t>(*shape.single)};
  }
  return ReadShapeTuple(shape.tuple);
}

void BindVariableGenerator(nb::module_& m) {
  // The two array overloads are tried in order: the first takes the shape as an int or tuple with
  // optional bounds and name, and the second serves g.array(type, 2, 3).
  nb::class_<VariableGenerator>(m, "VariableGenerator")
      .def(nb::init<>())
      .def_prop_ro("variables", &Variables)
      .def("scalar", &Scalar, nb::arg("type"), nb::arg("bounds") = nb::make_tuple(nb::none(), nb::none()),
           nb::arg("name") = "")
      .def("array", &Array, nb::arg("type"), nb::arg("shape"),
           nb::arg("bounds") = nb::make_tuple(nb::none(), nb::none()), nb::arg("name") = "")
      .def("array", &ArrayOfArgs, nb::arg("type"), nb::arg("shape"),
           nb::sig("def array(self, type: Union[str, zandrel.VariableType], *shape: int) -> zandrel.PolyArray"));
}

}  // namespace libtavo
