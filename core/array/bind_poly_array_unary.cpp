// PolyArray members without an array operand: copies, negation, complement, powers and the
// conversions of a one-element array to a Python number or truth value.
#include "core/array/poly_array_binding.hpp"

#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

constexpr const char* kScalarSizeError = "only size-1 arrays with constants can be converted to Python scalars";
constexpr const char* kBoolSizeError = "only size-1 arrays with constants of 0 or 1 can be converted to bool";
constexpr const char* kNegativeExponent = "exponent value must be greater than or equal to 0";

PolyArray Copy(const PolyArray& self) { return CopyPolyArray(self, false); }

PolyArray Negate(const PolyArray& self) {
  return TransformPolyArray(self, [](const Poly& x) { return -x; });
}

// 1 - x: the negation of x, then 1 added to its constant term; room for the constant is reserved
// so that each element allocates once.
Poly Complement(const Poly& x) {
  Poly result(0.0, x.allocator());
  result.terms().reserve(x.size() + 1);
  for (const Term& term : x) result.terms().append_new(term.first, -term.second);
  result += 1.0;
  return result;
}

PolyArray Invert(const PolyArray& self) { return TransformPolyArray(self, &Complement); }

void CheckExponent(std::int32_t n) {
  if (n < 0) throw std::invalid_argument(kNegativeExponent);
}

PolyArray Power(const PolyArray& self, Int32Arg arg) {
  const std::int32_t n = arg.value;
  CheckExponent(n);
  const auto exponent = static_cast<std::uint64_t>(n);
  return TransformPolyArray(self, [exponent](const Poly& x) { return pow(x, exponent); });
}

PolyArray& PowerInPlace(PolyArray& self, Int32Arg arg) {
  const std::int32_t n = arg.value;
  CheckExponent(n);
  const auto exponent = static_cast<std::uint64_t>(n);
  ForEachElement(self, [exponent](Poly& x) { x = pow(x, exponent); });
  return self;
}

// The constant value of the only element; the size error is a TypeError for __index__.
double ScalarValue(const PolyArray& self, bool index) {
  if (self.size() != 1) {
    if (index) throw nb::type_error(kScalarSizeError);
    throw nb::value_error(kScalarSizeError);
  }
  const std::optional<double> value = FirstElement(self).try_constant_value();
  if (!value) throw BadCast();
  return *value;
}

// The value truncated toward zero as a Python int (exact beyond the 32-bit range too).
nb::int_ ToInt(double value) {
  PyObject* result = PyLong_FromDouble(value);
  if (!result) throw nb::python_error();
  return nb::steal<nb::int_>(result);
}

nb::int_ Index(const PolyArray& self) { return ToInt(ScalarValue(self, true)); }
nb::int_ Int(const PolyArray& self) { return ToInt(ScalarValue(self, false)); }
double Float(const PolyArray& self) { return ScalarValue(self, false); }

bool Bool(const PolyArray& self) {
  if (self.size() != 1) throw nb::value_error(kBoolSizeError);
  const Poly& x = FirstElement(self);
  if (x.empty()) return false;
  if (x.size() == 1 && x.begin()->first.empty() && IsOne(x.begin()->second)) return true;
  throw nb::value_error(kBoolSizeError);
}

}  // namespace

void BindPolyArrayPosNeg(PolyArrayClass& cls) {
  cls.def("__pos__", &Copy);
  cls.def("__neg__", &Negate);
}

void BindPolyArrayPowerAndConversions(PolyArrayClass& cls) {
  cls.def("__pow__", &Power, nb::is_operator());
  cls.def("__ipow__", &PowerInPlace, nb::is_operator(), nb::rv_policy::none);
  cls.def("__index__", &Index);
  cls.def("__int__", &Int);
  cls.def("__float__", &Float);
  cls.def("__bool__", &Bool);
  cls.def("__invert__", &Invert);
}

void BindPolyArrayCopyOperator(PolyArrayClass& cls) { cls.def("__copy__", &Copy); }

void BindPolyArrayCopyMethod(PolyArrayClass& cls) { cls.def("copy", &Copy); }

}  // namespace libtavo
