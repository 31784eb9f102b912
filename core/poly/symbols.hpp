// The key of one polynomial term: the sorted list of variable indices of a monomial, with its hash
// cached. A variable raised to the power k stands k times in a row; the empty key is the constant.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace libtavo {

class VariableAllocator;

class Symbols {
 public:
  using index_type = std::uint32_t;
  // Monomials of degree up to 4 stay inline.
  using container_type = boost::container::small_vector<index_type, 4>;
  using const_iterator = container_type::const_iterator;

  Symbols() noexcept = default;
  // Copies the indices, sorts them and computes the hash. Repeated indices stay repeated.
  Symbols(std::initializer_list<index_type> indices);
  explicit Symbols(std::span<const index_type> indices);
  explicit Symbols(container_type indices, bool sort = true);

  Symbols(const Symbols&) = default;
  Symbols(Symbols&& other) noexcept : indices_(std::move(other.indices_)), hash_(other.hash_) {}
  Symbols& operator=(const Symbols&) = default;
  Symbols& operator=(Symbols&& other) noexcept {
    indices_ = std::move(other.indices_);
    hash_ = other.hash_;
    return *this;
  }

  // Sorts the indices when `sort` is set, then recomputes the hash.
  void update_hash(bool sort);

  std::uint64_t hash() const noexcept { return hash_; }
  std::size_t size() const noexcept { return indices_.size(); }
  bool empty() const noexcept { return indices_.empty(); }
  index_type operator[](std::size_t i) const noexcept { return indices_[i]; }
  const_iterator begin() const noexcept { return indices_.begin(); }
  const_iterator end() const noexcept { return indices_.end(); }
  const index_type* data() const noexcept { return indices_.data(); }
  const container_type& indices() const noexcept { return indices_; }

  void swap(Symbols& other) noexcept;

  friend bool operator==(const Symbols& a, const Symbols& b) noexcept {
    return a.hash_ == b.hash_ && a.indices_.size() == b.indices_.size() &&
           (a.indices_.empty() || std::equal(a.indices_.begin(), a.indices_.end(), b.indices_.begin()));
  }

  // The hash of an index list (in the order given).
  static std::uint64_t HashIndices(const index_type* indices, std::size_t n) noexcept;

 private:
  friend void multiply_symbols(const Symbols&, const Symbols&, const VariableAllocator&, Symbols&);

  container_type indices_;
  std::uint64_t hash_ = 0;
};

inline void swap(Symbols& a, Symbols& b) noexcept { a.swap(b); }

// The key of the product of two monomials; the kinds of the variables, read from `allocator`, reduce
// the powers: Binary keeps one copy, Ising the count modulo 2, Integer and Real every copy.
Symbols multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator);
// The same, written into `result` (whose buffer is reused); `result` must be neither a nor b.
void multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, Symbols& result);

// The hasher of term maps: the cached hash, unchanged.
struct SymbolsHash {
  std::size_t operator()(const Symbols& s) const noexcept { return static_cast<std::size_t>(s.hash()); }
};

}  // namespace libtavo
