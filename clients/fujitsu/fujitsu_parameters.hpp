// The solver settings of the Digital Annealer clients: the fields of the "fujitsuDA3" object of
// every request. Each field is optional and range-checked when set; unset fields are left out of the
// request and of the text forms.
#pragma once

#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"

#include <tsl/ordered_map.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace libtavo {

void CheckFujitsuTimeLimitSec(const std::optional<std::chrono::seconds>& value);
void CheckFujitsuNumRun(const std::optional<std::int64_t>& value);
void CheckFujitsuNumGroup(const std::optional<std::int64_t>& value);
void CheckFujitsuNumOutputSolution(const std::optional<std::int64_t>& value);
void CheckFujitsuGsLevel(const std::optional<std::int64_t>& value);
void CheckFujitsuGsCutoff(const std::optional<std::int64_t>& value);
void CheckFujitsuOneHotLevel(const std::optional<std::int64_t>& value);
void CheckFujitsuOneHotCutoff(const std::optional<std::int64_t>& value);
void CheckFujitsuInternalPenalty(const std::optional<std::int64_t>& value);
void CheckFujitsuPenaltyAutoMode(const std::optional<std::int64_t>& value);
void CheckFujitsuPenaltyCoef(const std::optional<std::int64_t>& value);
void CheckFujitsuPenaltyIncRate(const std::optional<std::int64_t>& value);
void CheckFujitsuMaxPenaltyCoef(const std::optional<std::int64_t>& value);

// Key order as written into the request, kept as inserted.
using FujitsuConfigMap = tsl::ordered_map<std::string, bool>;

struct FujitsuDA4ClientParameters {
  using Int = Setting<std::optional<std::int64_t>>;

  Setting<std::optional<std::chrono::seconds>> time_limit_sec{"time_limit_sec", CheckFujitsuTimeLimitSec};
  Setting<std::optional<double>> target_energy{"target_energy"};
  Int num_run{"num_run", CheckFujitsuNumRun};
  Int num_group{"num_group", CheckFujitsuNumGroup};
  Int num_output_solution{"num_output_solution", CheckFujitsuNumOutputSolution};
  Int gs_level{"gs_level", CheckFujitsuGsLevel};
  Int gs_cutoff{"gs_cutoff", CheckFujitsuGsCutoff};
  Int one_hot_level{"one_hot_level", CheckFujitsuOneHotLevel};
  Int one_hot_cutoff{"one_hot_cutoff", CheckFujitsuOneHotCutoff};
  Int internal_penalty{"internal_penalty", CheckFujitsuInternalPenalty};
  Int penalty_auto_mode{"penalty_auto_mode", CheckFujitsuPenaltyAutoMode};
  Int penalty_coef{"penalty_coef", CheckFujitsuPenaltyCoef};
  Int penalty_inc_rate{"penalty_inc_rate", CheckFujitsuPenaltyIncRate};
  Int max_penalty_coef{"max_penalty_coef", CheckFujitsuMaxPenaltyCoef};

  // Request members without a Python face: nothing sets the two maps; the request builder fills the
  // group lists in its own copy.
  std::optional<FujitsuConfigMap> guidance_config;
  std::optional<FujitsuConfigMap> fixed_config;
  std::optional<std::vector<std::uint32_t>> one_way_one_hot_groups;
  std::optional<std::vector<std::uint32_t>> two_way_one_hot_groups;

  using P = FujitsuDA4ClientParameters;
  static constexpr auto kSettings =
      std::tuple{&P::time_limit_sec,   &P::target_energy,  &P::num_run,          &P::num_group,
                 &P::num_output_solution, &P::gs_level,    &P::gs_cutoff,        &P::one_hot_level,
                 &P::one_hot_cutoff,   &P::internal_penalty, &P::penalty_auto_mode, &P::penalty_coef,
                 &P::penalty_inc_rate, &P::max_penalty_coef};
};

}  // namespace libtavo
