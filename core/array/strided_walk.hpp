// Row-major walks over strided operands: the index tuples of a shape are visited with the last
// axis fastest, and for each one the element offset in every operand (its strides given) is handed
// to the callback. Kernels of every element type share this loop; it allocates nothing for up to
// eight dimensions.
#pragma once

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <span>

namespace libtavo {

// Calls f(offsets) for each index of `shape`, where offsets[k] = sum of index * strides[k][axis].
// strides[k] points to shape.size() entries.
template <std::size_t N, class F>
void ForEachRowMajor(std::span<const std::size_t> shape, const std::array<const std::ptrdiff_t*, N>& strides, F&& f) {
  const std::size_t nd = shape.size();
  std::array<std::ptrdiff_t, N> offsets{};
  if (nd == 0) {
    f(offsets);
    return;
  }
  for (std::size_t extent : shape) {
    if (extent == 0) return;
  }
  std::array<std::ptrdiff_t, N> inner_strides;
  for (std::size_t k = 0; k < N; ++k) inner_strides[k] = strides[k][nd - 1];
  const std::size_t inner = shape[nd - 1];
  boost::container::small_vector<std::size_t, 8> index(nd, 0);
  for (;;) {
    std::array<std::ptrdiff_t, N> o = offsets;
    for (std::size_t i = 0; i < inner; ++i) {
      f(static_cast<const std::array<std::ptrdiff_t, N>&>(o));
      for (std::size_t k = 0; k < N; ++k) o[k] += inner_strides[k];
    }
    std::size_t axis = nd - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < shape[axis]) {
        for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k][axis];
        break;
      }
      index[axis] = 0;
      const auto back = static_cast<std::ptrdiff_t>(shape[axis] - 1);
      for (std::size_t k = 0; k < N; ++k) offsets[k] -= strides[k][axis] * back;
    }
  }
}

// Calls f(offset) for each index of `shape` in row-major order, for one operand.
template <class F>
void ForEachOffset(std::span<const std::size_t> shape, const std::ptrdiff_t* strides, F&& f) {
  ForEachRowMajor<1>(shape, {strides}, [&](const std::array<std::ptrdiff_t, 1>& o) { f(o[0]); });
}

}  // namespace libtavo
