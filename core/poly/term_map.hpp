// The term storage of a polynomial: (key, coefficient) pairs in one contiguous array in insertion
// order. A new key is appended, a changed coefficient stays in place, and removing a term moves the
// last term into its place. A single term lives inside the map (no allocation); up to kSmallTerms
// terms are searched linearly; beyond that an index finds them: an open-addressing table of 64-bit slots, each
// the high half of the key's hash and the term's position + 1 (0 = empty), probed linearly from the
// slot given by the hash's top bits. The top bits make a table's slots fall into contiguous ranges
// by hash, which the bulk builds fill in parallel, one range per task.
//
// The index is built when it is first needed: maps built in bulk (sums, products, copies of maps
// without one) have none until a lookup or a change that needs one; a lookup builds it on the
// calling thread.
//
// A copy of a map that keeps its terms on the heap (every map of two or more terms) shares its
// storage and index (a header in front of the terms holds the count of holders and the index) until
// one of them is changed: the change first copies the terms. Holders on different threads may be
// read and changed concurrently, as separate maps; concurrent lookups that build the index keep one.
#pragma once

#include "core/poly/symbols.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <span>
#include <utility>

namespace libtavo {

using Term = std::pair<Symbols, double>;

// A run of terms taken with every coefficient times `scale`. With `skip_zero` unset, coefficients
// that count as zero are added too (a copy of a polynomial keeps such terms). `map`, when set, is
// the map whose terms the run is, all of them: a sum that starts with such a run at scale 1,
// keeping zero terms, starts as its copy.
class TermMap;
struct TermSource {
  const Term* first;
  const Term* last;
  double scale = 1.0;
  bool skip_zero = true;
  const TermMap* map = nullptr;
};

class TermMap {
 public:
  static constexpr std::size_t kSmallTerms = 8;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Term storage is preceded by this many bytes: the count of maps that share it and their index.
  static constexpr std::size_t kHeader = 16;

  TermMap() noexcept : heap_{} {}
  TermMap(const TermMap& other);
  TermMap(TermMap&& other) noexcept : heap_{}, stamp_(other.stamp_) {
    Steal(other);
    ++other.stamp_;
  }
  TermMap& operator=(const TermMap& other);
  TermMap& operator=(TermMap&& other) noexcept;
  ~TermMap();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Terms in storage order. Keys must not be changed through these pointers.
  const Term* begin() const noexcept { return capacity_ ? heap_.data : &one_; }
  const Term* end() const noexcept { return begin() + size_; }
  const Term& operator[](std::size_t pos) const noexcept { return begin()[pos]; }
  double& coefficient(std::size_t pos) {
    MakeUnique();
    return Data()[pos].second;
  }

  // Position of `key`, or npos.
  std::size_t find(const Symbols& key) const noexcept;
  const double* find_coefficient(const Symbols& key) const noexcept {
    const std::size_t pos = find(key);
    return pos == npos ? nullptr : &begin()[pos].second;
  }

  // The sum rule of one term: a new key is appended with c; an existing key takes the sum and is
  // removed when the sum is within 1e-10 of 0. The caller has skipped a c that is itself that close.
  void add(const Symbols& key, double c);
  void add(Symbols&& key, double c);
  // Appends a key known to be absent.
  void append_new(Symbols&& key, double c);
  void append_new(const Symbols& key, double c);

  // Removes the term at `pos`; the last term moves into its place.
  void erase_at(std::size_t pos);
  void clear() noexcept;
  void reserve(std::size_t n);

  // Applies f(double&) to every coefficient, in storage order.
  template <class F>
  void for_each_coefficient(F&& f) {
    MakeUnique();
    Term* data = Data();
    for (std::size_t i = 0; i < size_; ++i) f(data[i].second);
  }

  // Changes with every insertion of a new key, every removal and every assignment: an iterator that
  // saw one stamp knows the storage was restructured when it sees another.
  std::uint64_t stamp() const noexcept { return stamp_; }

  void swap(TermMap& other) noexcept;

  // Adds [first, last) in order by the sum rule, skipping coefficients that count as zero; the same
  // result as add() term by term, with the map's memory fetched a few terms ahead. With `negate`,
  // each coefficient c is taken as -c. The range must not lie in this map.
  void add_terms(const Term* first, const Term* last, bool negate = false);

  // Replaces the terms by the sum of the sources' terms, added in order by the sum rule (each
  // coefficient times its source's scale; products that count as zero skipped where the source says
  // so): the same result as clear() and add() term by term. Large sums are built in bulk on the
  // worker pool, without an index. The sources must not lie in this map.
  void assign_sum(std::span<const TermSource> sources);

  // Bulk building from terms whose keys are known to be distinct: prepare_distinct(n) empties the map
  // and returns room for n terms; the caller constructs terms 0 .. m-1 there (m <= n, none may throw),
  // then commit_distinct(m, heap_keys) takes them (the index is built on first need; room for more
  // than twice m goes back). `heap_keys` says whether a key owns an allocation. Nothing else may use
  // the map in between.
  Term* prepare_distinct(std::size_t n);
  void commit_distinct(std::size_t n, bool heap_keys);

  // Sums of runs, built in bulk on the worker pool. The map's own terms, put in by prepare_distinct
  // and commit_distinct by a caller that does not know their keys distinct, fall into runs (run k
  // ends before term ends[k]). Each run is summed on its own by the sum rule, then the runs' sums are
  // added in run order: the same result as building each run's sum as a map and adding those maps in
  // turn into an empty one. No stored coefficient may count as zero. Terms that all have distinct keys
  // stay where they are. False, with the terms unchanged, when a sum reaches zero on the way (it would
  // remove a term and move another): the caller then sums the runs itself.
  bool sum_runs(std::span<const std::size_t> ends);

  // A hint that a key of this hash is about to be added or looked up: fetches its slot.
  void prefetch(std::uint64_t hash) const noexcept {
    if (indexed()) __builtin_prefetch(heap_.slots + (hash >> (64 - heap_.bits)));
  }

 private:
  friend class TermAdder;

  // Maps of at least this many terms have their memory for a run of keys loaded ahead (Touch).
  static constexpr std::size_t kTouchFrom = std::size_t{1} << 12;

  // The header in front of the terms.
  struct Shared {
    std::atomic<std::uint32_t> holders;
    std::uint32_t unused;
    std::atomic<std::uint64_t*> slots;  // the index, or null
  };
  static Shared& SharedOf(const Term* data) noexcept {
    return *reinterpret_cast<Shared*>(reinterpret_cast<char*>(const_cast<Term*>(data)) - kHeader);
  }
  static std::atomic<std::uint32_t>& Holders(const Term* data) noexcept { return SharedOf(data).holders; }
  // Before any change: a storage shared with another map is copied first, and an index that another
  // holder or a lookup built is taken over.
  void MakeUnique() {
    if (capacity_ == 0) return;
    if (Holders(heap_.data).load(std::memory_order_acquire) != 1) [[unlikely]] {
      Unshare();
    } else if (!heap_.slots) {
      AdoptIndex();
    }
  }
  void Unshare();
  void AdoptIndex() noexcept;
  // The index of terms on the heap, built now when they have none (null when that fails).
  const std::uint64_t* SharedSlots() const noexcept;
  // Makes this map's index the storage's (after MakeUnique).
  void SetIndex(std::uint64_t* slots, std::uint32_t bits) noexcept;
  // Copies the terms (and the index) of `other` into this empty map, in storage of its own with room
  // for `capacity` (at least other's size) terms.
  void CopyFrom(const TermMap& other, std::size_t capacity);

  bool indexed() const noexcept { return capacity_ != 0 && heap_.slots != nullptr; }
  // Loads the index slots of up to 16 keys [first, last), then the terms they point at.
  void Touch(const Term* first, const Term* last) const noexcept;
  Term* Data() noexcept { return capacity_ ? heap_.data : &one_; }
  // Takes other's terms (this holds none); other is left empty.
  void Steal(TermMap& other) noexcept;
  std::size_t FindSmall(const Symbols& key) const noexcept;
  std::size_t FindIn(const std::uint64_t* slots, std::uint32_t bits, const Symbols& key) const noexcept;
  std::size_t SlotOf(std::size_t pos) const noexcept;
  void EraseSlot(std::size_t slot) noexcept;
  // Makes the index hold at least n terms under its load limit (builds it if absent).
  void Reindex(std::size_t n);
  bool MakeRoom();
  std::size_t FreeSlot(std::uint64_t h) const noexcept;
  // Moves the terms into storage with room for `capacity` (at least 2 and at least size_) terms; the
  // index is kept.
  void Reallocate(std::size_t capacity);
  template <class K>
  void Append(K&& key, double c, std::size_t slot);
  template <class K>
  void AddImpl(K&& key, double c);
  void AddScaled(const Term* first, const Term* last, double scale, bool skip_zero = true);
  // Copies the terms of `source` into this empty map, whose storage and index have room for them.
  void CopyDistinct(const TermMap& source);
  bool AssignSumInBulk(std::span<const TermSource> sources, std::size_t n);
  void TakeBuilt(Term* data, std::size_t n, bool heap_keys) noexcept;
  void Release() noexcept;

  // With capacity_ 0, the term (if size_ is 1) is one_; else the terms are in heap_.data and, once
  // indexed, the slots in heap_.slots (a copy of the storage's index pointer; null while this map has
  // not taken over an index that the storage gained meanwhile).
  struct Heap {
    Term* data;
    std::uint64_t* slots;
    std::uint32_t bits;  // the index has 2^bits slots
    // False when no key of the terms may own an allocation: they are then freed without
    // destroying each one.
    bool keys;
  };
  union {
    Heap heap_;
    Term one_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint64_t stamp_ = 0;
};

// Adds terms to a map like TermMap::add, in the same order and with the same result, but up to
// kDepth terms late: the keys are queued, and the map's memory for a full queue is loaded ahead of
// its adds, so that the cache misses of a large map overlap. While the map holds few terms, terms go
// in at once and the queue is not even built. The map must not be used otherwise until flush();
// terms still queued when the adder is destroyed are dropped.
class TermAdder {
 public:
  static constexpr std::size_t kDepth = 16;

  explicit TermAdder(TermMap& map) noexcept : map_(map) {}
  TermAdder(const TermAdder&) = delete;
  TermAdder& operator=(const TermAdder&) = delete;

  // Queues (key, c); the caller has skipped a c that counts as zero.
  void add(Symbols&& key, double c);
  // Queues (multiply_symbols(a, b, allocator), c), building the key in place.
  void add_product(const Symbols& a, const Symbols& b, const VariableAllocator& allocator, double c);
  // Adds every queued term.
  void flush();

 private:
  // The free slot at the end of the queue, after adding the queued terms when it is full.
  Term& NextSlot();
  void AddQueued();

  TermMap& map_;
  std::optional<std::array<Term, kDepth>> queue_;
  std::size_t count_ = 0;
};

}  // namespace libtavo
