// The JSON request of the maker's annealing service, built from a polynomial or matrix objective and
// a list of constraints.
//
// The text is written while the request is built (no document tree): keys in a fixed order, ids as
// JSON integers, coefficients and matrix entries as JSON reals in their shortest round-trip form.
// Constraints whose left side is not binary quadratic are not sent; their weighted penalties are
// folded into the objective instead. With `converted` set (a model converted for this client) the
// input checks are skipped and a matrix is read from its upper triangle only.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "net/json_write.hpp"
#include "solve/trivial_model_error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace libtavo {

inline constexpr const char* kKelvorthNoVariables = "KelvorthClient cannot treat models with no variables";
inline constexpr const char* kKelvorthObjectiveDegree =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
    "matrix is required.";
inline constexpr const char* kKelvorthMatrixDegree =
    "the degree of the matrix is too high to solve. A binary matrix is required.";
inline constexpr const char* kKelvorthPenaltyDegree = "the degree of the penalty polynomial is too high to solve";
inline constexpr const char* kKelvorthFirstIdWarning =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";

// The writer of the members that open every request (the output switches and the solve parameters:
// "outputs", "timeout", "num_gpus", "penalty_calibration"), called inside the root object before
// the model is written.
using KelvorthHeadWriter = std::function<void(JsonWriter&)>;

// A finished request: its compact JSON text. text() throws std::runtime_error "write JSON error: nan
// or inf number is not allowed" when a number of the request is NaN or infinite.
using KelvorthRequest = WrittenJson;

// What WriteKelvorthConstraints leaves to the caller: the largest variable id met (when tracking) and
// the sum of the weighted penalties of the constraints that were not sent.
struct ConstraintWriteResult {
  std::uint32_t max_variable_id = 0;
  Poly unsent_penalty;
};

// Writes the key "constraints" and one entry per sent constraint (a GE and an LE entry, each with
// half the penalty, for a two-sided one). Not `converted`, a penalty that is not binary quadratic is
// an invalid-argument error.
ConstraintWriteResult WriteKelvorthConstraints(JsonWriter& out, std::span<const SharedConstraint> constraints,
                                               bool converted, bool track_ids);

// Writes "matrix" (the jagged upper triangle over ids 0 .. first + n - 1) and "constant".
void WriteKelvorthMatrix(JsonWriter& out, const Matrix& matrix, bool converted);

// The request for a polynomial objective.
KelvorthRequest MakeKelvorthRequest(const KelvorthHeadWriter& head, const Poly& objective,
                                    std::span<const SharedConstraint> constraints, bool converted);
// The request for a matrix objective. Penalties that are not sent are folded into the matrix, which
// grows to cover their variables; a penalty id outside the matrix is an invalid-argument error.
KelvorthRequest MakeKelvorthMatrixRequest(const KelvorthHeadWriter& head, const Matrix& objective,
                                          std::span<const SharedConstraint> constraints, bool converted);

}  // namespace libtavo
