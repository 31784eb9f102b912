// The sum of products by index arithmetic. Every key of degree <= 2 over R variables has a number:
// 0 for the constant, 1 + i for {i}, 1 + R + j(j + 1)/2 + i for {i, j} with i <= j. The products'
// keys and coefficients are written on the worker pool, a bounded batch of products at a time, and
// each batch is summed in order on one thread while the pool writes the next: a table
// by number holds each key's running sum and place in the sum's order, which follows the sum rule of
// the term map exactly (a new key appended, a sum in place, a sum within 1e-10 of 0 removed with the
// last key moved into its place), and the mark of the last product that made the key, which finds
// a product's repeated keys as the general kernel does. The result's terms are then built in one
// go.
#include "core/array/ops/product_sum.hpp"

#include "core/runtime/block_memory.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace libtavo {
namespace {

// Products with more pairs than this are built as Poly builds them (as the general kernel does).
constexpr std::size_t kMaxPairs = std::size_t{1} << 22;
// More variables than this, or more pair products than this in one sum, never fit.
constexpr std::size_t kMaxVariables = std::size_t{1} << 20;
constexpr std::size_t kMaxSumPairs = std::size_t{1} << 31;

// A key of degree <= 2 packed as the indices + 1 in the low and the high half (0 for none).
using PackedKey = std::uint64_t;

struct Entry {
  PackedKey key;
  double coefficient;
};

// A key's running sum, its place in the order of the sum (+ 1, 0 while absent) and the last product
// that made it.
struct Slot {
  double sum;
  std::uint32_t place;
  std::uint32_t mark;
};

// How a product enters the sum: its pair products (after a check for repeated keys, or known to
// have none), a scaled copy of one factor, the product built as Poly builds it, or not at all (a
// key of degree above 2).
enum class Way : std::uint8_t { kPairs, kDistinctPairs, kScaled, kBuilt, kUnfit };

class DenseSum {
 public:
  // Whether the keys over `variables` variables fit a table for a sum of `pairs` pair products.
  static bool Fits(std::size_t variables, std::size_t pairs) noexcept {
    // Places and run positions are counted in 32 bits.
    if (variables > kMaxVariables || pairs > kMaxSumPairs) return false;
    return Numbers(variables) <= 2 * pairs;
  }

  DenseSum(const PolyVector& a, const PolyVector& b, std::size_t pairs, const VariableAllocator& allocator)
      : a_(a), b_(b), variables_(allocator.size()), allocator_(allocator), start_(a.size + 1, 0), count_(a.size, 0),
        way_(a.size, Way::kPairs) {
    for (std::size_t j = 0; j < a.size; ++j) start_[j + 1] = start_[j] + a[j].size() * b[j].size();
    if (pooled_) {
      // Two batches' room (one written while the other is summed), each for the largest batch:
      // kBatchEntries, or one product that alone holds more.
      for (std::size_t j = 0; j < a.size;) {
        const std::size_t end = BatchEnd(j);
        room_ = std::max(room_, start_[end] - start_[j]);
        j = end;
      }
      run_ = AllocateArray<Entry>(2 * room_);
    }
    const std::size_t numbers = Numbers(variables_);
    slots_ = AllocateArray<Slot>(numbers);
    // Zeroed on the worker pool, which takes the page faults of fresh memory in parallel.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    ParallelFor((numbers + kBlock - 1) / kBlock, [&](std::size_t k) {
      std::fill_n(slots_.get() + k * kBlock, std::min(kBlock, numbers - k * kBlock), Slot{0.0, 0, 0});
    });
    // The sum holds at most one key per number and per pair product. With a pool its pages are
    // touched there, so that the sum on one thread takes no page faults.
    const std::size_t room = std::min(pairs, numbers);
    order_ = AllocateArray<PackedKey>(room);
    if (pooled_)
      ParallelFor((room + kBlock - 1) / kBlock, [&](std::size_t k) {
        std::fill_n(order_.get() + k * kBlock, std::min(kBlock, room - k * kBlock), PackedKey{0});
      });
  }

  // Writes every product's entries, then sums them in order; false when a key has a degree above 2.
  // With a pool the entries of all products are written there first; on one thread each product's
  // are written into a buffer and summed at once.
  bool Run() {
    if (!pooled_) {
      std::vector<Entry> entries;
      for (std::size_t j = 0; j < a_.size; ++j) {
        InterruptPoll();
        entries.resize(start_[j + 1] - start_[j]);
        Write(j, entries.data());
        if (way_[j] == Way::kUnfit || !Sum(j, entries.data())) return false;
      }
      return true;
    }
    // Batch by batch, in bounded buffers whatever the pool's size and the sum's: the pool writes
    // the next batch while this thread sums the one before.
    if (a_.size == 0) return true;
    ThreadPool& pool = global_thread_pool();
    MessageHold hold;  // no Python code on this thread while the workers read the operands
    std::vector<ComputeTask> writing;
    auto write = [&](std::size_t first, std::size_t last, Entry* out) {
      return pool.submit_blocks(first, last, [this, first, out](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) Write(j, out + (start_[j] - start_[first]));
      }, 2 * std::size_t{pool.get_thread_count()});
    };
    bool fits = true;
    try {
      std::size_t first = 0, last = BatchEnd(0);
      writing = write(first, last, run_.get());
      for (std::size_t b = 0; first < a_.size; ++b) {
        WaitAll(writing);
        Entry* run = run_.get() + (b % 2) * room_;
        const std::size_t next = last < a_.size ? BatchEnd(last) : last;
        writing = write(last, next, run_.get() + ((b + 1) % 2) * room_);
        const auto ways = way_.begin() + static_cast<std::ptrdiff_t>(first);
        fits = std::find(ways, way_.begin() + static_cast<std::ptrdiff_t>(last), Way::kUnfit) ==
               way_.begin() + static_cast<std::ptrdiff_t>(last);
        for (std::size_t j = first; fits && j < last; ++j) {
          InterruptPoll();
          fits = Sum(j, run + (start_[j] - start_[first]));
        }
        if (!fits) break;
        first = last;
        last = next;
      }
      WaitAll(writing);
    } catch (...) {
      // No task may outlive the buffers it writes: those not begun are dropped, the others waited for.
      writing.clear();
      throw;
    }
    hold.Release();
    return fits;
  }

  // Builds out's terms from the sum.
  void Build(Poly& out) const {
    const std::size_t n = size_;
    if (n == 0) return;
    TermMap& terms = out.terms();
    Term* data = terms.prepare_distinct(n);
    constexpr std::size_t kBlock = std::size_t{1} << 14;
    ParallelFor((n + kBlock - 1) / kBlock, [&](std::size_t b) {
      for (std::size_t k = b * kBlock, end = std::min(n, k + kBlock); k < end; ++k) {
        if (k + 16 < end) __builtin_prefetch(slots_.get() + NumberOf(order_[k + 16]));
        const PackedKey key = order_[k];
        const double c = slots_[NumberOf(key)].sum;
        const auto low = static_cast<Symbols::index_type>(key & 0xffffffff);
        const auto high = static_cast<Symbols::index_type>(key >> 32);
        if (low == 0) {
          new (data + k) Term(Symbols(), c);
        } else if (high == 0) {
          new (data + k) Term(Symbols{low - 1}, c);
        } else {
          new (data + k) Term(Symbols{low - 1, high - 1}, c);
        }
      }
    });
    terms.commit_distinct(n, false);
  }

 private:
  static constexpr PackedKey kUnfit = ~PackedKey{0};
  static constexpr std::size_t kProductsPerTask = 16;
  // The entries the pool writes ahead of the sum at most, unless one product holds more.
  static constexpr std::size_t kBatchEntries = std::size_t{1} << 19;

  // The end of the batch of products that starts at `first`: at least one product, and more while
  // their entries stay within kBatchEntries.
  std::size_t BatchEnd(std::size_t first) const noexcept {
    std::size_t last = first + 1;
    while (last < a_.size && start_[last + 1] - start_[first] <= kBatchEntries) ++last;
    return last;
  }

  static std::size_t Numbers(std::size_t r) noexcept { return 1 + r + r * (r + 1) / 2; }

  std::size_t NumberOf(PackedKey key) const noexcept {
    const std::size_t low = key & 0xffffffff, high = key >> 32;
    if (high == 0) return low;
    return 1 + variables_ + (high - 1) * high / 2 + (low - 1);
  }

  static PackedKey Pack(const Symbols& key) noexcept {
    switch (key.size()) {
      case 0:
        return 0;
      case 1:
        return PackedKey{key[0]} + 1;
      case 2:
        return ((PackedKey{key[1]} + 1) << 32) | (PackedKey{key[0]} + 1);
      default:
        return kUnfit;
    }
  }

  // The packed key of x * y, or kUnfit.
  PackedKey Product(const Symbols& x, const Symbols& y) const {
    if (x.empty()) return Pack(y);
    if (y.empty()) return Pack(x);
    if (x.size() + y.size() > 2) return kUnfit;
    const Symbols::index_type i = x[0], j = y[0];
    if (i < j) return ((PackedKey{j} + 1) << 32) | (PackedKey{i} + 1);
    if (j < i) return ((PackedKey{i} + 1) << 32) | (PackedKey{j} + 1);
    // The kind decides the square.
    Symbols square;
    multiply_symbols(x, y, allocator_, square);
    return Pack(square);
  }

  // Product j's entries from `first`, in the sum; false when a key has a degree above 2.
  bool Sum(std::size_t j, const Entry* first) {
    const Entry* last = first + count_[j];
    if (way_[j] == Way::kPairs && HasRepeats(first, last)) way_[j] = Way::kBuilt;
    if (way_[j] != Way::kBuilt) {
      AddAll(first, last);
      return true;
    }
    const Poly product = a_[j] * b_[j];
    for (const Term& t : product) {
      if (IsZero(t.second)) continue;
      const PackedKey key = Pack(t.first);
      if (key == kUnfit) return false;
      Add(key, t.second);
    }
    return true;
  }

  // Product j's entries from `out` (room for |a[j]| * |b[j]|).
  void Write(std::size_t j, Entry* out) {
    const Poly& p = a_[j];
    const Poly& q = b_[j];
    std::size_t n = 0;
    // A scaled copy of r, its terms within 1e-10 of 0 skipped.
    auto scaled = [&](const Poly& r, double c) {
      way_[j] = Way::kScaled;
      if (IsZero(c)) return;
      for (const Term& t : r) {
        const double v = t.second * c;
        if (IsZero(v)) continue;
        const PackedKey key = Pack(t.first);
        if (key == kUnfit) {
          way_[j] = Way::kUnfit;
          return;
        }
        out[n++] = Entry{key, v};
      }
    };
    if (auto c = p.try_constant_value()) {
      scaled(q, *c);
    } else if (auto c = q.try_constant_value()) {
      scaled(p, *c);
    } else if (&p == &q || p.size() * q.size() > kMaxPairs) {
      way_[j] = Way::kBuilt;
    } else {
      // With one factor a single term {v}, the other's distinct keys give distinct products except
      // {} and {v} when v * v is v: counting the products with the key {v} finds them.
      const Poly* single = p.size() == 1 ? &p : q.size() == 1 ? &q : nullptr;
      const PackedKey v = single && single->begin()->first.size() == 1 ? Pack(single->begin()->first) : kUnfit;
      std::size_t v_keys = 0;
      way_[j] = v != kUnfit ? Way::kDistinctPairs : Way::kPairs;
      for (const Term& x : p) {
        for (const Term& y : q) {
          const double c = x.second * y.second;
          if (IsZero(c)) continue;
          const PackedKey key = Product(x.first, y.first);
          if (key == kUnfit) {
            way_[j] = Way::kUnfit;
            return;
          }
          v_keys += key == v;
          out[n++] = Entry{key, c};
        }
      }
      if (v_keys > 1) way_[j] = Way::kBuilt;
    }
    count_[j] = static_cast<std::uint32_t>(n);
  }

  // Whether two entries of one product share a key (marked in the table, with the slots of keys a
  // few entries ahead fetched).
  bool HasRepeats(const Entry* first, const Entry* last) {
    if (++mark_ == 0) {
      for (std::size_t k = 0, n = Numbers(variables_); k < n; ++k) slots_[k].mark = 0;
      mark_ = 1;
    }
    constexpr std::ptrdiff_t kAhead = 16;
    for (const Entry* e = first; e < last; ++e) {
      if (last - e > kAhead) __builtin_prefetch(slots_.get() + NumberOf(e[kAhead].key), 1);
      Slot& slot = slots_[NumberOf(e->key)];
      if (slot.mark == mark_) return true;
      slot.mark = mark_;
    }
    return false;
  }

  // The entries added in order, the slots of keys a few entries ahead fetched.
  void AddAll(const Entry* first, const Entry* last) {
    constexpr std::ptrdiff_t kAhead = 16;
    for (const Entry* e = first; e < last; ++e) {
      if (last - e > kAhead) __builtin_prefetch(slots_.get() + NumberOf(e[kAhead].key), 1);
      Add(e->key, e->coefficient);
    }
  }

  // The sum rule of one term.
  void Add(PackedKey key, double c) {
    Slot& slot = slots_[NumberOf(key)];
    if (slot.place == 0) {
      order_[size_++] = key;
      slot.sum = c;
      slot.place = static_cast<std::uint32_t>(size_);
      return;
    }
    slot.sum += c;
    if (!IsZero(slot.sum)) return;
    const std::uint32_t removed = slot.place;
    slot.place = 0;
    if (removed != size_) {
      order_[removed - 1] = order_[size_ - 1];
      slots_[NumberOf(order_[removed - 1])].place = removed;
    }
    --size_;
  }

  // On a worker thread the pool's work would run inline: the sum goes as on one thread.
  const bool pooled_ = global_thread_pool().get_thread_count() > 1 && !ThreadPool::on_worker_thread();
  const PolyVector& a_;
  const PolyVector& b_;
  std::size_t variables_;
  const VariableAllocator& allocator_;
  std::vector<std::size_t> start_;  // of each product's entries in the run
  std::vector<std::uint32_t> count_;
  std::vector<Way> way_;
  BlockArray<Entry> run_;  // two batches' entries, room_ each
  std::size_t room_ = 0;
  BlockArray<Slot> slots_;
  std::uint32_t mark_ = 0;
  BlockArray<PackedKey> order_;  // the keys of the sum, in its order
  std::size_t size_ = 0;
};

}  // namespace

bool DenseProductSum(const PolyVector& a, const PolyVector& b, std::size_t pairs, Poly& out) {
  const VariableAllocator& allocator = *out.allocator();
  const std::size_t variables = allocator.size();
  if (!DenseSum::Fits(variables, pairs)) return false;
  // A cheap look at the first terms before the table is made.
  for (std::size_t j = 0; j < std::min<std::size_t>(a.size, 4); ++j)
    if (a[j].degree() > 2 || b[j].degree() > 2) return false;
  DenseSum sum(a, b, pairs, allocator);
  if (!sum.Run()) return false;
  sum.Build(out);
  return true;
}

}  // namespace libtavo
