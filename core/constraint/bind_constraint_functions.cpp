// Module functions that build constraints from polynomials and arrays.
#include "core/array/poly_or_poly_array_binding.hpp"
#include "core/array/array_args_binding.hpp"
#include "core/array/poly_array.hpp"
#include "core/array/poly_array_sum.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "core/constraint/constraint_functions.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/casters.hpp"
#include "module/string_or_enum.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <variant>

namespace nb = nanobind;

namespace libtavo {

// The axis of the array forms that sum the whole array; only None.
using NoAxis = NoneArg;
using FormulationArg = StringOrEnum<PenaltyFormulation>;
using ConstraintOrList = std::variant<Constraint, ConstraintList>;

namespace {

// The label of the k-th constraint of a list: the given label followed by k, or empty.
std::string NumberedLabel(const std::string& label, std::size_t k) {
  // Example: label "c" with k = 3 gives "c3"; an empty label stays empty for every constraint.
  return label.empty() ? std::string() : fmt::format("{}{}", label, k);
}

// The constraints on a sum: one for a polynomial, one per element (labels numbered in row-major
// order) for an array; make(Poly&&, label) builds each, taking the polynomial over.
template <class Make>
ConstraintOrList ConstraintsOnSum(PolyOrPolyArray&& sum, const std::string& label, Make&& make) {
  // A Poly sum gives one constraint with the label unchanged, and an array gives a ConstraintList
  // in element order.
  if (Poly* p = std::get_if<Poly>(&sum.value)) return make(std::move(*p), label);
  PolyArray& array = std::get<PolyArray>(sum.value);
  ConstraintList list;
  list.items.reserve(array.size());
  std::size_t k = 0;
  // Elements are moved out of the sum, which this call consumes.
  ForEachElement(array, [&](Poly& element) {
    list.items.push_back(std::make_shared<Constraint>(make(std::move(element), NumberedLabel(label, k++))));
  });
  return list;
}

// One wall constraint for a one-dimensional array; one per slice along the last axis otherwise.
ConstraintOrList DomainWall(const PolyArray& array, const std::string& label, bool ascending) {
  const std::size_t nd = array.dimension();
  // A 0-d array is rejected here; other length rules are left to domain_wall.
  if (nd == 0) throw std::invalid_argument(kDomainWallLength);
  const std::size_t n = array.shape()[nd - 1];
  const std::ptrdiff_t stride = array.strides()[nd - 1];
  if (nd == 1) return domain_wall(array.data(), stride, n, label, ascending);
  ConstraintList list;
  const Poly* data = array.data();
  std::size_t k = 0;
  // Walking only the leading nd-1 axes yields each slice's start offset, and domain_wall steps
  // along the slice with the last axis's stride. Example: shape (2,3,4) gives six constraints of
  // four elements each, labelled label0 to label5.
  ForEachOffset(std::span(array.shape().data(), nd - 1), array.strides().data(), [&](std::ptrdiff_t offset) {
    list.items.push_back(
        std::make_shared<Constraint>(domain_wall(data + offset, stride, n, NumberedLabel(label, k++), ascending)));
  });
  return list;
}

}  // namespace

void BindConstraintFunctions(nb::module_& m) {
  const auto default_formulation = PenaltyFormulation::Default;
  // The scalar forms are registered before the array forms, so a Poly argument matches these
  // overloads first.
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
  // Array forms: the whole array (axis None), then along an int or tuple axis.
  const auto no_axis = nb::arg("axis") = nb::none();
  m.def(
      "equal_to",
      [](const PolyArray& array, double right, const std::string& label, NoAxis) {
        // The whole array is added into a default Poly, which gives a single constraint.
        return equal_to(SumAll(array, Poly()), right, label);
      },
      nb::arg("array"), nb::arg("right"), nb::arg("label") = "", no_axis);
  m.def(
      "equal_to",
      [](const PolyArray& array, double right, const std::string& label, const AxisArg& axis) {
        // SumByAxisArg can return a Poly when every axis is summed, giving one Constraint;
        // otherwise the result is a list with one constraint per element.
        return ConstraintsOnSum(SumByAxisArg(array, axis), label,
                                [&](Poly&& p, std::string l) { return equal_to(std::move(p), right, std::move(l)); });
      },
      nb::arg("array"), nb::arg("right"), nb::arg("label") = "", no_axis);
  m.def(
      "one_hot",
      [](const PolyArray& array, const std::string& label, NoAxis) {
        return equal_to(SumAll(array, Poly()), 1.0, label);
      },
      nb::arg("array"), nb::arg("label") = "", no_axis);
  m.def(
      "one_hot",
      [](const PolyArray& array, const std::string& label, const AxisArg& axis) {
        return ConstraintsOnSum(SumByAxisArg(array, axis), label,
                                [](Poly&& p, std::string l) { return equal_to(std::move(p), 1.0, std::move(l)); });
      },
      nb::arg("array"), nb::arg("label") = "", no_axis);
  using Inequality = Constraint (*)(Poly&&, double, std::string, PenaltyFormulation);
  // The loop registers the same pair of array overloads for less_equal and greater_equal, which
  // differ only in the builder pointer.
  for (const auto& [name, build] : {std::pair<const char*, Inequality>{"less_equal", &less_equal},
                                    std::pair<const char*, Inequality>{"greater_equal", &greater_equal}}) {
    m.def(
        name,
        [build](const PolyArray& array, double right, const std::string& label, const FormulationArg& formulation,
                NoAxis) {
          const PenaltyFormulation f = ResolveStringOrEnum(formulation);
          return build(SumAll(array, Poly()), right, label, f);
        },
        nb::arg("array"), nb::arg("right"), nb::arg("label") = "",
        nb::arg("penalty_formulation") = default_formulation, no_axis);
    m.def(
        name,
        [build](const PolyArray& array, double right, const std::string& label, const FormulationArg& formulation,
                const AxisArg& axis) {
          // The sum is computed before the formulation is resolved, so an axis error is reported
          // ahead of a bad formulation; the NoAxis form resolves the formulation first.
          PolyOrPolyArray sum = SumByAxisArg(array, axis);
          const PenaltyFormulation f = ResolveStringOrEnum(formulation);
          return ConstraintsOnSum(std::move(sum), label,
                                  [&](Poly&& p, std::string l) { return build(std::move(p), right, std::move(l), f); });
        },
        nb::arg("array"), nb::arg("right"), nb::arg("label") = "",
        nb::arg("penalty_formulation") = default_formulation, no_axis);
  }
  m.def(
      "clamp",
      [](const PolyArray& array, const OptionalBounds& bounds, const std::string& label,
         const FormulationArg& formulation, NoAxis) {
        const PenaltyFormulation f = ResolveStringOrEnum(formulation);
        return clamp(SumAll(array, Poly()), bounds.lower, bounds.upper, label, f);
      },
      nb::arg("array"), nb::arg("bounds"), nb::arg("label") = "", nb::arg("penalty_formulation") = default_formulation,
      no_axis);
  m.def(
      "clamp",
      [](const PolyArray& array, const OptionalBounds& bounds, const std::string& label,
         const FormulationArg& formulation, const AxisArg& axis) {
        PolyOrPolyArray sum = SumByAxisArg(array, axis);
        const PenaltyFormulation f = ResolveStringOrEnum(formulation);
        return ConstraintsOnSum(std::move(sum), label, [&](Poly&& p, std::string l) {
          return clamp(std::move(p), bounds.lower, bounds.upper, std::move(l), f);
        });
      },
      nb::arg("array"), nb::arg("bounds"), nb::arg("label") = "", nb::arg("penalty_formulation") = default_formulation,
      no_axis);
  // domain_wall has only an array form, and ascending defaults to true.
  m.def(
      "domain_wall",
      [](const PolyArray& array, const std::string& label, StrictBool ascending) {
        return DomainWall(array, label, ascending.value);
      },
      nb::arg("array"), nb::arg("label") = "", nb::arg("ascending") = true);
}

}  // namespace libtavo
