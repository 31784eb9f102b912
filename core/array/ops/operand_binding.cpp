/*
 * Converts the loaded operand variants into the engine's operands, and implements the loader steps
 * that the three variants share. Convert visits whichever alternative was loaded: an int32 becomes
 * a double, a list becomes a converted array, an imported array becomes a typed view, and the
 * other alternatives pass through unchanged. LoadOperandDouble tries an exact float, then float()
 * when conversion is allowed, then the single element of a one-element tensor. LoadOperandArray
 * tries the import, then a native NumPy copy, then an array described by its element type alone.
 */
#include "core/array/ops/operand_binding.hpp"

#include "core/array/list_operand_binding.hpp"
#include "core/array/ndarray_operand_binding.hpp"

#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// List is the element type a list converts into: Poly for the two operands, double for the
// divisor.
template <class List, class Engine, class Loaded>
Engine Convert(const Loaded& loaded) {
  return std::visit(
      [](const auto& alternative) -> Engine {
        using T = std::decay_t<decltype(alternative)>;
        // The int alternative only holds what int() alone reads, and the engine takes it as a
        // double.
        if constexpr (std::is_same_v<T, std::int32_t>) {
          return Engine{static_cast<double>(alternative)};
        } else if constexpr (std::is_same_v<T, nb::list>) {
          return Engine{nb_range_to_xtarray<List>(alternative)};
        } else if constexpr (std::is_same_v<T, OperandNdArray>) {
          return Engine{nb_ndarray_to_xtarray(alternative)};
        } else {
          return Engine{alternative};
        }
      },
      loaded.value);
}

}  // namespace

elementwise::Operand ToEngineOperand(const PolyArrayOperand& operand) {
  return Convert<Poly, elementwise::Operand>(operand);
}
elementwise::ReflectedOperand ToEngineOperand(const PolyArrayReflectedOperand& operand) {
  return Convert<Poly, elementwise::ReflectedOperand>(operand);
}
elementwise::Divisor ToEngineOperand(const PolyArrayDivisor& operand) {
  return Convert<double, elementwise::Divisor>(operand);
}

namespace detail {
namespace {

// float() of the only element of a tensor with axes: NumPy 2 refuses float() of an array with
// axes even when it holds one element, which then still counts as a number. Only objects with the
// DLPack interface are tried, so that bytes-like objects keep their int() reading.
bool LoadSingleElement(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup, double& out) noexcept {
  // Only objects with the DLPack interface are tried, so bytes-like objects are refused here.
  if (!PyObject_HasAttrString(src.ptr(), "__dlpack__")) return false;
  std::vector<std::size_t> shape;
  OperandNdArray array;
  // The shape comes from the import when it succeeds, else from NumPy's own shape.
  if (ImportOperandArray(src, flags, cleanup, array)) {
    try {
      shape.assign(array.shape_ptr(), array.shape_ptr() + array.ndim());
    } catch (...) {
      return false;
    }
  } else if (!NumpyShape(src, shape)) {
    return false;
  }
  std::size_t size = 1;
  for (std::size_t extent : shape) size *= extent;
  // A shape of (1, 1) has size 1 and is read at index (0, 0); a shape of (1, 0) has size 0 and is
  // refused.
  if (shape.empty() || size != 1) return false;
  PyObject* index = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  if (!index) return false;
  // PyTuple_SET_ITEM takes over the reference that PyLong_FromLong returns, so Py_DECREF(index)
  // releases both.
  for (std::size_t i = 0; i < shape.size(); ++i) PyTuple_SET_ITEM(index, static_cast<Py_ssize_t>(i), PyLong_FromLong(0));
  PyObject* element = PyObject_GetItem(src.ptr(), index);
  Py_DECREF(index);
  if (!element) return false;
  const double v = PyFloat_AsDouble(element);
  Py_DECREF(element);
  // A result of -1.0 means failure only when an error is also set, so a true -1.0 element still
  // loads.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace

bool LoadOperandDouble(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup, double& out) noexcept {
  PyObject* x = src.ptr();
  if (PyFloat_CheckExact(x)) {
    out = PyFloat_AS_DOUBLE(x);
    return true;
  }
  // Without conversion, only exact Python floats load as a double.
  if (!Converting(flags)) return false;
  const double v = PyFloat_AsDouble(x);
  if (!(v == -1.0 && PyErr_Occurred())) {
    out = v;
    return true;
  }
  // The error from the failed float() is cleared before the tensor attempt, and cleared again
  // after it, so a failed load leaves no error set.
  PyErr_Clear();
  const bool loaded = LoadSingleElement(src, flags, cleanup, out);
  PyErr_Clear();
  return loaded;
}

bool ImportOperandArray(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup,
                        OperandNdArray& out) noexcept {
  if (!ReadableArraySource(src)) return false;
  nb::detail::make_caster<OperandNdArray> array;
  if (!array.from_python(src, flags, cleanup)) {
    PyErr_Clear();
    return false;
  }
  out = std::move(array.value);
  return true;
}

bool LoadOperandArray(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup,
                      OperandNdArray& out) noexcept {
  if (ImportOperandArray(src, flags, cleanup, out)) return true;
  if (const nb::object copy = NumpyNativeCopy(src); copy.is_valid() && ImportOperandArray(copy, flags, cleanup, out))
    return true;
  std::uint8_t code, bits;
  std::vector<std::size_t> shape;
  if (!DescribeNumpyElementType(src, code, bits) || !NumpyShape(src, shape)) return false;
  const nb::dlpack::dtype dtype{code, bits, 1};
  try {
    // A null data pointer: the array carries only its shape and element type, and no element is
    // ever read.
    OperandNdArray described(nullptr, shape.size(), shape.data(), src, nullptr, dtype, nb::device::cpu::value);
    // Only element types that the typed operand refuses: no element is ever read through it.
    try {
      (void)nb_ndarray_to_xtarray(described);
    } catch (const std::invalid_argument&) {
      out = std::move(described);
      return true;
    }
    // If the typed operand accepts this element type, the description is not used.
    return false;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace detail
}  // namespace libtavo
