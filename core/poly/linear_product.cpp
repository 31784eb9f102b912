#include "core/poly/linear_product.hpp"

#include "core/runtime/interrupt.hpp"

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

class NumberedSum {
 public:
  NumberedSum(std::size_t variables, std::size_t room) : m_(variables), slots_(Numbers(variables), Slot{0.0, 0}) {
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
  std::vector<Slot> slots_;
  std::vector<LocalKey> order_;
};

}  // namespace

bool LinearProductByNumbers(TermMap& out, const Poly& p, const Poly& q, const VariableAllocator& allocator) {
  const bool square = &p == &q;
  // Local ids + 1 of the terms' variables (0 for the constant): p's variables by position, then q's
  // others.
  std::vector<std::uint32_t> variables;
  std::vector<std::uint32_t> p_ids(p.size()), q_ids;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const Symbols& key = p.begin()[k].first;
    if (key.empty()) continue;
    variables.push_back(key[0]);
    p_ids[k] = static_cast<std::uint32_t>(variables.size());
    if (variables.size() > kMaxVariables) return false;
  }
  if (!square) {
    q_ids.assign(q.size(), 0);
    for (std::size_t k = 0; k < q.size(); ++k) {
      const Symbols& key = q.begin()[k].first;
      if (key.empty()) continue;
      const std::size_t pos = p.terms().find(key);
      if (pos != TermMap::npos) {
        q_ids[k] = p_ids[pos];
        continue;
      }
      variables.push_back(key[0]);
      q_ids[k] = static_cast<std::uint32_t>(variables.size());
      if (variables.size() > kMaxVariables) return false;
    }
  }
  const std::vector<std::uint32_t>& inner_ids = square ? p_ids : q_ids;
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

  NumberedSum sum(variables.size(), std::min(p.size() * q.size(), NumberedSum::Numbers(variables.size())));
  const Term* left = p.begin();
  const Term* right = q.begin();
  const std::size_t n = p.size(), m = q.size();
  for (std::size_t i = 0; i < n; ++i) {
    InterruptPoll();
    const std::uint32_t a = p_ids[i];
    const double x = left[i].second;
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t b = inner_ids[j];
      // In a square, the two products of two different variables come as one, at the first.
      const bool pair = square && a != 0 && b != 0 && i != j;
      if (pair && j < i) continue;
      const double c = x * right[j].second;
      if (IsZero(c)) continue;
      sum.Add(product(a, b), pair ? c + c : c);
    }
  }

  const std::vector<LocalKey>& order = sum.order();
  if (order.empty()) return true;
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
  return true;
}

}  // namespace libtavo
