// Model conversion with option values that Python cannot pass.
#include "core/model/model.hpp"
#include "testing.hpp"

#include <nanobind/stl/pair.h>

namespace nb = nanobind;
using namespace libtavo;

void BindConversionTests(nb::module_& m) {
  // Model::ToIntermediateModel with the two methods given as raw 32-bit values.
  m.def("convert_with_raw_options", [](Model& model, const AcceptableDegrees& degrees, std::uint32_t encoding,
                                       std::uint32_t quadratization) {
    ConversionOptions options;
    options.integer_encoding_method = static_cast<IntegerEncodingMethod>(encoding);
    options.quadratization_method = static_cast<QuadratizationMethod>(quadratization);
    return model.ToIntermediateModel(degrees, options);
  });
}
