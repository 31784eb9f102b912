// Re-placing a Matrix's coefficients at another position of a variable range.
#pragma once

#include "core/model/matrix.hpp"

#include <cstdint>

namespace libtavo {

// A zero Matrix over `count` variables from `first` (on `allocator`, or the source's when empty)
// whose block from `mapped_index` holds the source's coefficients and whose constant is the
// source's; "mapped_index is out of range" (std::invalid_argument) when the block does not fit.
Matrix RemapMatrix(const Matrix& source, std::uint32_t first, std::uint32_t count, std::uint32_t mapped_index,
                   AllocatorPtr allocator = nullptr);

}  // namespace libtavo
