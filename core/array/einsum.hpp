// Einstein summation over polynomial arrays and float64 NumPy arrays, in NumPy's subscript
// language. PlanEinsum parses and checks the subscripts against the operands' shapes; EinSumPolyArray
// evaluates the plan on the global worker pool.
#pragma once

#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_array.hpp"
#include "core/array/poly_or_poly_array.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace libtavo {

// Alternative 0: a read-only float64 view; alternative 1: a polynomial array read in place.
using EinsumOperand = std::variant<NdArrayView<double>, std::reference_wrapper<const PolyArray>>;

// Label codes: letters are the user's labels, 0..62 broadcast dimensions, kEllipsisLabel the
// ellipsis while parsing, kIgnoredLabel a size-1 dimension broadcast against another size.
inline constexpr std::uint8_t kEllipsisLabel = 64;
inline constexpr std::uint8_t kIgnoredLabel = 127;
inline constexpr std::size_t kMaxBroadcastDims = 63;

using EinsumLabelList = std::vector<std::uint8_t>;

struct EinsumSubscripts {
  std::vector<EinsumLabelList> inputs;
  std::optional<EinsumLabelList> output;  // present when the text holds "->"
};

struct EinsumLabel {
  std::uint8_t label = 0;
  std::int64_t index = 0;
  std::size_t size = 0;
};

struct EinsumPlan {
  std::vector<EinsumLabelList> operand_labels;  // one label per dimension
  std::vector<EinsumLabel> labels;              // in order of first appearance
  EinsumLabelList output;
  ArrayShape result_shape;
};

// Splits the text into label lists (ellipses as kEllipsisLabel); invalid_argument on bad characters.
EinsumSubscripts ParseEinsumSubscripts(std::string_view subscripts);

// Every check of the subscripts against the operands, in order; the first failure throws.
EinsumPlan PlanEinsum(std::string_view subscripts, std::span<const EinsumOperand> operands);

// Evaluates a checked plan: a Poly for an empty output, else a PolyArray of the result shape.
PolyOrPolyArray EvaluateEinsum(const EinsumPlan& plan, std::span<const EinsumOperand> operands);

// PlanEinsum, then EvaluateEinsum.
PolyOrPolyArray EinSumPolyArray(std::string_view subscripts, std::span<const EinsumOperand> operands);

}  // namespace libtavo
