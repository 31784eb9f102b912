#include "core/poly/term_map.hpp"

#include "core/poly/poly.hpp"

#include <tsl/ordered_map.h>

#include <algorithm>

namespace libtavo {

namespace {

using Map =
    tsl::ordered_map<Symbols, double, SymbolsHash, std::equal_to<Symbols>, std::allocator<Term>, std::vector<Term>>;

// tsl keeps its bucket array private. Names in an explicit instantiation are not access-checked, so
// these instantiations hand out pointers to the members that prefetching needs.
template <auto Member, class Tag>
struct Expose {
  friend constexpr auto Get(Tag) { return Member; }
};
struct HtTag {
  friend constexpr auto Get(HtTag);
};
template struct Expose<&Map::m_ht, HtTag>;
using Ht = std::remove_reference_t<decltype(std::declval<Map&>().*Get(HtTag{}))>;
struct BucketsTag {
  friend constexpr auto Get(BucketsTag);
};
template struct Expose<&Ht::m_buckets, BucketsTag>;
struct MaskTag {
  friend constexpr auto Get(MaskTag);
};
template struct Expose<&Ht::m_hash_mask, MaskTag>;

}  // namespace

struct TermMap::Big {
  Map map;
};

void TermMap::prefetch(std::uint64_t hash) const noexcept {
  if (!big_) return;
  const Ht& ht = big_->map.*Get(HtTag{});
  __builtin_prefetch(ht.*Get(BucketsTag{}) + (hash & ht.*Get(MaskTag{})));
}

void TermMap::add_terms(const Term* first, const Term* last, bool negate) {
  constexpr std::ptrdiff_t kAhead = TermAdder::kDepth;
  const std::ptrdiff_t n = last - first;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (big_ && i + kAhead < n) prefetch(first[i + kAhead].first.hash());
    const double c = negate ? -first[i].second : first[i].second;
    if (!IsZero(c)) add(first[i].first, c);
  }
}

Term& TermAdder::NextSlot() {
  if (!ring_) ring_.emplace();
  if (count_ == kDepth) {
    Term& oldest = (*ring_)[head_];
    map_.add(std::move(oldest.first), oldest.second);
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  return (*ring_)[(head_ + count_) % kDepth];
}

void TermAdder::add(Symbols&& key, double c) {
  if (count_ == 0 && !map_.big_) {
    map_.add(std::move(key), c);
    return;
  }
  Term& slot = NextSlot();
  slot.first = std::move(key);
  slot.second = c;
  map_.prefetch(slot.first.hash());
  ++count_;
}

void TermAdder::add_product(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, double c) {
  if (count_ == 0 && !map_.big_) {
    map_.add(multiply_symbols(a, b, allocator), c);
    return;
  }
  Term& slot = NextSlot();
  multiply_symbols(a, b, allocator, slot.first);
  slot.second = c;
  map_.prefetch(slot.first.hash());
  ++count_;
}

void TermAdder::flush() {
  for (; count_ > 0; --count_, head_ = (head_ + 1) % kDepth) {
    Term& oldest = (*ring_)[head_];
    map_.add(std::move(oldest.first), oldest.second);
  }
}

TermMap::TermMap(const TermMap& other) : small_(other.small_), stamp_(0) {
  if (other.big_) big_ = new Big(*other.big_);
}

TermMap& TermMap::operator=(const TermMap& other) {
  if (this == &other) return *this;
  TermMap copy(other);
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  swap(copy);
  stamp_ = stamp;
  return *this;
}

TermMap& TermMap::operator=(TermMap&& other) noexcept {
  if (this == &other) return *this;
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  DestroyBig();
  small_ = std::move(other.small_);
  other.small_.clear();
  big_ = std::exchange(other.big_, nullptr);
  stamp_ = stamp;
  ++other.stamp_;
  return *this;
}

TermMap::~TermMap() { DestroyBig(); }

void TermMap::DestroyBig() noexcept {
  delete big_;
  big_ = nullptr;
}

void TermMap::swap(TermMap& other) noexcept {
  small_.swap(other.small_);
  std::swap(big_, other.big_);
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  stamp_ = other.stamp_ = stamp;
}

std::size_t TermMap::BigSize() const noexcept { return big_->map.size(); }

const Term* TermMap::BigData() const noexcept { return big_->map.values_container().data(); }

std::size_t TermMap::FindSmall(const Symbols& key) const noexcept {
  const std::uint64_t h = key.hash();
  const Term* data = small_.data();
  const std::size_t n = small_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i].first.hash() == h && data[i].first == key) return i;
  }
  return npos;
}

std::size_t TermMap::find(const Symbols& key) const noexcept {
  if (!big_) return FindSmall(key);
  auto it = big_->map.find(key);
  return it == big_->map.end() ? npos : static_cast<std::size_t>(it - big_->map.begin());
}

void TermMap::MakeBig(std::size_t capacity) {
  auto big = std::make_unique<Big>();
  big->map.reserve(std::max(capacity, 2 * kSmallTerms));
  for (Term& term : small_) big->map.insert(std::move(term));
  std::vector<Term>().swap(small_);
  big_ = big.release();
}

template <class K>
void TermMap::AddImpl(K&& key, double c) {
  if (!big_) {
    const std::size_t pos = FindSmall(key);
    if (pos != npos) {
      double& coef = small_[pos].second;
      coef += c;
      if (IsZero(coef)) erase_at(pos);
      return;
    }
    if (small_.size() < kSmallTerms) {
      small_.emplace_back(std::forward<K>(key), c);
      ++stamp_;
      return;
    }
    MakeBig(2 * kSmallTerms);
  }
  auto [it, inserted] = big_->map.try_emplace(std::forward<K>(key), c);
  if (inserted) {
    ++stamp_;
    return;
  }
  double& coef = it.value();
  coef += c;
  if (IsZero(coef)) {
    big_->map.unordered_erase(it);
    ++stamp_;
  }
}

void TermMap::add(const Symbols& key, double c) { AddImpl(key, c); }
void TermMap::add(Symbols&& key, double c) { AddImpl(std::move(key), c); }

void TermMap::append_new(Symbols&& key, double c) {
  ++stamp_;
  if (!big_) {
    if (small_.size() < kSmallTerms) {
      small_.emplace_back(std::move(key), c);
      return;
    }
    MakeBig(2 * kSmallTerms);
  }
  big_->map.emplace(std::move(key), c);
}

void TermMap::append_new(const Symbols& key, double c) { append_new(Symbols(key), c); }

void TermMap::erase_at(std::size_t pos) {
  ++stamp_;
  if (big_) {
    big_->map.unordered_erase(big_->map.nth(pos));
    return;
  }
  if (pos + 1 != small_.size()) small_[pos] = std::move(small_.back());
  small_.pop_back();
}

void TermMap::clear() noexcept {
  ++stamp_;
  DestroyBig();
  small_.clear();
}

void TermMap::reserve(std::size_t n) {
  if (big_) {
    big_->map.reserve(n);
  } else if (n > kSmallTerms) {
    MakeBig(n);
  } else {
    small_.reserve(n);
  }
}

}  // namespace libtavo
