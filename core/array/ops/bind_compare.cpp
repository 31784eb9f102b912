// Python bindings of PolyArray == and !=: each gives a new NumPy bool array of the broadcast shape,
// handed over without a copy.
#include "core/array/numpy_result_binding.hpp"
#include "core/array/ops/bind_logic.hpp"
#include "core/array/ops/compare.hpp"
#include "core/array/ops/operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

template <class Op>
void BindComparison(nb::class_<PolyArray>& cls, const char* name) {
  cls.def(
      name,
      [](const PolyArray& self, const PolyArrayOperand& other) {
        return xtarray_to_nb_ndarray(elementwise::ApplyComparison<Op>(self, ToEngineOperand(other)));
      },
      nb::is_operator());
}

}  // namespace

void BindPolyArrayComparison(nb::class_<PolyArray>& cls) {
  BindComparison<EqOp>(cls, "__eq__");
  BindComparison<NeOp>(cls, "__ne__");
}

}  // namespace libtavo
