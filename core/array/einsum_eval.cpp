// Evaluation of a checked einsum plan on the global worker pool.
//
// Every combination multiplies the numeric elements into one factor, applies it to the first
// polynomial element and multiplies by the further polynomial elements as unmerged term lists;
// terms merge only when a list is added into its target. Per-block scratch lists are reused, so
// the inner loop allocates only when a target's term storage grows.
//
// Work is cut along one label. A non-empty output splits its first axis into at most kMaxBlocks
// blocks: every element is computed by one block from the same combinations, so the result does not
// depend on the pool size. An empty output splits the largest label into chunks whose number depends
// only on the combination count, never on the pool size; each chunk accumulates its own partial sum
// and the partial sums are added in chunk order (one bulk sum), so here too terms, their order and
// their rounding do not depend on the pool size.
// A partial sum reserves a bounded room, not one term per combination: a large sum may have few
// distinct terms. When every polynomial element has at most one term (arrays of variables), each
// combination makes at most one term: the chunks then write their terms unmerged into one block and
// the term map sums the chunks' runs in bulk, with the same result as the partial sums.
#include "core/array/einsum.hpp"
#include "core/array/strided_walk.hpp"
#include "core/runtime/interrupt.hpp"

#include "core/runtime/thread_pool.hpp"

#include <cstring>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

constexpr std::size_t kMaxBlocks = 4;
// A reduction has at most kMaxChunks chunks, each of at least kChunkCombinations combinations.
constexpr std::size_t kMaxChunks = 32;
constexpr std::size_t kChunkCombinations = std::size_t{1} << 12;
// Room reserved up front in a partial sum; it grows past this only as terms arrive.
constexpr std::size_t kReservedTermsCap = std::size_t{1} << 16;
// Reductions of single-term elements with this many combinations (and room for one term each) write
// their terms unmerged.
constexpr std::size_t kRawFrom = std::size_t{1} << 14;
constexpr std::size_t kRawUpTo = std::size_t{1} << 26;

// The labels in evaluation order and, for every label, each operand's element step.
struct Layout {
  std::size_t num_labels = 0;
  std::size_t num_output = 0;
  std::vector<std::size_t> sizes;
  std::size_t num_numeric = 0;
  std::size_t num_operands = 0;
  // steps[label * num_operands + slot]; slots hold the numeric operands, then the polynomial ones.
  std::vector<std::int64_t> steps;
  std::vector<const double*> numeric;
  std::vector<const Poly*> polys;
};

Layout MakeLayout(const EinsumPlan& plan, std::span<const EinsumOperand> operands) {
  std::vector<EinsumLabel> table = plan.labels;
  const std::size_t h = plan.output.size();
  if (h > 0) {
    for (std::size_t m = 0; m < h; ++m) {
      auto it = std::find_if(table.begin(), table.end(), [&](const EinsumLabel& l) { return l.label == plan.output[m]; });
      std::iter_swap(table.begin() + static_cast<std::ptrdiff_t>(m), it);
    }
  } else {
    std::stable_sort(table.begin(), table.end(), [](const EinsumLabel& a, const EinsumLabel& b) { return a.size > b.size; });
  }
  Layout layout;
  layout.num_labels = table.size();
  layout.num_output = h;
  for (const EinsumLabel& l : table) layout.sizes.push_back(l.size);
  std::array<std::size_t, 256> position{};
  for (std::size_t i = 0; i < table.size(); ++i) position[table[i].label] = i;

  std::vector<std::size_t> order;  // operand indices by slot
  for (std::size_t o = 0; o < operands.size(); ++o)
    if (operands[o].index() == 0) order.push_back(o);
  layout.num_numeric = order.size();
  for (std::size_t o = 0; o < operands.size(); ++o)
    if (operands[o].index() == 1) order.push_back(o);
  layout.num_operands = order.size();
  layout.steps.assign(layout.num_labels * layout.num_operands, 0);

  for (std::size_t slot = 0; slot < order.size(); ++slot) {
    const std::size_t o = order[slot];
    std::visit(
        [&](const auto& op) {
          const auto& array = [&]() -> decltype(auto) {
            if constexpr (std::is_same_v<std::decay_t<decltype(op)>, NdArrayView<double>>) {
              layout.numeric.push_back(op.data());
              return op;
            } else {
              layout.polys.push_back(op.get().data());
              return op.get();
            }
          }();
          const EinsumLabelList& labels = plan.operand_labels[o];
          for (std::size_t d = 0; d < labels.size(); ++d) {
            if (labels[d] == kIgnoredLabel || array.shape()[d] == 1) continue;
            layout.steps[position[labels[d]] * layout.num_operands + slot] += array.strides()[d];
          }
        },
        operands[o]);
  }
  return layout;
}

// Visits every combination of the labels [lo, hi) in row-major order, label lo running over
// [first, last) and every other label over its full size, keeping `offsets` at the elements of the
// current combination; f() is called once per combination. Offsets are restored on return.
template <class F>
void Walk(const Layout& layout, std::size_t lo, std::size_t hi, std::size_t first, std::size_t last,
          std::int64_t* offsets, F&& f) {
  if (lo == hi) {
    f();
    return;
  }
  const std::size_t n = layout.num_operands;
  auto shift = [&](std::size_t label, std::int64_t by) {
    const std::int64_t* step = &layout.steps[label * n];
    for (std::size_t s = 0; s < n; ++s) offsets[s] += step[s] * by;
  };
  const std::size_t inner = hi - 1;
  const std::int64_t* inner_step = &layout.steps[inner * n];
  const std::size_t inner_first = inner == lo ? first : 0;
  const std::size_t inner_last = inner == lo ? last : layout.sizes[inner];
  const auto inner_count = static_cast<std::int64_t>(inner_last - inner_first);
  // At most 52 letters and 63 broadcast labels.
  std::array<std::size_t, 128> index{};
  index[0] = first;
  shift(lo, static_cast<std::int64_t>(first));
  for (;;) {
    for (std::int64_t i = 0; i < inner_count; ++i) {
      f();
      for (std::size_t s = 0; s < n; ++s) offsets[s] += inner_step[s];
    }
    for (std::size_t s = 0; s < n; ++s) offsets[s] -= inner_step[s] * inner_count;
    std::size_t label = inner;
    bool done = true;
    while (label-- > lo) {
      std::size_t& i = index[label - lo];
      const std::size_t start = label == lo ? first : 0;
      const std::size_t end = label == lo ? last : layout.sizes[label];
      ++i;
      shift(label, 1);
      if (i < end) {
        done = false;
        break;
      }
      shift(label, -static_cast<std::int64_t>(end - start));
      i = start;
    }
    if (done) break;
  }
  shift(lo, -static_cast<std::int64_t>(first));
}

// The target takes the allocator of a term list's source, or must already have it.
void AdoptAllocator(Poly& target, const Poly& source) {
  if (const AllocatorPtr& allocator = source.allocator()) {
    if (!target.allocator()) {
      target.set_allocator(allocator);
    } else if (target.allocator() != allocator) {
      throw std::invalid_argument(kAllocatorMismatch);
    }
  }
}

bool IsSingleConstant(const Term* begin, std::size_t size) noexcept { return size == 1 && begin->first.empty(); }

// Adds one term unless its coefficient is within 1e-10 of 0.
template <class K>
inline void AddTerm(Poly& target, K&& key, double c) {
  if (!IsZero(c)) target.terms().add(std::forward<K>(key), c);
}

const AllocatorPtr& CheckedAllocator(const Poly& source, const Poly& element) {
  const AllocatorPtr& allocator = source.allocator();
  if (!allocator || allocator != element.allocator()) throw std::invalid_argument(kAllocatorMismatch);
  return allocator;
}

// Sums the products of one combination into targets; owns the block's scratch term lists. The
// product of the first polynomial factors is built as an unmerged list; the last factor's
// products go straight into the target.
class Combiner {
 public:
  explicit Combiner(const Layout& layout) : layout_(layout) {}

  // Terms for `target` go through `adder` (which fetches the map's memory ahead) until the adder
  // is flushed by the caller.
  void bind(Poly& target, TermAdder& adder) noexcept {
    bound_ = &target;
    adder_ = &adder;
  }
  // Terms for `target` (its allocator settled as usual) are written unmerged at raw[count++] instead;
  // `heap` is set when a key owns an allocation.
  void bind_raw(Poly& target, Term* raw, std::size_t& count, bool& heap) noexcept {
    bound_ = &target;
    raw_ = raw;
    count_ = &count;
    heap_ = &heap;
  }

  template <class Target>
  void Add(Target& target, const std::int64_t* offsets) {
    double x = 1.0;
    for (std::size_t k = 0; k < layout_.num_numeric; ++k) x *= layout_.numeric[k][offsets[k]];
    const std::size_t num_polys = layout_.polys.size();
    if (num_polys == 0) {
      Put(target, Symbols(), x);
      return;
    }
    const std::int64_t* poly_offsets = offsets + layout_.num_numeric;
    const Poly* source = layout_.polys[0] + poly_offsets[0];
    if (num_polys == 1) {
      AdoptAllocator(target, *source);
      if (IsZero(x)) return;
      for (const Term& term : *source) Put(target, term.first, term.second * x);
      return;
    }
    if (num_polys == 2 && raw_) {
      AddPairRaw(target, x, *source, layout_.polys[1][poly_offsets[1]]);
      return;
    }
    std::vector<Term>* list = &first_;
    std::vector<Term>* spare = &second_;
    list->clear();
    if (!IsZero(x)) {
      for (const Term& term : *source) list->emplace_back(term.first, term.second * x);
    }
    for (std::size_t k = 1; k + 1 < num_polys; ++k) {
      const Poly& element = layout_.polys[k][poly_offsets[k]];
      if (Multiply(*list, source, element, *spare)) std::swap(list, spare);
    }
    MultiplyInto(target, *list, *source, layout_.polys[num_polys - 1][poly_offsets[num_polys - 1]]);
  }

 private:
  // x * source * element into the raw run, source of at most one term: the steps of Add and
  // MultiplyInto for a list of at most one term, without building the list.
  template <class Target>
  void AddPairRaw(Target& target, double x, const Poly& source, const Poly& element) {
    if (IsZero(x) || source.empty() || element.empty()) {
      AdoptAllocator(target, source);
      return;
    }
    const Term& t = *source.begin();
    const double c = t.second * x;
    if (t.first.empty()) {
      AdoptAllocator(target, element);
      if (IsZero(c)) return;
      for (const Term& e : element) Put(target, e.first, e.second * c);
      return;
    }
    if (IsSingleConstant(element.begin(), element.size())) {
      AdoptAllocator(target, source);
      Put(target, t.first, c * element.begin()->second);
      return;
    }
    const VariableAllocator& allocator = *CheckedAllocator(source, element);
    AdoptAllocator(target, source);
    for (const Term& e : element) {
      const double product = c * e.second;
      if (IsZero(product)) continue;
      Term* out = new (raw_ + *count_) Term(Symbols(), product);
      multiply_symbols(t.first, e.first, allocator, out->first);
      Written(out);
    }
  }

  // list * element. Returns true when the product went into `out`; otherwise `list` was changed in
  // place. `source` is updated to the product's allocator source.
  static bool Multiply(std::vector<Term>& list, const Poly*& source, const Poly& element, std::vector<Term>& out) {
    if (list.empty()) return false;
    if (element.empty()) {
      list.clear();
      return false;
    }
    if (IsSingleConstant(list.data(), list.size())) {
      const double c = list.front().second;
      source = &element;
      out.clear();
      if (!IsZero(c)) {
        for (const Term& term : element) out.emplace_back(term.first, term.second * c);
      }
      return true;
    }
    if (IsSingleConstant(element.begin(), element.size())) {
      const double k = element.begin()->second;
      for (Term& term : list) term.second *= k;
      return false;
    }
    const VariableAllocator& allocator = *CheckedAllocator(*source, element);
    out.clear();
    out.reserve(list.size() * element.size());
    for (const Term& t : list) {
      for (const Term& e : element) out.emplace_back(multiply_symbols(t.first, e.first, allocator), t.second * e.second);
    }
    return true;
  }

  // One term into the target, through the adder or into the raw run when the target is bound to it.
  template <class Target, class K>
  void Put(Target& target, K&& key, double c) {
    if constexpr (std::is_same_v<Target, Poly>) {
      if (&target == bound_) {
        if (IsZero(c)) return;
        if (raw_) {
          Written(new (raw_ + *count_) Term(std::forward<K>(key), c));
        } else {
          adder_->add(Symbols(std::forward<K>(key)), c);
        }
        return;
      }
    }
    AddTerm(target, std::forward<K>(key), c);
  }

  void Written(const Term* term) noexcept {
    ++*count_;
    *heap_ |= term->first.on_heap();
  }

  // target += list * element, the list's allocator source being `source`.
  template <class Target>
  void MultiplyInto(Target& target, std::vector<Term>& list, const Poly& source, const Poly& element) {
    if (list.empty() || element.empty()) {
      AdoptAllocator(target, source);
      return;
    }
    if (IsSingleConstant(list.data(), list.size())) {
      const double c = list.front().second;
      AdoptAllocator(target, element);
      if (IsZero(c)) return;
      for (const Term& term : element) Put(target, term.first, term.second * c);
      return;
    }
    if (IsSingleConstant(element.begin(), element.size())) {
      const double k = element.begin()->second;
      AdoptAllocator(target, source);
      for (Term& term : list) Put(target, std::move(term.first), term.second * k);
      return;
    }
    const VariableAllocator& allocator = *CheckedAllocator(source, element);
    AdoptAllocator(target, source);
    if constexpr (std::is_same_v<Target, Poly>) {
      if (&target == bound_) {
        for (const Term& t : list) {
          for (const Term& e : element) {
            const double c = t.second * e.second;
            if (IsZero(c)) continue;
            if (raw_) {
              Term* out = new (raw_ + *count_) Term(Symbols(), c);
              multiply_symbols(t.first, e.first, allocator, out->first);
              Written(out);
            } else {
              adder_->add_product(t.first, e.first, allocator, c);
            }
          }
        }
        return;
      }
    }
    for (const Term& t : list) {
      for (const Term& e : element) AddTerm(target, multiply_symbols(t.first, e.first, allocator), t.second * e.second);
    }
  }

  const Layout& layout_;
  Poly* bound_ = nullptr;
  TermAdder* adder_ = nullptr;
  Term* raw_ = nullptr;
  std::size_t* count_ = nullptr;
  bool* heap_ = nullptr;
  std::vector<Term> first_;
  std::vector<Term> second_;
};

// All operands 0-dimensional: one product.
Poly EvaluateScalar(std::span<const EinsumOperand> operands) {
  Poly result;
  bool have_poly = false;
  double v = 1.0;
  for (const auto& operand : operands) {
    if (operand.index() == 0) {
      v *= *std::get<0>(operand).data();
    } else if (!have_poly) {
      result = FirstElement(std::get<1>(operand).get());
      have_poly = true;
    } else {
      result *= FirstElement(std::get<1>(operand).get());
    }
  }
  if (!have_poly) result = Poly(1.0);
  result *= v;
  return result;
}

bool AnyOperandEmpty(std::span<const EinsumOperand> operands) {
  return std::any_of(operands.begin(), operands.end(), [](const EinsumOperand& operand) {
    return std::visit(
        [](const auto& op) {
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, NdArrayView<double>>) {
            return op.size() == 0;
          } else {
            return op.get().size() == 0;
          }
        },
        operand);
  });
}

std::size_t BlockCount() {
  return std::min<std::size_t>(global_thread_pool().get_thread_count(), kMaxBlocks);
}

// The block [first, last) of block b when [0, n) is cut into k blocks.
std::pair<std::size_t, std::size_t> BlockRange(std::size_t n, std::size_t k, std::size_t b) {
  const std::size_t size = n / k, rem = n % k;
  const std::size_t first = b * size + std::min(b, rem);
  return {first, first + size + (b < rem ? 1 : 0)};
}

// The result rows [first, last) of a non-empty output.
void OutputBlock(const Layout& layout, Poly* result, std::size_t row_size, std::size_t first, std::size_t last) {
  Combiner combiner(layout);
  std::vector<std::int64_t> offsets(layout.num_operands, 0);
  Poly* target = result + first * row_size;
  const std::size_t h = layout.num_output, total = layout.num_labels;
  const std::size_t summed_last = h < total ? layout.sizes[h] : 0;
  Walk(layout, 0, h, first, last, offsets.data(), [&] {
    Poly& element = *target++;
    Walk(layout, h, total, 0, summed_last, offsets.data(), [&] {
      InterruptPoll();
      combiner.Add(element, offsets.data());
    });
  });
}

// The partial sum over the combinations whose first label lies in [first, last).
Poly ReduceBlock(const Layout& layout, std::size_t first, std::size_t last) {
  Combiner combiner(layout);
  std::vector<std::int64_t> offsets(layout.num_operands, 0);
  std::size_t combinations = last - first;
  for (std::size_t l = 1; l < layout.num_labels; ++l) {
    if (layout.sizes[l] != 0 && combinations > kReservedTermsCap / layout.sizes[l]) {
      combinations = kReservedTermsCap;
      break;
    }
    combinations *= layout.sizes[l];
  }
  Poly partial;
  if (!layout.polys.empty()) partial.terms().reserve(std::min(combinations, kReservedTermsCap));
  TermAdder adder(partial.terms());
  combiner.bind(partial, adder);
  Walk(layout, 0, layout.num_labels, first, last, offsets.data(), [&] {
    InterruptPoll();
    combiner.Add(partial, offsets.data());
  });
  adder.flush();
  return partial;
}

// The partial sums added in chunk order.
Poly MergePartials(std::vector<Poly>& partials) {
  Poly total;
  std::vector<TermSource> sources;
  sources.reserve(partials.size());
  for (const Poly& p : partials) {
    AdoptAllocator(total, p);
    sources.push_back(TermSource{p.begin(), p.end()});
  }
  total.terms().assign_sum(sources);
  return total;
}

// Whether every polynomial element of the operands has at most one term.
bool SingleTermElements(std::span<const EinsumOperand> operands) {
  for (const EinsumOperand& operand : operands) {
    if (operand.index() != 1) continue;
    const PolyArray& a = std::get<1>(operand).get();
    bool single = true;
    ForEachOffset(a.shape(), a.strides().data(), [&](std::ptrdiff_t offset) { single &= a.data()[offset].size() <= 1; });
    if (!single) return false;
  }
  return true;
}

// The reduction with at most one term per combination. Chunk b writes its terms unmerged into its own
// region of one block (one place per combination: on one thread each region starts where the last one
// ended), the regions are closed up in chunk order, and the chunks' runs are summed in bulk with the
// result of adding the partial sums in chunk order; when a sum would reach zero on the way, the
// partial sums are built from the runs and added as usual.
Poly ReduceRaw(const Layout& layout, std::size_t chunks, std::size_t combinations) {
  const std::size_t n = layout.sizes[0];
  const std::size_t per_first = combinations / n;
  Poly total;
  TermMap& raw = total.terms();
  Term* data = raw.prepare_distinct(combinations);
  std::vector<Poly> targets(chunks);  // each chunk's allocator
  std::vector<std::size_t> start(chunks, 0), count(chunks, 0);
  bool heap[kMaxChunks] = {};
  // A chunk counts in variables of its own (the counts of neighbouring chunks share a cache line).
  auto run = [&](std::size_t b) {
    const auto [first, last] = BlockRange(n, chunks, b);
    std::size_t made = 0;
    bool owns = false;
    Combiner combiner(layout);
    combiner.bind_raw(targets[b], data + start[b], made, owns);
    std::vector<std::int64_t> offsets(layout.num_operands, 0);
    // A combination makes one term at most: Ctrl-C is polled every 64.
    std::uint32_t polls = 0;
    try {
      Walk(layout, 0, layout.num_labels, first, last, offsets.data(), [&] {
        if ((++polls & 63) == 0) InterruptPoll();
        combiner.Add(targets[b], offsets.data());
      });
    } catch (...) {
      count[b] = made;
      heap[b] = owns;
      throw;
    }
    count[b] = made;
    heap[b] = owns;
  };
  const auto destroy_written = [&] {
    for (std::size_t b = 0; b < chunks; ++b)
      if (heap[b]) std::destroy_n(data + start[b], count[b]);
  };
  try {
    if (global_thread_pool().get_thread_count() <= 1) {
      for (std::size_t b = 0; b < chunks; ++b) {
        if (b > 0) start[b] = start[b - 1] + count[b - 1];
        run(b);
      }
    } else {
      for (std::size_t b = 0; b < chunks; ++b) start[b] = BlockRange(n, chunks, b).first * per_first;
      std::vector<ComputeTask> tasks;
      tasks.reserve(chunks);
      for (std::size_t b = 0; b < chunks; ++b) tasks.push_back(global_thread_pool().submit_compute([&run, b] { run(b); }));
      WaitAll(tasks);
    }
  } catch (...) {
    destroy_written();
    throw;
  }
  // Closed up: terms are moved as bytes, which keys allow.
  std::vector<std::size_t> ends(chunks);
  std::size_t size = 0;
  for (std::size_t b = 0; b < chunks; ++b) {
    if (start[b] != size) std::memmove(static_cast<void*>(data + size), data + start[b], count[b] * sizeof(Term));
    size += count[b];
    ends[b] = size;
  }
  raw.commit_distinct(size, std::find(heap, heap + chunks, true) != heap + chunks);
  for (const Poly& t : targets) AdoptAllocator(total, t);
  if (raw.sum_runs(ends)) return total;
  std::vector<Poly> partials(chunks);
  for (std::size_t b = 0, begin = 0; b < chunks; begin = ends[b++]) {
    TermMap& partial = partials[b].terms();
    for (const Term* t = raw.begin() + begin; t < raw.begin() + ends[b]; ++t) partial.add(t->first, t->second);
  }
  Poly merged = MergePartials(partials);
  merged.set_allocator(total.allocator());
  return merged;
}

// The chunk count of a reduction.
std::size_t ReduceChunks(const Layout& layout) {
  std::size_t combinations = 1;
  for (std::size_t l = 0; l < layout.num_labels; ++l) {
    if (layout.sizes[l] != 0 && combinations > kMaxChunks * kChunkCombinations / layout.sizes[l]) {
      combinations = kMaxChunks * kChunkCombinations;
      break;
    }
    combinations *= layout.sizes[l];
  }
  return std::clamp<std::size_t>(combinations / kChunkCombinations, 1, std::max<std::size_t>(1, std::min(layout.sizes[0], kMaxChunks)));
}

PolyArray EvaluateOutput(const Layout& layout, const ArrayShape& shape, bool empty_operand) {
  PolyArray result = CreatePolyArray(shape);
  if (empty_operand) return result;
  const std::size_t rows = shape[0];
  const std::size_t row_size = rows == 0 ? 0 : result.size() / rows;
  Poly* data = result.data();
  const std::size_t blocks = std::min(BlockCount(), rows);
  if (blocks <= 1) {
    OutputBlock(layout, data, row_size, 0, rows);
    return result;
  }
  auto tasks = global_thread_pool().submit_blocks(
      std::size_t{0}, rows, [&](std::size_t first, std::size_t last) { OutputBlock(layout, data, row_size, first, last); },
      blocks);
  WaitAll(tasks);
  return result;
}

Poly EvaluateReduce(const Layout& layout, std::span<const EinsumOperand> operands) {
  if (layout.num_labels == 0) {
    Poly total;
    Combiner combiner(layout);
    std::vector<std::int64_t> offsets(layout.num_operands, 0);
    combiner.Add(total, offsets.data());
    return total;
  }
  const std::size_t n = layout.sizes[0];
  const std::size_t chunks = ReduceChunks(layout);
  if (!layout.polys.empty()) {
    std::size_t combinations = 1;
    for (std::size_t l = 0; l < layout.num_labels; ++l)
      combinations = layout.sizes[l] > kRawUpTo / combinations ? kRawUpTo + 1 : combinations * layout.sizes[l];
    if (combinations >= kRawFrom && combinations <= kRawUpTo && SingleTermElements(operands))
      return ReduceRaw(layout, chunks, combinations);
  }
  if (chunks == 1) return ReduceBlock(layout, 0, n);
  std::vector<Poly> partials(chunks);
  std::vector<ComputeTask> tasks;
  tasks.reserve(chunks);
  for (std::size_t b = 0; b < chunks; ++b) {
    const auto [first, last] = BlockRange(n, chunks, b);
    tasks.push_back(global_thread_pool().submit_compute(
        [&layout, &partials, b, first = first, last = last] { partials[b] = ReduceBlock(layout, first, last); }));
  }
  WaitAll(tasks);
  return MergePartials(partials);
}

}  // namespace

PolyOrPolyArray EvaluateEinsum(const EinsumPlan& plan, std::span<const EinsumOperand> operands) {
  const bool all_scalar = std::all_of(plan.operand_labels.begin(), plan.operand_labels.end(),
                                      [](const EinsumLabelList& l) { return l.empty(); });
  PolyOrPolyArray result;
  if (all_scalar) {
    result.value = EvaluateScalar(operands);
    return result;
  }
  const bool empty_operand = AnyOperandEmpty(operands);
  const Layout layout = MakeLayout(plan, operands);
  if (!plan.output.empty()) {
    result.value = EvaluateOutput(layout, plan.result_shape, empty_operand);
  } else if (empty_operand) {
    result.value = Poly();
  } else {
    result.value = EvaluateReduce(layout, operands);
  }
  return result;
}

}  // namespace libtavo
