/*
 * Walks a PolyArray one item per call. Arrays of at most one axis yield elements through an
 * odometer on index_ that keeps offset_ in step. Larger arrays yield views of each first-axis
 * sub-array by moving offset_ one first-axis stride at a time.
 */
#include "core/array/poly_array_iterator.hpp"

namespace libtavo {

PolyArrayIterator::PolyArrayIterator(const PolyArray& array) : array_(array) {
  const auto& shape = array_.shape();
  if (shape.size() <= 1) {
    end_ = array_.size();
    // A 0-d array has size 1 and an empty index, so it yields its single element once.
    index_.assign(shape.size(), 0);
    return;
  }
  end_ = shape[0];
  item_shape_.assign(shape.begin() + 1, shape.end());
  item_strides_.assign(array_.strides().begin() + 1, array_.strides().end());
  for (std::size_t k = 0; k < item_shape_.size(); ++k) {
    if (item_shape_[k] == 1) item_strides_[k] = 0;
  }
}

Poly& PolyArrayIterator::next_element() noexcept {
  Poly& element = array_.data()[offset_];
  ++position_;
  // Row-major step through the array's strides (at most one axis here, kept general).
  const auto& shape = array_.shape();
  const auto& strides = array_.strides();
  for (std::size_t axis = index_.size(); axis-- > 0;) {
    if (++index_[axis] < shape[axis]) {
      offset_ += strides[axis];
      break;
    }
    offset_ -= strides[axis] * static_cast<std::ptrdiff_t>(shape[axis] - 1);
    index_[axis] = 0;
  }
  return element;
}

PolyArray PolyArrayIterator::next_item() {
  PolyArray item = detail::MakePolyArrayView(array_, array_.data() + offset_, item_shape_, item_strides_);
  ++position_;
  offset_ += array_.strides()[0];
  return item;
}

}  // namespace libtavo
