// The element-wise engine of the PolyArray operators. Include it only in the translation units that
// instantiate an operator family (see arithmetic.hpp); everything here is templates.
//
// Every operand, whatever its kind, is seen as a strided operand: a PolyArray, a list converted to
// an array, a typed NumPy view, or a scalar (a Poly or a number, with no axes). A family supplies
// its element rules as a struct Op with
//   static void Make(Poly& out, const A& a, const B& b);   // out: a zero polynomial of a new block
//   static void Update(Poly& element, const B& b);          // in-place change of an element
// where A and B are `const Poly&`, `double` (a number or a numeric element, already converted) or
// `bool` (a logic operand or a bool element; the arithmetic rules take it as 1.0 or 0.0). A family
// whose results are not polynomials (the comparisons) makes elements of its own type instead.
//
// EvaluateNew builds a new row-major array of the broadcast shape, allocated once after the shape
// check, computing each element once in row-major order straight into its slot. UpdateInPlace
// changes self's elements where they lie for a scalar or an operand of self's shape, and otherwise
// evaluates the broadcast result first and then assigns it to self (another element count:
// "xbuffer_storage not resizeable"). Either way the operand is read as it was before the operation,
// as NumPy does: a polynomial operand whose elements lie among self's is copied first.
#pragma once

#include "core/array/ndarray_operand.hpp"
#include "core/array/ops/apply.hpp"
#include "core/array/ops/broadcast.hpp"
#include "core/array/ops/operand.hpp"
#include "core/array/strided_walk.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/never_destroyed.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace libtavo::elementwise {

template <class T>
struct StridedArg {
  const T* data;
  std::span<const std::size_t> shape;
  std::span<const std::ptrdiff_t> strides;
  bool scalar = false;

  // A polynomial by reference, a bool element as a bool, any other element as a double.
  decltype(auto) operator[](std::ptrdiff_t offset) const {
    if constexpr (std::is_same_v<T, Poly>) {
      return static_cast<const Poly&>(data[offset]);
    } else if constexpr (std::is_same_v<T, bool>) {
      return ElementToBool(data[offset]);
    } else {
      return ElementToDouble(data[offset]);
    }
  }
};

template <class A>
auto ArgOf(const A& a) {
  using T = std::remove_const_t<typename A::value_type>;
  return StridedArg<T>{a.data(), std::span<const std::size_t>(a.shape().data(), a.shape().size()),
                       std::span<const std::ptrdiff_t>(a.strides().data(), a.strides().size())};
}

template <class T>
StridedArg<T> ScalarArg(const T& value) {
  return StridedArg<T>{&value, {}, {}, true};
}

// Element helpers for the families' rules, building results where they lie.

// out (a zero polynomial) becomes a copy of p with room for `extra` more terms, so that appending
// them does not regrow the storage; without extra room, or for a map beyond the small storage, the
// map is copied whole.
inline void CopyWithRoom(Poly& out, const Poly& p, std::size_t extra) {
  if (extra == 0 || p.size() + extra > TermMap::kSmallTerms) {
    out = p;
    return;
  }
  out.set_allocator(p.allocator());
  if (p.empty()) return;
  TermMap& terms = out.terms();
  terms.reserve(p.size() + extra);
  for (const Term& t : p) terms.append_new(t.first, t.second);
}

// The room that adding the number v to p's constant term needs: one term when it is appended.
inline std::size_t ConstantRoom(const Poly& p, double v) {
  static const NeverDestroyed<Symbols> constant_key;
  return IsZero(v) || p.terms().find(*constant_key) != TermMap::npos ? 0 : 1;
}

// element -= q without a negated temporary: the same allocator rule, skipped near-zero
// coefficients and term order as adding the negation of q.
inline void SubtractInPlace(Poly& element, const Poly& q) {
  if (&element == &q) {
    element -= q;
    return;
  }
  if (const AllocatorPtr& other = q.allocator()) {
    if (!element.allocator()) {
      element.set_allocator(other);
    } else if (element.allocator() != other) {
      throw std::invalid_argument(kAllocatorMismatch);
    }
  }
  TermMap& terms = element.terms();
  for (const Term& t : q) {
    if (!IsZero(t.second)) terms.add(t.first, -t.second);
  }
}

// The element block of a new array: n default elements (zero polynomials); BadArrayNewLength when
// n elements cannot be represented in bytes.
template <class Out>
std::shared_ptr<Out[]> AllocateElementBlock(std::size_t n) {
  if constexpr (std::is_same_v<Out, Poly>) {
    return AllocatePolyBlock(n);
  } else {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Out)) throw BadArrayNewLength();
    return std::make_shared<Out[]>(n);
  }
}

template <class Op, class Out = Poly, class L, class R>
SharedBlockArray<Out> EvaluateNew(const StridedArg<L>& l, const StridedArg<R>& r) {
  const BroadcastPlan plan = PlanBroadcast(l.shape, l.strides, r.shape, r.strides);
  std::shared_ptr<Out[]> block = AllocateElementBlock<Out>(plan.size);
  Out* out = block.get();
  ForEachRowMajor<2>(plan.shape, {plan.left.data(), plan.right.data()},
                     [&](const std::array<std::ptrdiff_t, 2>& o) {
                       InterruptPoll();
                       Op::Make(*out++, l[o[0]], r[o[1]]);
                     });
  return CreateArrayOnBlock(std::move(block), plan.shape);
}

// The lowest and the highest address of the elements a strided array addresses (lowest > highest
// when it has none).
template <class T>
std::pair<std::uintptr_t, std::uintptr_t> AddressRange(const T* data, std::span<const std::size_t> shape,
                                                       std::span<const std::ptrdiff_t> strides) {
  std::ptrdiff_t low = 0, high = 0;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 0) return {1, 0};
    const std::ptrdiff_t reach = strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
    (reach < 0 ? low : high) += reach;
  }
  return {reinterpret_cast<std::uintptr_t>(data + low), reinterpret_cast<std::uintptr_t>(data + high)};
}

// Whether the polynomials r reads may be among those self holds.
inline bool MayOverlap(const PolyArray& self, const StridedArg<Poly>& r) {
  const auto [self_low, self_high] = AddressRange(self.data(), std::span<const std::size_t>(self.shape()),
                                                  std::span<const std::ptrdiff_t>(self.strides()));
  const auto [low, high] = AddressRange(r.data, r.shape, r.strides);
  return low <= self_high && self_low <= high;
}

// Whether an in-place update is long enough to be staged (so that Ctrl-C leaves self unchanged).
inline bool LargeUpdate(const PolyArray& self) {
  constexpr std::size_t kStageFrom = std::size_t{1} << 16;
  std::size_t work = self.size();
  if (work >= kStageFrom) return true;
  const Poly* data = self.data();
  ForEachOffset(self.shape(), self.strides().data(), [&](std::ptrdiff_t offset) { work += data[offset].size(); });
  return work >= kStageFrom;
}

template <class Op, class R>
void UpdateInPlace(PolyArray& self, const StridedArg<R>& r) {
  if constexpr (std::is_same_v<R, Poly>) {
    if (MayOverlap(self, r)) {
      if (r.scalar) {
        const Poly before = *r.data;
        UpdateInPlace<Op>(self, ScalarArg(before));
      } else {
        PolyBlockBuilder copy(ElementCount(r.shape));
        ForEachOffset(r.shape, r.strides.data(), [&](std::ptrdiff_t offset) { copy.push(r.data[offset]); });
        const PolyArray before = CreatePolyArrayOnBlock(copy.finish(), r.shape);
        UpdateInPlace<Op>(self, ArgOf(before));
      }
      return;
    }
  }
  if (r.scalar || SameShape(self.shape(), r.shape)) {
    const ArrayStrides strides = BroadcastStrides(self.dimension(), r.shape, r.strides);
    Poly* data = self.data();
    const std::array<const std::ptrdiff_t*, 2> walk{self.strides().data(), strides.data()};
    if (!LargeUpdate(self)) {
      ForEachRowMajor<2>(self.shape(), walk, [&](const std::array<std::ptrdiff_t, 2>& o) { Op::Update(data[o[0]], r[o[1]]); });
      return;
    }
    // The new elements are made apart while Ctrl-C may end the call, then swapped in.
    std::vector<Poly> staged;
    staged.reserve(self.size());
    ForEachRowMajor<2>(self.shape(), walk, [&](const std::array<std::ptrdiff_t, 2>& o) {
      InterruptPoll();
      Op::Update(staged.emplace_back(data[o[0]]), r[o[1]]);
    });
    Poly* next = staged.data();
    ForEachOffset(self.shape(), self.strides().data(), [&](std::ptrdiff_t offset) { data[offset].swap(*next++); });
    return;
  }
  AssignPolyArray(self, EvaluateNew<Op>(ArgOf(self), r));
}

// Calls f with the strided form of the operand.
template <class F>
decltype(auto) VisitAlternative(const PolyArray* a, F&& f) { return f(ArgOf(*a)); }
template <class F>
decltype(auto) VisitAlternative(const Poly* p, F&& f) { return f(ScalarArg(*p)); }
template <class F>
decltype(auto) VisitAlternative(const double& x, F&& f) { return f(ScalarArg(x)); }
template <class F>
decltype(auto) VisitAlternative(const bool& t, F&& f) { return f(ScalarArg(t)); }
template <class T, class F>
decltype(auto) VisitAlternative(const SharedBlockArray<T>& array, F&& f) { return f(ArgOf(array)); }
template <class T, class F>
decltype(auto) VisitAlternative(const NdArrayView<T>& view, F&& f) { return f(ArgOf(view)); }
template <class F>
decltype(auto) VisitAlternative(const NdArrayVariant& typed, F&& f) {
  return std::visit([&](const auto& view) -> decltype(auto) { return f(ArgOf(view)); }, typed);
}

template <class Variant, class F>
decltype(auto) VisitOperand(const Variant& operand, F&& f) {
  return std::visit([&](const auto& alternative) -> decltype(auto) { return VisitAlternative(alternative, f); },
                    operand.value);
}

// self op operand, into a new array.
template <class Op, class Operand>
PolyArray ApplyOperator(const PolyArray& self, const Operand& operand) {
  return VisitOperand(operand, [&](const auto& arg) { return EvaluateNew<Op>(ArgOf(self), arg); });
}

// operand op self, into a new array.
template <class Op, class Operand>
PolyArray ApplyReflected(const PolyArray& self, const Operand& operand) {
  return VisitOperand(operand, [&](const auto& arg) { return EvaluateNew<Op>(arg, ArgOf(self)); });
}

// p op a, into a new array of a's shape.
template <class Op>
PolyArray BroadcastPolyOp(const Poly& p, const NdArrayVariant& a) {
  return VisitAlternative(a, [&](const auto& arg) { return EvaluateNew<Op>(ScalarArg(p), arg); });
}

// a op p, into a new array of a's shape.
template <class Op>
PolyArray BroadcastPolyOpReflected(const Poly& p, const NdArrayVariant& a) {
  return VisitAlternative(a, [&](const auto& arg) { return EvaluateNew<Op>(arg, ScalarArg(p)); });
}

// self op operand, element by element into a new array of bools.
template <class Op, class Operand>
SharedBlockArray<bool> ApplyComparison(const PolyArray& self, const Operand& operand) {
  return VisitOperand(operand, [&](const auto& arg) { return EvaluateNew<Op, bool>(ArgOf(self), arg); });
}

// self op= operand.
template <class Op, class Operand>
void ApplyInPlace(PolyArray& self, const Operand& operand) {
  VisitOperand(operand, [&](const auto& arg) { UpdateInPlace<Op>(self, arg); });
}

}  // namespace libtavo::elementwise
