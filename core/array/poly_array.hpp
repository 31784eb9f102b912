// PolyArray: an n-dimensional strided array of polynomials over a shared block of Poly elements.
//
// Every array made by a factory here is contiguous and row-major (an axis of length 1 has stride 0)
// and holds one share of its block. A value copy shares the block; a view has its own shape,
// strides and data pointer into the block and also holds a share, so a view keeps the block alive.
// Element counts are products of shapes checked for overflow; positions are 64-bit.
#pragma once

#include "core/array/block_buffer.hpp"
#include "core/array/strided_walk.hpp"
#include "core/poly/poly.hpp"

#include <xtensor/xarray.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <typeinfo>
#include <vector>

namespace libtavo {

using ArrayShape = std::vector<std::size_t>;
using ArrayStrides = std::vector<std::ptrdiff_t>;
// A strided array over a shared block of T (one allocation holding the count and the elements).
template <class T>
using SharedBlockArray = xt::xarray_adaptor<BlockBuffer<T, std::shared_ptr<T[]>>, xt::layout_type::dynamic,
                                            ArrayShape, xt::xtensor_expression_tag>;

using PolyBlock = std::shared_ptr<Poly[]>;
using PolyStorage = BlockBuffer<Poly, PolyBlock>;
using PolyArray = SharedBlockArray<Poly>;

// Allocation failures of element blocks: "bad array new length" (Python MemoryError).
class BadArrayNewLength : public std::bad_array_new_length {
 public:
  const char* what() const noexcept override { return "bad array new length"; }
};

// A polynomial used as a number: "bad cast" (Python RuntimeError).
class BadCast : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// The product of the extents (1 for the empty shape); BadArrayNewLength when it overflows.
std::size_t ElementCount(std::span<const std::size_t> shape);
// The product, or false when it overflows.
bool CheckedElementCount(std::span<const std::size_t> shape, std::size_t& count) noexcept;
// The most dimensions an array may have (NumPy's limit).
inline constexpr std::size_t kMaxDims = 64;
// Refuses a shape NumPy would refuse: more than kMaxDims axes ("maximum supported dimension for an
// ndarray is currently 64, found {}") or, for an empty shape, extents whose product, zero extents
// left out, overflows an object array's byte size ("array is too big; ..."). Both are
// invalid-argument errors.
void CheckArrayShape(std::span<const std::size_t> shape);
// Row-major strides in elements; an axis of length 1 gets stride 0.
ArrayStrides RowMajorStrides(std::span<const std::size_t> shape);

// A block of n zero polynomials in one allocation; BadArrayNewLength when n elements cannot be
// represented in bytes.
PolyBlock AllocatePolyBlock(std::size_t n);

// Builds a block of n polynomials in place, one copy after another (no zero polynomials written
// first). Destroying an unfinished builder destroys what it built.
class PolyBlockBuilder {
 public:
  explicit PolyBlockBuilder(std::size_t n);
  PolyBlockBuilder(const PolyBlockBuilder&) = delete;
  PolyBlockBuilder& operator=(const PolyBlockBuilder&) = delete;
  ~PolyBlockBuilder();

  void push(const Poly& p) {
    new (next_) Poly(p, Poly::UncountedCopy{});
    ++next_;
    // The copies' allocator references are counted once per run of one allocator.
    VariableAllocator* allocator = p.allocator().get();
    if (allocator != run_) {
      CountRun();
      run_ = allocator;
    }
    run_count_ += allocator != nullptr;
  }
  // Takes p over, with its allocator reference.
  void push(Poly&& p) noexcept {
    new (next_) Poly(std::move(p));
    ++next_;
  }
  // The block, once all n polynomials are pushed.
  PolyBlock finish();

 private:
  void CountRun() noexcept {
    if (run_count_ != 0) AllocatorPtr::AddReferences(run_, run_count_);
    run_count_ = 0;
  }

  Poly* begin_;
  Poly* next_;
  std::size_t n_;
  VariableAllocator* run_ = nullptr;
  std::size_t run_count_ = 0;
};

// Destroys n polynomials, dropping their allocator references once per run of one allocator.
void DestroyPolys(Poly* first, std::size_t n) noexcept;

// An owning row-major array over `block`, which holds exactly ElementCount(shape) elements.
template <class T>
SharedBlockArray<T> CreateArrayOnBlock(std::shared_ptr<T[]>&& block, const ArrayShape& shape) {
  const std::size_t n = ElementCount(shape);
  T* data = block.get();
  return SharedBlockArray<T>(BlockBuffer<T, std::shared_ptr<T[]>>(data, n, std::move(block)), shape,
                             xt::layout_type::row_major);
}

// A new block of zero polynomials and an owning row-major array of that shape over it.
PolyArray CreatePolyArray(const ArrayShape& shape);
PolyArray CreatePolyArray(ArrayShape&& shape);
// CreateArrayOnBlock for polynomials.
PolyArray CreatePolyArrayOnBlock(PolyBlock&& block, const ArrayShape& shape);
PolyArray CreatePolyArrayOnBlock(PolyBlock&& block, std::span<const std::size_t> shape);
template <class S>
PolyArray CreatePolyArrayOnBlock(PolyBlock&& block, const S& shape) {
  return CreatePolyArrayOnBlock(std::move(block), ArrayShape(shape.begin(), shape.end()));
}
// A deep copy into a new contiguous block, in row-major order of src's indices; shape [n] when
// `flatten` is set.
PolyArray CopyPolyArray(const PolyArray& src, bool flatten);

namespace detail {
// A view of `source`'s block: `data` points into it; shares the block.
PolyArray MakePolyArrayView(const PolyArray& source, Poly* data, ArrayShape shape, ArrayStrides strides);
}  // namespace detail

// A view over the elements of a PolyArray or of a strided xtensor view of one; no element is copied.
template <class E>
PolyArray CreatePolyArrayView(E& e) {
  if constexpr (std::is_same_v<std::remove_const_t<E>, PolyArray>) {
    return detail::MakePolyArrayView(e, const_cast<Poly*>(e.data()), ArrayShape(e.shape().begin(), e.shape().end()),
                                     ArrayStrides(e.strides().begin(), e.strides().end()));
  } else {
    auto& source = e.expression();
    Poly* data = const_cast<Poly*>(source.data()) + static_cast<std::ptrdiff_t>(e.data_offset());
    return detail::MakePolyArrayView(source, data, ArrayShape(e.shape().begin(), e.shape().end()),
                                     ArrayStrides(e.strides().begin(), e.strides().end()));
  }
}

// Whether the strides are the row-major strides of the shape (axes of length 1 ignored).
bool IsRowMajorContiguous(const PolyArray& a) noexcept;

// The strides that let the elements of an array of (shape, strides) be read in row-major order as
// an array of new_shape without copying, or false when that is impossible. Same element count.
bool NoCopyReshapeStrides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                          std::span<const std::size_t> new_shape, ArrayStrides& new_strides);

// Assigns a computed array to an existing one (the in-place operators with an array operand).
// Another element count throws "xbuffer_storage not resizeable" before anything changes. The target
// takes value's shape when it differs (with strides that keep addressing its own elements; a view
// whose elements cannot be seen in that shape is refused with the same error, unchanged), then
// every element is copied in row-major order. Only the viewed elements of the target are written.
void AssignPolyArray(PolyArray& target, const PolyArray& value);
// As above; moves the elements out of `value` when no other array shares its block.
void AssignPolyArray(PolyArray& target, PolyArray&& value);

// A new owning array of a's shape whose element at each index is f(a's element there), computed
// in row-major order of a's indices.
template <class F>
PolyArray TransformPolyArray(const PolyArray& a, F&& f) {
  PolyBlock block = AllocatePolyBlock(a.size());
  Poly* out = block.get();
  const Poly* in = a.data();
  ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { *out++ = f(in[offset]); });
  return CreatePolyArrayOnBlock(std::move(block), a.shape());
}

// Calls f(element) for each element of a in row-major order of its indices.
template <class F>
void ForEachElement(PolyArray& a, F&& f) {
  Poly* data = a.data();
  ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { f(data[offset]); });
}

// The element at all indices 0 (the only element of a size-1 array).
inline Poly& FirstElement(PolyArray& a) noexcept { return *a.data(); }
inline const Poly& FirstElement(const PolyArray& a) noexcept { return *a.data(); }

}  // namespace libtavo
