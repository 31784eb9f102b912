/*
 * Range checks for the Digital Annealer solver settings, used as the checkers of the
 * FujitsuDA4ClientParameters fields. Each takes an optional value, passes when it is unset, and
 * throws std::invalid_argument naming the field and its inclusive bounds when it is set and out of
 * range.
 */
#include "clients/fujitsu/fujitsu_parameters.hpp"

#include <cstdint>
#include <stdexcept>

namespace libtavo {
namespace {

// Bounds are inclusive: with low 1 and high 1024, 1024 passes and 1025 throws.
void CheckRange(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high, const char* message) {
  if (value && (*value < low || *value > high)) throw std::invalid_argument(message);
}

// No int64 exceeds this upper bound, so checks using it test only the lower bound: penalty_coef
// rejects 0 and negatives.
constexpr std::int64_t kMax = INT64_MAX;

}  // namespace

// Tests the whole-second count itself because the value is a duration, not an int64: 0 s and 3601
// s throw, 1 s and 3600 s pass.
void CheckFujitsuTimeLimitSec(const std::optional<std::chrono::seconds>& value) {
  if (value && (value->count() < 1 || value->count() > 3600))
    throw std::invalid_argument("time_limit_sec must be in [1, 3600]");
}
void CheckFujitsuNumRun(const std::optional<std::int64_t>& v) { CheckRange(v, 1, 1024, "num_run must be in [1, 1024]"); }
void CheckFujitsuNumGroup(const std::optional<std::int64_t>& v) { CheckRange(v, 1, 16, "num_group must be in [1, 16]"); }
void CheckFujitsuNumOutputSolution(const std::optional<std::int64_t>& v) {
  CheckRange(v, 1, 1024, "num_output_solution must be in [1, 1024]");
}
void CheckFujitsuGsLevel(const std::optional<std::int64_t>& v) { CheckRange(v, 0, 100, "gs_level must be in [0, 100]"); }
void CheckFujitsuGsCutoff(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, 1000000, "gs_cutoff must be in [0, 1000000]");
}
void CheckFujitsuOneHotLevel(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, 100, "one_hot_level must be in [0, 100]");
}
void CheckFujitsuOneHotCutoff(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, 1000000, "one_hot_cutoff must be in [0, 1000000]");
}
// Only 0 and 1 pass.
void CheckFujitsuInternalPenalty(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, 1, "internal_penalty must be in [0, 1]");
}
void CheckFujitsuPenaltyAutoMode(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, 10000, "penalty_auto_mode must be in [0, 10000]");
}
void CheckFujitsuPenaltyCoef(const std::optional<std::int64_t>& v) {
  CheckRange(v, 1, kMax, "penalty_coef must be in [1, 9223372036854775807]");
}
void CheckFujitsuPenaltyIncRate(const std::optional<std::int64_t>& v) {
  CheckRange(v, 100, 200, "penalty_inc_rate must be in [100, 200]");
}
void CheckFujitsuMaxPenaltyCoef(const std::optional<std::int64_t>& v) {
  CheckRange(v, 0, kMax, "max_penalty_coef must be in [0, 9223372036854775807]");
}

}  // namespace libtavo
