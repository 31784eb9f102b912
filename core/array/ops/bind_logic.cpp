// Python bindings of the logic operators &, |, ^ of PolyArray: forward, reflected and in place.
#include "core/array/ops/bind_logic.hpp"

#include "core/array/ops/bind_elementwise.hpp"
#include "core/array/ops/logic.hpp"
#include "core/array/ops/logic_operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {

void BindPolyArrayLogic(nb::class_<PolyArray>& cls) {
  using Loaded = PolyArrayLogicOperand;
  using Reflected = PolyArrayReflectedLogicOperand;
  elementwise::BindFamily<AndOp, Loaded, Reflected>(cls, "__and__", "__rand__", "__iand__");
  elementwise::BindFamily<OrOp, Loaded, Reflected>(cls, "__or__", "__ror__", "__ior__");
  elementwise::BindFamily<XorOp, Loaded, Reflected>(cls, "__xor__", "__rxor__", "__ixor__");
}

}  // namespace libtavo
