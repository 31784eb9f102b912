// VariableGenerator.matrix: new variables, as `array` makes them, returned as a Matrix over them.
//
// BindModel appends the method to the VariableGenerator class, which is registered before it.
#include "core/model/model_binding.hpp"

#include "core/array/variable_generator.hpp"
#include "core/array/variable_generator_binding.hpp"
#include "core/runtime/diagnostics.hpp"

#include <nanobind/stl/string.h>

#include <span>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The generator adds the new variables and returns an id. That id, the generator's allocator and
// the same shape then build the Matrix. An empty name and unset bounds are passed through
// unchanged.
Matrix DeclareMatrix(VariableGenerator& generator, VariableType type, const ArrayShape& shape,
                     std::optional<double> lower, std::optional<double> upper, const std::string& name) {
  const std::uint32_t first = generator.add_array_variables(type, shape, lower, upper, name);
  return Matrix(generator.allocator(), first, shape);
}

// This is the keyword form: matrix(type, shape, bounds=(None, None), name=""). The type may be a
// string or an enum and resolves to a VariableType. The bounds split into an optional lower and
// upper value, so None leaves that side unbounded.
Matrix MatrixOfShape(VariableGenerator& generator, const VariableTypeArg& type, const ShapeArg& shape,
                     const BoundsArg& bounds, const std::string& name) {
  const ArrayShape dims = ReadGeneratorShape(shape);
  const auto [lower, upper] = ReadBounds(bounds);
  return DeclareMatrix(generator, ResolveStringOrEnum(type), dims, lower, upper, name);
}

// This is the variadic form matrix(type, *shape). The extra positional arguments are read as the
// shape tuple, with no bounds on either side and an empty name.
Matrix MatrixOfArgs(VariableGenerator& generator, const VariableTypeArg& type, const nb::args& shape) {
  const ArrayShape dims = ReadShapeTuple(shape);
  return DeclareMatrix(generator, ResolveStringOrEnum(type), dims, std::nullopt, std::nullopt, {});
}

}  // namespace

void BindVariableGeneratorMatrix(nb::handle generator_class) {
  // Both overloads are registered on the one Python name "matrix". The default bounds tuple holds
  // None twice, so a call without bounds leaves both sides open.
  nb::cpp_function_def(&MatrixOfShape, nb::scope(generator_class), nb::name("matrix"), nb::is_method(),
                       nb::arg("type"), nb::arg("shape"), nb::arg("bounds") = nb::make_tuple(nb::none(), nb::none()),
                       nb::arg("name") = "");
  // The explicit signature gives the variadic overload a readable Python signature, because its
  // C++ parameter is a raw args tuple.
  nb::cpp_function_def(
      &MatrixOfArgs, nb::scope(generator_class), nb::name("matrix"), nb::is_method(), nb::arg("type"),
      nb::arg("shape"),
      nb::sig("def matrix(self, type: Union[str, zandrel.VariableType], *shape: int) -> zandrel.Matrix"));
}

}  // namespace libtavo
