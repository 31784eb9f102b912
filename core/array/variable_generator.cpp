/*
 * Creates decision variables on the generator's own allocator and returns each one as a one-term
 * polynomial. Binary and Ising kinds drop any bounds, with a warning when some were given. Array
 * variables get consecutive ids starting at the id returned by add_array_variables. Their
 * polynomials are placed in row-major order in a new block, and each holds one allocator
 * reference.
 */
#include "core/array/variable_generator.hpp"

#include "core/runtime/diagnostics.hpp"

#include <string>

namespace libtavo {
namespace {

bool IgnoresBounds(VariableType type) noexcept { return type == VariableType::Binary || type == VariableType::Ising; }

// Binary and Ising take no bounds: warn once when one was given, then drop them.
void DropIgnoredBounds(VariableType type, std::optional<double>& lower, std::optional<double>& upper) {
  if (!IgnoresBounds(type)) return;
  // The warning is issued once per call, and only when at least one bound was set.
  if (lower || upper) warn(kBoundsIgnoredWarning);
  lower.reset();
  upper.reset();
}

}  // namespace

VariableGenerator::VariableGenerator() : allocator_(MakeAllocator()) {}

Poly VariableGenerator::scalar(VariableType type, std::optional<double> lower, std::optional<double> upper,
                               std::string_view name) {
  VariableAllocator& allocator = *allocator_;
  std::uint32_t id;
  // Bound-free kinds go through AddScalarVariable. Other kinds are appended with their bounds and,
  // when no name is given, the allocator's next numbered name for the type.
  if (IgnoresBounds(type)) {
    DropIgnoredBounds(type, lower, upper);
    id = name.empty() ? allocator.AddScalarVariable(type) : allocator.AddScalarVariable(type, std::string(name));
  } else {
    id = allocator.append(type, name.empty() ? allocator.next_numbered_name(type) : std::string(name), lower, upper);
  }
  return Poly(allocator_, Symbols{id});
}

PolyArray VariableGenerator::array(VariableType type, const ArrayShape& shape, std::optional<double> lower,
                                   std::optional<double> upper, std::string_view name) {
  // The shape is checked before any variable is registered, so a bad shape leaves the allocator
  // unchanged.
  CheckArrayShape(shape);
  const std::size_t n = ElementCount(shape);
  PolyBlockBuilder block(n);
  const std::uint32_t first = add_array_variables(type, shape, lower, upper, name);
  // One allocator reference per element, counted at once (a one-term polynomial allocates nothing).
  if (n != 0) AllocatorPtr::AddReferences(allocator_.get(), n);
  for (std::size_t k = 0; k < n; ++k)
    block.push(Poly(AllocatorPtr::Adopt(allocator_.get()), Symbols{static_cast<std::uint32_t>(first + k)}));
  return CreatePolyArrayOnBlock(block.finish(), shape);
}

std::uint32_t VariableGenerator::add_array_variables(VariableType type, const ArrayShape& shape,
                                                     std::optional<double> lower, std::optional<double> upper,
                                                     std::string_view name) {
  DropIgnoredBounds(type, lower, upper);
  const std::span<const std::uint64_t> dims(shape.data(), shape.size());
  return name.empty() ? allocator_->AddArrayVariables(type, dims, lower, upper)
                      : allocator_->AddArrayVariables(type, name, dims, lower, upper);
}

}  // namespace libtavo
