// The module function `einsum`: operand intake and the call into the evaluation.
#include "core/array/poly_or_poly_array_binding.hpp"
#include "core/array/array_args_binding.hpp"
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/bind_array_functions.hpp"
#include "core/array/einsum.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

PolyOrPolyArray Einsum(const std::string& subscripts, const nb::args& args) {
  const std::size_t n = args.size();
  // The subscripts are a separate parameter, so n counts only the operands.
  if (n == 0) throw nb::type_error("must specify the einstein sum subscripts string and at least one operand");
  // Imported arrays stay alive until the call returns; the views point into them.
  std::vector<nb::ndarray<const double>> arrays;
  arrays.reserve(n);
  std::vector<EinsumOperand> operands;
  operands.reserve(n);
  for (nb::handle item : args) {
    if (nb::isinstance<PolyArray>(item)) {
      // A PolyArray operand is held by reference, not copied; its Python object keeps it alive for
      // the call.
      operands.emplace_back(std::cref(*nb::inst_ptr<PolyArray>(item)));
      continue;
    }
    nb::detail::make_caster<nb::ndarray<const double>> caster;
    // Any other operand must cast, with conversion allowed, to a read-only array of doubles.
    if (!caster.from_python(item, static_cast<std::uint8_t>(nb::detail::cast_flags::convert), nullptr)) {
      // The failed cast may leave a Python error set. It is cleared so that only the TypeError
      // below is raised.
      PyErr_Clear();
      throw nb::type_error("invalid data type for einsum");
    }
    arrays.push_back(std::move(caster.value));
    // The view is built from the element stored in arrays, because caster.value has just been
    // moved out.
    operands.emplace_back(nb_ndarray_to_bool_xtarray<double>(arrays.back()));
  }
  return EinSumPolyArray(subscripts, operands);
}

}  // namespace

void BindEinsum(nb::module_& m) {
  m.def("einsum", &Einsum, nb::arg("subscripts"), nb::arg("operands"),
        nb::sig("def einsum(subscripts: str, *operands: Union[zandrel.PolyArray, numpy.ndarray]) -> "
                "Union[zandrel.Poly, zandrel.PolyArray]"));
}

}  // namespace libtavo
