// Matrices and native views of models, which Python cannot build or reach otherwise.
#include "core/model/model_format.hpp"
#include "core/model/array_text.hpp"
#include "testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

void BindModelTests(nb::module_& m) {
  // A Matrix over the allocator of `source` (None: no allocator), covering `shape` from `first_id`.
  m.def(
      "make_matrix",
      [](const Poly* source, std::uint32_t first_id, const std::vector<std::size_t>& shape) {
        return Matrix(source ? source->allocator() : nullptr, first_id, shape);
      },
      nb::arg("source").none(), nb::arg("first_id"), nb::arg("shape"));
  m.def("format_matrix", [](const Matrix& matrix, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), matrix);
  });
  m.def("format_model", [](const Model& model, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), model);
  });
  m.def("matrix_variable_ids", [](const Matrix& matrix) {
    std::vector<std::uint32_t> ids;
    for (const VariableRecord& record : matrix.GetVariables()) ids.push_back(record.id);
    return ids;
  });
  // The elements of a polynomial array in row-major order, and the address of its first element.
  m.def("array_elements", [](const PolyArray& a) {
    std::vector<Poly> out;
    ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { out.push_back(a.data()[offset]); });
    return out;
  });
  m.def("array_address", [](const PolyArray& a) { return reinterpret_cast<std::uintptr_t>(a.data()); });
  m.def("text_to_latex", [](const std::string& text) { return ArrayTextToLatex(text); });
  m.def("format_degree", [](int value, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), static_cast<Degree>(value));
  });
}
