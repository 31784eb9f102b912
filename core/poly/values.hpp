// Values: an assignment of numbers to the variables of one allocator, a table of doubles indexed by
// variable id in which NaN means "no value". Immutable once built; the list of finite entries is a
// cache built on first demand.
#pragma once

#include "core/poly/poly.hpp"
#include "core/poly/variable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libtavo {

class Values {
 public:
  // One entry per id with a finite value, in ascending id.
  using Entry = std::pair<std::uint64_t, double>;
  using EntryList = std::vector<Entry>;

  Values() = default;
  Values(AllocatorPtr allocator, std::vector<double> value_table)
      : allocator_(std::move(allocator)), value_table_(std::move(value_table)) {}
  // Copies and moves start without the entry cache.
  Values(const Values& other) : allocator_(other.allocator_), value_table_(other.value_table_) {}
  Values(Values&& other) noexcept
      : allocator_(std::move(other.allocator_)), value_table_(std::move(other.value_table_)) {}
  Values& operator=(const Values& other);
  Values& operator=(Values&& other) noexcept;
  ~Values();

  const AllocatorPtr& allocator() const noexcept { return allocator_; }
  const std::vector<double>& value_table() const noexcept { return value_table_; }

  // The value named by a single-variable polynomial of this allocator, when finite.
  std::optional<double> FindValue(const Poly& key) const noexcept;
  // The finite entries (built once, then kept).
  const EntryList& Entries() const;
  // The key polynomial of an entry: the variable's monomial on this allocator.
  Poly EntryKey(std::uint64_t id) const;

 private:
  AllocatorPtr allocator_;
  std::vector<double> value_table_;
  mutable std::unique_ptr<EntryList> entries_;
};

// The entries as "{key: value, ...}" with each key in its text form, or, when `repr` is set, as
// "Values({Poly(key): value, ...})".
std::string ValuesText(const Values& values, bool repr);

}  // namespace libtavo
