#include "core/model/conversion/intermediate_mapping.hpp"

namespace libtavo {

const Poly* IntermediateMapping::Find(const Poly& key) const noexcept {
  if (key.size() != 1) return nullptr;
  const Term& term = *key.begin();
  if (term.first.size() != 1 || !IsOne(term.second)) return nullptr;
  if (!allocator || allocator != key.allocator()) return nullptr;
  const std::uint32_t index = term.first[0];
  if (index >= allocator->size()) return nullptr;
  const auto it = map.find((*allocator)[index].id);
  return it == map.end() ? nullptr : &it->second;
}

Poly IntermediateMapping::Key(std::uint32_t id) const { return Poly(allocator, Symbols{id}); }

void AppendMappingText(const IntermediateMapping& mapping, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  if (form == TextForm::Repr) fmt::format_to(it, "IntermediateMapping(");
  out.push_back('{');
  bool first = true;
  for (const auto& [id, value] : mapping.map) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    fmt::format_to(it, "{:l}", MappingEntry{mapping.Key(id), value});
  }
  out.push_back('}');
  if (form == TextForm::Repr) out.push_back(')');
}

}  // namespace libtavo
