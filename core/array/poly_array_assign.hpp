// Writing values into a strided region of an array's block (item assignment and fill).
#pragma once

#include "core/array/poly_array.hpp"
#include "core/array/poly_array_index.hpp"

#include <span>

namespace libtavo {

// Whether a value of `value_shape` can be broadcast into a target of `target_shape` for
// assignment: no more axes than the target, and each trailing extent 1 or equal.
bool CanBroadcastInto(std::span<const std::size_t> value_shape, std::span<const std::size_t> target_shape) noexcept;

// Makes every element of the region a copy of p (p may itself lie in the region).
void FillWithPoly(Poly* data, std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                  const Poly& p);
inline void FillWithPoly(PolyArray& array, const Poly& p) {
  FillWithPoly(array.data(), array.shape(), array.strides(), p);
}

// Broadcasts `value` into the region of `target`'s block: ValueError "could not broadcast input
// array from shape ({}) into shape ({})" when it does not fit. A value that shares the target's
// block is copied out first, so overlapping regions read the old elements. With `owned` set the
// value is a temporary whose elements may be moved.
void AssignIntoSelection(const PolyArray& target, const StridedSelection& region, const PolyArray& value, bool owned);

}  // namespace libtavo
