/*
 * Hands C++ results to NumPy without copying their elements: each buffer is owned by a capsule
 * whose destructor frees it when the NumPy array is released.
 */
#include "core/array/numpy_result_binding.hpp"

namespace nb = nanobind;

namespace libtavo {

std::unique_ptr<double[]> AllocateDoubles(std::size_t n) {
  // Rejects a count whose byte size would exceed PTRDIFF_MAX; zero still allocates one element so
  // the pointer is a real allocation.
  if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw BadArrayNewLength();
  return std::unique_ptr<double[]>(new double[n == 0 ? 1 : n]);
}

Float64NdArray WrapAsNumpyArray(const ArrayShape& shape, std::unique_ptr<double[]> data) {
  // The capsule is built before release(), so if creating it throws, the unique_ptr still frees
  // the buffer; after release the capsule alone owns it.
  nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<double*>(p); });
  double* buffer = data.release();
  return Float64NdArray{nb::ndarray<nb::numpy, double>(buffer, shape.size(), shape.data(), owner)};
}

BoolNdArrayResult xtarray_to_nb_ndarray(SharedBlockArray<bool>&& result) {
  using Result = SharedBlockArray<bool>;
  auto holder = std::make_unique<Result>(std::move(result));
  nb::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<Result*>(p); });
  Result* array = holder.release();
  // The array's own strides are passed as int64 values, so NumPy sees its actual layout.
  const std::vector<std::int64_t> strides(array->strides().begin(), array->strides().end());
  return BoolNdArrayResult{nb::ndarray<nb::numpy, bool>(array->data(), array->dimension(), array->shape().data(),
                                                        owner, strides.data())};
}

nb::ndarray<nb::numpy, std::uint64_t> WrapAsNumpyIndexArray(std::vector<std::uint64_t>&& indices) {
  auto holder = std::make_unique<std::vector<std::uint64_t>>(std::move(indices));
  nb::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<std::vector<std::uint64_t>*>(p); });
  std::vector<std::uint64_t>* list = holder.release();
  const std::size_t n = list->size();
  return nb::ndarray<nb::numpy, std::uint64_t>(list->data(), 1, &n, owner);
}

}  // namespace libtavo
