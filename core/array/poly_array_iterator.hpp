// Iteration over a PolyArray: the elements of an array of at most one axis, or the sub-arrays
// along the first axis of an array of two or more axes.
//
// The iterator walks a snapshot of the array taken when it was made: its shape, its strides and a
// share of its block. A later change of the array's shape (or a new block) cannot make it read
// memory that is gone; it goes on yielding the items of the array as it was.
#pragma once

#include "core/array/poly_array.hpp"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <variant>

namespace libtavo {

class PolyArrayIterator {
 public:
  explicit PolyArrayIterator(const PolyArray& array);

  bool at_end() const noexcept { return position_ == end_; }
  bool yields_elements() const noexcept { return array_.dimension() <= 1; }
  // The next element (at most one axis); the cursor moves on. Requires !at_end().
  Poly& next_element() noexcept;
  // A view of the next sub-array along axis 0 (two or more axes); the cursor moves on.
  PolyArray next_item();

 private:
  PolyArray array_;
  std::uint64_t position_ = 0, end_ = 0;
  std::ptrdiff_t offset_ = 0;
  // Element cursor: the multi-index of the next element.
  boost::container::small_vector<std::uint64_t, 4> index_;
  // Axis cursor: shape and strides of an item.
  ArrayShape item_shape_;
  ArrayStrides item_strides_;
};

}  // namespace libtavo
