// Degree reduction of binary-only and Ising-only terms by Ishikawa's and the KZ/FD rules.
#include "core/model/conversion/conversion_state.hpp"
#include "core/runtime/interrupt.hpp"

#include <algorithm>
#include <stdexcept>

namespace libtavo {
namespace {

constexpr const char* kMixedTerm = "Quadratization of a term other than binary-only or Ising-only is not supported";

// Zero coefficients never become terms.
inline void AddTerm(Poly& p, Symbols&& key, double c) {
  if (!IsZero(c)) p.terms().add(std::move(key), c);
}

inline Symbols Pair(std::uint32_t a, std::uint32_t b) {
  return a < b ? Symbols(Symbols::container_type{a, b}, false) : Symbols(Symbols::container_type{b, a}, false);
}

// n new auxiliaries of a kind: one scalar, or one array of n.
std::uint32_t NewAuxiliaries(VariableAllocator& allocator, VariableType type, std::uint64_t n) {
  // A single auxiliary is a scalar and several are one array, so the ids are consecutive from the
  // returned one.
  if (n == 1) return AddScalarVariable(allocator, type);
  return AddArrayVariables(allocator, type, n);
}

}  // namespace

// For a <= 0, one auxiliary w gives a(sum x - (d - 1))w. Minimising over w yields a only when
// every x is 1, and 0 otherwise; for d = 3, a = -1, all ones give -3w + 2w, minimised to -1.
Poly QuadratizeBinaryTerm(const Symbols& key, double a, const AllocatorPtr& allocator) {
  const std::size_t d = key.size();
  Poly result(0.0, allocator);
  if (a <= 0) {
    const std::uint32_t w = NewAuxiliaries(*allocator, VariableType::Binary, 1);
    for (std::uint32_t x : key) AddTerm(result, Pair(x, w), a);
    AddTerm(result, Symbols{w}, -static_cast<double>(d - 1) * a);
    return result;
  }
  // For d = 5 these are n = 2 and m = 1. Auxiliary w + 0 comes from the loop with linear
  // coefficient 3a, and w + 1 is the odd one, with pairs -a and linear 3a.
  const std::size_t n = (d - 1) / 2;
  const std::size_t m = d / 2 - 1;
  const std::uint32_t w = NewAuxiliaries(*allocator, VariableType::Binary, n);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = i + 1; j < d; ++j) AddTerm(result, Pair(key[i], key[j]), a);
  for (std::size_t k = 0; k < m; ++k) {
    const auto wk = static_cast<std::uint32_t>(w + k);
    for (std::uint32_t x : key) AddTerm(result, Pair(x, wk), -2 * a);
    AddTerm(result, Symbols{wk}, static_cast<double>(4 * k + 3) * a);
  }
  if (d % 2 == 1) {
    const auto wm = static_cast<std::uint32_t>(w + m);
    for (std::uint32_t x : key) AddTerm(result, Pair(x, wm), -a);
    AddTerm(result, Symbols{wm}, static_cast<double>(d - 2) * a);
  }
  return result;
}

// Uses b = |a| on every pair. Odd d adds linear ±b on each spin. It then adds m Ising auxiliaries
// and a constant 0.5bc.
Poly QuadratizeIsingTerm(const Symbols& key, double a, const AllocatorPtr& allocator) {
  const std::size_t d = key.size();
  const auto dd = static_cast<double>(d);
  const double b = a < 0 ? -a : a;
  const bool odd = d % 2 == 1;
  const bool case_a = odd ? a > 0 : a < 0;
  Poly result(0.0, allocator);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = i + 1; j < d; ++j) AddTerm(result, Pair(key[i], key[j]), b);
    if (odd) AddTerm(result, Symbols{key[i]}, case_a ? b : -b);
  }
  const std::size_t m = case_a ? d / 2 : (d - 1) / 2;
  if (m > 0) {
    const std::uint32_t w = NewAuxiliaries(*allocator, VariableType::Ising, m);
    for (std::size_t k = 0; k < m; ++k) {
      const auto wk = static_cast<std::uint32_t>(w + k);
      for (std::uint32_t s : key) AddTerm(result, Pair(s, wk), -2 * b);
      const double linear = (8.0 * static_cast<double>(k) - 2 * dd + (case_a ? 4 : 8)) * b;
      AddTerm(result, Symbols{wk}, linear);
    }
  }
  // For d = 3 and a > 0, m = 1, the auxiliary's linear term is -2b and the constant is 0.5b·6 =
  // 3b.
  const double c = odd ? dd * dd - dd : case_a ? dd * dd + dd - 2 : dd * dd - 3 * dd + 2;
  result += 0.5 * b * c;
  return result;
}

Poly QuadratizePoly(const Poly& p) {
  Poly result(0.0, p.allocator());
  // Terms of degree up to 2 pass through; higher ones must be all Binary or all Ising, else
  // kMixedTerm is thrown.
  if (!p.allocator()) return p;
  const VariableAllocator& records = *p.allocator();
  for (const Term& t : p) {
    InterruptPoll();
    if (t.first.size() <= 2) {
      if (!IsZero(t.second)) result.terms().add(t.first, t.second);
      continue;
    }
    const auto all = [&](VariableType type) {
      return std::all_of(t.first.begin(), t.first.end(), [&](std::uint32_t v) { return records[v].type == type; });
    };
    if (all(VariableType::Binary)) {
      result += QuadratizeBinaryTerm(t.first, t.second, p.allocator());
    } else if (all(VariableType::Ising)) {
      result += QuadratizeIsingTerm(t.first, t.second, p.allocator());
    } else {
      throw std::invalid_argument(kMixedTerm);
    }
  }
  return result;
}

void QuadratizeIshikawaKZFD(ConversionState& state) {
  const auto selected = [](const KindDegrees& d) { return d[kBin] > 2 || d[kSpin] > 2; };
  const auto cap = [](KindDegrees& d) {
    d[kBin] = std::min(d[kBin], 2);
    d[kSpin] = std::min(d[kSpin], 2);
  };
  if (!state.has_matrix() && selected(state.objective_degrees)) {
    PolySlot& slot = state.objective_slot();
    slot.assign(QuadratizePoly(slot.get()));
    cap(state.objective_degrees);
  }
  // Only slots at odd positions are quadratized; a matrix objective never is.
  for (std::size_t i = 1; i < state.slots.size(); i += 2) {
    if (!selected(state.slot_degrees[i])) continue;
    state.slots[i].assign(QuadratizePoly(state.slots[i].get()));
    cap(state.slot_degrees[i]);
  }
}

}  // namespace libtavo
