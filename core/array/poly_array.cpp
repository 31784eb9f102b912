/*
 * Counts, checks and lays out the elements of polynomial arrays, allocates and frees the blocks of
 * Poly that back them, and assigns one array to another. A block is a raw allocation whose
 * elements are built in place, owned by a shared pointer whose deleter destroys the elements and
 * frees the memory; arrays and views hold that owner, so a view keeps its source's block alive.
 * Element walks follow each array's own strides, so non-contiguous views are read and written in
 * place. Assignment first gives the target the value's shape (resizing or restriding it without
 * moving data) and then copies or moves the elements.
 */
#include "core/array/poly_array.hpp"

#include "core/array/strided_walk.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace libtavo {

// Any zero extent gives a count of 0 and success even when the extents before it overflowed:
// {2^40, 2^40, 0} gives 0 and true.
bool CheckedElementCount(std::span<const std::size_t> shape, std::size_t& count) noexcept {
  std::size_t n = 1;
  bool overflow = false;
  for (std::size_t extent : shape) {
    if (extent == 0) {
      count = 0;
      return true;
    }
    overflow |= __builtin_mul_overflow(n, extent, &n);
  }
  count = n;
  return !overflow;
}

std::size_t ElementCount(std::span<const std::size_t> shape) {
  std::size_t n = 0;
  if (!CheckedElementCount(shape, n)) throw BadArrayNewLength();
  return n;
}

void CheckArrayShape(std::span<const std::size_t> shape) {
  if (shape.size() > kMaxDims) {
    throw std::invalid_argument(
        fmt::format("maximum supported dimension for an ndarray is currently {}, found {}", kMaxDims, shape.size()));
  }
  // An empty shape holds no element to allocate, so its other extents are checked here (a non-empty
  // one too large is "bad array new length" where its block is made). Offsets and strides are
  // signed; an object element takes a pointer's bytes.
  if (std::find(shape.begin(), shape.end(), std::size_t{0}) == shape.end()) return;
  constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(void*);
  std::size_t n = 1;
  for (std::size_t extent : shape) {
    // Only the nonzero extents enter the product, so a shape such as {0, 2^62} is still refused.
    if (extent == 0) continue;
    if (__builtin_mul_overflow(n, extent, &n) || n > limit) {
      throw std::invalid_argument(
          "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    }
  }
}

ArrayStrides RowMajorStrides(std::span<const std::size_t> shape) {
  ArrayStrides strides(shape.size());
  std::ptrdiff_t p = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    // Axes of length 1 get stride 0. Shape {2, 1, 3} gives strides {3, 0, 1}.
    strides[i] = shape[i] == 1 ? 0 : p;
    p *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  return strides;
}

// Each Poly's allocator is detached before it is destroyed; consecutive Polys sharing one
// allocator have their references dropped in one call per run, and null allocators add nothing to
// a count.
void DestroyPolys(Poly* first, std::size_t n) noexcept {
  VariableAllocator* run = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    VariableAllocator* allocator = first[i].DetachAllocator();
    if (allocator != run) {
      if (count != 0) AllocatorPtr::DropReferences(run, count);
      run = allocator;
      count = 0;
    }
    count += allocator != nullptr;
    first[i].~Poly();
  }
  if (count != 0) AllocatorPtr::DropReferences(run, count);
}

namespace {

struct PolyBlockDeleter {
  std::size_t n;
  void operator()(Poly* p) const noexcept {
    DestroyPolys(p, n);
    ::operator delete(p);
  }
};

void CheckBlockLength(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Poly)) {
    throw BadArrayNewLength();
  }
}

}  // namespace

PolyBlock AllocatePolyBlock(std::size_t n) {
  CheckBlockLength(n);
  // At least one Poly's bytes are requested even for n == 0, so the block always has a distinct
  // address.
  Poly* p = static_cast<Poly*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(Poly)));
  std::uninitialized_default_construct_n(p, n);
  // Should the control block fail, the deleter frees the block.
  return PolyBlock(p, PolyBlockDeleter{n});
}

PolyBlockBuilder::PolyBlockBuilder(std::size_t n) : n_(n) {
  CheckBlockLength(n);
  begin_ = next_ = static_cast<Poly*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(Poly)));
}

PolyBlockBuilder::~PolyBlockBuilder() {
  if (!begin_) return;
  // Only the Polys already pushed, begin_ up to next_, are destroyed here; after finish begin_ is
  // null and nothing is done.
  CountRun();
  DestroyPolys(begin_, static_cast<std::size_t>(next_ - begin_));
  ::operator delete(begin_);
}

PolyBlock PolyBlockBuilder::finish() {
  CountRun();
  Poly* p = begin_;
  begin_ = next_ = nullptr;
  // The deleter destroys n_ Polys, so by now all n_ elements are expected to have been pushed.
  return PolyBlock(p, PolyBlockDeleter{n_});
}

PolyArray CreatePolyArray(const ArrayShape& shape) {
  CheckArrayShape(shape);
  return CreateArrayOnBlock(AllocatePolyBlock(ElementCount(shape)), shape);
}

PolyArray CreatePolyArray(ArrayShape&& shape) { return CreatePolyArray(static_cast<const ArrayShape&>(shape)); }

PolyArray CreatePolyArrayOnBlock(PolyBlock&& block, const ArrayShape& shape) {
  CheckArrayShape(shape);
  return CreateArrayOnBlock(std::move(block), shape);
}

PolyArray CreatePolyArrayOnBlock(PolyBlock&& block, std::span<const std::size_t> shape) {
  return CreatePolyArrayOnBlock(std::move(block), ArrayShape(shape.begin(), shape.end()));
}

PolyArray CopyPolyArray(const PolyArray& src, bool flatten) {
  const std::size_t n = src.size();
  PolyBlockBuilder out(n);
  const Poly* in = src.data();
  // The copy is written densely in a new block whatever the source's strides, so the result is
  // contiguous.
  ForEachOffset(src.shape(), src.strides().data(), [&](std::ptrdiff_t offset) { out.push(in[offset]); });
  if (flatten) return CreatePolyArrayOnBlock(out.finish(), ArrayShape{n});
  return CreatePolyArrayOnBlock(out.finish(), src.shape());
}

namespace detail {

PolyArray MakePolyArrayView(const PolyArray& source, Poly* data, ArrayShape shape, ArrayStrides strides) {
  CheckArrayShape(shape);
  const std::size_t n = ElementCount(shape);
  // The view points into source's block and shares its owner, so the block outlives the source
  // while the view lives.
  return PolyArray(PolyStorage(data, n, source.storage().owner()), shape, strides);
}

}  // namespace detail

bool IsRowMajorContiguous(const PolyArray& a) noexcept {
  if (a.size() == 0) return true;
  std::ptrdiff_t p = 1;
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  for (std::size_t i = shape.size(); i-- > 0;) {
    // Axes of length 1 are skipped, so any stride on them is accepted; shape {2, 3} with strides
    // {3, 1} is contiguous.
    if (shape[i] != 1 && strides[i] != p) return false;
    p *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  return true;
}

bool NoCopyReshapeStrides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                          std::span<const std::size_t> new_shape, ArrayStrides& new_strides) {
  std::size_t old_count = 0, new_count = 0;
  if (!CheckedElementCount(shape, old_count) || !CheckedElementCount(new_shape, new_count) || old_count != new_count) {
    return false;
  }
  if (new_count == 0) {
    new_strides = RowMajorStrides(new_shape);
    return true;
  }
  // The axes of length 1 carry no information.
  std::vector<std::size_t> old_dims;
  std::vector<std::ptrdiff_t> old_strides;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1) {
      old_dims.push_back(shape[i]);
      old_strides.push_back(strides[i]);
    }
  }
  new_strides.assign(new_shape.size(), 0);
  const std::size_t old_nd = old_dims.size(), new_nd = new_shape.size();
  std::size_t oi = 0, oj = 1, ni = 0, nj = 1;
  // Old and new axes are grouped into runs with equal products of extents. Old {2, 3, 4} with
  // strides {12, 4, 1} to new {6, 4}: old axes {2, 3} match new 6, 12 == 3 * 4 makes them one run,
  // the new stride is 4; then 4 matches 4 with stride 1, giving {4, 1}.
  while (ni < new_nd && oi < old_nd) {
    std::size_t np = new_shape[ni], op = old_dims[oi];
    while (np != op) {
      if (np < op) {
        np *= new_shape[nj++];
      } else {
        op *= old_dims[oj++];
      }
    }
    // The old axes oi..oj-1 must form one contiguous run.
    for (std::size_t ok = oi; ok + 1 < oj; ++ok) {
      if (old_strides[ok] != static_cast<std::ptrdiff_t>(old_dims[ok + 1]) * old_strides[ok + 1]) return false;
    }
    // The innermost new axis of a group takes the innermost old stride; each outer one is its
    // inner neighbour's stride times that neighbour's extent.
    new_strides[nj - 1] = old_strides[oj - 1];
    for (std::size_t nk = nj - 1; nk > ni; --nk) {
      new_strides[nk - 1] = new_strides[nk] * static_cast<std::ptrdiff_t>(new_shape[nk]);
    }
    ni = nj++;
    oi = oj++;
  }
  for (std::size_t i = 0; i < new_nd; ++i) {
    // New axes of length 1 get stride 0, as RowMajorStrides gives them.
    if (new_shape[i] == 1) new_strides[i] = 0;
  }
  return true;
}

namespace {

// Gives the target value's shape (see AssignPolyArray); the target is unchanged on failure.
void TakeShape(PolyArray& target, const PolyArray& value) {
  if (target.size() != value.size()) throw std::runtime_error(kStorageNotResizeable);
  if (std::equal(target.shape().begin(), target.shape().end(), value.shape().begin(), value.shape().end())) return;
  // A contiguous target can take any shape of the same size as a row-major layout over the same
  // memory.
  if (IsRowMajorContiguous(target)) {
    target.resize(value.shape(), xt::layout_type::row_major);
    return;
  }
  ArrayStrides strides;
  if (!NoCopyReshapeStrides(target.shape(), target.strides(), value.shape(), strides)) {
    throw std::runtime_error(kStorageNotResizeable);
  }
  target.resize(value.shape(), strides);
}

bool SharesBlock(const PolyArray& a, const PolyArray& b) noexcept {
  // A null owner never counts as shared.
  return a.storage().owner() && a.storage().owner() == b.storage().owner();
}

template <class Move>
void CopyElements(PolyArray& target, Move&& move_or_copy, const PolyArray& value) {
  Poly* out = target.data();
  const Poly* in = value.data();
  // The target and the value are walked together in row-major order of the target's shape, each by
  // its own strides; the value already has that shape, as TakeShape ran first.
  ForEachRowMajor<2>(target.shape(), {target.strides().data(), value.strides().data()},
                     [&](const std::array<std::ptrdiff_t, 2>& o) { move_or_copy(out[o[0]], in[o[1]]); });
}

}  // namespace

void AssignPolyArray(PolyArray& target, const PolyArray& value) {
  // Two arrays on one block with different sizes are left to TakeShape, which throws.
  if (SharesBlock(target, value) && target.size() == value.size()) {
    // The source may overlap the target: copy it out first.
    AssignPolyArray(target, CopyPolyArray(value, false));
    return;
  }
  TakeShape(target, value);
  CopyElements(target, [](Poly& out, const Poly& in) { out = in; }, value);
}

void AssignPolyArray(PolyArray& target, PolyArray&& value) {
  // Elements are moved only out of a block that no other array sees.
  if (SharesBlock(target, value) || value.storage().owner().use_count() != 1) {
    AssignPolyArray(target, static_cast<const PolyArray&>(value));
    return;
  }
  TakeShape(target, value);
  // The value's elements are reached through a const pointer; the const_cast allows the move,
  // which is allowed because no other array holds its block.
  CopyElements(target, [](Poly& out, const Poly& in) { out = std::move(const_cast<Poly&>(in)); }, value);
}

}  // namespace libtavo
