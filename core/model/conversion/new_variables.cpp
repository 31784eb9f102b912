// Automatically named auxiliary variables.
#include "core/model/conversion/conversion_state.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace libtavo {

std::uint32_t AddScalarVariable(VariableAllocator& allocator, VariableType type) {
  return allocator.append(type, allocator.next_numbered_name(type));
}

std::uint32_t AddArrayVariables(VariableAllocator& allocator, VariableType type, std::uint64_t n) {
  const auto first = static_cast<std::uint32_t>(allocator.size());
  if (n == 0) return first;
  if (n > std::numeric_limits<std::uint32_t>::max() - allocator.size())
    throw std::invalid_argument(fmt::format("cannot add {} variables: variable ids are 32-bit", n));
  const std::string prefix = allocator.next_name_prefix(type);
  for (std::uint64_t i = 0; i < n; ++i)
    allocator.append(type, i <= 9 ? fmt::format("{}_{}", prefix, i) : fmt::format("{}_{{{}}}", prefix, i));
  return first;
}

}  // namespace libtavo
