// The `solve` method of the clients whose Python face takes an objective (Poly or Matrix) and
// constraints: the client's Solve or DryRun overload for the objective's alternative, with the input
// checks on.
#pragma once

#include "core/model/model_binding.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <span>
#include <variant>

namespace libtavo {

// The objective of a solve with constraints alone.
inline Objective ZeroObjective() { return std::make_shared<Poly>(); }

template <class Client, class... Extra>
auto SolveObjective(const Client& client, const Objective& objective, std::span<const SharedConstraint> constraints,
                    const Extra&... extra) {
  return std::visit([&](const auto& o) { return client.Solve(*o, constraints, false, extra...); }, objective);
}

template <class Client>
void DryRunObjective(const Client& client, const Objective& objective, std::span<const SharedConstraint> constraints) {
  std::visit([&](const auto& o) { client.DryRun(*o, constraints, false); }, objective);
}

// The six overloads of `solve`: an objective, a constraint (or list) with the zero objective, or
// both; dry_run=False solves and returns the client's result, dry_run=True builds (and writes) the
// request and sends nothing. Parameters after dry_run (Fujitsu's retry_after_delete and
// delete_after_solve) are read by the holders Extra... (Exact<T>) and annotated by `extra`; a solve
// hands their values to the client's Solve after skip_check, a dry run ignores them.
template <class... Extra, class Client, class... ExtraArgs>
void DefObjectiveSolve(nanobind::class_<Client>& cls, const ExtraArgs&... extra) {
  namespace nb = nanobind;
  cls.def(
      "solve",
      [](const Client& c, const ObjectiveArg& objective, const FalseArg&, Extra... options) {
        return SolveObjective(c, objective.value, {}, options.value...);
      },
      nb::arg("objective"), nb::arg("dry_run") = false, extra...);
  cls.def(
      "solve",
      [](const Client& c, const ConstraintArgument& constraint, const FalseArg&, Extra... options) {
        return SolveObjective(c, ZeroObjective(), constraint.items(), options.value...);
      },
      nb::arg("constraint"), nb::arg("dry_run") = false, extra...);
  cls.def(
      "solve",
      [](const Client& c, const ObjectiveArg& objective, const ConstraintArgument& constraint, const FalseArg&,
         Extra... options) { return SolveObjective(c, objective.value, constraint.items(), options.value...); },
      nb::arg("objective"), nb::arg("constraint"), nb::arg("dry_run") = false, extra...);
  cls.def(
      "solve",
      [](const Client& c, const ObjectiveArg& objective, const TrueArg&, Extra...) {
        DryRunObjective(c, objective.value, {});
      },
      nb::arg("objective"), nb::arg("dry_run"), extra...);
  cls.def(
      "solve",
      [](const Client& c, const ConstraintArgument& constraint, const TrueArg&, Extra...) {
        DryRunObjective(c, ZeroObjective(), constraint.items());
      },
      nb::arg("constraint"), nb::arg("dry_run"), extra...);
  cls.def(
      "solve",
      [](const Client& c, const ObjectiveArg& objective, const ConstraintArgument& constraint, const TrueArg&,
         Extra...) { DryRunObjective(c, objective.value, constraint.items()); },
      nb::arg("objective"), nb::arg("constraint"), nb::arg("dry_run"), extra...);
}

}  // namespace libtavo
