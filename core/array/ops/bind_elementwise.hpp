// Registration of the element-wise operator families of PolyArray: each operator is one method with
// a single overload, marked as an operator (an operand that does not load gives NotImplemented);
// the in-place forms return self's own Python object.
#pragma once

#include "core/array/ops/apply.hpp"
#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

namespace libtavo::elementwise {

// self op other, into a new array.
template <class Op, class Loaded>
void BindPlain(nanobind::class_<PolyArray>& cls, const char* name) {
  cls.def(name, [](const PolyArray& self, const Loaded& other) { return ApplyOperator<Op>(self, ToEngineOperand(other)); },
          nanobind::is_operator());
}

// other op self, into a new array.
template <class Op, class Loaded>
void BindReflected(nanobind::class_<PolyArray>& cls, const char* name) {
  cls.def(name, [](const PolyArray& self, const Loaded& other) { return ApplyReflected<Op>(self, ToEngineOperand(other)); },
          nanobind::is_operator());
}

// self op= other; returns self.
template <class Op, class Loaded>
void BindInPlace(nanobind::class_<PolyArray>& cls, const char* name) {
  cls.def(
      name,
      [](PolyArray& self, const Loaded& other) -> PolyArray& {
        ApplyInPlace<Op>(self, ToEngineOperand(other));
        return self;
      },
      nanobind::is_operator(), nanobind::rv_policy::none);
}

// The plain, reflected and in-place forms, in that order.
template <class Op, class Loaded, class ReflectedLoaded>
void BindFamily(nanobind::class_<PolyArray>& cls, const char* plain, const char* reflected, const char* in_place) {
  BindPlain<Op, Loaded>(cls, plain);
  BindReflected<Op, ReflectedLoaded>(cls, reflected);
  BindInPlace<Op, Loaded>(cls, in_place);
}

}  // namespace libtavo::elementwise
