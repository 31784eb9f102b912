// Module functions that build constraints from polynomials and arrays.
#include "core/constraint/constraint_binding.hpp"
#include "core/constraint/constraint_functions.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo {

using FormulationArg = StringOrEnum<PenaltyFormulation>;

void BindConstraintFunctions(nb::module_& m) {
  const auto default_formulation = PenaltyFormulation::Default;
  m.def(
      "equal_to", [](const Poly& poly, double right, std::string label) { return equal_to(poly, right, std::move(label)); },
      nb::arg("poly"), nb::arg("right"), nb::arg("label") = "");
  m.def(
      "one_hot", [](const Poly& poly, std::string label) { return equal_to(poly, 1.0, std::move(label)); },
      nb::arg("poly"), nb::arg("label") = "");
  m.def(
      "less_equal",
      [](const Poly& poly, double right, std::string label, const FormulationArg& formulation) {
        return less_equal(poly, right, std::move(label), ResolveStringOrEnum(formulation));
      },
      nb::arg("poly"), nb::arg("right"), nb::arg("label") = "", nb::arg("penalty_formulation") = default_formulation);
  m.def(
      "greater_equal",
      [](const Poly& poly, double right, std::string label, const FormulationArg& formulation) {
        return greater_equal(poly, right, std::move(label), ResolveStringOrEnum(formulation));
      },
      nb::arg("poly"), nb::arg("right"), nb::arg("label") = "", nb::arg("penalty_formulation") = default_formulation);
  m.def(
      "clamp",
      [](const Poly& poly, const OptionalBounds& bounds, std::string label, const FormulationArg& formulation) {
        return clamp(poly, bounds.lower, bounds.upper, std::move(label), ResolveStringOrEnum(formulation));
      },
      nb::arg("poly"), nb::arg("bounds"), nb::arg("label") = "", nb::arg("penalty_formulation") = default_formulation);
}

}  // namespace libtavo
