/*
 * Carries out the assignments, the single-variable lookup, the cached entry list and the text form
 * of Values. Both assignments take the allocator and the table but reset the entry cache, so the
 * next Entries() call rebuilds it from the new table. ValuesText walks those entries in ascending
 * id and turns each id back into a monomial through EntryKey.
 */
#include "core/poly/values.hpp"

#include "core/poly/poly_format.hpp"

#include <cmath>
#include <iterator>

namespace libtavo {

Values& Values::operator=(const Values& other) {
  if (this != &other) {
    allocator_ = other.allocator_;
    value_table_ = other.value_table_;
    entries_.reset();
  }
  return *this;
}

Values& Values::operator=(Values&& other) noexcept {
  if (this != &other) {
    allocator_ = std::move(other.allocator_);
    value_table_ = std::move(other.value_table_);
    entries_.reset();
    // The source's cache is dropped too, since its table has been moved out from under it.
    other.entries_.reset();
  }
  return *this;
}

Values::~Values() = default;

std::optional<double> Values::FindValue(const Poly& key) const noexcept {
  if (key.size() != 1) return std::nullopt;
  const Term& term = *key.begin();
  if (term.first.size() != 1 || !IsOne(term.second)) return std::nullopt;
  // A key from another allocator finds nothing, and so does every key when this allocator is null.
  if (!allocator_ || allocator_ != key.allocator()) return std::nullopt;
  const auto id = (*allocator_)[term.first[0]].id;
  if (id >= value_table_.size()) return std::nullopt;
  const double v = value_table_[id];
  // NaN marks an absent value, and infinities are turned away the same way.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

const Values::EntryList& Values::Entries() const {
  if (!entries_) {
    auto entries = std::make_unique<EntryList>();
    for (std::size_t id = 0; id < value_table_.size(); ++id) {
      if (std::isfinite(value_table_[id])) entries->emplace_back(id, value_table_[id]);
    }
    entries_ = std::move(entries);
  }
  return *entries_;
}

Poly Values::EntryKey(std::uint64_t id) const {
  return Poly(allocator_, Symbols{static_cast<Symbols::index_type>(id)});
}

std::string ValuesText(const Values& values, bool repr) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{}", repr ? "Values({" : "{");
  bool first = true;
  for (const auto& [id, value] : values.Entries()) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    const Poly key = values.EntryKey(id);
    if (repr) {
      fmt::format_to(it, "{:r}: {}", key, value);
    } else {
      fmt::format_to(it, "{:l}: {}", key, value);
    }
  }
  fmt::format_to(it, "{}", repr ? "})" : "}");
  return fmt::to_string(out);
}

}  // namespace libtavo
