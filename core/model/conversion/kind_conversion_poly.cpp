// Binary <-> Ising conversion of polynomials and the three phases.
#include "core/model/conversion/kind_conversion.hpp"
#include "core/runtime/interrupt.hpp"

#include <algorithm>

namespace libtavo::detail {

// Builds the expression that replaces an old variable, written in the new variable: toward binary
// it is 2·y − 1, which gives −1 or 1 for y in {0, 1}; toward Ising it is 0.5·s + 0.5, which gives
// 0 or 1 for s in {−1, 1}.
Poly KindRun::Replacement(std::uint32_t new_id) const {
  Poly p(allocator, Symbols{new_id}, to_binary() ? 2.0 : 0.5);
  p += to_binary() ? -1.0 : 0.5;
  return p;
}

// Gives each old id one new variable. A repeated call returns the id already made, so phase_map
// gets exactly one replacement per converted old id.
std::uint32_t KindRun::NewFor(std::uint32_t old_id) {
  const std::uint32_t known = ids.find(old_id);
  if (known != VariableIdMap::kNone) return known;
  const std::uint32_t id = AddScalarVariable(*allocator, to);
  ids.set(old_id, id);
  phase_map.insert_or_assign(old_id, Replacement(id));
  return id;
}

// Rewrites each term separately. Variables of kind `from` are moved to the end, and the product of
// their k replacements is expanded into 2^k terms over the new ids. The other variables stay in
// front of every expanded term.
Poly KindRun::ConvertPoly(const Poly& p) {
  Poly result(0.0, p.allocator());
  // Without an allocator there are no variable records to read, so the input is returned
  // unchanged.
  if (!p.allocator()) return p;
  const VariableAllocator& records = *allocator;
  Symbols::container_type list;
  Symbols::container_type converted;
  for (const Term& t : p) {
    InterruptPoll();
    list.assign(t.first.begin(), t.first.end());
    // Unstable two-ended partition: other kinds first, kind `from` last.
    std::size_t lo = 0, hi = list.size();
    // Example with kinds [F, O, F, O], where F is `from`: lo stops at 0 and hi at 4, and the swap
    // gives [O, O, F, F]. Then lo reaches 2, hi drops to 2, and the loop ends with others = 2.
    while (true) {
      while (lo < hi && records[list[lo]].type != from) ++lo;
      while (lo < hi && records[list[hi - 1]].type == from) --hi;
      if (lo >= hi) break;
      std::swap(list[lo], list[hi - 1]);
    }
    const std::size_t others = lo;
    // An id found in `ids` is replaced by its mapped id; an id not in the map is kept as it is.
    for (std::size_t i = 0; i < others; ++i) {
      const std::uint32_t renamed = ids.find(list[i]);
      if (renamed != VariableIdMap::kNone) list[i] = renamed;
    }
    const std::size_t k = list.size() - others;
    // With no source-kind variable the term is copied with only the renaming applied, and its
    // coefficient is unchanged.
    if (k == 0) {
      result.terms().add(Symbols(list), t.second);
      continue;
    }
    // Toward Ising, the product of (0.5·s_i + 0.5) over k variables gives every subset the
    // coefficient c / 2^k. Example: c = 4 and k = 2 give 1 for each of 1, s1, s2 and s1·s2.
    const double shared = t.second / static_cast<double>(std::uint64_t{1} << k);
    // Toward Ising, a zero share would make all 2^k terms zero, so the whole term is skipped.
    // Toward binary, `shared` is not used.
    if (!to_binary() && IsZero(shared)) continue;
    converted.clear();
    // converted[i] is the new id for list[others + i]; NewFor creates it the first time that
    // variable appears.
    for (std::size_t i = others; i < list.size(); ++i) converted.push_back(NewFor(list[i]));
    // Bit i of h selects converted[i], so each h names one subset of the replaced variables.
    for (std::uint64_t h = 0; h < (std::uint64_t{1} << k); ++h) {
      Symbols::container_type product(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(others));
      for (std::size_t i = 0; i < k; ++i)
        if (h >> i & 1) product.push_back(converted[i]);
      double c = shared;
      // Toward binary, a subset of size `set` gets c · 2^set · (−1)^(k − set). Example: c = 3 and
      // k = 2 give +3 for h = 0, −6 for h = 1 and h = 2, and +12 for h = 3, which is 3(2y1 −
      // 1)(2y2 − 1).
      if (to_binary()) {
        const auto set = static_cast<std::size_t>(std::popcount(h));
        c = t.second * static_cast<double>(std::uint64_t{1} << set);
        if ((k - set) % 2 == 1) c = -c;
      }
      if (IsZero(c)) continue;
      result.terms().add(Symbols(std::span<const std::uint32_t>(product.data(), product.size())), c);
    }
  }
  return result;
}

}  // namespace libtavo::detail

namespace libtavo {
namespace {

// Mixed converts the polynomials chosen by SelectMixed. Any converts every polynomial whose degree
// record has the source kind.
enum class SlotRule { Mixed, Any };

// Which polynomials a mixed run converts: those holding both kinds, and then, until nothing changes,
// every polynomial that holds a variable of the source kind that another converted polynomial holds
// too, so that a replaced variable is replaced everywhere. The objective first, then the slots.
struct Selection {
  // Whether the objective is converted.
  bool objective = false;
  // One flag per slot, at the same index as state.slots.
  std::vector<char> slots;
};

// Selects in rounds. Each newly selected polynomial marks its source-kind variables in `shared`.
// Each unselected polynomial that has the source kind and holds a marked variable joins the
// selection. The rounds stop when one round adds nothing.
Selection SelectMixed(const ConversionState& state, const AllocatorPtr& allocator, VariableType from) {
  const auto f = static_cast<std::size_t>(from);
  const auto both = [](const KindDegrees& d) { return d[kBin] >= 1 && d[kSpin] >= 1; };
  Selection selection;
  selection.objective = both(state.objective_degrees);
  selection.slots.resize(state.slots.size());
  for (std::size_t i = 0; i < state.slots.size(); ++i) selection.slots[i] = both(state.slot_degrees[i]);
  // Without an allocator there are no variable kinds to compare, so only the polynomials holding
  // both kinds are selected.
  if (!allocator) return selection;

  const VariableAllocator& records = *allocator;
  // One flag per variable record, indexed by variable id.
  std::vector<char> shared(records.size());
  const auto mark = [&](const Poly& p) {
    for (const Term& t : p)
      for (std::uint32_t v : t.first)
        if (records[v].type == from) shared[v] = 1;
  };
  const auto holds_marked = [&](const Poly& p) {
    for (const Term& t : p)
      for (std::uint32_t v : t.first)
        if (shared[v]) return true;
    return false;
  };
  const auto matrix_range = [&](const Matrix& m) {
    return std::pair<std::size_t, std::size_t>(m.first_variable_id, m.first_variable_id + m.num_variables());
  };
  // objective_marked and marked make sure each selected polynomial has its variables marked only
  // once over all rounds.
  bool objective_marked = false;
  std::vector<char> marked(state.slots.size());
  bool changed = true;
  while (changed) {
    changed = false;
    if (selection.objective && !objective_marked) {
      objective_marked = true;
      if (state.has_matrix()) {
        const auto [lo, hi] = matrix_range(state.matrix());
        // A matrix objective's variables are the contiguous id range it covers, so the flags are
        // set from the records in that range.
        for (std::size_t v = lo; v < hi; ++v) shared[v] = records[static_cast<std::uint32_t>(v)].type == from;
      } else {
        mark(std::get<PolySlot>(state.objective).get());
      }
    }
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
      if (selection.slots[i] && !marked[i]) {
        marked[i] = 1;
        mark(state.slots[i].get());
      }
    }
    // The objective joins only when its own record has the source kind and one of its variables is
    // already marked.
    if (!selection.objective && state.objective_degrees[f] >= 1) {
      if (state.has_matrix()) {
        const auto [lo, hi] = matrix_range(state.matrix());
        for (std::size_t v = lo; v < hi && !selection.objective; ++v) selection.objective = shared[v];
      } else {
        selection.objective = holds_marked(std::get<PolySlot>(state.objective).get());
      }
      // A newly selected objective forces another round, so that its variables get marked.
      changed |= selection.objective;
    }
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
      // Skips slots that are already selected, that have no source kind, or that hold no marked
      // variable.
      if (selection.slots[i] || state.slot_degrees[i][f] < 1 || !holds_marked(state.slots[i].get())) continue;
      selection.slots[i] = 1;
      changed = true;
    }
  }
  return selection;
}

// Runs one kind conversion over the objective and the slots. The mixed rule converts the
// polynomials of SelectMixed, the other rule every polynomial that holds the source kind; the slots
// are all converted once the objective matrix is. With `update_all`, every degree record is updated,
// else only the converted ones.
SubstitutionMap RunKindConversion(ConversionState& state, const AllocatorPtr& allocator, VariableType from,
                                  VariableType to, SlotRule rule, bool update_all) {
  // One run serves every polynomial, so a source variable gets the same new variable in the
  // objective and in all the slots.
  detail::KindRun run(from, to, allocator);
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  Selection selection;
  if (rule == SlotRule::Mixed) {
    selection = SelectMixed(state, allocator, from);
  } else {
    selection.objective = state.objective_degrees[f] >= 1;
    selection.slots.resize(state.slots.size());
    for (std::size_t i = 0; i < state.slots.size(); ++i) selection.slots[i] = state.slot_degrees[i][f] >= 1;
  }
  // The target degree becomes the larger of the two degrees, and the source degree becomes 0.
  // Example from spin to binary: {bin 1, spin 3} becomes {bin 3, spin 0}.
  const auto update = [&](KindDegrees& d) {
    d[t] = std::max(d[t], d[f]);
    d[f] = 0;
  };

  bool matrix_converted = false;
  if (selection.objective) {
    if (state.has_matrix()) {
      MatrixSlot& slot = state.matrix_slot();
      slot.assign(run.ConvertMatrix(slot.get()));
      matrix_converted = true;
    } else {
      PolySlot& slot = state.objective_slot();
      slot.assign(run.ConvertPoly(slot.get()));
    }
    // Without update_all, only the degree records of converted polynomials are updated, here and
    // in the loop over the slots.
    if (!update_all) update(state.objective_degrees);
  }
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    if (!matrix_converted && !selection.slots[i]) continue;
    state.slots[i].assign(run.ConvertPoly(state.slots[i].get()));
    if (!update_all) update(state.slot_degrees[i]);
  }
  if (update_all) {
    update(state.objective_degrees);
    for (KindDegrees& d : state.slot_degrees) update(d);
  }
  // The map holds the replacement of each source variable converted in this run.
  return std::move(run.phase_map);
}

}  // namespace

// Converts spin variables only in the polynomials SelectMixed chooses, and updates only their
// degree records.
SubstitutionMap ConvertMixedIsingToBinary(ConversionState& state, const AllocatorPtr& allocator) {
  return RunKindConversion(state, allocator, VariableType::Ising, VariableType::Binary, SlotRule::Mixed, false);
}

// Converts every polynomial that has a spin variable, and clears the spin degree in every record.
SubstitutionMap ConvertAllIsingToBinary(ConversionState& state, const AllocatorPtr& allocator) {
  return RunKindConversion(state, allocator, VariableType::Ising, VariableType::Binary, SlotRule::Any, true);
}

// Same as ConvertAllIsingToBinary, but from binary to Ising.
SubstitutionMap ConvertBinaryToIsing(ConversionState& state, const AllocatorPtr& allocator) {
  return RunKindConversion(state, allocator, VariableType::Binary, VariableType::Ising, SlotRule::Any, true);
}

}  // namespace libtavo
