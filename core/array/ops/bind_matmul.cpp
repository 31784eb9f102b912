// Python faces of the matrix product: PolyArray.__matmul__ and __rmatmul__, and the two overloads of
// the module function matmul. A NumPy operand is read in place through its typed view; an operand
// of another kind declines the call (NotImplemented for the operators), while an array of an
// unsupported element type raises the view's ValueError.
#include "core/array/ops/bind_matmul.hpp"

#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/ops/operand_binding.hpp"
#include "core/array/ops/matmul.hpp"
#include "core/array/poly_or_poly_array_binding.hpp"

#include <nanobind/ndarray.h>

#include <variant>

namespace nb = nanobind;

namespace libtavo {

// "Union[PolyArray, numpy.ndarray]": a PolyArray (borrowed; never converted), else any object that
// the binding layer's array import takes, whatever its element type, shape, order or device.
struct MatmulOperand {
  std::variant<const PolyArray*, OperandNdArray> value;
};

// "numpy.ndarray": the same array import alone.
struct MatmulNdArray {
  OperandNdArray array;
};

// "Union[Poly, PolyArray]": the product.
struct MatmulResult {
  PolyOrPolyArray value;
};

}  // namespace libtavo

namespace nanobind::detail {

// Read-only arrays load too (the operands are only read).
inline bool LoadMatmulNdArray(handle src, uint32_t flags, cleanup_list* cleanup,
                              libtavo::OperandNdArray& out) noexcept {
  return libtavo::detail::LoadOperandArray(src, flags, cleanup, out);
}

template <>
struct type_caster<libtavo::MatmulOperand> {
  NB_TYPE_CASTER(libtavo::MatmulOperand,
                 const_name("Union[") + make_caster<libtavo::PolyArray>::Name + const_name(", numpy.ndarray]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (const libtavo::PolyArray* array = libtavo::LoadInstance<libtavo::PolyArray>(src)) {
      value.value = array;
      return true;
    }
    libtavo::OperandNdArray imported;
    if (!LoadMatmulNdArray(src, flags, cleanup, imported)) return false;
    value.value = std::move(imported);
    return true;
  }
};

template <>
struct type_caster<libtavo::MatmulNdArray> {
  NB_TYPE_CASTER(libtavo::MatmulNdArray, const_name("numpy.ndarray"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    return LoadMatmulNdArray(src, flags, cleanup, value.array);
  }
};

template <>
struct type_caster<libtavo::MatmulResult> {
  NB_TYPE_CASTER(libtavo::MatmulResult, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", ") +
                                            make_caster<libtavo::PolyArray>::Name + const_name("]"))
  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(libtavo::MatmulResult&& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<libtavo::PolyOrPolyArray>::from_cpp(std::move(src.value), policy, cleanup);
  }
  static handle from_cpp(const libtavo::MatmulResult& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<libtavo::PolyOrPolyArray>::from_cpp(src.value, policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace libtavo {
namespace {

// self @ other.
MatmulResult Matmul(const PolyArray& self, const MatmulOperand& other) {
  if (const auto* array = std::get_if<const PolyArray*>(&other.value)) return {MatmulArrays(self, **array)};
  return {MatmulTyped(self, nb_ndarray_to_xtarray(std::get<OperandNdArray>(other.value)))};
}

// other @ self.
MatmulResult ReflectedMatmul(const PolyArray& self, const MatmulOperand& other) {
  if (const auto* array = std::get_if<const PolyArray*>(&other.value)) return {MatmulArrays(**array, self)};
  return {RMatmulTyped(nb_ndarray_to_xtarray(std::get<OperandNdArray>(other.value)), self)};
}

// array @ b.
MatmulResult NdArrayMatmul(const MatmulNdArray& a, const PolyArray& b) {
  return {RMatmulTyped(nb_ndarray_to_xtarray(a.array), b)};
}

}  // namespace

void BindPolyArrayMatmul(nb::class_<PolyArray>& cls) {
  cls.def("__matmul__", &Matmul, nb::is_operator());
  cls.def("__rmatmul__", &ReflectedMatmul, nb::is_operator());
}

void BindModuleMatmul(nb::module_& m) {
  m.def("matmul", &Matmul);
  m.def("matmul", &NdArrayMatmul);
}

}  // namespace libtavo
