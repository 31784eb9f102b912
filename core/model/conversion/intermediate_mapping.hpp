// The mapping from the user's variables to the variables of an intermediate model, the second
// result of Model::ToIntermediateModel, and the substitution maps that the conversion composes.
#pragma once

#include "core/poly/poly.hpp"
#include "core/poly/poly_format.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace libtavo {

// Variable id -> the polynomial that stands for it. Iterated in insertion order.
using SubstitutionMap =
    tsl::ordered_map<std::uint32_t, Poly, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                     std::allocator<std::pair<std::uint32_t, Poly>>, std::vector<std::pair<std::uint32_t, Poly>>>;

// User variable id -> its new id, for the variables that the conversion kept as they were.
using KeptVariables = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each user variable id (below the user allocator's count when the conversion began) to a Poly over
// the intermediate model's variables. A variable that no phase rewrote and that the converted model
// does not use has no entry. Never changed after the conversion.
struct IntermediateMapping {
  AllocatorPtr allocator;  // the user's allocator (empty when the model had no variables)
  SubstitutionMap map;     // the rewritten variables
  // The variables kept as they were, by increasing user id, none of them a key of `map`: each maps
  // to the monomial of its new id on `kept_allocator`. With kept variables, the keys of `map`
  // increase too and the entries are in id order; without, they are in the order of `map`.
  KeptVariables kept;
  AllocatorPtr kept_allocator;

  std::size_t size() const noexcept { return map.size() + kept.size(); }
  // The mapped polynomial of a key: a single variable with coefficient 1 (within 1e-10) over this
  // very allocator whose id has an entry; nothing otherwise.
  std::optional<Poly> Find(const Poly& key) const;
  // The key polynomial of an id: its monomial on `allocator`.
  Poly Key(std::uint32_t id) const;
  // The id and the polynomial of entry i.
  std::pair<std::uint32_t, Poly> At(std::size_t i) const;
  // rewritten(id, polynomial) or kept(id, new id) for each entry, in order.
  template <class Rewritten, class Kept>
  void Visit(Rewritten&& rewritten, Kept&& kept_variable) const {
    auto next = map.begin();
    for (const auto& [id, to] : kept) {
      for (; next != map.end() && next->first < id; ++next) rewritten(next->first, next->second);
      kept_variable(id, to);
    }
    for (; next != map.end(); ++next) rewritten(next->first, next->second);
  }
  // f(id, polynomial) for each entry, in order.
  template <class F>
  void ForEach(F&& f) const {
    Visit(f, [&](std::uint32_t id, std::uint32_t to) { f(id, KeptPoly(to)); });
  }
  Poly KeptPoly(std::uint32_t to) const { return Poly(kept_allocator, Symbols{to}); }
};

// One entry as the formatters see it: the key made on the fly and the stored polynomial.
struct MappingEntry {
  Poly key;
  const Poly& value;
};

// "{}" and "{:l}": "{key: value, ...}"; "{:r}": "IntermediateMapping({key: value, ...})"; entries in
// their "l" form in every case.
void AppendMappingText(const IntermediateMapping& mapping, TextForm form, fmt::memory_buffer& out);

}  // namespace libtavo

// "{}" and "{:l}": "{key:l}: {value:l}"; "{:r}": "{key:r}: {value:r}".
template <>
struct fmt::formatter<libtavo::MappingEntry> : libtavo::TextFormFormatter {
  template <class FormatContext>
  auto format(const libtavo::MappingEntry& entry, FormatContext& ctx) const {
    if (form == libtavo::TextForm::Repr) return fmt::format_to(ctx.out(), "{:r}: {:r}", entry.key, entry.value);
    return fmt::format_to(ctx.out(), "{:l}: {:l}", entry.key, entry.value);
  }
};

template <>
struct fmt::formatter<libtavo::IntermediateMapping>
    : libtavo::AppendingFormatter<libtavo::IntermediateMapping, &libtavo::AppendMappingText> {};
