/*
 * Registers the VariableType enum and the Variable class with Python. A Variable is a
 * VariableWrapper holding an id and an allocator. Each property goes through record() to the
 * allocator's record, so a name or bound set from Python changes the variable that polynomials
 * also see. Bounds accept None, and every text form comes from fmt formatting of the record.
 */
#include "core/poly/poly_binding.hpp"
#include "core/poly/variable.hpp"
#include "module/registrars.hpp"
#include "module/repr_pretty.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The Python member names of the enum, bound in this order.
constexpr std::pair<const char*, VariableType> kVariableTypes[] = {
    {"Binary", VariableType::Binary},
    {"Ising", VariableType::Ising},
    {"Integer", VariableType::Integer},
    {"Real", VariableType::Real},
};

// A missing bound prints the given placeholder instead of a number.
std::string BoundText(const std::optional<double>& bound, const char* absent) {
  return bound ? fmt::format("{}", *bound) : std::string(absent);
}

void ReprPrettyVariable(const VariableWrapper& v, nb::handle p, StrictBool cycle) {
  ReprPretty(p, cycle.value, "Variable", "", [&](detail::PrettyGroup& line) {
    const VariableRecord& r = v.record();
    line(fmt::format("\"name\": {},", r.name));
    line(fmt::format("\"id\": {},", r.id));
    line(fmt::format("\"type\": {},", VariableTypeName(r.type)));
    // Bound lines appear only when the record has bounds, and a missing side is written as -inf or
    // inf.
    if (r.has_bounds()) {
      line(fmt::format("\"lower_bound\": {},", BoundText(r.lower_bound, "-inf")));
      line(fmt::format("\"upper_bound\": {},", BoundText(r.upper_bound, "inf")));
    }
  });
}

}  // namespace

void BindVariable(nb::module_& m) {
  nb::enum_<VariableType> type(m, "VariableType");
  for (const auto& [name, value] : kVariableTypes) type.value(name, value);
  type.def("__str__", [](VariableType t) { return fmt::format("{}", t); });
  type.def("__repr__", [](VariableType t) { return fmt::format("{:r}", t); });

  nb::class_<VariableWrapper>(m, "Variable")
      .def_prop_ro("id", [](const VariableWrapper& v) { return v.id; })
      .def_prop_ro("type", [](const VariableWrapper& v) { return v.record().type; })
      .def_prop_rw(
          "name", [](const VariableWrapper& v) { return v.record().name; },
          [](VariableWrapper& v, std::string name) { v.record().name = std::move(name); })
      .def_prop_rw(
          "lower_bound", [](const VariableWrapper& v) { return v.record().lower_bound; },
          [](VariableWrapper& v, std::optional<double> x) { v.record().set_lower_bound(x); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "upper_bound", [](const VariableWrapper& v) { return v.record().upper_bound; },
          [](VariableWrapper& v, std::optional<double> x) { v.record().set_upper_bound(x); },
          nb::for_setter(nb::arg("value").none()))
      .def("__eq__", [](const VariableWrapper& a, const VariableWrapper& b) { return a == b; },
           nb::is_operator())
      .def("__ne__", [](const VariableWrapper& a, const VariableWrapper& b) { return !(a == b); },
           nb::is_operator())
      .def("__str__", [](const VariableWrapper& v) { return fmt::format("{}", v.record()); })
      .def("__repr__", [](const VariableWrapper& v) { return fmt::format("{:r}", v.record()); })
      .def("_repr_pretty_", &ReprPrettyVariable);
}

}  // namespace libtavo
