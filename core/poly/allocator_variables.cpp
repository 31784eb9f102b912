// Creation of named single variables and of arrays of variables on an allocator.
#include "core/poly/variable.hpp"

#include <fmt/format.h>

#include <new>
#include <vector>

namespace libtavo {

// A scalar without a name takes the allocator's next numbered name for its type.
std::uint32_t VariableAllocator::AddScalarVariable(VariableType type) { return append(type, next_numbered_name(type)); }

std::uint32_t VariableAllocator::AddScalarVariable(VariableType type, std::string name) {
  return append(type, std::move(name));
}

std::uint32_t VariableAllocator::AddArrayVariables(VariableType type, std::span<const std::uint64_t> shape) {
  // An array without a name takes next_name_prefix(type) as its name stem, and gets no bounds.
  return AddArrayVariables(type, next_name_prefix(type), shape, std::nullopt, std::nullopt);
}

std::uint32_t VariableAllocator::AddArrayVariables(VariableType type, std::string_view name,
                                                   std::span<const std::uint64_t> shape) {
  return AddArrayVariables(type, name, shape, std::nullopt, std::nullopt);
}

std::uint32_t VariableAllocator::AddArrayVariables(VariableType type, std::span<const std::uint64_t> shape,
                                                   std::optional<double> lower, std::optional<double> upper) {
  return AddArrayVariables(type, next_name_prefix(type), shape, lower, upper);
}

std::uint32_t VariableAllocator::AddArrayVariables(VariableType type, std::string_view name,
                                                   std::span<const std::uint64_t> shape, std::optional<double> lower,
                                                   std::optional<double> upper) {
  // `first` is the id the first new variable will receive. It is returned even when nothing is
  // added.
  const auto first = static_cast<std::uint32_t>(variables_.size());
  // An empty shape gives one scalar variable named exactly `name`, with no suffix.
  if (shape.empty()) return append(type, std::string(name), lower, upper);
  std::uint64_t n = 1;
  for (std::uint64_t extent : shape) {
    // A zero extent means no elements: nothing is appended and `first` comes back. A product of
    // extents that overflows 64 bits throws std::bad_array_new_length.
    if (extent == 0) return first;
    if (__builtin_mul_overflow(n, extent, &n)) throw std::bad_array_new_length();
  }
  // Refuse a bad bound pair before anything is reserved or appended.
  (void)VariableRecord(first, type, std::string(), lower, upper);
  variables_.reserve(variables_.size() + n);

  const std::size_t nd = shape.size();
  std::string name_buffer(name);
  name_buffer.push_back('_');
  const std::size_t stem_length = name_buffer.size();
  std::vector<std::uint64_t> index(nd, 0);
  std::uint32_t id = first;
  for (std::uint64_t k = 0; k < n; ++k) {
    name_buffer.resize(stem_length);
    // In one dimension, indices 0 to 9 get a single digit, as in "x_3". Anything else gets braces:
    // "x_{12}" in one dimension, or "x_{1,0}" for shape {2,3}.
    if (nd == 1 && index[0] <= 9) {
      name_buffer.push_back(static_cast<char>('0' + index[0]));
    } else {
      name_buffer.push_back('{');
      for (std::size_t a = 0; a < nd; ++a) {
        if (a != 0) name_buffer.push_back(',');
        const fmt::format_int digits(index[a]);
        name_buffer.append(digits.data(), digits.size());
      }
      name_buffer.push_back('}');
    }
    variables_.emplace_back(id++, type, std::string(name_buffer), lower, upper);
    // The index advances in row-major order, last axis first. Shape {2,3} runs (0,0), (0,1),
    // (0,2), (1,0) and so on.
    for (std::size_t a = nd; a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  }
  // The n new variables hold consecutive ids starting at `first`.
  return first;
}

}  // namespace libtavo
