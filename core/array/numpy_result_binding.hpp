// Results handed to NumPy without a copy: a capsule owns the buffer and is the array's base.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace libtavo {

// "numpy.ndarray[Any, numpy.dtype[numpy.float64]]": a writable C-ordered float64 array.
struct Float64NdArray {
  nanobind::ndarray<nanobind::numpy, double> array;
};

// A buffer of ElementCount(shape) doubles for WrapAsNumpyArray.
std::unique_ptr<double[]> AllocateDoubles(std::size_t n);
// The array of `shape` over `data` (row-major), owned by a capsule from now on.
Float64NdArray WrapAsNumpyArray(const ArrayShape& shape, std::unique_ptr<double[]> data);
// A one-dimensional uint64 array over the list's buffer, owned by a capsule from now on.
nanobind::ndarray<nanobind::numpy, std::uint64_t> WrapAsNumpyIndexArray(std::vector<std::uint64_t>&& indices);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::Float64NdArray> {
  using Array = nanobind::ndarray<nanobind::numpy, double>;
  NB_TYPE_CASTER(libtavo::Float64NdArray, const_name("numpy.ndarray[Any, numpy.dtype[numpy.float64]]"))
  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const libtavo::Float64NdArray& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<Array>::from_cpp(src.array, policy, cleanup);
  }
};

}  // namespace nanobind::detail
