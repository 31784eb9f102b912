// Automatically named auxiliary variables.
#include "core/model/conversion/conversion_state.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace libtavo {

std::uint32_t AddScalarVariable(VariableAllocator& allocator, VariableType type) {
  return allocator.AddScalarVariable(type);
}

std::uint32_t AddArrayVariables(VariableAllocator& allocator, VariableType type, std::uint64_t n) {
  // n is 64-bit, so the check keeps every id of the new block within 32 bits. Example: with 10
  // records, any n above 2^32 − 11 throws.
  if (n > std::numeric_limits<std::uint32_t>::max() - allocator.size())
    throw std::invalid_argument(fmt::format("cannot add {} variables: variable ids are 32-bit", n));
  const std::uint64_t shape[] = {n};
  return allocator.AddArrayVariables(type, shape);
}

}  // namespace libtavo
