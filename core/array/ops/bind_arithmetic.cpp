// Python bindings of the element-wise arithmetic operators of PolyArray.
#include "core/array/ops/arithmetic.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

using elementwise::ApplyInPlace;
using elementwise::ApplyOperator;
using elementwise::ApplyReflected;

template <class Op>
void BindFamily(nb::class_<PolyArray>& cls, const char* plain, const char* reflected, const char* in_place) {
  cls.def(plain, [](const PolyArray& self, const PolyArrayOperand& other) { return ApplyOperator<Op>(self, other); },
          nb::is_operator());
  cls.def(
      reflected, [](const PolyArray& self, const PolyArrayReflectedOperand& other) { return ApplyReflected<Op>(self, other); },
      nb::is_operator());
  cls.def(
      in_place,
      [](PolyArray& self, const PolyArrayOperand& other) -> PolyArray& {
        ApplyInPlace<Op>(self, other);
        return self;
      },
      nb::is_operator(), nb::rv_policy::none);
}

}  // namespace

void BindPolyArrayAddSub(nb::class_<PolyArray>& cls) {
  BindFamily<AddOp>(cls, "__add__", "__radd__", "__iadd__");
  BindFamily<SubOp>(cls, "__sub__", "__rsub__", "__isub__");
}

}  // namespace libtavo
