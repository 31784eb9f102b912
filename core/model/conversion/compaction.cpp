// Compaction: the variables in use renumbered into the intermediate model's own allocator.
#include "core/model/conversion/compaction.hpp"
#include "core/runtime/interrupt.hpp"

#include "core/runtime/thread_pool.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace libtavo {
namespace {

// Below this many terms in all, the polynomials are carried over on the calling thread.
constexpr std::size_t kParallelTerms = std::size_t{1} << 16;

void MarkUsed(std::span<const Term> terms, std::vector<std::uint8_t>& used) {
  for (const Term& t : terms)
    for (std::uint32_t v : t.first) used[v] = 1;
}

// Flags the ids that the polynomials use. Large work is cut into term ranges that the worker pool
// marks into flags of their own, or-ed together at the end.
void MarkAllUsed(std::span<const Poly* const> polys, std::vector<std::uint8_t>& used) {
  std::vector<std::span<const Term>> ranges;
  std::size_t work = 0;
  for (const Poly* p : polys) {
    const std::size_t n = p->size();
    work += n;
    for (std::size_t first = 0; first < n; first += kParallelTerms)
      ranges.emplace_back(p->begin() + first, std::min(kParallelTerms, n - first));
  }
  ThreadPool& pool = global_thread_pool();
  const std::size_t blocks = std::min<std::size_t>(pool.get_thread_count(), ranges.size());
  if (work < kParallelTerms || blocks <= 1) {
    for (std::span<const Term> r : ranges) MarkUsed(r, used);
    return;
  }
  std::vector<std::vector<std::uint8_t>> marks(blocks, std::vector<std::uint8_t>(used.size()));
  std::vector<ComputeTask> tasks;
  tasks.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b)
    tasks.push_back(pool.submit_compute([&, b] {
      for (std::size_t i = b; i < ranges.size(); i += blocks) MarkUsed(ranges[i], marks[b]);
    }));
  WaitAll(tasks);
  for (const std::vector<std::uint8_t>& m : marks)
    for (std::size_t id = 0; id < used.size(); ++id) used[id] |= m[id];
}

// p over the new allocator; ids keep their order, so keys stay sorted and distinct.
Poly ReindexPoly(PolySlot& slot, const CompactAllocator& compact) {
  const Poly& p = slot.get();
  if (compact.identity) {
    // A copy of a user polynomial shares its terms until either is changed.
    Poly result = slot.take();
    result.set_allocator(compact.allocator);
    return result;
  }
  Poly result(0.0, compact.allocator);
  TermMap& terms = result.terms();
  terms.reserve(p.size());
  Symbols::container_type indices;
  for (const Term& t : p) {
    InterruptPoll();
    indices.clear();
    for (std::uint32_t v : t.first) indices.push_back(compact.ids.find(v));
    terms.append_new(Symbols(indices, false), t.second);
  }
  // An owned polynomial is not needed any more: freed before the next one is reindexed.
  if (!slot.is_reference()) slot.assign(Poly());
  return result;
}

// Every slot reindexed into `out` (and the objective, when `objective` is set, into
// `objective_out`). Large work goes to the worker pool: the objective as one task, the slots in
// contiguous blocks; each slot is read and written by one task only.
void ReindexAll(PolySlot* objective, Poly& objective_out, std::vector<PolySlot>& slots, std::vector<Poly>& out,
                const CompactAllocator& compact) {
  std::size_t work = objective ? objective->get().size() : 0;
  for (const PolySlot& slot : slots) work += slot.get().size();
  ThreadPool& pool = global_thread_pool();
  // With the ids kept, each polynomial is shared, not rebuilt: no work for the pool.
  if (compact.identity || work < kParallelTerms || pool.get_thread_count() <= 1) {
    if (objective) objective_out = ReindexPoly(*objective, compact);
    for (std::size_t i = 0; i < slots.size(); ++i) out[i] = ReindexPoly(slots[i], compact);
    return;
  }
  std::vector<ComputeTask> tasks;
  if (objective)
    tasks.push_back(pool.submit_compute([&] { objective_out = ReindexPoly(*objective, compact); }));
  auto blocks = pool.submit_blocks(std::size_t{0}, slots.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) out[i] = ReindexPoly(slots[i], compact);
  });
  for (auto& f : blocks) tasks.push_back(std::move(f));
  WaitAll(tasks);
}

// A mapped polynomial over the user's allocator carried onto the new one. A variable that the
// converted model no longer uses (all its terms cancelled) takes its default value: its value
// cannot change the model.
Poly CompactMappedPoly(const Poly& p, const CompactAllocator& compact) {
  Poly result(0.0, compact.allocator);
  if (!p.allocator()) {
    for (const Term& t : p) result += t.second;
    return result;
  }
  const VariableAllocator& records = *p.allocator();
  Symbols::container_type indices;
  for (const Term& t : p) {
    double c = t.second;
    indices.clear();
    for (std::uint32_t v : t.first) {
      const std::uint32_t id = compact.ids.find(v);
      if (id == VariableIdMap::kNone) {
        c *= records[v].default_value();
      } else {
        indices.push_back(id);
      }
    }
    if (!IsZero(c)) result.terms().add(Symbols(indices, false), c);
  }
  return result;
}

// The final mapping: every earlier entry with a key below `limit` carried onto the new allocator,
// keys in increasing order; every used user variable below `limit` that no phase rewrote goes to
// `kept` with its new id.
SubstitutionMap ComposeCompaction(const SubstitutionMap& earlier, const CompactAllocator& compact,
                                  std::uint32_t limit, KeptVariables& kept) {
  std::vector<std::uint32_t> keys;
  keys.reserve(earlier.size());
  for (const auto& [k, p] : earlier)
    if (k < limit) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  SubstitutionMap result;
  result.reserve(keys.size());
  for (std::uint32_t k : keys) result.emplace(k, CompactMappedPoly(earlier.find(k)->second, compact));

  const std::uint32_t bound = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(compact.ids.size()));
  kept.clear();
  kept.reserve(std::min<std::size_t>(bound, compact.count));
  for (std::uint32_t k = 0; k < bound; ++k) {
    const std::uint32_t to = compact.ids.find(k);
    if (to != VariableIdMap::kNone && (earlier.empty() || !earlier.contains(k))) kept.emplace_back(k, to);
  }
  kept.shrink_to_fit();
  return result;
}

}  // namespace


Matrix RemapMatrix(const Matrix& source, std::uint32_t first, std::uint32_t count, std::uint32_t mapped_index,
                   AllocatorPtr allocator) {
  if (!allocator) allocator = source.allocator;
  const std::size_t n = source.num_variables();
  if (mapped_index < first || n + mapped_index > static_cast<std::size_t>(first) + count)
    throw std::invalid_argument("mapped_index is out of range");
  const std::size_t shape[] = {count};
  Matrix result(std::move(allocator), first, shape);
  const std::size_t offset = mapped_index - first;
  const double* q = source.quadratic.data();
  const double* p = source.linear.data();
  double* q2 = result.quadratic.data();
  double* p2 = result.linear.data();
  for (std::size_t r = 0; r < n; ++r) {
    std::copy(q + r * n, q + (r + 1) * n, q2 + (offset + r) * count + offset);
    p2[offset + r] = p[r];
  }
  result.constant = source.constant;
  return result;
}

void CompactVariables(ConversionState& state, const AllocatorPtr& allocator, std::uint32_t limit) {
  if (!allocator) {
    state.mapping = SubstitutionMap();
    return;
  }
  std::vector<std::uint8_t> used;
  // The planning scans flagged the ids of every polynomial when no phase has rewritten one (and the
  // objective has not changed since).
  const bool planned = state.as_planned && state.planned_ids_valid &&
                       (!state.planned_allocator || state.planned_allocator == allocator.get());
  if (planned) {
    used = std::move(state.planned_ids);
    used.resize(allocator->size());
  } else {
    used.assign(allocator->size(), 0);
  }
  std::vector<const Poly*> polys;
  polys.reserve(state.slots.size() + 1);
  if (state.has_matrix()) {
    const Matrix& m = state.matrix();
    std::fill_n(used.begin() + m.first_variable_id, m.num_variables(), 1);
  } else {
    polys.push_back(&state.objective_slot().get());
  }
  for (const PolySlot& slot : state.slots) polys.push_back(&slot.get());
  if (!planned) MarkAllUsed(polys, used);

  const CompactAllocator compact = BuildCompactAllocator(*allocator, used);
  Poly objective;
  if (state.has_matrix()) {
    MatrixSlot& slot = state.matrix_slot();
    const Matrix& m = slot.get();
    const std::uint32_t mapped = m.num_variables() ? compact.ids.find(m.first_variable_id) : 0;
    if (!slot.is_reference() && mapped == 0 && m.num_variables() == compact.count) {
      Matrix moved = slot.take();
      moved.first_variable_id = 0;
      moved.allocator = compact.allocator;
      moved.variable_array_cache.reset();
      slot.assign(std::move(moved));
    } else {
      slot.assign(RemapMatrix(m, 0, compact.count, mapped, compact.allocator));
    }
  }
  std::vector<Poly> reindexed(state.slots.size());
  ReindexAll(state.has_matrix() ? nullptr : &state.objective_slot(), objective, state.slots, reindexed, compact);
  if (!state.has_matrix()) state.objective_slot().assign(std::move(objective));
  std::vector<PolySlot> slots;
  slots.reserve(reindexed.size());
  for (Poly& p : reindexed) slots.emplace_back(std::move(p));
  state.slots = std::move(slots);
  state.mapping = ComposeCompaction(state.mapping, compact, limit, state.kept);
  state.kept_allocator = compact.allocator;
}

}  // namespace libtavo
