// Helpers of the compaction phase shared by its translation units.
#pragma once

#include "core/model/conversion/conversion_state.hpp"

namespace libtavo {

struct CompactAllocator {
  AllocatorPtr allocator;
  VariableIdMap ids;  // old id -> new id, for the used ids
  bool identity;      // every used id keeps its number
  std::uint32_t count;
};

// The used records (flags indexed by id) copied in id order into a new allocator that continues
// the naming series of `allocator`.
CompactAllocator BuildCompactAllocator(const VariableAllocator& allocator, const std::vector<std::uint8_t>& used);

// Appends a copy of `record` (kind, name, and bounds for Integer and Real) under the next id.
inline std::uint32_t CopyVariableRecord(VariableAllocator& target, const VariableRecord& record) {
  return record.has_bounds() ? target.append(record.type, record.name, record.lower_bound, record.upper_bound)
                             : target.append(record.type, record.name);
}

}  // namespace libtavo
