// Matrix: the quadratic form x^T Q x + p^T x + c over n consecutive variables of one allocator.
//
// For a matrix shape s, Q has shape s + s (n x n values, flat position r * n + c is Q[r][c]) and p
// has shape s (flat position k is p[k]); flat position k stands for the variable first_variable_id + k.
// Both triangles of Q count. The variable array (shape s, element k the monomial of variable
// first_variable_id + k) is built on first use and then shared by copies; it is not locked.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/poly/poly.hpp"

#include <xtensor/xarray.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace libtavo {

// A row-major float64 array owning its values.
using CoefficientArray = xt::xarray<double, xt::layout_type::row_major>;

inline constexpr const char* kNullAllocator = "Variable allocator must not be null";
inline constexpr const char* kInvalidAllocator = "Invalid variable allocator";
inline constexpr const char* kValuesTooShort = "list size must not be less than number of variables";

class Matrix {
 public:
  // Q and p of zeros, constant 0, no variable array. Throws std::invalid_argument kNullAllocator for
  // an empty allocator and kInvalidAllocator when it lacks the record of the last covered variable.
  Matrix(AllocatorPtr allocator, std::uint32_t first_variable_id, std::span<const std::size_t> shape);

  // Copies Q and p, shares the allocator and the variable array's elements.
  Matrix(const Matrix&) = default;
  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(const Matrix&) = default;
  Matrix& operator=(Matrix&&) noexcept = default;
  ~Matrix() = default;

  // The number of covered variables (1 for the empty shape).
  std::size_t num_variables() const noexcept { return linear.size(); }
  // The matrix shape s.
  ArrayShape shape() const { return ArrayShape(linear.shape().begin(), linear.shape().end()); }

  // Q[r][c] and p[k] by flat position (row-major arrays).
  double quadratic_at(std::size_t r, std::size_t c) const noexcept { return quadratic.data()[r * num_variables() + c]; }
  double linear_at(std::size_t k) const noexcept { return linear.data()[k]; }

  // Replaces `target` (quadratic or linear of this matrix) by `value`: its shape and its storage.
  // Views of the old storage are invalidated; the Python setters copy into the storage instead.
  static void AssignCoefficientArray(CoefficientArray& target, CoefficientArray&& value) noexcept {
    target = std::move(value);
  }
  // Stores `array` as the variable array (sharing its elements).
  void AssignVariableArrayCache(const PolyArray& array) { variable_array_cache = array; }

  // The variable array, built on first call (the cache is written through a const matrix).
  const PolyArray& VariableArray() const;

  // x^T Q x + p^T x + c as a polynomial over the matrix's allocator; terms in row order, Q[r][c]
  // (c < r) and Q[c][r] meeting in one term, diagonal entries by kind (Binary: linear, Ising:
  // constant, Integer and Real: square), then p, then c.
  Poly ToPoly() const;

  // The value for a table indexed by variable id (NaN: no value, replaced by `default_value` when
  // given, else the variable's default). Warns once per variable whose value is out of its domain.
  // Throws std::invalid_argument kValuesTooShort for a table shorter than first_variable_id + n.
  double Evaluate(std::span<const double> values, std::optional<double> default_value = std::nullopt) const;

  // Copies of the records of the covered variables in id order: they stay valid when the allocator
  // grows (a penalty read later may append slack variables).
  std::vector<VariableRecord> GetVariables() const;

  // Same Q, p (shapes and values, NaN unequal), constant, first id and allocator object.
  bool operator==(const Matrix& other) const;
  bool operator!=(const Matrix& other) const { return !(*this == other); }

  CoefficientArray quadratic;
  CoefficientArray linear;
  double constant = 0.0;
  std::uint32_t first_variable_id = 0;
  AllocatorPtr allocator;
  mutable std::optional<PolyArray> variable_array_cache;
};

}  // namespace libtavo
