/*
 * Registers the constraint bindings in a fixed order: the PenaltyFormulation enum, then the
 * Constraint and ConstraintList classes, then the module functions. Also defines the check on
 * built-in sum()'s start value and the caster for (lower, upper) bound pairs.
 */
#include "core/constraint/constraint_binding.hpp"
#include "module/registrars.hpp"
#include "module/sequence_reading.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

namespace libtavo {

void BindConstraint(nanobind::module_& m) {
  BindPenaltyFormulation(m);
  BindConstraintClass(m);
  BindConstraintListClass(m);
  BindConstraintFunctions(m);
}

void CheckSumStart(int start) {
  // Only 0, which built-in sum() passes by default, is allowed; any other int throws
  // std::invalid_argument.
  if (start != 0) throw std::invalid_argument("unsupported operand type(s) for +: 'int'");
}

}  // namespace libtavo

namespace nanobind::detail {

bool type_caster<libtavo::OptionalBounds>::from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
  // Anything that is not a sequence declines the conversion instead of raising.
  if (!PySequence_Check(src.ptr())) return false;
  std::vector<std::optional<double>> bounds;
  const bool read = libtavo::ReadSequence(
      src, bounds,
      [flags](handle item, std::optional<double>& out) {
        if (item.is_none()) return true;
        make_caster<double> number;
        if (!number.from_python(item, flags, nullptr)) return false;
        out = number.value;
        return true;
      },
      2);
  // A sequence that fails to read, or whose length is not exactly two, declines the conversion;
  // each item must be None or convertible to double.
  if (!read || bounds.size() != 2) return false;
  value.lower = bounds[0];
  value.upper = bounds[1];
  return true;
}

}  // namespace nanobind::detail
