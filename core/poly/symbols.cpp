#include "core/poly/symbols.hpp"

#include "core/poly/variable.hpp"

#include <algorithm>

namespace libtavo {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline std::uint64_t Mix(std::uint64_t x) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * kGolden;
  return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

}  // namespace

std::uint64_t Symbols::HashIndices(const index_type* indices, std::size_t n) noexcept {
  if (n == 0) return 0;
  if (n == 1) return Mix(indices[0]);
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

Symbols::Symbols(std::initializer_list<index_type> indices) : indices_(indices.begin(), indices.end()) {
  update_hash(true);
}

Symbols::Symbols(std::span<const index_type> indices) : indices_(indices.begin(), indices.end()) {
  update_hash(true);
}

Symbols::Symbols(container_type indices, bool sort) : indices_(std::move(indices)) { update_hash(sort); }

void Symbols::update_hash(bool sort) {
  if (sort) std::sort(indices_.begin(), indices_.end());
  hash_ = HashIndices(indices_.data(), indices_.size());
}

void Symbols::swap(Symbols& other) noexcept {
  indices_.swap(other.indices_);
  std::swap(hash_, other.hash_);
}

void multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, Symbols& result) {
  if (a.empty() || b.empty()) {
    result = a.empty() ? b : a;
    return;
  }
  auto& out = result.indices_;
  out.clear();
  if (a.size() + b.size() > out.capacity()) out.reserve(a.size() + b.size());
  if (a.size() == 1 && b.size() == 1) {
    // The common quadratic case: two distinct indices in order, or one index squared.
    const Symbols::index_type x = a[0], y = b[0];
    if (x != y) {
      out.push_back(std::min(x, y));
      out.push_back(std::max(x, y));
    } else {
      switch (allocator.type_of(x)) {
        case VariableType::Binary: out.push_back(x); break;
        case VariableType::Ising: break;
        default: out.push_back(x), out.push_back(x); break;
      }
    }
  } else {
    auto ia = a.begin(), ea = a.end();
    auto ib = b.begin(), eb = b.end();
    while (ia != ea || ib != eb) {
      const Symbols::index_type c = ia == ea ? *ib : ib == eb ? *ia : std::min(*ia, *ib);
      std::size_t n = 0;
      while (ia != ea && *ia == c) ++ia, ++n;
      while (ib != eb && *ib == c) ++ib, ++n;
      // A single copy stays single whatever the kind.
      if (n > 1) {
        switch (allocator.type_of(c)) {
          case VariableType::Binary: n = 1; break;
          case VariableType::Ising: n %= 2; break;
          default: break;
        }
      }
      for (; n > 0; --n) out.push_back(c);
    }
  }
  result.hash_ = Symbols::HashIndices(out.data(), out.size());
}

Symbols multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator) {
  Symbols result;
  multiply_symbols(a, b, allocator, result);
  return result;
}

}  // namespace libtavo
