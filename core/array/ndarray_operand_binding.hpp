// Typed views of NumPy arrays received by the binding layer (see core/array/ndarray_operand.hpp).
#pragma once

#include "core/array/ndarray_operand.hpp"

#include <nanobind/ndarray.h>

namespace libtavo {

template <class... A>
NdArrayInfo DescribeNdArray(const nanobind::ndarray<A...>& array) noexcept {
  NdArrayInfo info;
  info.data = static_cast<const char*>(array.data_handle()) + array.byte_offset();
  info.device_type = array.device_type();
  info.dtype_code = array.dtype().code;
  info.dtype_bits = array.dtype().bits;
  info.dtype_lanes = array.dtype().lanes;
  info.ndim = array.ndim();
  info.shape = array.shape_ptr();
  info.strides = array.stride_ptr();
  return info;
}

// The typed operand of an array of any element type; invalid_argument for an array off the CPU,
// with vector lanes, or of an unsupported element type.
template <class... A>
NdArrayVariant nb_ndarray_to_xtarray(const nanobind::ndarray<A...>& array) {
  return detail::NdArrayToVariant(DescribeNdArray(array));
}

// The view of an array that the binding layer has already constrained to element type T
// (bool, or float64); invalid_argument for an array off the CPU or with vector lanes.
template <class T, class... A>
NdArrayView<T> nb_ndarray_to_bool_xtarray(const nanobind::ndarray<A...>& array) {
  const NdArrayInfo info = DescribeNdArray(array);
  detail::CheckCpuScalarArray(info);
  return detail::MakeNdArrayView<T>(info);
}

}  // namespace libtavo
