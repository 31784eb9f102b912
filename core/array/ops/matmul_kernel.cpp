// The kernels of the matrix products, one template over the element types of both sides.
//
// A product with a typed operand is a set of scaled sums: one vector of polynomials P (a row of a
// polynomial left operand, or a column of a polynomial right operand) against several vectors of
// numbers v, each giving the result element sum over j of P[j] * v[j]. The keys of P's terms are
// numbered once per vector P, and each sum is then run on those numbers with the exact sum rule of
// Poly (a new key appended, a sum in place, a sum within 1e-10 of 0 removed with the last term moved
// into its place), so no hash lookup is made per product; a result whose keys come in the same order
// as the previous one's copies that one's term map and sets its own coefficients. The allocator a
// result takes depends on P alone: a scaled copy keeps its polynomial's allocator even when the
// number clears its terms.
#include "core/array/ops/matmul.hpp"

#include "core/array/ops/product_sum.hpp"
#include "core/runtime/block_memory.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/runtime/thread_scratch.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace libtavo {
namespace {

constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
// Products of fewer element pairs than this run on the calling thread.
constexpr std::size_t kParallelPairs = std::size_t{1} << 14;
// A task computes at least this many result elements of one vector P.
constexpr std::size_t kMinTaskOutputs = 16;
// Results with at least this many terms may copy the term map of the previous result.
constexpr std::size_t kCopyFromTerms = 32;
// Number vectors of at least this many numbers that lie far apart are copied in blocks of this many
// vectors before they are read.
constexpr std::size_t kCopyVectorsFrom = 256;
constexpr std::size_t kVectorBlock = 64;

// Number vectors: element j of vector o is data[o * step + j * stride], read as a double.
template <class T>
struct NumberVectors {
  const T* data;
  std::ptrdiff_t step;
  std::ptrdiff_t stride;
  const T* address(std::size_t o, std::size_t j) const noexcept {
    return data + static_cast<std::ptrdiff_t>(o) * step + static_cast<std::ptrdiff_t>(j) * stride;
  }
  double at(std::size_t o, std::size_t j) const noexcept { return ElementToDouble(*address(o, j)); }
};

// Result elements out(o) = data[o * step].
struct Outputs {
  Poly* data;
  std::ptrdiff_t step;
  Poly& operator[](std::size_t o) const noexcept { return data[static_cast<std::ptrdiff_t>(o) * step]; }
};

// The allocator that every sum over p takes (the first one set among p; none when none is);
// kAllocatorMismatch when two differ.
AllocatorPtr CommonAllocator(const PolyVector& p) {
  const AllocatorPtr* found = nullptr;
  for (std::size_t j = 0; j < p.size; ++j) {
    const AllocatorPtr& a = p[j].allocator();
    if (!a) continue;
    if (!found) {
      found = &a;
    } else if (*found != a) {
      throw std::invalid_argument(kAllocatorMismatch);
    }
  }
  return found ? *found : AllocatorPtr();
}

// A term of P by the number of its key.
struct NumberedTerm {
  std::uint32_t id;
  double coefficient;
};

// The scaled sums over one vector P; one instance per thread, its storage reused.
class ScaledSums {
 public:
  // Numbers the keys of P's terms, in order of first appearance.
  void Prepare(const PolyVector& p) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < p.size; ++j) total += p[j].size();
    bits_ = 4;
    while ((std::size_t{1} << bits_) < 2 * total) ++bits_;
    table_.assign(std::size_t{1} << bits_, 0);
    keys_.clear();
    terms_.clear();
    terms_.reserve(total);
    first_.assign(1, 0);
    for (std::size_t j = 0; j < p.size; ++j) {
      for (const Term& t : p[j]) terms_.push_back(NumberedTerm{IdOf(t.first), t.second});
      first_.push_back(static_cast<std::uint32_t>(terms_.size()));
    }
    position_.assign(keys_.size(), kAbsent);
    heap_keys_ = std::any_of(keys_.begin(), keys_.end(), [](const Symbols* k) { return k->on_heap(); });
    model_ = nullptr;
  }

  // out (a zero polynomial) becomes the sum over j of P[j] * v(o, j), with `allocator`.
  template <class T>
  void Run(const NumberVectors<T>& v, std::size_t o, Poly& out, const AllocatorPtr& allocator) {
    sum_.clear();
    const std::size_t k = first_.size() - 1;
    // The numbers of a strided vector are fetched a few ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t j = 0; j < k; ++j) {
      if (j + kAhead < k) __builtin_prefetch(v.address(o, j + kAhead));
      const double x = v.at(o, j);
      if (IsZero(x)) continue;
      for (std::uint32_t e = first_[j], end = first_[j + 1]; e < end; ++e) {
        const NumberedTerm& t = terms_[e];
        const double c = t.coefficient * x;
        if (IsZero(c)) continue;
        std::uint32_t& pos = position_[t.id];
        if (pos == kAbsent) {
          pos = static_cast<std::uint32_t>(sum_.size());
          sum_.push_back(NumberedTerm{t.id, c});
          continue;
        }
        double& s = sum_[pos].coefficient;
        s += c;
        if (!IsZero(s)) continue;
        // The term goes; the last one moves into its place.
        const std::uint32_t removed = pos;
        pos = kAbsent;
        if (removed + 1 != sum_.size()) {
          sum_[removed] = sum_.back();
          position_[sum_[removed].id] = removed;
        }
        sum_.pop_back();
      }
    }
    out.set_allocator(allocator);
    for (const NumberedTerm& t : sum_) position_[t.id] = kAbsent;
    if (sum_.empty()) return;
    TermMap& terms = out.terms();
    if (sum_.size() >= kCopyFromTerms && SameKeysAsModel()) {
      terms = model_->terms();
      std::size_t i = 0;
      terms.for_each_coefficient([&](double& c) { c = sum_[i++].coefficient; });
      return;
    }
    if (heap_keys_) {
      terms.reserve(sum_.size());
      for (const NumberedTerm& t : sum_) terms.append_new(*keys_[t.id], t.coefficient);
    } else {
      // Keys that copy as plain bytes: the terms are made in place at once.
      Term* data = terms.prepare_distinct(sum_.size());
      for (std::size_t i = 0; i < sum_.size(); ++i) new (data + i) Term(*keys_[sum_[i].id], sum_[i].coefficient);
      terms.commit_distinct(sum_.size(), false);
    }
    if (sum_.size() >= kCopyFromTerms) {
      model_ = &out;
      model_ids_.resize(sum_.size());
      for (std::size_t i = 0; i < sum_.size(); ++i) model_ids_[i] = sum_[i].id;
    }
  }

 private:
  std::uint32_t IdOf(const Symbols& key) {
    const std::uint64_t h = key.hash();
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = h >> (64 - bits_);; i = (i + 1) & mask) {
      const std::uint64_t s = table_[i];
      if (s == 0) {
        keys_.push_back(&key);
        table_[i] = (h & ~std::uint64_t{0xffffffff}) | keys_.size();
        return static_cast<std::uint32_t>(keys_.size() - 1);
      }
      const auto id = static_cast<std::uint32_t>((s & 0xffffffff) - 1);
      if ((s >> 32) == (h >> 32) && *keys_[id] == key) return id;
    }
  }

  bool SameKeysAsModel() const noexcept {
    if (!model_ || model_ids_.size() != sum_.size()) return false;
    for (std::size_t i = 0; i < sum_.size(); ++i)
      if (model_ids_[i] != sum_[i].id) return false;
    return true;
  }

  std::vector<std::uint64_t> table_;  // high half of the hash, then the key's number + 1; 0 empty
  std::uint32_t bits_ = 4;
  std::vector<const Symbols*> keys_;    // by number
  std::vector<NumberedTerm> terms_;     // P's terms, P[j]'s from first_[j] on
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> position_;  // of each key in sum_, or kAbsent
  std::vector<NumberedTerm> sum_;
  bool heap_keys_ = false;  // a key of P owns an allocation
  const Poly* model_ = nullptr;  // the last result built term by term, with the keys model_ids_
  std::vector<std::uint32_t> model_ids_;
};

// A thread's buffer of numbers, kept between ranges.
struct NumberBuffer {
  std::vector<double> numbers;
};

// A thread's table for the check of repeated keys, kept between products.
struct RepeatTable {
  std::vector<std::uint64_t> seen;
};

// Results [first, last) of the scaled sums of P against the number vectors. Vectors whose numbers
// lie far apart (the columns of a row-major matrix: each number on a page of its own) are copied a
// block at a time, row by row, into a buffer where each lies in a row of its own.
template <class T>
void ScaledSumRange(const PolyVector& p, const NumberVectors<T>& v, const Outputs& out, std::size_t first,
                    std::size_t last) {
  const AllocatorPtr allocator = CommonAllocator(p);
  ScratchLease<ScaledSums> lease;
  ScaledSums& sums = *lease;
  sums.Prepare(p);
  const std::size_t k = p.size;
  constexpr std::ptrdiff_t kFarApart = 64;
  if (k < kCopyVectorsFrom || std::abs(v.stride) < kFarApart || std::abs(v.step) >= kFarApart) {
    for (std::size_t o = first; o < last; ++o) sums.Run(v, o, out[o], allocator);
    return;
  }
  ScratchLease<NumberBuffer> buffer;
  std::vector<double>& numbers = buffer->numbers;
  for (std::size_t block = first; block < last; block += kVectorBlock) {
    const std::size_t count = std::min(kVectorBlock, last - block);
    numbers.resize(count * k);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t o = 0; o < count; ++o) numbers[o * k + j] = v.at(block + o, j);
    const NumberVectors<double> rows{numbers.data(), static_cast<std::ptrdiff_t>(k), 1};
    for (std::size_t o = 0; o < count; ++o) sums.Run(rows, o, out[block + o], allocator);
  }
}

// The sum over j of a[j] * b[j] into a zero polynomial, with the result of adding each product of
// Poly by += in turn, for sums of many terms. The allocators are settled first, as the products and
// sums would settle them; the terms of each product are then made one pair at a time and queued into
// the sum (TermAdder) without building the product's own map, when its pair products have distinct
// keys (else, and for a square of one polynomial, the product is built as Poly builds it).
class ProductSum {
 public:
  void Run(const PolyVector& a, const PolyVector& b, Poly& out) {
    out.set_allocator(SettleAllocators(a, b));
    std::size_t pairs = 0;
    for (std::size_t j = 0; j < a.size; ++j) pairs += a[j].size() * b[j].size();
    if (pairs >= kBulkPairs && out.allocator() && DenseProductSum(a, b, pairs, out)) return;
    if (pairs >= kBulkPairs && global_thread_pool().get_thread_count() > 1) return RunBulk(a, b, out, pairs);
    TermAdder adder(out.terms());
    for (std::size_t j = 0; j < a.size; ++j) {
      const Poly& p = a[j];
      const Poly& q = b[j];
      if (auto c = p.try_constant_value()) {
        AddScaled(adder, q, *c);
      } else if (auto c = q.try_constant_value()) {
        AddScaled(adder, p, *c);
      } else if (&p == &q || !PairProducts(p, q, raw_)) {
        const Poly product = p * q;
        AddScaled(adder, product, 1.0);
      } else {
        for (Term& t : raw_) adder.add(std::move(t.first), t.second);
      }
    }
    adder.flush();
  }

  // The pair products of p and q (p's terms outer), those within 1e-10 of 0 skipped, into `raw`;
  // false when two of them share a key.
  bool PairProducts(const Poly& p, const Poly& q, std::vector<Term>& raw);

  // Sums of at least this many pair products are built in bulk when the pool has more than one thread
  // (on one, adding term by term is faster).
  static constexpr std::size_t kBulkPairs = std::size_t{1} << 15;

 private:
  // The same sum for many pairs: every product's terms are written on the worker pool, in order, into
  // one run (a region of |a[j]| * |b[j]| places per j, unused places holding a zero coefficient),
  // which the term map then sums in bulk by the same rule.
  void RunBulk(const PolyVector& a, const PolyVector& b, Poly& out, std::size_t pairs);
  // Writes the terms that a[j] * b[j] adds into [first, first + p.size() * q.size()); true when a key
  // owns an allocation. `seen`: room for HasRepeats.
  static bool WriteProduct(const Poly& p, const Poly& q, Term* first, std::vector<std::uint64_t>& seen);
  // Whether two keys of [first, last) with nonzero coefficients are the same.
  static bool HasRepeats(const Term* first, const Term* last, std::vector<std::uint64_t>& seen);

  // The allocator of the sum; kAllocatorMismatch where a product or a sum would throw it.
  static AllocatorPtr SettleAllocators(const PolyVector& a, const PolyVector& b) {
    const AllocatorPtr* sum = nullptr;
    for (std::size_t j = 0; j < a.size; ++j) {
      const Poly& p = a[j];
      const Poly& q = b[j];
      const AllocatorPtr* product;
      if (p.is_constant()) {
        product = &q.allocator();
      } else if (q.is_constant()) {
        product = &p.allocator();
      } else {
        if (p.allocator() != q.allocator()) throw std::invalid_argument(kAllocatorMismatch);
        product = &p.allocator();
      }
      if (!*product) continue;
      if (!sum) {
        sum = product;
      } else if (*sum != *product) {
        throw std::invalid_argument(kAllocatorMismatch);
      }
    }
    return sum ? *sum : AllocatorPtr();
  }

  // q * c added: a scaled copy of q, its terms within 1e-10 of 0 skipped by the sum.
  static void AddScaled(TermAdder& adder, const Poly& q, double c) {
    if (IsZero(c)) return;
    for (const Term& t : q) {
      const double v = t.second * c;
      if (!IsZero(v)) adder.add(Symbols(t.first), v);
    }
  }

  // Larger products are built as Poly builds them.
  static constexpr std::size_t kMaxPairs = std::size_t{1} << 22;

  std::vector<Term> raw_;
  std::vector<std::uint64_t> seen_;
};

bool ProductSum::PairProducts(const Poly& p, const Poly& q, std::vector<Term>& raw) {
  if (p.size() * q.size() > kMaxPairs) return false;
  const VariableAllocator& allocator = *p.allocator();
  raw.resize(p.size() * q.size());
  std::size_t n = 0;
  for (const Term& x : p) {
    for (const Term& y : q) {
      const double c = x.second * y.second;
      if (IsZero(c)) continue;
      multiply_symbols(x.first, y.first, allocator, raw[n].first);
      raw[n++].second = c;
    }
  }
  raw.resize(n);
  return !HasRepeats(raw.data(), raw.data() + n, seen_);
}

bool ProductSum::HasRepeats(const Term* first, const Term* last, std::vector<std::uint64_t>& seen) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 2) return false;
  std::uint32_t bits = 4;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  seen.assign(std::size_t{1} << bits, 0);
  const std::size_t mask = seen.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i].second == 0.0) continue;
    const std::uint64_t h = first[i].first.hash();
    for (std::size_t s = h >> (64 - bits);; s = (s + 1) & mask) {
      if (seen[s] == 0) {
        seen[s] = (h & ~std::uint64_t{0xffffffff}) | (i + 1);
        break;
      }
      if ((seen[s] >> 32) == (h >> 32) && first[(seen[s] & 0xffffffff) - 1].first == first[i].first) return true;
    }
  }
  return false;
}

bool ProductSum::WriteProduct(const Poly& p, const Poly& q, Term* first, std::vector<std::uint64_t>& seen) {
  Term* const last = first + p.size() * q.size();
  std::size_t made = 0;
  bool heap = false;
  // A term, or a place left unused (no key, coefficient 0).
  auto put = [&](const Symbols* key, double c) {
    if (key && !IsZero(c)) {
      new (first + made) Term(*key, c);
      heap |= first[made].first.on_heap();
    } else {
      new (first + made) Term(Symbols(), 0.0);
    }
    ++made;
  };
  try {
    // A constant factor (the zero polynomial has no term and leaves no place).
    if (auto c = p.try_constant_value()) {
      if (!IsZero(*c))
        for (const Term& t : q) put(&t.first, t.second * *c);
    } else if (auto c = q.try_constant_value()) {
      if (!IsZero(*c))
        for (const Term& t : p) put(&t.first, t.second * *c);
    } else {
      if (&p != &q) {
        const VariableAllocator& allocator = *p.allocator();
        for (const Term& x : p) {
          for (const Term& y : q) {
            const double c = x.second * y.second;
            Term* t = new (first + made) Term(Symbols(), 0.0);
            ++made;
            if (IsZero(c)) continue;
            multiply_symbols(x.first, y.first, allocator, t->first);
            t->second = c;
            heap |= t->first.on_heap();
          }
        }
        if (!HasRepeats(first, last, seen)) return heap;
        std::destroy_n(first, made);
        made = 0;
        heap = false;
      }
      // Repeated keys: the product is built as Poly builds it.
      const Poly product = p * q;
      for (const Term& t : product) put(&t.first, t.second);
    }
    while (first + made < last) put(nullptr, 0.0);
  } catch (...) {
    std::destroy_n(first, made);
    throw;
  }
  return heap;
}

void ProductSum::RunBulk(const PolyVector& a, const PolyVector& b, Poly& out, std::size_t pairs) {
  std::vector<std::size_t> start(a.size + 1, 0);
  for (std::size_t j = 0; j < a.size; ++j) start[j + 1] = start[j] + a[j].size() * b[j].size();
  auto* raw = static_cast<Term*>(AllocateBlock(pairs * sizeof(Term)));
  // Per j: 0 not written, 1 written, 2 written with a key that owns an allocation.
  std::vector<std::uint8_t> written(a.size, 0);
  auto release = [&] {
    for (std::size_t j = 0; j < a.size; ++j)
      if (written[j] == 2) std::destroy_n(raw + start[j], start[j + 1] - start[j]);
    FreeBlock(raw);
  };
  try {
    ParallelFor(a.size, [&](std::size_t j) {
      ScratchLease<RepeatTable> table;
      written[j] = WriteProduct(a[j], b[j], raw + start[j], table->seen) ? 2 : 1;
    });
    const TermSource source{raw, raw + pairs, 1.0, true};
    out.terms().assign_sum(std::span<const TermSource>(&source, 1));
  } catch (...) {
    release();
    throw;
  }
  release();
}

// Sums with at least this many pair products go through ProductSum.
constexpr std::size_t kProductSumPairs = std::size_t{1} << 12;

// Results [first, last) of sum over j of a[j] * b(j, c), c the result's number.
void PolySumRange(const PolyVector& a, const MatrixWindow<Poly>& b, const Poly* b_data, const Outputs& out,
                  std::size_t first, std::size_t last) {
  for (std::size_t c = first; c < last; ++c) {
    Poly& element = out[c];
    const PolyVector column{b_data + static_cast<std::ptrdiff_t>(c) * b.col_stride, a.size, b.row_stride};
    std::size_t pairs = 0;
    for (std::size_t j = 0; j < a.size && pairs < kProductSumPairs; ++j) pairs += a[j].size() * column[j].size();
    if (pairs >= kProductSumPairs) {
      ScratchLease<ProductSum> sum;
      sum->Run(a, column, element);
      continue;
    }
    for (std::size_t j = 0; j < a.size; ++j) element += a[j] * column[j];
  }
}

}  // namespace

template <class L, class R>
void BatchedProduct(const MatrixWindow<L>& left, const MatrixWindow<R>& right, const ProductTarget& target,
                    std::span<const BatchOffsets> batches) {
  // A task takes one vector P: a row of a polynomial left operand, else a column of the right one,
  // and a range of the results that P enters.
  constexpr bool kTypedLeft = !std::is_same_v<L, Poly>;
  const std::size_t vectors = kTypedLeft ? right.cols : left.rows;
  const std::size_t results = kTypedLeft ? left.rows : right.cols;
  const std::size_t k = left.cols;
  if (batches.empty() || vectors == 0 || results == 0) return;
  const std::size_t tasks_per_batch = vectors;
  std::size_t pieces = 1;  // of each vector's results
  const std::size_t tasks = batches.size() * tasks_per_batch;
  const std::size_t pairs = tasks * results * std::max<std::size_t>(k, 1);
  const bool parallel = pairs >= kParallelPairs;
  if (parallel) {
    const std::size_t wanted = 8 * std::size_t{global_thread_pool().get_thread_count()};
    if (tasks < wanted) pieces = std::max<std::size_t>(1, std::min(results / kMinTaskOutputs, (wanted + tasks - 1) / tasks));
  }
  const std::size_t piece_size = (results + pieces - 1) / pieces;

  auto task = [&](std::size_t t) {
    const std::size_t piece = t % pieces, u = t / pieces;
    const BatchOffsets& o = batches[u / tasks_per_batch];
    const auto w = static_cast<std::ptrdiff_t>(u % tasks_per_batch);
    const std::size_t first = piece * piece_size, last = std::min(results, first + piece_size);
    if (first >= last) return;
    if constexpr (kTypedLeft) {
      const PolyVector p{right.data + o[1] + w * right.col_stride, k, right.row_stride};
      const NumberVectors<L> v{left.data + o[0], left.row_stride, left.col_stride};
      const Outputs out{target.data + o[2] + w * target.col_stride, target.row_stride};
      ScaledSumRange(p, v, out, first, last);
    } else {
      const PolyVector p{left.data + o[0] + w * left.row_stride, k, left.col_stride};
      const Outputs out{target.data + o[2] + w * target.row_stride, target.col_stride};
      if constexpr (std::is_same_v<R, Poly>) {
        PolySumRange(p, right, right.data + o[1], out, first, last);
      } else {
        const NumberVectors<R> v{right.data + o[1], right.col_stride, right.row_stride};
        ScaledSumRange(p, v, out, first, last);
      }
    }
  };
  const std::size_t count = tasks * pieces;
  if (!parallel) {
    for (std::size_t t = 0; t < count; ++t) task(t);
    return;
  }
  ParallelFor(count, task);
}

#define ZANDREL_DEFINE_BATCHED_PRODUCT(T)                                                                       \
  template void BatchedProduct<Poly, T>(const MatrixWindow<Poly>&, const MatrixWindow<T>&, const ProductTarget&, \
                                         std::span<const BatchOffsets>);                                        \
  template void BatchedProduct<T, Poly>(const MatrixWindow<T>&, const MatrixWindow<Poly>&, const ProductTarget&, \
                                         std::span<const BatchOffsets>);
ZANDREL_FOR_EACH_NDARRAY_TYPE(ZANDREL_DEFINE_BATCHED_PRODUCT)
#undef ZANDREL_DEFINE_BATCHED_PRODUCT
template void BatchedProduct<Poly, Poly>(const MatrixWindow<Poly>&, const MatrixWindow<Poly>&, const ProductTarget&,
                                         std::span<const BatchOffsets>);

}  // namespace libtavo
