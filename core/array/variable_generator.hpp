// VariableGenerator: declares decision variables, one at a time or as arrays, on one allocator that
// every polynomial built from them shares.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/poly/poly.hpp"

#include <optional>
#include <string_view>

namespace libtavo {

inline constexpr const char* kBoundsIgnoredWarning =
    "setting `bounds` will be ignored when Binary or Ising is specified.";

class VariableGenerator {
 public:
  // A generator over a new, empty allocator.
  VariableGenerator();

  const AllocatorPtr& allocator() const noexcept { return allocator_; }

  // One new variable as its monomial. Binary and Ising ignore bounds (with a warning when one is
  // given); an empty name asks for an automatic one.
  Poly scalar(VariableType type, std::optional<double> lower, std::optional<double> upper, std::string_view name);
  // A new array of `shape` whose elements are new variables with consecutive ids in row-major order.
  PolyArray array(VariableType type, const ArrayShape& shape, std::optional<double> lower,
                  std::optional<double> upper, std::string_view name);
  // Appends the variables of an array of `shape` (row-major) and returns the id of the first one.
  std::uint32_t add_array_variables(VariableType type, const ArrayShape& shape, std::optional<double> lower,
                                    std::optional<double> upper, std::string_view name);

 private:
  AllocatorPtr allocator_;
};

}  // namespace libtavo
