/*
 * Answers lookups and positional access over an IntermediateMapping whose entries are split
 * between the rewritten `map` and the sorted `kept` list. Find takes a key polynomial, reduces it
 * to a user id, and tries `map` before binary-searching `kept`. At returns the i-th entry of the
 * merged sequence that Visit walks, locating it by binary search rather than by walking.
 * AppendMappingText prints the entries through ForEach, so text output follows the same order as
 * At.
 */
#include "core/model/conversion/intermediate_mapping.hpp"

#include <algorithm>

namespace libtavo {

std::optional<Poly> IntermediateMapping::Find(const Poly& key) const {
  if (key.size() != 1) return std::nullopt;
  const Term& term = *key.begin();
  if (term.first.size() != 1 || !IsOne(term.second)) return std::nullopt;
  // Only a single variable with coefficient 1 on this very allocator is a key.
  if (!allocator || allocator != key.allocator()) return std::nullopt;
  const std::uint32_t index = term.first[0];
  if (index >= allocator->size()) return std::nullopt;
  const std::uint32_t id = (*allocator)[index].id;
  if (const auto it = map.find(id); it != map.end()) return it->second;
  // `kept` is sorted by id, so lower_bound finds the entry.
  const auto it = std::lower_bound(kept.begin(), kept.end(), id,
                                   [](const std::pair<std::uint32_t, std::uint32_t>& e, std::uint32_t k) { return e.first < k; });
  if (it == kept.end() || it->first != id) return std::nullopt;
  return KeptPoly(it->second);
}

Poly IntermediateMapping::Key(std::uint32_t id) const { return Poly(allocator, Symbols{id}); }

std::pair<std::uint32_t, Poly> IntermediateMapping::At(std::size_t i) const {
  if (kept.empty()) {
    const auto& [id, p] = *map.nth(i);
    return {id, p};
  }
  // Of the first i entries, a are kept and i - a rewritten: the smallest a at which the next kept
  // id follows the last rewritten one taken.
  const std::size_t m = map.size();
  // For kept ids {2, 5} and map ids {1, 3, 4}, the merged order is 1, 2, 3, 4, 5. For i = 3 the
  // search settles on lo = 1 and b = 2, and since 5 is not below 4, map entry 4 is returned.
  std::size_t lo = i > m ? i - m : 0, hi = std::min(i, kept.size());
  while (lo < hi) {
    const std::size_t a = lo + (hi - lo) / 2;
    if (kept[a].first < map.nth(i - a - 1)->first) {
      lo = a + 1;
    } else {
      hi = a;
    }
  }
  const std::size_t b = i - lo;
  // b == m means the map part is exhausted.
  if (lo < kept.size() && (b == m || kept[lo].first < map.nth(b)->first))
    return {kept[lo].first, KeptPoly(kept[lo].second)};
  const auto& [id, p] = *map.nth(b);
  return {id, p};
}

void AppendMappingText(const IntermediateMapping& mapping, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  if (form == TextForm::Repr) fmt::format_to(it, "IntermediateMapping(");
  out.push_back('{');
  bool first = true;
  mapping.ForEach([&](std::uint32_t id, const Poly& value) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    fmt::format_to(it, "{:l}", MappingEntry{mapping.Key(id), value});
  });
  out.push_back('}');
  if (form == TextForm::Repr) out.push_back(')');
}

}  // namespace libtavo
