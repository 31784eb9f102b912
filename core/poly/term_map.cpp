#include "core/poly/term_map.hpp"

#include "core/poly/poly.hpp"
#include "core/runtime/block_memory.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/runtime/thread_scratch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace libtavo {

namespace {

constexpr std::uint64_t kPosMask = 0xffffffffu;
// Positions are stored + 1 in 32 bits and the index has at most 2^32 slots.
constexpr std::size_t kMaxTerms = std::size_t{1} << 31;
constexpr std::uint32_t kMinBits = 4;
// Below this many terms a copy or an index is made on the calling thread alone.
constexpr std::size_t kParallelTerms = std::size_t{1} << 15;
// Sums of at least this many terms are built in bulk (BulkSum).
constexpr std::size_t kBulkTerms = std::size_t{1} << 15;

inline std::uint64_t MakeSlot(std::uint64_t hash, std::size_t pos) noexcept { return (hash & ~kPosMask) | (pos + 1); }
inline std::size_t SlotPos(std::uint64_t slot) noexcept { return static_cast<std::size_t>(slot & kPosMask) - 1; }
inline bool SameHigh(std::uint64_t slot, std::uint64_t hash) noexcept { return ((slot ^ hash) >> 32) == 0; }

[[noreturn]] void TooManyTerms() { throw std::length_error("too many terms in one polynomial"); }

// The slot count for n terms: load at most 3/4.
std::uint32_t BitsFor(std::size_t n) {
  if (n > kMaxTerms) TooManyTerms();
  std::uint32_t bits = kMinBits;
  while ((std::size_t{3} << bits) / 4 < n) ++bits;
  return bits;
}

// Writes to fresh memory fault page by page; large blocks are written in 1 MiB blocks on the worker pool,
// so the faults are taken in parallel.
void ParallelWrite(void* out, const void* in, std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  auto* o = static_cast<char*>(out);
  const auto* i = static_cast<const char*>(in);
  ParallelFor((bytes + kBlock - 1) / kBlock, [&](std::size_t k) {
    const std::size_t first = k * kBlock, n = std::min(kBlock, bytes - first);
    if (i) {
      std::memcpy(o + first, i + first, n);
    } else {
      std::memset(o + first, 0, n);
    }
  });
}

// An index of 2^bits slots, all empty; the word before the slots holds `bits`. Zeroed by writing (a
// block may be reused; fresh pages of a zeroed mapping would map the shared zero page on the first
// probe's read and fault again on the first write), on the worker pool when `pool` is set.
std::uint64_t* AllocateSlots(std::uint32_t bits, bool pool = true) {
  const std::size_t bytes = (std::size_t{1} << bits) * sizeof(std::uint64_t);
  auto* slots = static_cast<std::uint64_t*>(AllocateBlock(bytes + sizeof(std::uint64_t))) + 1;
  slots[-1] = bits;
  if (pool) {
    ParallelWrite(slots, nullptr, bytes);
  } else {
    std::memset(slots, 0, bytes);
  }
  return slots;
}

std::uint32_t SlotBits(const std::uint64_t* slots) noexcept { return static_cast<std::uint32_t>(slots[-1]); }

void FreeSlots(std::uint64_t* slots) noexcept {
  if (slots) FreeBlock(slots - 1);
}

struct SlotsDeleter {
  void operator()(std::uint64_t* slots) const noexcept { FreeSlots(slots); }
};
using OwnedSlots = std::unique_ptr<std::uint64_t, SlotsDeleter>;

// Term storage: a header with the count of maps holding it (1 here) and no index, then room for n
// terms.
Term* AllocateTerms(std::size_t n) {
  if (n > kMaxTerms) TooManyTerms();
  char* block = static_cast<char*>(AllocateBlock(TermMap::kHeader + n * sizeof(Term)));
  std::memset(block, 0, TermMap::kHeader);
  new (block) std::atomic<std::uint32_t>(1);
  new (block + 8) std::atomic<std::uint64_t*>(nullptr);
  return reinterpret_cast<Term*>(block + TermMap::kHeader);
}

void FreeTerms(Term* data) noexcept {
  if (data) FreeBlock(reinterpret_cast<char*>(data) - TermMap::kHeader);
}

// Copy-constructs [first, first + n) into raw storage; on an error destroys what it made. True when
// a key owns an allocation.
bool CopyConstruct(const Term* first, std::size_t n, Term* out) {
  std::size_t made = 0;
  bool heap = false;
  try {
    for (; made < n; ++made) heap |= (new (out + made) Term(first[made]))->first.on_heap();
  } catch (...) {
    std::destroy_n(out, made);
    throw;
  }
  return heap;
}

bool CopyConstructParallel(const Term* first, std::size_t n, Term* out) {
  if (n < kParallelTerms) return CopyConstruct(first, n, out);
  constexpr std::size_t kBlock = std::size_t{1} << 14;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  auto done = std::make_unique<std::atomic<bool>[]>(blocks);
  std::atomic<bool> heap{false};
  try {
    ParallelFor(blocks, [&](std::size_t b) {
      const std::size_t begin = b * kBlock;
      if (CopyConstruct(first + begin, std::min(kBlock, n - begin), out + begin)) heap.store(true, std::memory_order_relaxed);
      done[b].store(true, std::memory_order_relaxed);
    });
  } catch (...) {
    for (std::size_t b = 0; b < blocks; ++b)
      if (done[b].load(std::memory_order_relaxed)) std::destroy_n(out + b * kBlock, std::min(kBlock, n - b * kBlock));
    throw;
  }
  return heap.load();
}

// Puts slot s into an index of 2^bits slots by linear probing from its home.
inline void PutSlot(std::uint64_t* table, std::uint32_t bits, std::uint64_t s) noexcept {
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  std::size_t i = s >> (64 - bits);
  while (table[i] != 0) i = (i + 1) & mask;
  table[i] = s;
}

// Puts the slots of terms [0, n) into an index of 2^bits slots, with the slots of keys a few terms
// ahead fetched.
void PutSlots(std::uint64_t* table, std::uint32_t bits, const Term* data, std::size_t n) noexcept {
  constexpr std::size_t kAhead = 16;
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (pos + kAhead < n) __builtin_prefetch(table + (data[pos + kAhead].first.hash() >> (64 - bits)), 1);
    PutSlot(table, bits, MakeSlot(data[pos].first.hash(), pos));
  }
}

// Puts the filled slots of another index (2^from_bits slots), taken in table order, into an index of
// 2^bits slots: they land in nearly ascending order.
void PutSlotsOf(std::uint64_t* table, std::uint32_t bits, const std::uint64_t* from, std::uint32_t from_bits) noexcept {
  for (std::size_t i = 0, n = std::size_t{1} << from_bits; i < n; ++i)
    if (from[i] != 0) PutSlot(table, bits, from[i]);
}

// An index of 2^bits slots filled by parts (the top part_bits of the hash), a probe that ran past
// its part's end having wrapped to the part's start: such probes sit in the part's leading run,
// before its first empty slot (every part has one). Every part's leading run is taken out and put
// back by the index's own probing.
void UnwrapParts(std::uint64_t* table, std::uint32_t bits, std::uint32_t part_bits) {
  const std::size_t parts = std::size_t{1} << part_bits, part_size = std::size_t{1} << (bits - part_bits);
  std::vector<std::uint64_t> lead;
  for (std::size_t r = 0; r < parts; ++r) {
    for (std::size_t i = r * part_size; table[i] != 0; ++i) {
      lead.push_back(table[i]);
      table[i] = 0;
    }
  }
  for (const std::uint64_t s : lead) PutSlot(table, bits, s);
}

// The index of terms [0, n): 2^BitsFor(n) slots. Large ones are filled by parts of the slot range
// (the top bits of the hash) on the worker pool, one task each: the slots are first grouped by part,
// in position order; a probe that runs past its part's end wraps to the part's start, and those are
// put back by the index's own probing at the end. Without `pool`, on the calling thread alone.
OwnedSlots BuildIndex(const Term* data, std::size_t n, std::uint32_t bits, bool pool) {
  OwnedSlots table(AllocateSlots(bits, pool));
  std::uint32_t part_bits = 0;
  const std::size_t threads = pool ? global_thread_pool().get_thread_count() : 1;
  while ((std::size_t{1} << part_bits) < std::min<std::size_t>(2 * threads, 64) && part_bits + 12 < bits) ++part_bits;
  const std::size_t parts = std::size_t{1} << part_bits;
  const std::uint32_t inner_bits = bits - part_bits;
  const std::size_t part_size = std::size_t{1} << inner_bits, part_mask = part_size - 1;
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  bool sequential = !pool || n < kParallelTerms || part_bits == 0;
  // The slots of each block by part: where each block's slots of each part go, parts in order.
  std::vector<std::size_t> offset;
  std::vector<std::size_t> part_start(parts + 1, 0);
  if (!sequential) {
    offset.assign(blocks * parts, 0);
    ParallelFor(blocks, [&](std::size_t b) {
      std::size_t* count = offset.data() + b * parts;
      for (std::size_t pos = b * kBlock, end = std::min(n, pos + kBlock); pos < end; ++pos)
        ++count[data[pos].first.hash() >> (64 - part_bits)];
    });
    std::size_t total = 0;
    for (std::size_t r = 0; r < parts; ++r) {
      part_start[r] = total;
      for (std::size_t b = 0; b < blocks; ++b) total += std::exchange(offset[b * parts + r], total);
      // A part filled beyond 7/8 (hashes far from uniform) is filled by the table's own probing.
      sequential |= total - part_start[r] > part_size / 8 * 7;
    }
    part_start[parts] = total;
  }
  if (sequential) {
    PutSlots(table.get(), bits, data, n);
    return table;
  }
  BlockArray<std::uint64_t> grouped = AllocateArray<std::uint64_t>(n);
  ParallelFor(blocks, [&](std::size_t b) {
    std::size_t* next = offset.data() + b * parts;
    for (std::size_t pos = b * kBlock, end = std::min(n, pos + kBlock); pos < end; ++pos) {
      const std::uint64_t h = data[pos].first.hash();
      grouped[next[h >> (64 - part_bits)]++] = MakeSlot(h, pos);
    }
  });
  ParallelFor(parts, [&](std::size_t r) {
    std::uint64_t* part = table.get() + r * part_size;
    for (std::size_t k = part_start[r]; k < part_start[r + 1]; ++k) {
      const std::uint64_t s = grouped[k];
      std::size_t i = (s << part_bits) >> (64 - inner_bits);
      while (part[i] != 0) i = (i + 1) & part_mask;
      part[i] = s;
    }
  });
  UnwrapParts(table.get(), bits, part_bits);
  return table;
}

}  // namespace

static_assert(sizeof(TermMap) == 56, "a term map is its inline term or heap record, two counts and the stamp");

// ---- lookup and maintenance -------------------------------------------------------------------

std::size_t TermMap::FindSmall(const Symbols& key) const noexcept {
  const std::uint64_t h = key.hash();
  const Term* data = begin();
  for (std::size_t i = 0; i < size_; ++i) {
    if (data[i].first.hash() == h && data[i].first == key) return i;
  }
  return npos;
}

std::size_t TermMap::FindIn(const std::uint64_t* slots, std::uint32_t bits, const Symbols& key) const noexcept {
  const std::uint64_t h = key.hash();
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  for (std::size_t i = h >> (64 - bits);; i = (i + 1) & mask) {
    const std::uint64_t s = slots[i];
    if (s == 0) return npos;
    if (SameHigh(s, h) && heap_.data[SlotPos(s)].first == key) return SlotPos(s);
  }
}

// Built on the calling thread without polling for Ctrl-C: a lookup neither waits for the pool nor
// throws. Of two lookups that build it at once, the first to finish publishes its index.
const std::uint64_t* TermMap::SharedSlots() const noexcept {
  std::atomic<std::uint64_t*>& shared = SharedOf(heap_.data).slots;
  if (const std::uint64_t* slots = shared.load(std::memory_order_acquire)) return slots;
  try {
    OwnedSlots built = BuildIndex(heap_.data, size_, BitsFor(size_), false);
    std::uint64_t* published = nullptr;
    if (shared.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return built.release();
    return published;
  } catch (...) {
    return nullptr;
  }
}

std::size_t TermMap::find(const Symbols& key) const noexcept {
  if (indexed()) return FindIn(heap_.slots, heap_.bits, key);
  if (capacity_ == 0 || size_ <= kSmallTerms) return FindSmall(key);
  const std::uint64_t* slots = SharedSlots();
  return slots ? FindIn(slots, SlotBits(slots), key) : FindSmall(key);
}

void TermMap::AdoptIndex() noexcept {
  if (std::uint64_t* slots = SharedOf(heap_.data).slots.load(std::memory_order_acquire)) {
    heap_.slots = slots;
    heap_.bits = SlotBits(slots);
  }
}

void TermMap::SetIndex(std::uint64_t* slots, std::uint32_t bits) noexcept {
  heap_.slots = slots;
  heap_.bits = bits;
  SharedOf(heap_.data).slots.store(slots, std::memory_order_release);
}

// The slot that holds position `pos` (which must be indexed).
std::size_t TermMap::SlotOf(std::size_t pos) const noexcept {
  const std::size_t mask = (std::size_t{1} << heap_.bits) - 1;
  const std::uint64_t want = pos + 1;
  std::size_t i = heap_.data[pos].first.hash() >> (64 - heap_.bits);
  while ((heap_.slots[i] & kPosMask) != want) i = (i + 1) & mask;
  return i;
}

// Empties a slot, shifting later slots of the probe run back so that every key stays reachable.
void TermMap::EraseSlot(std::size_t i) noexcept {
  const std::size_t mask = (std::size_t{1} << heap_.bits) - 1;
  std::uint64_t* slots = heap_.slots;
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    const std::uint64_t s = slots[j];
    if (s == 0) break;
    const std::size_t home = s >> (64 - heap_.bits);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots[i] = s;
      i = j;
    }
  }
  slots[i] = 0;
}

// The terms must be on the heap, and MakeUnique done.
void TermMap::Reindex(std::size_t n) {
  const std::uint32_t bits = BitsFor(std::max<std::size_t>(n, size_));
  if (heap_.slots && bits <= heap_.bits) return;
  if (!heap_.slots) {
    SetIndex(BuildIndex(heap_.data, size_, bits, true).release(), bits);
    return;
  }
  OwnedSlots fresh(AllocateSlots(bits));
  PutSlotsOf(fresh.get(), bits, heap_.slots, heap_.bits);
  FreeSlots(heap_.slots);
  SetIndex(fresh.release(), bits);
}

// Whether the index takes one more key under its load limit; if not, grows it (2x) and says false.
bool TermMap::MakeRoom() {
  const std::size_t limit = (std::size_t{3} << heap_.bits) / 4;
  if (limit >= std::size_t{size_} + 1) return true;
  Reindex(limit + 1);
  return false;
}

// The empty slot where the probe for hash h ends.
std::size_t TermMap::FreeSlot(std::uint64_t h) const noexcept {
  const std::size_t mask = (std::size_t{1} << heap_.bits) - 1;
  std::size_t i = h >> (64 - heap_.bits);
  while (heap_.slots[i] != 0) i = (i + 1) & mask;
  return i;
}

// Heap storage grows in place where it can (its terms are moved as bytes, which keys allow); the
// single term inside the map moves into fresh storage.
void TermMap::Reallocate(std::size_t capacity) {
  if (capacity > kMaxTerms) TooManyTerms();
  if (capacity_) {
    char* block = reinterpret_cast<char*>(heap_.data) - kHeader;
    block = static_cast<char*>(ResizeBlock(block, kHeader + capacity * sizeof(Term)));
    heap_.data = reinterpret_cast<Term*>(block + kHeader);
  } else {
    Term* fresh = AllocateTerms(capacity);
    if (size_) {
      new (fresh) Term(std::move(one_));
      one_.~Term();
    }
    heap_ = Heap{fresh, nullptr, 0, size_ != 0 && fresh[0].first.on_heap()};
  }
  capacity_ = static_cast<std::uint32_t>(capacity);
}

// Appends (key, c) at position size_; `slot` is the free slot found for it, or npos without an index.
// `key` may be a key of this map: the new term is built before the storage moves.
template <class K>
void TermMap::Append(K&& key, double c, std::size_t slot) {
  const std::uint64_t h = key.hash();
  if (capacity_ == 0 && size_ == 0) {
    new (&one_) Term(std::forward<K>(key), c);
  } else if (size_ >= capacity_) {
    Term term(std::forward<K>(key), c);
    Reallocate(capacity_ ? 2 * std::size_t{capacity_} : 2);
    new (heap_.data + size_) Term(std::move(term));
  } else {
    new (heap_.data + size_) Term(std::forward<K>(key), c);
  }
  if (capacity_) heap_.keys |= heap_.data[size_].first.on_heap();
  if (slot != npos) heap_.slots[slot] = MakeSlot(h, size_);
  ++size_;
  ++stamp_;
}

template <class K>
void TermMap::AddImpl(K&& key, double c) {
  MakeUnique();
  if (!indexed()) {
    if (size_ > kSmallTerms) {
      // Built in bulk: its index now.
      Reindex(std::size_t{size_} + 1);
    } else {
      const std::size_t pos = FindSmall(key);
      if (pos != npos) {
        double& coef = Data()[pos].second;
        coef += c;
        if (IsZero(coef)) erase_at(pos);
        return;
      }
      if (size_ < kSmallTerms) return Append(std::forward<K>(key), c, npos);
      Reindex(2 * kSmallTerms);
    }
  }
  const std::uint64_t h = key.hash();
  const std::size_t mask = (std::size_t{1} << heap_.bits) - 1;
  std::size_t i = h >> (64 - heap_.bits);
  for (;; i = (i + 1) & mask) {
    const std::uint64_t s = heap_.slots[i];
    if (s == 0) break;
    if (SameHigh(s, h) && heap_.data[SlotPos(s)].first == key) {
      const std::size_t pos = SlotPos(s);
      double& coef = heap_.data[pos].second;
      coef += c;
      if (IsZero(coef)) erase_at(pos);
      return;
    }
  }
  if (!MakeRoom()) i = FreeSlot(h);
  Append(std::forward<K>(key), c, i);
}

void TermMap::add(const Symbols& key, double c) { AddImpl(key, c); }
void TermMap::add(Symbols&& key, double c) { AddImpl(std::move(key), c); }

void TermMap::append_new(Symbols&& key, double c) {
  MakeUnique();
  if (!indexed()) {
    if (size_ < kSmallTerms) return Append(std::move(key), c, npos);
    Reindex(std::max<std::size_t>(2 * kSmallTerms, std::size_t{size_} + 1));
  }
  MakeRoom();
  const std::size_t slot = FreeSlot(key.hash());
  Append(std::move(key), c, slot);
}

void TermMap::append_new(const Symbols& key, double c) { append_new(Symbols(key), c); }

void TermMap::erase_at(std::size_t pos) {
  MakeUnique();
  ++stamp_;
  const std::size_t last = size_ - 1;
  if (indexed()) {
    EraseSlot(SlotOf(pos));
    if (pos != last) {
      const std::size_t moved = SlotOf(last);
      heap_.slots[moved] = (heap_.slots[moved] & ~kPosMask) | (pos + 1);
    }
  }
  Term* data = Data();
  if (pos != last) data[pos] = std::move(data[last]);
  data[last].~Term();
  --size_;
}

void TermMap::Release() noexcept {
  if (capacity_) {
    // The last holder of a storage frees it; its reads of the terms come before (acquire).
    if (Holders(heap_.data).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      FreeSlots(SharedOf(heap_.data).slots.load(std::memory_order_acquire));
      if (heap_.keys) std::destroy_n(heap_.data, size_);
      FreeTerms(heap_.data);
    }
  } else if (size_) {
    one_.~Term();
  }
  heap_ = Heap{nullptr, nullptr, 0, false};
  size_ = capacity_ = 0;
}

void TermMap::Steal(TermMap& other) noexcept {
  if (other.capacity_) {
    heap_ = other.heap_;
  } else if (other.size_) {
    new (&one_) Term(std::move(other.one_));
    other.one_.~Term();
  }
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.heap_ = Heap{nullptr, nullptr, 0, false};
  other.size_ = other.capacity_ = 0;
}

void TermMap::clear() noexcept {
  ++stamp_;
  Release();
}

void TermMap::reserve(std::size_t n) {
  MakeUnique();
  if (n > capacity_ && n > 1) Reallocate(std::max<std::size_t>(n, 2));
  if (n > kSmallTerms) Reindex(n);
}

// ---- bulk building from distinct keys ----------------------------------------------------------

Term* TermMap::prepare_distinct(std::size_t n) {
  clear();
  const std::size_t capacity = std::max<std::size_t>(n, 2);
  heap_ = Heap{AllocateTerms(capacity), nullptr, 0, false};
  capacity_ = static_cast<std::uint32_t>(capacity);
  return heap_.data;
}

void TermMap::commit_distinct(std::size_t n, bool heap_keys) {
  size_ = static_cast<std::uint32_t>(n);
  heap_.keys = heap_keys;
  ++stamp_;
  // Room asked for and not used goes back.
  if (2 * n < capacity_) Reallocate(std::max<std::size_t>(n, 2));
}

// ---- copies -----------------------------------------------------------------------------------

TermMap::TermMap(const TermMap& other) : heap_{}, stamp_(0) {
  if (other.size_ == 0) return;
  if (other.size_ == 1 && !other.indexed()) {
    new (&one_) Term(*other.begin());
    size_ = 1;
    return;
  }
  Holders(other.heap_.data).fetch_add(1, std::memory_order_relaxed);
  heap_ = other.heap_;
  size_ = other.size_;
  capacity_ = other.capacity_;
}

void TermMap::CopyFrom(const TermMap& other, std::size_t capacity) {
  Term* data = AllocateTerms(capacity);
  try {
    CopyConstructParallel(other.begin(), other.size_, data);
  } catch (...) {
    FreeTerms(data);
    throw;
  }
  const std::uint64_t* from = other.capacity_ ? SharedOf(other.heap_.data).slots.load(std::memory_order_acquire) : nullptr;
  heap_ = Heap{data, nullptr, 0, other.capacity_ != 0 && other.heap_.keys};
  size_ = other.size_;
  capacity_ = static_cast<std::uint32_t>(capacity);
  if (from) {
    const std::uint32_t bits = SlotBits(from);
    const std::size_t bytes = (std::size_t{1} << bits) * sizeof(std::uint64_t);
    std::uint64_t* slots;
    try {
      slots = static_cast<std::uint64_t*>(AllocateBlock(bytes + sizeof(std::uint64_t))) + 1;
    } catch (...) {
      Release();
      throw;
    }
    slots[-1] = bits;
    ParallelWrite(slots, from, bytes);
    SetIndex(slots, bits);
  }
}

void TermMap::Unshare() {
  TermMap own;
  own.CopyFrom(*this, capacity_);
  Release();
  Steal(own);
}

TermMap& TermMap::operator=(const TermMap& other) {
  if (this == &other) return *this;
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  if (other.size_ == 1 && !other.indexed()) {
    Term term(*other.begin());
    Release();
    new (&one_) Term(std::move(term));
    size_ = 1;
  } else {
    TermMap copy(other);
    Release();
    Steal(copy);
  }
  stamp_ = stamp;
  return *this;
}

TermMap& TermMap::operator=(TermMap&& other) noexcept {
  if (this == &other) return *this;
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  Release();
  Steal(other);
  stamp_ = stamp;
  ++other.stamp_;
  return *this;
}

TermMap::~TermMap() { Release(); }

void TermMap::swap(TermMap& other) noexcept {
  TermMap held;
  held.Steal(*this);
  Steal(other);
  other.Steal(held);
  const std::uint64_t stamp = std::max(stamp_, other.stamp_) + 1;
  stamp_ = other.stamp_ = stamp;
}

// ---- runs of terms ----------------------------------------------------------------------------

void TermMap::add_terms(const Term* first, const Term* last, bool negate) { AddScaled(first, last, negate ? -1.0 : 1.0); }

// Loads the slots of a run of keys, then the terms that those slots point at, so that the misses of
// a large map overlap (prefetch hints are not enough: in a virtual machine they often stop at the
// page walk). Only warms the cache; the adds that follow look everything up again.
void TermMap::Touch(const Term* first, const Term* last) const noexcept {
  constexpr std::size_t kMax = 16;
  std::uint64_t found[kMax];
  const unsigned shift = 64 - heap_.bits;
  const std::size_t n = std::min<std::size_t>(kMax, static_cast<std::size_t>(last - first));
  for (std::size_t i = 0; i < n; ++i) found[i] = heap_.slots[first[i].first.hash() >> shift];
  std::uint64_t sink = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t s = found[i];
    if (s != 0 && SameHigh(s, first[i].first.hash())) sink += heap_.data[SlotPos(s)].first.hash();
  }
  asm volatile("" : : "r"(sink));
}

void TermMap::AddScaled(const Term* first, const Term* last, double scale, bool skip_zero) {
  constexpr std::ptrdiff_t kBlock = 16;
  for (const Term* block = first; block < last; block += std::min(kBlock, last - block)) {
    const Term* end = block + std::min(kBlock, last - block);
    if (indexed() && size_ >= kTouchFrom) Touch(block, end);
    for (const Term* t = block; t < end; ++t) {
      const double c = t->second * scale;
      if (!skip_zero || !IsZero(c)) add(t->first, c);
    }
  }
}

void TermMap::assign_sum(std::span<const TermSource> sources) {
  std::size_t n = 0;
  for (const TermSource& s : sources) n += static_cast<std::size_t>(s.last - s.first);
  clear();
  if (n >= kBulkTerms && AssignSumInBulk(sources, n)) return;
  reserve(n);
  std::size_t next = 0;
  if (n > kSmallTerms && sources[0].map && sources[0].scale == 1.0 && !sources[0].skip_zero) {
    CopyDistinct(*sources[0].map);
    next = 1;
  }
  for (; next < sources.size(); ++next) AddScaled(sources[next].first, sources[next].last, sources[next].scale, sources[next].skip_zero);
}

// Adding a map's keys to an empty map appends them in order: the same terms at the same positions,
// copied in bulk, and the source's slots put into this index; without a source index, the slots
// are put from the terms.
void TermMap::CopyDistinct(const TermMap& source) {
  const std::size_t m = source.size_;
  heap_.keys |= CopyConstructParallel(source.begin(), m, heap_.data);
  size_ = static_cast<std::uint32_t>(m);
  ++stamp_;
  const std::uint64_t* from = source.capacity_ ? SharedOf(source.heap_.data).slots.load(std::memory_order_acquire) : nullptr;
  if (from) {
    PutSlotsOf(heap_.slots, heap_.bits, from, SlotBits(from));
  } else {
    PutSlots(heap_.slots, heap_.bits, heap_.data, m);
  }
}

// ---- the bulk sum -----------------------------------------------------------------------------

namespace {

// A task's table for one range of a bulk sum: slots of the item's low hash bits and the key's number
// in the range + 1; by key, its first item, its sum within its current source and that source, its
// total over the sources before, and its state.
struct RangeScratch {
  std::vector<std::uint64_t> table;
  std::vector<std::uint32_t> first;
  std::vector<double> sum;
  std::vector<std::uint32_t> source;
  std::vector<double> total;
  std::vector<std::uint8_t> state;
};

// The sum built by hash ranges, without an index. The kept terms, numbered in source order, are
// listed by the top bits of their hash (their range) as items that carry what the sum needs; one
// task per range sums its keys in number order in a small table of its own, so every key sees the
// same additions in the same order as one by one. A bitmap over the numbers marks the terms that
// start a key; the terms are then built in number order (sequential reads and writes), a key's
// position being the count of marks before it. The items are freed before the terms are built. The
// steps run in the order declared; the numbers are processed in chunks of whole bitmap words.
//
// With `by_source`, each source is summed on its own first and the sources' sums are then added in
// source order (a key's running sum within a source, and its total over the sources before).
class BulkSum {
 public:
  BulkSum(std::span<const TermSource> sources, std::size_t n, bool by_source = false);
  BulkSum(const BulkSum&) = delete;
  BulkSum& operator=(const BulkSum&) = delete;
  ~BulkSum();

  // 1. Counts the kept terms of each chunk by range, marking them in the bitmap.
  void CountByRange();
  // 2. Lists the kept terms by range, in number order within each range.
  void ListByRange();
  // 3. Sums each range; false when a running sum reaches zero (it would remove a term and move
  // another) or a range holds too many terms.
  bool SumRanges();
  // 4. Unmarks the repeated terms and counts the marks before each bitmap word.
  void NumberKeys();
  // 5. Builds the marked terms in number order, each with its first coefficient, then gives the
  // repeated keys their sums.
  void BuildTerms();

  // Steps 1 to 4; false when step 3 gives up.
  bool FindKeys() {
    CountByRange();
    ListByRange();
    if (!SumRanges()) return false;
    NumberKeys();
    return true;
  }

  // The result, once every step ran: `distinct` terms, owned by the caller.
  std::size_t distinct() const noexcept { return distinct_; }
  bool heap_keys() const noexcept { return std::find(heap_keys_.begin(), heap_keys_.end(), 1) != heap_keys_.end(); }
  Term* TakeTerms() noexcept { return std::exchange(data_, nullptr); }

 private:
  // A kept term in its range: its key as a tag, its scaled coefficient, its number and the hash bits
  // below the range's. A key of degree <= 2 with indices below 2^31 - 1 is tagged by its indices + 1
  // (low and high half, 0 for none) with the top bit set: equal tags are equal keys. Another key is
  // tagged by its hash without the top bit: equal tags are then compared as keys.
  struct Item {
    std::uint64_t tag;
    double coefficient;
    std::uint32_t g;
    std::uint32_t low;
  };
  static constexpr std::uint64_t kPacked = std::uint64_t{1} << 63;
  static std::uint64_t Tag(const Symbols& key) noexcept {
    constexpr Symbols::index_type kLimit = 0x7fffffff;
    const std::size_t n = key.size();
    const Symbols::index_type* i = key.data();
    if (n == 0) return kPacked;
    if (n > 2 || i[0] >= kLimit || i[n - 1] >= kLimit) return key.hash() & ~kPacked;
    const std::uint64_t low = std::uint64_t{i[0]} + 1;
    return kPacked | (n == 1 ? low : ((std::uint64_t{i[1]} + 1) << 32) | low);
  }
  // A repeated key: the number of its first term and its sum.
  struct Repeated {
    std::uint32_t g;
    double sum;
  };
  // What one range leaves behind.
  struct Range {
    std::vector<Repeated> repeated;
    std::vector<std::uint32_t> repeats;  // the numbers of the terms that repeat a key
  };
  static constexpr std::uint8_t kRepeated = 1, kTotal = 2;

  // The source of term number g, by search, or by a cursor `s` that only moves forward.
  std::size_t SourceOf(std::size_t g) const noexcept {
    return static_cast<std::size_t>(std::upper_bound(start_.begin(), start_.end(), g) - start_.begin()) - 1;
  }
  const Term& TermAt(std::size_t g, std::size_t& s) const noexcept {
    while (g >= start_[s + 1]) ++s;
    return sources_[s].first[g - start_[s]];
  }
  const Symbols& KeyOf(std::size_t g) const noexcept {
    const std::size_t s = SourceOf(g);
    return sources_[s].first[g - start_[s]].first;
  }
  bool Kept(const Term& t, std::size_t s) const noexcept {
    return !sources_[s].skip_zero || !IsZero(t.second * sources_[s].scale);
  }
  bool SameKey(const Item& a, const Item& b) const noexcept {
    return a.tag == b.tag && ((a.tag & kPacked) || KeyOf(a.g) == KeyOf(b.g));
  }
  std::size_t RangeOf(std::uint64_t hash) const noexcept { return range_bits_ ? hash >> (64 - range_bits_) : 0; }
  std::size_t ChunkBegin(std::size_t c) const noexcept { return c * chunk_size_; }
  std::size_t ChunkEnd(std::size_t c) const noexcept { return std::min(n_, (c + 1) * chunk_size_); }
  std::size_t ChunkWordEnd(std::size_t c) const noexcept { return std::min(words_, (c + 1) * chunk_size_ / 64); }
  // The position of the marked term number g among the built terms.
  std::size_t Position(std::size_t g) const noexcept {
    const std::uint64_t below = (std::uint64_t{1} << (g & 63)) - 1;
    return before_[g / 64] + static_cast<std::size_t>(__builtin_popcountll(marks_[g / 64] & below));
  }
  // Sums range r with `scratch`; false when a sum reaches zero.
  bool SumRange(std::size_t r, RangeScratch& scratch);
  // Adds the key's sum within its source to its total; false when that reaches zero.
  static bool Close(RangeScratch& scratch, std::size_t key) noexcept;

  std::span<const TermSource> sources_;
  bool by_source_;
  std::vector<std::size_t> start_;  // the number of each source's first term; n last
  std::size_t n_;
  std::uint32_t range_bits_;
  std::size_t range_count_;
  std::size_t chunk_size_;
  std::size_t chunks_;
  std::size_t words_;
  BlockArray<std::uint64_t> marks_;
  std::vector<std::uint32_t> offset_;     // by chunk and range: where the chunk's items of the range go
  std::vector<std::size_t> range_start_;  // the first item of each range; the item count last
  BlockArray<Item> items_;
  std::vector<Range> ranges_;
  std::vector<std::size_t> chunk_base_;  // the marks before each chunk; the distinct keys last
  BlockArray<std::uint32_t> before_;
  std::size_t distinct_ = 0;
  Term* data_ = nullptr;
  std::vector<std::size_t> built_;       // terms built per chunk
  std::vector<std::uint8_t> heap_keys_;  // per chunk: a built key owns an allocation
};

// About this many terms per range at most ranges: a range's table stays in the core's cache. The
// ranges are few enough that listing the items writes to few pages at a time.
constexpr std::size_t kRangeTerms = std::size_t{1} << 14;
constexpr std::uint32_t kMaxRangeBits = 8;
// A range's table holds at most 2^32 slots (its slot keeps the low half of the hash bits it starts
// from).
constexpr std::uint32_t kMaxTableBits = 32;

BulkSum::BulkSum(std::span<const TermSource> sources, std::size_t n, bool by_source)
    : sources_(sources),
      by_source_(by_source),
      start_(sources.size() + 1, 0),
      n_(n),
      range_bits_(0),
      chunk_size_((std::max<std::size_t>(kBulkTerms / 2, (n + 63) / 64) + 63) / 64 * 64),
      chunks_((n + chunk_size_ - 1) / chunk_size_),
      words_((n + 63) / 64),
      marks_(AllocateArray<std::uint64_t>(words_)) {
  while (range_bits_ < kMaxRangeBits && (kRangeTerms << range_bits_) < n) ++range_bits_;
  range_count_ = std::size_t{1} << range_bits_;
  for (std::size_t s = 0; s < sources.size(); ++s)
    start_[s + 1] = start_[s] + static_cast<std::size_t>(sources[s].last - sources[s].first);
}

BulkSum::~BulkSum() {
  if (!data_) return;
  for (std::size_t c = 0; c < built_.size(); ++c) std::destroy_n(data_ + chunk_base_[c], built_[c]);
  FreeTerms(data_);
}

// The tasks of a step count and write through arrays of their own (on the stack), copied out at the
// end: counters of neighbouring chunks that share a cache line would have it travel between cores
// on every term.
void BulkSum::CountByRange() {
  offset_.assign(chunks_ * range_count_, 0);
  ParallelFor(chunks_, [&](std::size_t c) {
    const std::size_t begin = ChunkBegin(c), end = ChunkEnd(c);
    std::uint32_t count[std::size_t{1} << kMaxRangeBits] = {};
    std::size_t s = SourceOf(begin);
    std::uint64_t word = 0;
    for (std::size_t g = begin; g < end; ++g) {
      const Term& t = TermAt(g, s);
      if (Kept(t, s)) {
        ++count[RangeOf(t.first.hash())];
        word |= std::uint64_t{1} << (g & 63);
      }
      if ((g & 63) == 63 || g + 1 == end) {
        marks_[g / 64] = word;
        word = 0;
      }
    }
    std::copy_n(count, range_count_, offset_.data() + c * range_count_);
  });
}

void BulkSum::ListByRange() {
  // Ranges in order, chunks in order within a range.
  range_start_.assign(range_count_ + 1, 0);
  std::size_t total = 0;
  for (std::size_t r = 0; r < range_count_; ++r) {
    range_start_[r] = total;
    for (std::size_t c = 0; c < chunks_; ++c)
      total += std::exchange(offset_[c * range_count_ + r], static_cast<std::uint32_t>(total));
  }
  range_start_[range_count_] = total;
  items_ = AllocateArray<Item>(total);
  ParallelFor(chunks_, [&](std::size_t c) {
    std::uint32_t next[std::size_t{1} << kMaxRangeBits];
    std::copy_n(offset_.data() + c * range_count_, range_count_, next);
    std::size_t s = SourceOf(ChunkBegin(c));
    for (std::size_t w = ChunkBegin(c) / 64, end = ChunkWordEnd(c); w < end; ++w) {
      for (std::uint64_t word = marks_[w]; word != 0; word &= word - 1) {
        const std::size_t g = w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
        const Term& t = TermAt(g, s);
        const std::uint64_t h = t.first.hash();
        items_[next[RangeOf(h)]++] = Item{Tag(t.first), t.second * sources_[s].scale, static_cast<std::uint32_t>(g),
                                          static_cast<std::uint32_t>((h << range_bits_) >> 32)};
      }
    }
  });
  offset_ = {};
}

bool BulkSum::Close(RangeScratch& scratch, std::size_t key) noexcept {
  if (!(scratch.state[key] & kTotal)) {
    scratch.total[key] = scratch.sum[key];
    scratch.state[key] |= kTotal;
    return true;
  }
  scratch.total[key] += scratch.sum[key];
  return !IsZero(scratch.total[key]);
}

bool BulkSum::SumRange(std::size_t r, RangeScratch& scratch) {
  const Item* items = items_.get();
  const std::size_t first = range_start_[r], last = range_start_[r + 1];
  std::uint32_t table_bits = 4;
  while ((std::size_t{1} << table_bits) < 2 * (last - first)) ++table_bits;
  if (table_bits > kMaxTableBits) return false;
  scratch.table.assign(std::size_t{1} << table_bits, 0);
  scratch.first.resize(last - first);
  scratch.sum.resize(last - first);
  scratch.source.resize(last - first);
  scratch.total.resize(last - first);
  scratch.state.assign(last - first, 0);
  const std::size_t mask = scratch.table.size() - 1;
  Range mine;
  std::size_t keys = 0;
  // The items come in number order: the source only moves forward.
  std::size_t s = first < last ? SourceOf(items[first].g) : 0;
  for (std::size_t k = first; k < last; ++k) {
    const Item& item = items[k];
    if (by_source_)
      while (item.g >= start_[s + 1]) ++s;
    const auto source = static_cast<std::uint32_t>(by_source_ ? s : 0);
    for (std::size_t i = item.low >> (32 - table_bits);; i = (i + 1) & mask) {
      const std::uint64_t slot = scratch.table[i];
      if (slot == 0) {
        scratch.first[keys] = static_cast<std::uint32_t>(k);
        scratch.sum[keys] = item.coefficient;
        scratch.source[keys] = source;
        ++keys;
        scratch.table[i] = (std::uint64_t{item.low} << 32) | keys;
        break;
      }
      if ((slot >> 32) != item.low) continue;
      const std::size_t key = SlotPos(slot);
      if (SameKey(items[scratch.first[key]], item)) {
        if (scratch.source[key] != source) {
          if (!Close(scratch, key)) return false;
          scratch.sum[key] = item.coefficient;
          scratch.source[key] = source;
        } else {
          scratch.sum[key] += item.coefficient;
          if (IsZero(scratch.sum[key])) return false;
        }
        scratch.state[key] |= kRepeated;
        mine.repeats.push_back(item.g);
        break;
      }
    }
  }
  for (std::size_t key = 0; key < keys; ++key) {
    if (!(scratch.state[key] & kRepeated)) continue;
    if (!Close(scratch, key)) return false;
    mine.repeated.push_back(Repeated{items[scratch.first[key]].g, scratch.total[key]});
  }
  ranges_[r] = std::move(mine);
  return true;
}

bool BulkSum::SumRanges() {
  ranges_.resize(range_count_);
  std::atomic<bool> failed{false};
  ParallelFor(range_count_, [&](std::size_t r) {
    if (failed.load(std::memory_order_relaxed)) return;
    ScratchLease<RangeScratch> scratch;  // the thread's, once per range
    if (!SumRange(r, *scratch)) failed.store(true, std::memory_order_relaxed);
  });
  items_.reset();
  return !failed.load();
}

void BulkSum::NumberKeys() {
  for (const Range& r : ranges_)
    for (const std::uint32_t g : r.repeats) marks_[g / 64] &= ~(std::uint64_t{1} << (g & 63));
  before_ = AllocateArray<std::uint32_t>(words_);
  chunk_base_.assign(chunks_ + 1, 0);
  ParallelFor(chunks_, [&](std::size_t c) {
    std::size_t sum = 0;
    for (std::size_t w = ChunkBegin(c) / 64, end = ChunkWordEnd(c); w < end; ++w)
      sum += static_cast<std::size_t>(__builtin_popcountll(marks_[w]));
    chunk_base_[c + 1] = sum;
  });
  for (std::size_t c = 0; c < chunks_; ++c) chunk_base_[c + 1] += chunk_base_[c];
  distinct_ = chunk_base_[chunks_];
  ParallelFor(chunks_, [&](std::size_t c) {
    std::size_t sum = chunk_base_[c];
    for (std::size_t w = ChunkBegin(c) / 64, end = ChunkWordEnd(c); w < end; ++w) {
      before_[w] = static_cast<std::uint32_t>(sum);
      sum += static_cast<std::size_t>(__builtin_popcountll(marks_[w]));
    }
  });
}

// On an error the destructor destroys the terms built so far.
void BulkSum::BuildTerms() {
  data_ = AllocateTerms(std::max<std::size_t>(distinct_, 1));
  built_.assign(chunks_, 0);
  heap_keys_.assign(chunks_, 0);
  Term* data = data_;
  ParallelFor(chunks_, [&](std::size_t c) {
    const std::size_t begin = ChunkBegin(c), first = chunk_base_[c];
    std::size_t s = SourceOf(begin), pos = first;
    bool heap = false;
    try {
      for (std::size_t w = begin / 64, end = ChunkWordEnd(c); w < end; ++w) {
        for (std::uint64_t word = marks_[w]; word != 0; word &= word - 1) {
          const std::size_t g = w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
          const Term& t = TermAt(g, s);
          heap |= (new (data + pos) Term(t.first, t.second * sources_[s].scale))->first.on_heap();
          ++pos;
        }
      }
    } catch (...) {
      built_[c] = pos - first;
      throw;
    }
    built_[c] = pos - first;
    heap_keys_[c] = heap;
  });
  ParallelFor(range_count_, [&](std::size_t r) {
    for (const Repeated& k : ranges_[r].repeated) data[Position(k.g)].second = k.sum;
  });
}

}  // namespace

// The sum by hash ranges (BulkSum); false when it gives up and the caller must add one by one.
bool TermMap::AssignSumInBulk(std::span<const TermSource> sources, std::size_t n) {
  // Term numbers and positions are counted in 32 bits.
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  BulkSum sum(sources, n);
  if (!sum.FindKeys()) return false;
  if (sum.distinct() > kMaxTerms) TooManyTerms();
  sum.BuildTerms();
  TakeBuilt(sum.TakeTerms(), sum.distinct(), sum.heap_keys());
  return true;
}

// This map, empty, takes n terms built in storage of their own.
void TermMap::TakeBuilt(Term* data, std::size_t n, bool heap_keys) noexcept {
  ++stamp_;
  if (n == 0) {
    FreeTerms(data);
    return;
  }
  heap_ = Heap{data, nullptr, 0, heap_keys};
  size_ = capacity_ = static_cast<std::uint32_t>(n);
}

bool TermMap::sum_runs(std::span<const std::size_t> ends) {
  const std::size_t n = size_;
  if (n < 2) return true;
  MakeUnique();
  std::vector<TermSource> runs;
  runs.reserve(ends.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    runs.push_back(TermSource{heap_.data + begin, heap_.data + end});
    begin = end;
  }
  BulkSum sum(runs, n, true);
  if (!sum.FindKeys()) return false;
  if (sum.distinct() == n) return true;
  sum.BuildTerms();
  Release();
  TakeBuilt(sum.TakeTerms(), sum.distinct(), sum.heap_keys());
  return true;
}

// ---- the delayed adder ------------------------------------------------------------------------

void TermAdder::AddQueued() {
  Term* queue = queue_->data();
  if (map_.indexed() && map_.size() >= TermMap::kTouchFrom) map_.Touch(queue, queue + count_);
  for (std::size_t i = 0; i < count_; ++i) map_.add(std::move(queue[i].first), queue[i].second);
  count_ = 0;
}

Term& TermAdder::NextSlot() {
  if (!queue_) queue_.emplace();
  if (count_ == kDepth) AddQueued();
  return (*queue_)[count_];
}

void TermAdder::add(Symbols&& key, double c) {
  if (count_ == 0 && !map_.indexed()) {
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
  if (count_ == 0 && !map_.indexed()) {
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
  if (count_ > 0) AddQueued();
}

}  // namespace libtavo
