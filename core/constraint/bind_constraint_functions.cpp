// Module functions that build constraints from polynomials and arrays.
#include "core/array/poly_array.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "core/constraint/constraint_functions.hpp"
#include "core/poly/poly_binding.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <variant>

namespace nb = nanobind;

namespace libtavo {

using FormulationArg = StringOrEnum<PenaltyFormulation>;
using ConstraintOrList = std::variant<Constraint, ConstraintList>;

namespace {

// The label of the k-th constraint of a list: the given label followed by k, or empty.
std::string NumberedLabel(const std::string& label, std::size_t k) {
  return label.empty() ? std::string() : fmt::format("{}{}", label, k);
}

// One wall constraint for a one-dimensional array; one per slice along the last axis otherwise.
ConstraintOrList DomainWall(const PolyArray& array, const std::string& label, bool ascending) {
  const std::size_t nd = array.dimension();
  if (nd == 0) throw std::invalid_argument(kDomainWallLength);
  const std::size_t n = array.shape()[nd - 1];
  const std::ptrdiff_t stride = array.strides()[nd - 1];
  if (nd == 1) return domain_wall(array.data(), stride, n, label, ascending);
  ConstraintList list;
  const Poly* data = array.data();
  std::size_t k = 0;
  ForEachOffset(std::span(array.shape().data(), nd - 1), array.strides().data(), [&](std::ptrdiff_t offset) {
    list.items.push_back(
        std::make_shared<Constraint>(domain_wall(data + offset, stride, n, NumberedLabel(label, k++), ascending)));
  });
  return list;
}

}  // namespace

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
  m.def(
      "domain_wall",
      [](const PolyArray& array, const std::string& label, StrictBool ascending) {
        return DomainWall(array, label, ascending.value);
      },
      nb::arg("array"), nb::arg("label") = "", nb::arg("ascending") = true);
}

}  // namespace libtavo
