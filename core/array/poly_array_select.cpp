/*
 * Builds new arrays from chosen elements of a PolyArray. GatherAlongAxis does the shared work: it
 * splits the axes around one axis and walks outer offsets, then the requested positions, then
 * inner offsets, pushing each element into a fresh block in row-major order of the result shape.
 * TakeElements and RepeatElements first normalise indices or expand counts into positions, then
 * call it. NonzeroPositions scans the elements while keeping a multi-index counter in step.
 */
#include "core/array/poly_array_select.hpp"

#include "core/array/poly_array_reshape.hpp"
#include "core/array/strided_walk.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {

PolyArray GatherAlongAxis(const PolyArray& array, std::size_t axis, std::span<const std::int64_t> positions,
                          bool keep_axis) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  ArrayShape result_shape(shape.begin(), shape.end());
  result_shape[axis] = positions.size();
  if (!keep_axis) result_shape.erase(result_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const std::size_t count = ElementCount(result_shape);
  // An empty result needs no reads from the source.
  if (count == 0) return CreatePolyArray(result_shape);
  const ArrayShape outer(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const ArrayShape inner(shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, shape.end());
  const ArrayStrides outer_strides(strides.begin(), strides.begin() + static_cast<std::ptrdiff_t>(axis));
  const ArrayStrides inner_strides(strides.begin() + static_cast<std::ptrdiff_t>(axis) + 1, strides.end());
  const std::ptrdiff_t step = strides[axis];
  const Poly* in = array.data();
  PolyBlockBuilder out(count);
  // For each outer offset the positions are taken in the order given, so repeated or reordered
  // positions are copied exactly as listed.
  ForEachOffset(outer, outer_strides.data(), [&](std::ptrdiff_t o) {
    for (const std::int64_t k : positions) {
      const std::ptrdiff_t base = o + static_cast<std::ptrdiff_t>(k) * step;
      ForEachOffset(inner, inner_strides.data(), [&](std::ptrdiff_t i) { out.push(in[base + i]); });
    }
  });
  return CreatePolyArrayOnBlock(out.finish(), result_shape);
}

namespace {

// The offset of the element at row-major position `flat`.
std::ptrdiff_t FlatOffset(const PolyArray& array, std::uint64_t flat) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  std::ptrdiff_t offset = 0;
  // Peels axes from the last: on shape (2, 3) with strides (3, 1), flat 4 gives 1 * 1 on axis 1,
  // leaving 1, then 1 * 3 on axis 0, so offset 4.
  for (std::size_t a = shape.size(); a-- > 0;) {
    offset += static_cast<std::ptrdiff_t>(flat % shape[a]) * strides[a];
    flat /= shape[a];
  }
  return offset;
}

// i, or i + n when negative; IndexError with `message` (filled with i) when outside [-n, n).
template <class Message>
std::int64_t NormalizeIndex(std::int64_t i, std::uint64_t n, Message&& message) {
  const auto size = static_cast<std::int64_t>(n);
  // The message is built only when the index is out of range.
  if (i < -size || i >= size) throw std::out_of_range(message(i));
  return i < 0 ? i + size : i;
}

bool IsZeroElement(const Poly& p) noexcept {
  // An element counts as zero with no entries, or with one entry whose key is empty and whose
  // value IsZero.
  return p.empty() || (p.size() == 1 && p.begin()->first.empty() && IsZero(p.begin()->second));
}

[[noreturn]] void ThrowBroadcast(std::size_t expected, std::size_t given) {
  throw std::invalid_argument(
      fmt::format("operands could not be broadcast together with shape ({},) ({},)", expected, given));
}

// Source position i repeated count(i) times, for i below n (one count serves every i when `single`).
std::vector<std::int64_t> RepeatedPositions(const std::vector<std::int64_t>& counts, bool single, std::size_t n) {
  // The total is checked for overflow, and against the largest element count a block can hold,
  // before anything is reserved; counts [2, 0, 1] give positions [0, 0, 2].
  std::uint64_t total = 0;
  if (single) {
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(counts[0]), n, &total)) throw BadArrayNewLength();
  } else {
    for (const std::int64_t c : counts)
      if (__builtin_add_overflow(total, static_cast<std::uint64_t>(c), &total)) throw BadArrayNewLength();
  }
  if (total > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(Poly)) throw BadArrayNewLength();
  std::vector<std::int64_t> positions;
  positions.reserve(total);
  for (std::size_t i = 0; i < n; ++i)
    positions.insert(positions.end(), static_cast<std::size_t>(counts[single ? 0 : i]), static_cast<std::int64_t>(i));
  return positions;
}

}  // namespace

std::size_t NormalizeAxis(const PolyArray& array, std::int64_t axis) {
  const auto nd = static_cast<std::int64_t>(array.dimension());
  // Example: on 3 axes, -1 becomes 2, while -4 and 3 raise.
  if (axis < -nd || axis >= nd)
    throw std::invalid_argument(fmt::format("axis {} is out of bounds for array of dimension {}", axis, nd));
  return static_cast<std::size_t>(axis < 0 ? axis + nd : axis);
}

PolyOrPolyArray TakeElements(const PolyArray& array, std::vector<std::int64_t> indices, bool single,
                             std::optional<std::size_t> axis) {
  PolyOrPolyArray result;
  const Poly* in = array.data();
  // Without an axis, indices are row-major positions in the whole array, which FlatOffset maps
  // through its strides, so a non-contiguous array needs no copy.
  if (!axis) {
    const std::uint64_t size = array.size();
    auto message = [size](std::int64_t i) {
      return fmt::format("index {} is out of bounds for axis 0 with size {}", i, size);
    };
    for (std::int64_t& i : indices) i = NormalizeIndex(i, size, message);
    if (single) {
      result.value = in[FlatOffset(array, static_cast<std::uint64_t>(indices[0]))];
      return result;
    }
    PolyArray taken = CreatePolyArray(ArrayShape{indices.size()});
    Poly* out = taken.data();
    for (const std::int64_t i : indices) *out++ = in[FlatOffset(array, static_cast<std::uint64_t>(i))];
    result.value = std::move(taken);
    return result;
  }
  const std::size_t a = *axis;
  const std::uint64_t n = array.shape()[a];
  auto message = [n, a](std::int64_t i) {
    return fmt::format("index {} is out of bounds for axis {} with size {}", i, a, n);
  };
  for (std::int64_t& i : indices) i = NormalizeIndex(i, n, message);
  // One index on a 1-D array yields a Poly; otherwise a single index gathers one slice and drops
  // the axis.
  if (single && array.dimension() == 1) {
    result.value = in[static_cast<std::ptrdiff_t>(indices[0]) * array.strides()[0]];
  } else {
    result.value = GatherAlongAxis(array, a, indices, !single);
  }
  return result;
}

std::vector<std::vector<std::uint64_t>> NonzeroPositions(const PolyArray& array) {
  const auto& shape = array.shape();
  const std::size_t nd = shape.size();
  // A 0-d array still gets one list, holding 0 when its element is nonzero.
  std::vector<std::vector<std::uint64_t>> lists(nd == 0 ? 1 : nd);
  const Poly* in = array.data();
  if (nd == 0) {
    if (!IsZeroElement(*in)) lists[0].push_back(0);
    return lists;
  }
  std::vector<std::size_t> index(nd, 0);
  ForEachOffset(shape, array.strides().data(), [&](std::ptrdiff_t o) {
    // index holds the multi-index of offset o and advances like an odometer after each element,
    // which matches only while ForEachOffset visits in row-major order.
    if (!IsZeroElement(in[o]))
      for (std::size_t a = 0; a < nd; ++a) lists[a].push_back(index[a]);
    for (std::size_t a = nd; a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  });
  return lists;
}

PolyArray RepeatElements(const PolyArray& array, std::span<const std::int64_t> counts, bool single,
                         std::optional<std::size_t> axis) {
  const std::vector<std::int64_t> list(counts.begin(), counts.end());
  // Without an axis the array is flattened first, as a view where ReshapePolyArray can make one,
  // and repetition runs along that single axis.
  if (!axis) {
    const std::size_t size = array.size();
    const PolyArray flat = ReshapePolyArray(array, std::span<const std::size_t>(&size, 1), true);
    const std::size_t n = flat.size();
    if (!single && list.size() != n) ThrowBroadcast(n, list.size());
    return GatherAlongAxis(flat, 0, RepeatedPositions(list, single, n));
  }
  const std::size_t n = array.shape()[*axis];
  // A count list must match the axis length unless one count serves every element.
  if (!single && list.size() != n) ThrowBroadcast(n, list.size());
  return GatherAlongAxis(array, *axis, RepeatedPositions(list, single, n));
}

}  // namespace libtavo
