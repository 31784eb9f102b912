/*
 * Defines the Python PolyArray class: its constructor from an ndarray, a list or a single Poly,
 * and a translator that turns xtensor broadcast errors into ValueError. It then registers the
 * class's operators and methods, followed by Poly's operators against arrays and the module's
 * newaxis.
 */
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/list_operand_binding.hpp"
#include "core/array/ndarray_operand.hpp"
#include "core/array/ops/bind_arithmetic.hpp"
#include "core/array/ops/bind_logic.hpp"
#include "core/array/ops/bind_matmul.hpp"
#include "core/array/poly_array_binding.hpp"
#include "core/array/bind_poly_array_members.hpp"
#include "core/array/bind_poly_array_methods.hpp"
#include "module/registrars.hpp"

#include <xtensor/xexception.hpp>

#include <new>

namespace nb = nanobind;

namespace libtavo {

PolyArray MakePolyArray(const PolyArraySource& source) {
  if (const auto* array = std::get_if<nb::ndarray<nb::ro>>(&source.value)) {
    return CreatePolyArrayFromNdArray(NdarrayToXtarray(*array));
  }
  if (const auto* list = std::get_if<nb::list>(&source.value)) return ListToXtarray<Poly>(*list);
  // A single Poly becomes a zero-dimensional array whose only element is assigned from it.
  PolyArray result = CreatePolyArray(ArrayShape{});
  FirstElement(result) = *std::get<const Poly*>(source.value);
  return result;
}

void BindPolyArrayInit(PolyArrayClass& cls) {
  cls.def(
      "__init__", [](PolyArray* self, const PolyArraySource& object) { new (self) PolyArray(MakePolyArray(object)); },
      nb::arg("object"));
}

namespace {

void TranslateBroadcastError(const std::exception_ptr& error, void*) {
  // Only broadcast errors are translated here; any other exception is rethrown and left to
  // nanobind's other translators.
  try {
    std::rethrow_exception(error);
  } catch (const xt::broadcast_error&) {
    PyErr_SetString(PyExc_ValueError, "operands could not be broadcast together");
  }
}

}  // namespace

void BindPolyArray(nb::module_& m) {
  nb::register_exception_translator(&TranslateBroadcastError);

  PolyArrayClass cls(m, "PolyArray");
  // Set above NumPy's default priority, so that NumPy defers mixed operations to PolyArray's
  // reflected operators.
  cls.attr("__array_priority__") = 10;

  BindPolyArrayInit(cls);
  // __add__ ... __ne__: the arithmetic, matrix-product and comparison operators.
  BindPolyArrayAddSub(cls);
  BindPolyArrayMulDiv(cls);
  BindPolyArrayMatmul(cls);
  BindPolyArrayComparison(cls);
  BindPolyArrayPosNeg(cls);
  // __and__ ... __ixor__: the logic operators.
  BindPolyArrayLogic(cls);
  BindPolyArrayPowerAndConversions(cls);
  BindPolyArrayItemAccess(cls);
  BindPolyArrayCopyOperator(cls);
  BindPolyArrayIteration(cls);
  BindPolyArrayTextForms(cls);
  BindPolyArrayShapeProperties(cls);
  BindPolyArrayCopyMethod(cls);
  BindPolyArrayShapeMethods(cls);
  // repeat, reshape, sum, take, nonzero, evaluate, decode, substitute, to_list, tolist, to_numpy,
  // tonumpy.
  BindPolyArrayRepeat(cls);
  BindPolyArrayReshape(cls);
  BindPolyArraySum(cls);
  BindPolyArrayTake(cls);
  BindPolyArrayEvaluate(cls);
  BindPolyArrayExport(cls);

  // Poly gains its operators against NumPy arrays only after PolyArray has been registered.
  BindPolyNdArrayOperators(m.attr("Poly"));
  BindPolyBoolArrayOperators(m.attr("Poly"));

  // newaxis is bound to None, matching NumPy's own newaxis.
  m.attr("newaxis") = nb::none();
}

}  // namespace libtavo
