// Substitution through a map and the composition of two maps.
#include "core/model/conversion/conversion_state.hpp"

#include <stdexcept>

namespace libtavo {
namespace {

inline void RequireSameAllocator(const AllocatorPtr& a, const AllocatorPtr& b) {
  if (a && b && a != b) throw std::invalid_argument(kAllocatorMismatch);
}

}  // namespace

// Each term's coefficient is multiplied by the image of every mapped variable, while unmapped
// variables are gathered in their order and multiplied in once as one monomial; the products are
// summed. Example: 3xy with x mapped to a+1 gives 3ay + 3y.
Poly SubstituteThroughMap(const Poly& p, const SubstitutionMap& m, const AllocatorPtr& allocator) {
  // An empty map returns p as it is and ignores `allocator`.
  if (m.empty()) return p;
  const AllocatorPtr& target = allocator ? allocator : p.allocator();
  Poly result(0.0, target);
  for (const Term& t : p) {
    Poly factor(t.second);
    Symbols::container_type kept;
    for (Symbols::index_type v : t.first) {
      const auto it = m.find(v);
      if (it == m.end()) {
        // Kept variables stay in p's allocator, so it must match the target when both are set.
        RequireSameAllocator(p.allocator(), target);
        kept.push_back(v);
        continue;
      }
      RequireSameAllocator(it->second.allocator(), target);
      factor *= it->second;
    }
    if (!kept.empty()) factor *= Poly(target, Symbols(std::span<const std::uint32_t>(kept.data(), kept.size())));
    result += std::move(factor);
  }
  return result;
}

SubstitutionMap ComposeSubstitutionMaps(SubstitutionMap&& a, SubstitutionMap&& b, const AllocatorPtr& allocator,
                                        std::optional<std::uint32_t> limit) {
  // With a limit, only keys below it reach the result.
  const auto passes = [&](std::uint32_t k) { return !limit || k < *limit; };
  SubstitutionMap c;
  c.reserve(a.size() + b.size());
  for (const auto& [k, pa] : a)
    if (passes(k)) c.emplace(k, SubstituteThroughMap(pa, b, allocator));
  for (auto it = b.begin(); it != b.end(); ++it)
    if (passes(it->first) && !a.contains(it->first)) c.emplace(it->first, std::move(it.value()));
  return c;
}

}  // namespace libtavo
