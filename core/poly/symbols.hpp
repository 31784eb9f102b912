// The key of one polynomial term: the sorted list of variable indices of a monomial, with its hash
// cached. A variable raised to the power k stands k times in a row; the empty key is the constant.
//
// Layout (32 bytes, so a (key, coefficient) term takes 40): the cached hash, the size, the heap
// capacity (0 while the indices are inline) and a union of 4 inline indices and the heap pointer.
// Keys of degree up to 4 allocate nothing and copy as plain bytes; longer keys own a heap buffer of
// more than 4 indices. Assignment reuses an owned buffer that is large enough, so a key that reused a
// buffer may hold 4 or fewer indices on the heap.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace libtavo {

class VariableAllocator;

class Symbols {
 public:
  using index_type = std::uint32_t;
  static constexpr std::uint32_t kInline = 4;
  // Scratch list for assembling the indices of a key.
  using container_type = boost::container::small_vector<index_type, kInline>;
  using const_iterator = const index_type*;

  Symbols() noexcept = default;
  // Copies the indices, sorts them and computes the hash. Repeated indices stay repeated.
  Symbols(std::initializer_list<index_type> indices) : Symbols(indices.begin(), indices.size(), true) {}
  explicit Symbols(std::span<const index_type> indices) : Symbols(indices.data(), indices.size(), true) {}
  explicit Symbols(const container_type& indices, bool sort = true)
      : Symbols(indices.data(), indices.size(), sort) {}

  Symbols(const Symbols& other) : hash_(other.hash_), size_(other.size_), storage_(other.storage_) {
    if (other.capacity_ != 0) [[unlikely]]
      CopyFromHeap(other);
  }
  Symbols(Symbols&& other) noexcept
      : hash_(other.hash_), size_(other.size_), capacity_(other.capacity_), storage_(other.storage_) {
    // A moved-from inline key keeps its indices; a moved-from heap key becomes empty.
    if (other.capacity_ != 0) other.Release();
  }
  Symbols& operator=(const Symbols& other) {
    if ((capacity_ | other.capacity_) == 0) {
      hash_ = other.hash_;
      size_ = other.size_;
      storage_ = other.storage_;
    } else if (this != &other) {
      Assign(other.data(), other.size_, other.hash_);
    }
    return *this;
  }
  Symbols& operator=(Symbols&& other) noexcept {
    if (other.capacity_ == 0) {
      if (capacity_ == 0) {
        storage_ = other.storage_;
      } else {
        std::copy_n(other.storage_.inline_, other.size_, storage_.heap_);
      }
      hash_ = other.hash_;
      size_ = other.size_;
    } else if (this != &other) {
      if (capacity_ != 0) delete[] storage_.heap_;
      hash_ = other.hash_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      storage_ = other.storage_;
      other.Release();
    }
    return *this;
  }
  ~Symbols() {
    if (capacity_ != 0) delete[] storage_.heap_;
  }

  // Sorts the indices when `sort` is set, then recomputes the hash.
  void update_hash(bool sort);

  std::uint64_t hash() const noexcept { return hash_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Whether the indices live in an allocated buffer (the destructor then has work to do).
  bool on_heap() const noexcept { return capacity_ != 0; }
  const index_type* data() const noexcept { return capacity_ != 0 ? storage_.heap_ : storage_.inline_; }
  index_type operator[](std::size_t i) const noexcept { return data()[i]; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }

  void swap(Symbols& other) noexcept {
    std::swap(hash_, other.hash_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(storage_, other.storage_);
  }

  friend bool operator==(const Symbols& a, const Symbols& b) noexcept {
    return a.hash_ == b.hash_ && a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

  // The hash of an index list (in the order given).
  static std::uint64_t HashIndices(const index_type* indices, std::size_t n) noexcept {
    if (n == 0) return 0;
    if (n == 1) return Mix(indices[0]);
    if (n == 2) return Mix(indices[0] | static_cast<std::uint64_t>(indices[1]) << 32);
    return HashLongIndices(indices, n);
  }

 private:
  friend void multiply_symbols(const Symbols&, const Symbols&, const VariableAllocator&, Symbols&);

  union Storage {
    index_type inline_[kInline];
    index_type* heap_;
  };

  // Keys of up to two indices, the most common, are made here without a call.
  Symbols(const index_type* indices, std::size_t n, bool sort) {
    if (n > 2) {
      Construct(indices, n, sort);
      return;
    }
    size_ = static_cast<std::uint32_t>(n);
    if (n == 2) {
      const bool swap = sort && indices[1] < indices[0];
      storage_.inline_[0] = indices[swap ? 1 : 0];
      storage_.inline_[1] = indices[swap ? 0 : 1];
    } else if (n == 1) {
      storage_.inline_[0] = indices[0];
    }
    hash_ = HashIndices(storage_.inline_, n);
  }
  void Construct(const index_type* indices, std::size_t n, bool sort);

  static std::uint64_t Mix(std::uint64_t x) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  }
  static std::uint64_t HashLongIndices(const index_type* indices, std::size_t n) noexcept;

  index_type* mutable_data() noexcept { return capacity_ != 0 ? storage_.heap_ : storage_.inline_; }
  std::size_t capacity() const noexcept { return capacity_ != 0 ? capacity_ : kInline; }
  // Makes room for n indices (the old ones are dropped) and sets the size to n.
  index_type* Resize(std::size_t n);
  void Assign(const index_type* indices, std::size_t n, std::uint64_t hash);
  // The rest of the copy constructor when `other` is on the heap (the fields are copied already).
  void CopyFromHeap(const Symbols& other);
  void Release() noexcept {
    hash_ = 0;
    size_ = 0;
    capacity_ = 0;
  }

  std::uint64_t hash_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Storage storage_ = {};
};

static_assert(sizeof(Symbols) == 32);
static_assert(sizeof(std::pair<Symbols, double>) == 40);

inline void swap(Symbols& a, Symbols& b) noexcept { a.swap(b); }

// The key of the product of two monomials; the kinds of the variables, read from `allocator`, reduce
// the powers: Binary keeps one copy, Ising the count modulo 2, Integer and Real every copy.
Symbols multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator);
// The same, written into `result` (whose buffer is reused; a product of degree up to 4 never
// allocates); `result` must be neither a nor b.
void multiply_symbols(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, Symbols& result);

// The hasher of term maps: the cached hash, unchanged.
struct SymbolsHash {
  std::size_t operator()(const Symbols& s) const noexcept { return static_cast<std::size_t>(s.hash()); }
};

}  // namespace libtavo
