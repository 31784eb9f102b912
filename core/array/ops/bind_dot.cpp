// Python face of the module function dot: a PolyArray first with a PolyArray or a NumPy array, then
// a NumPy array first with a PolyArray. A NumPy operand is read in place through its typed view
// (read-only arrays too); an operand of another kind declines the overload, while an array of an
// unsupported element type raises the view's ValueError.
#include "core/array/ops/bind_dot.hpp"

#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/ops/dot.hpp"
#include "core/array/ops/operand_binding.hpp"
#include "core/array/poly_or_poly_array_binding.hpp"

#include <variant>

namespace nb = nanobind;

namespace libtavo {

// "Union[PolyArray, numpy.ndarray]": a PolyArray (borrowed; never converted), else an array.
struct DotOperand {
  std::variant<const PolyArray*, OperandNdArray> value;
};

// "Union[Poly, PolyArray]": the product.
struct DotResult {
  PolyOrPolyArray value;
};

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::DotOperand> {
  NB_TYPE_CASTER(libtavo::DotOperand,
                 const_name("Union[") + make_caster<libtavo::PolyArray>::Name + const_name(", numpy.ndarray]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const auto* array = libtavo::LoadInstance<libtavo::PolyArray>(src)) {
      value.value = array;
      return true;
    }
    libtavo::OperandNdArray imported;
    if (!libtavo::detail::LoadOperandArray(src, flags, cleanup, imported)) return false;
    value.value = std::move(imported);
    return true;
  }
};

template <>
struct type_caster<libtavo::DotResult> {
  NB_TYPE_CASTER(libtavo::DotResult, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", ") +
                                         make_caster<libtavo::PolyArray>::Name + const_name("]"))
  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(libtavo::DotResult&& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<libtavo::PolyOrPolyArray>::from_cpp(std::move(src.value), policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace libtavo {
namespace {

// dot(a, b) with a PolyArray first.
DotResult Dot(const PolyArray& a, const DotOperand& b) {
  if (const auto* array = std::get_if<const PolyArray*>(&b.value)) return {DotArrays(a, **array)};
  return {DotTyped(a, nb_ndarray_to_xtarray(std::get<OperandNdArray>(b.value)))};
}

// dot(a, b) with a NumPy array first.
DotResult NdArrayDot(const NdArrayOperand& a, const PolyArray& b) {
  return {DotTypedArray(nb_ndarray_to_xtarray(a.array), b)};
}

}  // namespace

void BindModuleDot(nb::module_& m) {
  m.def("dot", &Dot);
  m.def("dot", &NdArrayDot);
}

}  // namespace libtavo
