// Shared helpers of the conversions between Binary and Ising variables.
#pragma once

#include "core/model/conversion/conversion_state.hpp"

namespace libtavo::detail {

// One run of a kind conversion: the variables of kind `from` are replaced by new ones of kind `to`.
struct KindRun {
  VariableType from;
  VariableType to;
  AllocatorPtr allocator;
  VariableIdMap ids;
  SubstitutionMap phase_map;

  KindRun(VariableType from_, VariableType to_, const AllocatorPtr& allocator_)
      : from(from_), to(to_), allocator(allocator_), ids(allocator_ ? allocator_->size() : 0) {}

  bool to_binary() const noexcept { return to == VariableType::Binary; }
  // The polynomial over the new variable that stands for the replaced one: 2x - 1 or s/2 + 1/2.
  Poly Replacement(std::uint32_t new_id) const;
  // The new variable of a replaced one, created on first use.
  std::uint32_t NewFor(std::uint32_t old_id);
  // The polynomial with every variable of kind `from` replaced (and others renamed through `ids`).
  Poly ConvertPoly(const Poly& p);
  // The objective Matrix over new variables; every matrix variable gets an entry in `ids`.
  Matrix ConvertMatrix(const Matrix& m);
};

}  // namespace libtavo::detail
