#include "core/poly/linear_product.hpp"

#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace libtavo {
namespace {

// More local variables than this take the general product: the table grows with their square, and
// once it leaves the cache the hashed sum is as fast.
constexpr std::size_t kMaxVariables = 512;

// A product key over local ids: 0 for the constant, a + 1 for {a}, (a + 1) | (b + 1) << 32 for
// {a, b} with a <= b.
using LocalKey = std::uint64_t;

struct Slot {
  double sum;
  std::uint32_t place;  // in the sum's order, + 1; 0 while absent
};

// Buffers kept per thread between products (ScratchLease); large ones are given back after use.
struct Scratch {
  std::vector<std::uint32_t> variables, outer_ids, inner_ids;
  std::vector<double> outer_coefficients;
  std::vector<Slot> slots;
  std::vector<LocalKey> order;

  void Trim() noexcept {
    constexpr std::size_t kKeepSlots = 4096;
    if (slots.capacity() > kKeepSlots) {
      std::vector<Slot>().swap(slots);
      std::vector<LocalKey>().swap(order);
    }
  }
};

class NumberedSum {
 public:
  NumberedSum(std::size_t variables, std::size_t room, Scratch& scratch)
      : m_(variables), slots_(scratch.slots), order_(scratch.order) {
    slots_.assign(Numbers(variables), Slot{0.0, 0});
    order_.clear();
    order_.reserve(room);
  }

  static std::size_t Numbers(std::size_t m) noexcept { return 1 + m + m * (m + 1) / 2; }

  // The sum rule of one term.
  void Add(LocalKey key, double c) {
    Slot& slot = slots_[NumberOf(key)];
    if (slot.place == 0) {
      order_.push_back(key);
      slot.sum = c;
      slot.place = static_cast<std::uint32_t>(order_.size());
      return;
    }
    slot.sum += c;
    if (!IsZero(slot.sum)) return;
    const std::uint32_t removed = slot.place;
    slot.place = 0;
    if (removed != order_.size()) {
      order_[removed - 1] = order_.back();
      slots_[NumberOf(order_[removed - 1])].place = removed;
    }
    order_.pop_back();
  }

  const std::vector<LocalKey>& order() const noexcept { return order_; }
  double SumOf(LocalKey key) const noexcept { return slots_[NumberOf(key)].sum; }

 private:
  // {a, b}, a <= b, by rows of a: a square's products in loop order take consecutive places.
  std::size_t NumberOf(LocalKey key) const noexcept {
    const std::size_t low = key & 0xffffffff, high = key >> 32;
    if (high == 0) return low;
    const std::size_t a = low - 1, b = high - 1;
    return 1 + m_ + a * m_ - a * (a - 1) / 2 + (b - a);
  }

  std::size_t m_;
  std::vector<Slot>& slots_;
  std::vector<LocalKey>& order_;
};

// The products of the outer terms (local ids + 1, 0 for the constant, and coefficients) by the
// inner terms into the empty map `out`, added by the sum rule; `square` when both lists are the
// same terms. The variables are scratch.variables.
void ProductOfNumbered(TermMap& out, std::size_t n, const double* outer_coefficients, const Term* inner,
                       std::size_t m, bool square, const VariableAllocator& allocator, Scratch& scratch) {
  const std::vector<std::uint32_t>& variables = scratch.variables;
  const std::uint32_t* outer_ids = scratch.outer_ids.data();
  const std::uint32_t* inner_ids = square ? outer_ids : scratch.inner_ids.data();
  // The key of a variable times itself, by its kind.
  auto squared = [&](std::uint32_t id) -> LocalKey {
    switch (allocator[variables[id - 1]].type) {
      case VariableType::Binary:
        return id;
      case VariableType::Ising:
        return 0;
      default:
        return (LocalKey{id} << 32) | id;
    }
  };
  auto product = [&](std::uint32_t a, std::uint32_t b) -> LocalKey {
    if (a == 0) return b;
    if (b == 0) return a;
    if (a == b) return squared(a);
    return a < b ? (LocalKey{b} << 32) | a : (LocalKey{a} << 32) | b;
  };

  NumberedSum sum(variables.size(), std::min(n * m, NumberedSum::Numbers(variables.size())), scratch);
  for (std::size_t i = 0; i < n; ++i) {
    InterruptPoll();
    const std::uint32_t a = outer_ids[i];
    const double x = outer_coefficients[i];
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t b = inner_ids[j];
      // In a square, the two products of two different variables come as one, at the first.
      const bool pair = square && a != 0 && b != 0 && i != j;
      if (pair && j < i) continue;
      const double c = x * (square ? outer_coefficients[j] : inner[j].second);
      if (IsZero(c)) continue;
      sum.Add(product(a, b), pair ? c + c : c);
    }
  }

  const std::vector<LocalKey>& order = sum.order();
  if (!order.empty()) {
    Term* data = out.prepare_distinct(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const LocalKey key = order[k];
      const auto low = static_cast<std::uint32_t>(key & 0xffffffff), high = static_cast<std::uint32_t>(key >> 32);
      const double c = sum.SumOf(key);
      if (low == 0) {
        new (data + k) Term(Symbols(), c);
      } else if (high == 0) {
        new (data + k) Term(Symbols{variables[low - 1]}, c);
      } else {
        new (data + k) Term(Symbols{variables[low - 1], variables[high - 1]}, c);
      }
    }
    out.commit_distinct(order.size(), false);
  }
  scratch.Trim();
}

// Numbers the variables of p's terms in order into the scratch (outer ids and coefficients); false
// when they are too many.
bool NumberOuter(const Poly& p, Scratch& scratch) {
  scratch.variables.clear();
  scratch.outer_ids.assign(p.size(), 0);
  scratch.outer_coefficients.resize(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const Term& t = p.begin()[k];
    scratch.outer_coefficients[k] = t.second;
    if (t.first.empty()) continue;
    scratch.variables.push_back(t.first[0]);
    scratch.outer_ids[k] = static_cast<std::uint32_t>(scratch.variables.size());
    if (scratch.variables.size() > kMaxVariables) return false;
  }
  return true;
}

}  // namespace

bool LinearProductByNumbers(TermMap& out, const Poly& p, const Poly& q, const VariableAllocator& allocator) {
  ScratchLease<Scratch> lease;
  Scratch& scratch = *lease;
  if (!NumberOuter(p, scratch)) return false;
  const bool square = &p == &q;
  if (!square) {
    // q's variables that p holds take p's numbers.
    scratch.inner_ids.assign(q.size(), 0);
    for (std::size_t k = 0; k < q.size(); ++k) {
      const Symbols& key = q.begin()[k].first;
      if (key.empty()) continue;
      const std::size_t pos = p.terms().find(key);
      if (pos != TermMap::npos) {
        scratch.inner_ids[k] = scratch.outer_ids[pos];
        continue;
      }
      scratch.variables.push_back(key[0]);
      scratch.inner_ids[k] = static_cast<std::uint32_t>(scratch.variables.size());
      if (scratch.variables.size() > kMaxVariables) return false;
    }
  }
  ProductOfNumbered(out, p.size(), scratch.outer_coefficients.data(), q.begin(), q.size(), square, allocator,
                    scratch);
  return true;
}

bool ShiftedSquareByNumbers(TermMap& out, const Poly& p, double k, const VariableAllocator& allocator) {
  ScratchLease<Scratch> lease;
  Scratch& scratch = *lease;
  if (!NumberOuter(p, scratch)) return false;
  std::vector<std::uint32_t>& ids = scratch.outer_ids;
  std::vector<double>& coefficients = scratch.outer_coefficients;
  // The terms of p + k by the sum rule: k is added to the constant term, which is removed (the last
  // term moving into its place) when the sum counts as zero, or appended as a new last term.
  if (!IsZero(k)) {
    const auto constant = std::find(ids.begin(), ids.end(), 0u);
    if (constant == ids.end()) {
      ids.push_back(0);
      coefficients.push_back(k);
    } else {
      const std::size_t pos = static_cast<std::size_t>(constant - ids.begin());
      coefficients[pos] += k;
      if (IsZero(coefficients[pos])) {
        ids[pos] = ids.back();
        coefficients[pos] = coefficients.back();
        ids.pop_back();
        coefficients.pop_back();
      }
    }
  }
  // Few terms take the general square (as the product of p + k by itself would).
  const std::size_t n = ids.size();
  if (n * n < kNumberedFrom) return false;
  ProductOfNumbered(out, n, coefficients.data(), nullptr, n, true, allocator, scratch);
  return true;
}

}  // namespace libtavo
