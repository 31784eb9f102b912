// Reshaping a PolyArray: one routine for every caller (ravel, flat, the shape setter, reshape and
// the products), and the shape arithmetic of the members that take a shape from Python.
#pragma once

#include "core/array/poly_array.hpp"

#include <cstdint>
#include <span>

namespace libtavo {

inline constexpr const char* kReshapeCopyWarning = "Incompatible shape for in-place modification; returning copy";
inline constexpr const char* kReshapeNeedsCopy = "Incompatible shape for in-place modification.";

// The array with a new shape of the same element count (else invalid_argument "cannot reshape
// array of size {} into shape ({})"). When the array's axes of length other than 1 are uniformly
// strided (each stride equals the next one's stride times the next one's length) the result is a
// view sharing the block and first element, with the row-major strides of `shape` scaled by the
// innermost such stride. Otherwise, with `copy`, a contiguous copy in row-major order and a log
// record at level warning (kReshapeCopyWarning); without it, runtime_error(kReshapeNeedsCopy).
PolyArray ReshapePolyArray(const PolyArray& array, std::span<const std::size_t> shape, bool copy);

// Completes a requested shape for an array of `size` elements: one negative entry (any negative
// value) is inferred. ValueError "can only specify one unknown dimension" for two or more negative
// entries; ValueError "cannot reshape array of size {} into shape ({})" (the entries as given) when
// the sizes cannot match.
ArrayShape CompleteReshapeShape(std::span<const std::int32_t> entries, std::size_t size);

// The one-dimensional form of the array (a view where ReshapePolyArray can make one, else a copy).
PolyArray RavelPolyArray(const PolyArray& array);

// The shape setter: the array itself takes the completed shape, as a view of the same elements;
// runtime_error(kReshapeNeedsCopy) when that needs a copy.
void SetPolyArrayShape(PolyArray& array, std::span<const std::int32_t> entries);

}  // namespace libtavo
