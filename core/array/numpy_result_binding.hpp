// Results handed to NumPy without a copy: a capsule owns the buffer and is the array's base.
#pragma once

#include "core/array/poly_array.hpp"
#include "module/casters.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace libtavo {

// A writable C-ordered float64 array.
using Float64NdArray = TypedNdArray<double, nanobind::numpy>;

// A buffer of ElementCount(shape) doubles for WrapAsNumpyArray.
std::unique_ptr<double[]> AllocateDoubles(std::size_t n);
// The array of `shape` over `data` (row-major), owned by a capsule from now on.
Float64NdArray WrapAsNumpyArray(const ArrayShape& shape, std::unique_ptr<double[]> data);

// A writable bool array.
using BoolNdArrayResult = TypedNdArray<bool, nanobind::numpy>;

// The array over `result`'s elements, with its shape and strides (0 on axes of extent 1); a capsule
// owns `result` from now on. No element is copied.
BoolNdArrayResult xtarray_to_nb_ndarray(SharedBlockArray<bool>&& result);
// A one-dimensional uint64 array over the list's buffer, owned by a capsule from now on.
nanobind::ndarray<nanobind::numpy, std::uint64_t> WrapAsNumpyIndexArray(std::vector<std::uint64_t>&& indices);

}  // namespace libtavo
