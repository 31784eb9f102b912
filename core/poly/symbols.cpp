#include "core/poly/symbols.hpp"

#include "core/poly/variable.hpp"

#include <algorithm>

namespace libtavo {
std::uint64_t Symbols::HashLongIndices(const index_type* indices, std::size_t n) noexcept {
  auto word = [&](std::size_t j) {
    const std::uint64_t low = indices[2 * j];
    const std::uint64_t high = 2 * j + 1 < n ? static_cast<std::uint64_t>(indices[2 * j + 1]) << 32 : 0;
    return low | high;
  };
  std::uint64_t h = Mix(word(0));
  const std::size_t words = (n + 1) / 2;
  for (std::size_t j = 1; j < words; ++j) h ^= (h << 6) + (h >> 2) + 0x517CC1B727220A95ull + Mix(word(j));
  return h;
}

void Symbols::Construct(const index_type* indices, std::size_t n, bool sort) {
  std::copy_n(indices, n, Resize(n));
  update_hash(sort);
}

Symbols::index_type* Symbols::Resize(std::size_t n) {
  if (n > capacity()) {
    if (capacity_ != 0) delete[] storage_.heap_;
    capacity_ = 0;
    size_ = 0;
    storage_.heap_ = new index_type[n];
    capacity_ = static_cast<std::uint32_t>(n);
  }
  size_ = static_cast<std::uint32_t>(n);
  return mutable_data();
}

void Symbols::Assign(const index_type* indices, std::size_t n, std::uint64_t hash) {
  std::copy_n(indices, n, Resize(n));
  hash_ = hash;
}

void Symbols::CopyFromHeap(const Symbols& other) {
  if (size_ <= kInline) {
    std::copy_n(other.storage_.heap_, size_, storage_.inline_);
  } else {
    storage_.heap_ = new index_type[size_];
    capacity_ = size_;
    std::copy_n(other.storage_.heap_, size_, storage_.heap_);
  }
}

void Symbols::update_hash(bool sort) {
  index_type* p = mutable_data();
  if (sort) std::sort(p, p + size_);
  hash_ = HashIndices(p, size_);
}

namespace {

// Merges the sorted indices of a and b, reducing the powers by kind, and passes each index of the
// product, in order, to `emit`.
template <class Emit>
void MergeProduct(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, Emit&& emit) {
  using index_type = Symbols::index_type;
  if (a.size() == 1 && b.size() == 1) {
    // The common quadratic case: two distinct indices in order, or one index squared.
    const index_type x = a[0], y = b[0];
    if (x != y) {
      emit(std::min(x, y));
      emit(std::max(x, y));
    } else {
      switch (allocator.type_of(x)) {
        case VariableType::Binary: emit(x); break;
        case VariableType::Ising: break;
        default: emit(x), emit(x); break;
      }
    }
    return;
  }
  const index_type *ia = a.begin(), *ea = a.end();
  const index_type *ib = b.begin(), *eb = b.end();
  while (ia != ea || ib != eb) {
    const index_type c = ia == ea ? *ib : ib == eb ? *ia : std::min(*ia, *ib);
    std::size_t k = 0;
    while (ia != ea && *ia == c) ++ia, ++k;
    while (ib != eb && *ib == c) ++ib, ++k;
    // A single copy stays single whatever the kind.
    if (k > 1) {
      switch (allocator.type_of(c)) {
        case VariableType::Binary: k = 1; break;
        case VariableType::Ising: k %= 2; break;
        default: break;
      }
    }
    for (; k > 0; --k) emit(c);
  }
}

std::size_t WriteProduct(const Symbols& a, const Symbols& b, const VariableAllocator& allocator,
                         Symbols::index_type* out) {
  std::size_t n = 0;
  MergeProduct(a, b, allocator, [&](Symbols::index_type c) { out[n++] = c; });
  return n;
}

}  // namespace

void multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, Symbols& result) {
  if (a.empty() || b.empty()) {
    result = a.empty() ? b : a;
    return;
  }
  // The product has at most a.size() + b.size() indices, often fewer, and `result` grows only to the
  // true size: a bound beyond its room is merged on the stack and copied, or, when even that is too
  // small, counted first.
  constexpr std::size_t kStack = 32;
  const std::size_t bound = a.size() + b.size();
  std::size_t n;
  if (bound <= result.capacity()) {
    n = WriteProduct(a, b, allocator, result.mutable_data());
    result.size_ = static_cast<std::uint32_t>(n);
  } else if (bound <= kStack) {
    Symbols::index_type stack[kStack];
    n = WriteProduct(a, b, allocator, stack);
    std::copy_n(stack, n, result.Resize(n));
  } else {
    n = 0;
    MergeProduct(a, b, allocator, [&](Symbols::index_type) { ++n; });
    WriteProduct(a, b, allocator, result.Resize(n));
  }
  result.hash_ = Symbols::HashIndices(result.data(), n);
}

Symbols multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator) {
  Symbols result;
  multiply_symbols(a, b, allocator, result);
  return result;
}

}  // namespace libtavo
