/*
 * Reshapes a PolyArray, as a view when its layout allows and otherwise as a row-major copy, and
 * works out requested shapes that hold an unknown entry. ReshapePolyArray checks the element
 * counts and tests whether the non-unit axes form one stride chain; if they do, it builds the new
 * strides with ChainedStrides. CompleteReshapeShape supplies the shape setter with a full shape
 * before it calls ReshapePolyArray without copying.
 */
#include "core/array/poly_array_reshape.hpp"

#include "core/array/strided_walk.hpp"
#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {
namespace {

[[noreturn]] void ThrowSizeMismatch(std::size_t size, std::span<const std::int32_t> entries) {
  throw std::invalid_argument(
      fmt::format("cannot reshape array of size {} into shape ({})", size, fmt::join(entries, ", ")));
}

// The strides of a view of `shape` that continues the chain of an array whose innermost non-unit
// stride is `inner` (unsigned arithmetic: strides of empty shapes may wrap harmlessly).
ArrayStrides ChainedStrides(std::span<const std::size_t> shape, std::ptrdiff_t inner) {
  ArrayStrides strides(shape.size(), 0);
  auto running = static_cast<std::uint64_t>(inner);
  // Row-major strides scaled by `inner`: shape (2, 3) with inner 1 gives strides (3, 1), and
  // length-1 axes get stride 0.
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides[k] = shape[k] == 1 ? 0 : static_cast<std::ptrdiff_t>(running);
    running *= shape[k];
  }
  return strides;
}

}  // namespace

PolyArray ReshapePolyArray(const PolyArray& array, std::span<const std::size_t> shape, bool copy) {
  const std::size_t size = ElementCount(array.shape());
  std::size_t requested = 0;
  if (!CheckedElementCount(shape, requested) || requested != size) {
    throw std::invalid_argument(
        fmt::format("cannot reshape array of size {} into shape ({})", size, fmt::join(shape, ", ")));
  }
  const auto& old_shape = array.shape();
  const auto& old_strides = array.strides();
  // Chain test over the axes of length other than 1.
  bool chained = true;
  bool any = false;
  std::ptrdiff_t inner = 0;
  std::size_t previous = 0;
  // Length-1 axes are skipped because their stride plays no part: strides (3, 1) on shape (2, 3)
  // pass, as 3 == 1 * 3, while a transposed shape (3, 2) with strides (1, 3) fails, as 1 != 3 * 2,
  // and needs a copy.
  for (std::size_t k = 0; k < old_shape.size(); ++k) {
    if (old_shape[k] == 1) continue;
    if (any && old_strides[previous] != old_strides[k] * static_cast<std::ptrdiff_t>(old_shape[k])) chained = false;
    any = true;
    previous = k;
    inner = old_strides[k];
  }
  Poly* data = const_cast<Poly*>(array.data());
  if (chained) {
    // With no axis longer than 1 there is no inner stride, and every new stride comes out 0.
    return detail::MakePolyArrayView(array, data, ArrayShape(shape.begin(), shape.end()),
                                     ChainedStrides(shape, any ? inner : 0));
  }
  if (!copy) throw std::runtime_error(kReshapeNeedsCopy);
  PolyBlock block = AllocatePolyBlock(size);
  Poly* out = block.get();
  ForEachOffset(old_shape, old_strides.data(), [&](std::ptrdiff_t offset) { *out++ = data[offset]; });
  PolyArray result = CreatePolyArrayOnBlock(std::move(block), shape);
  log_message(LogLevel::Warning, kReshapeCopyWarning);
  return result;
}

ArrayShape CompleteReshapeShape(std::span<const std::int32_t> entries, std::size_t size) {
  std::size_t negatives = 0, unknown = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k] < 0) {
      ++negatives;
      unknown = k;
    }
  }
  if (negatives > 1) throw std::invalid_argument("can only specify one unknown dimension");
  // The product of the entries, a negative one counted as 1.
  std::uint64_t product = 1;
  bool overflow = false, zero = false;
  // Negative entries are left out of the product, and a zero entry forces the product to 0 ahead
  // of any overflow.
  for (std::int32_t e : entries) {
    zero |= e == 0;
    if (e > 0) overflow |= __builtin_mul_overflow(product, static_cast<std::uint64_t>(e), &product);
  }
  if (zero) {
    product = 0;
  } else if (overflow) {
    ThrowSizeMismatch(size, entries);
  }
  ArrayShape shape(entries.begin(), entries.end());
  if (negatives == 1) {
    // Example: entries (2, -1) for size 6 give product 2 and infer 3; (0, -1) for size 0 has
    // product 0 and raises, since the unknown length cannot be fixed.
    if (product == 0 || size % product != 0) ThrowSizeMismatch(size, entries);
    shape[unknown] = size / product;
  } else if (product != size) {
    ThrowSizeMismatch(size, entries);
  }
  return shape;
}

PolyArray RavelPolyArray(const PolyArray& array) {
  const std::size_t size = array.size();
  return ReshapePolyArray(array, std::span<const std::size_t>(&size, 1), true);
}

void SetPolyArrayShape(PolyArray& array, std::span<const std::int32_t> entries) {
  const ArrayShape shape = CompleteReshapeShape(entries, array.size());
  // The array is reassigned only when the reshape succeeds; copying is refused, so the array keeps
  // sharing its block.
  array = ReshapePolyArray(array, shape, false);
}

}  // namespace libtavo
