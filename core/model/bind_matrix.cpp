// Python class Matrix.
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/ndarray_operand.hpp"
#include "core/model/model_binding.hpp"
#include "core/model/model_format.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/registrars.hpp"
#include "core/poly/values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/optional.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

using MatrixSelf = nb::pointer_and_handle<Matrix>;
using NumpyView = nb::ndarray<nb::numpy, double>;

// A writable NumPy view of a coefficient array's values, owned by the Python matrix object.
NumpyView CoefficientView(nb::handle owner, CoefficientArray& array) {
  // The strides are counted in elements and built row-major from the last axis inward. For shape
  // {2, 3}, strides[1] = 1 and strides[0] = 3. With ndim 0 the countdown loop runs zero times.
  const std::size_t ndim = array.dimension();
  std::vector<std::size_t> shape(array.shape().begin(), array.shape().end());
  std::vector<std::int64_t> strides(ndim);
  std::int64_t stride = 1;
  for (std::size_t axis = ndim; axis-- > 0;) {
    strides[axis] = stride;
    stride *= static_cast<std::int64_t>(shape[axis]);
  }
  // The view points straight into the array's storage, so NumPy writes change the matrix's
  // coefficients. Passing owner keeps the Python Matrix object alive for as long as the view
  // exists.
  return NumpyView(array.data(), ndim, shape.data(), owner, strides.data());
}

// Copies the values of `arg` in row-major order into `target`'s own storage, which NumPy views
// handed out earlier keep reading. The shapes must agree; an overlapping source is read first.
void CopyIntoCoefficients(CoefficientArray& target, const Float64NdArrayArg& arg) {
  const NdArrayView<double> source = nb_ndarray_to_bool_xtarray<double>(arg.array);
  const auto& expected = target.shape();
  // The dimension counts are compared first, so std::equal never reads past the end of the
  // source's shape.
  if (source.dimension() != expected.size() || !std::equal(expected.begin(), expected.end(), source.shape().begin()))
    throw std::invalid_argument(fmt::format("Cannot assign an array with different shape, expected shape is {{{}}}",
                                            fmt::join(expected, ", ")));
  const std::size_t n = target.size();
  std::vector<double> staged;
  double* out = target.data();
  const double* in = source.data();
  // The bytes the source can reach, however its strides run.
  std::ptrdiff_t low = 0, high = 0;
  // Negative reaches add to low and positive ones to high, so [in + low, in + high] spans every
  // element the source reads. For shape {2, 3} with strides {-3, 1}, low is -3 and high is 2. An
  // axis of length 0 is skipped.
  for (std::size_t axis = 0; axis < source.dimension(); ++axis) {
    if (source.shape()[axis] == 0) continue;
    const std::ptrdiff_t reach = source.strides()[axis] * static_cast<std::ptrdiff_t>(source.shape()[axis] - 1);
    (reach < 0 ? low : high) += reach;
  }
  // This tests the half-open ranges [out, out + n) and [in + low, in + high + 1). When they meet,
  // the values are first gathered into a staged buffer, so no source element is overwritten before
  // it is read.
  const bool overlaps = n > 0 && in + low < out + n && out < in + high + 1;
  if (overlaps) {
    staged.resize(n);
    out = staged.data();
  }
  double* cursor = out;
  // Because the shapes matched, this writes exactly n values.
  ForEachOffset(source.shape(), source.strides().data(), [&](std::ptrdiff_t offset) { *cursor++ = in[offset]; });
  // Staged values are copied back into the target's existing storage rather than swapping buffers,
  // so earlier views keep seeing the current values.
  if (overlaps && n > 0) std::memcpy(target.data(), staged.data(), n * sizeof(double));
}

double EvaluateMatrix(const Matrix& matrix, const Values& values, std::optional<double> default_value) {
  // Values with no allocator pass this check. Values from a different allocator than the matrix's
  // are refused.
  if (values.allocator() && values.allocator() != matrix.allocator) throw std::invalid_argument(kAllocatorMismatch);
  return matrix.Evaluate(values.value_table(), default_value);
}

// Both __add__ and __radd__ use this, so matrix + constraints and constraints + matrix build the
// same Model, with the matrix always as the objective.
Model AddConstraints(std::shared_ptr<Matrix> self, const ConstraintArgument& c) {
  return Model(Objective(std::move(self)), c.items());
}

std::string Format(const Matrix& matrix, TextForm form) {
  fmt::memory_buffer out;
  AppendMatrixText(matrix, form, out);
  return fmt::to_string(out);
}

}  // namespace

void BindMatrix(nb::module_& m) {
  nb::class_<Matrix> cls(m, "Matrix");
  // NumPy defers a binary operation to an operand with a higher __array_priority__. So ndarray +
  // Matrix reaches Matrix's reflected operators instead of element-wise broadcasting.
  cls.attr("__array_priority__") = 10;
  const auto op = nb::is_operator();
  cls.def("__eq__", [](const Matrix& a, const Matrix& b) { return a == b; }, op);
  cls.def("__ne__", [](const Matrix& a, const Matrix& b) { return a != b; }, op);
  cls.def("__str__", [](const Matrix& matrix) { return Format(matrix, TextForm::Str); });
  cls.def("__repr__", [](const Matrix& matrix) { return Format(matrix, TextForm::Repr); });
  // The "l" format spec selects the matrix's LaTeX text, wrapped in display math for notebook
  // output.
  cls.def("_repr_latex_", [](const Matrix& matrix) { return fmt::format("$\\displaystyle {:l}$", matrix); });
  // The getter hands out a live view tied to the Python object. The setter copies values in place
  // instead of replacing the array, so views taken before an assignment stay valid.
  cls.def_prop_rw(
      "quadratic", [](MatrixSelf self) { return CoefficientView(self.h, self.p->quadratic); },
      [](Matrix& matrix, const Float64NdArrayArg& value) { CopyIntoCoefficients(matrix.quadratic, value); });
  cls.def_prop_rw(
      "linear", [](MatrixSelf self) { return CoefficientView(self.h, self.p->linear); },
      [](Matrix& matrix, const Float64NdArrayArg& value) { CopyIntoCoefficients(matrix.linear, value); });
  cls.def_prop_rw(
      "constant", [](const Matrix& matrix) { return matrix.constant; },
      [](Matrix& matrix, Number value) { matrix.constant = value.value; });
  // keep_alive<0, 1> keeps the matrix alive for as long as the returned variable array is
  // referenced.
  cls.def_prop_ro(
      "variable_array", [](const Matrix& matrix) { return matrix.VariableArray(); }, nb::keep_alive<0, 1>());
  cls.def("to_poly", &Matrix::ToPoly);
  cls.def("__add__", &AddConstraints, op);
  cls.def("__radd__", &AddConstraints, op);
  cls.def(
      "evaluate", [](const Matrix& matrix, const Values& values) { return EvaluateMatrix(matrix, values, std::nullopt); },
      nb::arg("values"));
  // The second overload forwards default as default_value to Matrix::Evaluate, while the first
  // forwards none.
  cls.def(
      "evaluate",
      [](const Matrix& matrix, const Values& values, double default_value) {
        return EvaluateMatrix(matrix, values, default_value);
      },
      nb::arg("values"), nb::arg("default"));
}

}  // namespace libtavo
