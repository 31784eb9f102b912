// Python classes PenaltyFormulation and Constraint.
#include "core/array/list_operand_binding.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "core/constraint/constraint_format.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/poly/values.hpp"
#include "module/casters.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <cmath>

namespace nb = nanobind;

namespace libtavo {
namespace {

// Read in the function body.
using SatisfactionDict = TypedDict<Poly, Union<double, int>>;

// The value of a mapping entry; false when the object is not a number or a constant polynomial.
bool LoadMappingValue(nb::handle value, double& out) {
  // A polynomial value is accepted only when try_constant_value yields a constant; otherwise the
  // dict overload is declined.
  if (nb::isinstance<Poly>(value)) {
    const auto constant = nb::cast<const Poly&>(value).try_constant_value();
    if (!constant) return false;
    out = *constant;
    return true;
  }
  if (PyFloat_Check(value.ptr())) {
    out = PyFloat_AS_DOUBLE(value.ptr());
    return true;
  }
  // Objects that are not floats go through PyFloat_AsDouble's float conversion first.
  const double v = PyFloat_AsDouble(value.ptr());
  // Since -1.0 is also a valid result, only a pending Python error marks failure. That error is
  // cleared before the lenient reader is tried.
  if (!(v == -1.0 && PyErr_Occurred())) {
    out = v;
    return true;
  }
  PyErr_Clear();
  const std::optional<double> lenient = LoadNumberFromHandle(value, true, true);
  if (!lenient) return false;
  out = *lenient;
  return true;
}

// Builds an id-to-value map from a dict keyed by single-variable polynomials. A non-Poly key or an
// unreadable value throws next_overload so that nanobind tries other overloads, while a key with
// more than one variable raises TypeError.
bool IsSatisfiedOnDict(const Constraint& c, const SatisfactionDict& mapping) {
  IdValueMap values;
  values.reserve(static_cast<std::size_t>(PyDict_Size(mapping.dict.ptr())));
  AllocatorPtr allocator;
  for (auto [key, value] : mapping.dict) {
    if (!nb::isinstance<Poly>(key)) throw nb::next_overload();
    const Poly& variable = nb::cast<const Poly&>(key);
    if (!variable.is_single_variable()) throw nb::type_error("key must be a single variable");
    // Every key that carries an allocator must share the same one; keys without an allocator are
    // accepted. The first allocator found is passed on to is_satisfied.
    if (variable.allocator()) {
      if (!allocator) {
        allocator = variable.allocator();
      } else if (allocator != variable.allocator()) {
        throw std::invalid_argument(kAllocatorMismatch);
      }
    }
    double number = 0.0;
    if (!LoadMappingValue(value, number)) throw nb::next_overload();
    // The id is the first symbol of the key's only term, and a repeated variable overwrites the
    // earlier value.
    values[variable.begin()->first[0]] = number;
  }
  return c.is_satisfied(values, allocator);
}

// Returns (left, operator name, right), where right is a (lower, right) tuple for BW and a float
// otherwise.
nb::tuple ConditionalTuple(const Constraint& c) {
  const Conditional& conditional = c.conditional();
  const std::string_view name = ConditionalOperatorName(conditional.op);
  nb::object right = conditional.op == ConditionalOperator::BW
                         ? nb::object(nb::make_tuple(conditional.lower, conditional.right))
                         : nb::object(nb::float_(conditional.right));
  return nb::make_tuple(conditional.left, nb::str(name.data(), name.size()), right);
}

// Bounds choose the operator. Only lower gives GE lower; only upper gives LE upper; nearly equal
// bounds give EQ at lower; otherwise BW. For example, (None, 5) gives LE 5 and (2, 2) gives EQ 2.
void InitWithBounds(Constraint* self, const Poly& left, const OptionalBounds& bounds, const Poly& penalty,
                    std::string label) {
  const auto [lower, upper] = bounds;
  if (!lower && !upper) throw std::invalid_argument("at least one of lower or upper must not be None");
  Conditional conditional;
  if (!upper) {
    conditional = Conditional(left, ConditionalOperator::GE, 0.0, *lower);
  } else if (!lower) {
    conditional = Conditional(left, ConditionalOperator::LE, 0.0, *upper);
  } else if (NearlyEqual(*lower, *upper)) {
    conditional = Conditional(left, ConditionalOperator::EQ, 0.0, *lower);
  } else {
    conditional = Conditional(left, ConditionalOperator::BW, *lower, *upper);
  }
  // nanobind passes uninitialised storage to __init__, so the Constraint is built in place; a
  // throw before this line leaves nothing constructed.
  new (self) Constraint(std::move(conditional), penalty, std::move(label));
}

// One template per operator lets the eq, le and ge keyword overloads share a single body.
template <ConditionalOperator Op>
void InitWithRight(Constraint* self, const Poly& left, double right, const Poly& penalty, std::string label) {
  new (self) Constraint(Conditional(left, Op, 0.0, right), penalty, std::move(label));
}

std::string Format(const Constraint& c, TextForm form) {
  fmt::memory_buffer out;
  AppendConstraintText(c, form, out);
  return fmt::to_string(out);
}

}  // namespace

void BindPenaltyFormulation(nb::module_& m) {
  nb::enum_<PenaltyFormulation> formulation(m, "PenaltyFormulation");
  for (const auto& [name, value] : EnumNames<PenaltyFormulation>::kEntries)
    formulation.value(std::string(name).c_str(), value);
  formulation.def("__str__", [](PenaltyFormulation f) { return fmt::format("{}", f); });
  formulation.def("__repr__", [](PenaltyFormulation f) { return fmt::format("{:r}", f); });
}

void BindConstraintClass(nb::module_& m) {
  nb::class_<Constraint> cls(m, "Constraint");
  // NumPy's __array_priority__ is set so that mixed operations with arrays defer to this class's
  // own operators.
  cls.attr("__array_priority__") = 10;
  // The four __init__ overloads differ only in the keyword of the second argument: bounds, eq, le
  // or ge.
  cls.def("__init__", &InitWithBounds, nb::arg("left"), nb::arg("bounds"), nb::arg("penalty"), nb::arg("label") = "");
  cls.def("__init__", &InitWithRight<ConditionalOperator::EQ>, nb::arg("left"), nb::arg("eq"), nb::arg("penalty"),
          nb::arg("label") = "");
  cls.def("__init__", &InitWithRight<ConditionalOperator::LE>, nb::arg("left"), nb::arg("le"), nb::arg("penalty"),
          nb::arg("label") = "");
  cls.def("__init__", &InitWithRight<ConditionalOperator::GE>, nb::arg("left"), nb::arg("ge"), nb::arg("penalty"),
          nb::arg("label") = "");
  cls.def_prop_rw("weight", &Constraint::weight, &Constraint::set_weight);
  cls.def_prop_rw(
      "label", [](const Constraint& c) { return c.label(); },
      [](Constraint& c, std::string label) { c.set_label(std::move(label)); });
  cls.def("__eq__", [](const Constraint& a, const Constraint& b) { return a == b; }, nb::is_operator());
  cls.def("__ne__", [](const Constraint& a, const Constraint& b) { return a != b; }, nb::is_operator());
  cls.def("__mul__", [](const Constraint& c, double x) { return c * x; }, nb::is_operator());
  cls.def("__rmul__", [](const Constraint& c, double x) { return c * x; }, nb::is_operator());
  // The in-place operators change the wrapped Constraint and return the same Python object, so
  // every name bound to it sees the change.
  cls.def(
      "__imul__",
      [](nb::object self, double x) {
        nb::cast<Constraint&>(self) *= x;
        return self;
      },
      nb::is_operator());
  cls.def("__truediv__", [](const Constraint& c, double x) { return c / x; }, nb::is_operator());
  cls.def(
      "__itruediv__",
      [](nb::object self, double x) {
        nb::cast<Constraint&>(self) /= x;
        return self;
      },
      nb::is_operator());
  // Adding two constraints gives a two-item ConstraintList holding self and other.
  cls.def(
      "__add__", [](SharedConstraint self, SharedConstraint other) { return ConstraintList{{self, other}}; },
      nb::is_operator());
  // This supports built-in sum(): 0 + constraint returns the constraint itself after a future
  // warning, and later additions go through __add__ and the list's operators.
  cls.def(
      "__radd__",
      [](nb::object self, int start) {
        CheckSumStart(start);
        warn_future(
            "If you see this message when calling the built-in sum() function, it is recommended to use "
            "zandrel.sum() instead of the built-in function for efficiency");
        return self;
      },
      nb::is_operator());
  cls.def("__str__", [](const Constraint& c) { return Format(c, TextForm::Str); });
  cls.def("__repr__", [](const Constraint& c) { return Format(c, TextForm::Repr); });
  cls.def("_repr_latex_", [](const Constraint& c) { return fmt::format("$\\displaystyle {:l}$", c); });
  // The property reads the weighted penalty, not the unweighted one.
  cls.def_prop_ro("penalty", [](Constraint& c) { return Poly(*c.weighted_penalty()); });
  cls.def_prop_ro("conditional", &ConditionalTuple);
  // The Values overload is registered first; the dict overload comes next and declines with
  // next_overload when keys or values do not fit.
  cls.def("is_satisfied", [](const Constraint& c, const Values& values) { return c.is_satisfied(values); },
          nb::arg("values"));
  cls.def("is_satisfied", &IsSatisfiedOnDict, nb::arg("mapping"));
}

}  // namespace libtavo
