// The answer of the maker's annealing service and its decoding.
//
// The body is read as strict JSON in one pass straight into the records (no document tree, so a
// large "spins" table costs its own bytes only). Every key is optional; unknown keys are skipped; a
// repeated key replaces the earlier value. A value of the wrong kind, a number outside its field's
// range (a spin outside -128..127 among them) or a nested record that is not an object fails with
// std::runtime_error, and no partial record is returned. A null "message" or "version" reads as the
// empty text.
#pragma once

#include <boost/container/vector.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

using KelvorthMilliseconds = std::chrono::duration<double, std::milli>;

struct KelvorthClientResultExecutionTime {
  KelvorthMilliseconds annealing_time{};
  KelvorthMilliseconds queue_time{};
  KelvorthMilliseconds cpu_time{};
  std::vector<KelvorthMilliseconds> time_stamps;
};

struct KelvorthClientResultExecutionParameters {
  std::int32_t num_gpus = 0;
  std::chrono::duration<std::int64_t, std::milli> timeout{};
  std::int32_t num_iterations = 0;
  bool penalty_calibration = false;
  std::vector<double> penalty_multipliers;
  std::string version;
};

struct KelvorthClientResult {
  KelvorthClientResultExecutionTime execution_time;
  std::vector<double> energies;
  std::vector<std::vector<std::int8_t>> spins;
  // One byte per flag, contiguous (Boost's vector<bool> is not bit-packed), so NumPy can view it.
  boost::container::vector<bool> feasibilities;
  KelvorthClientResultExecutionParameters execution_parameters;
  std::string message;
  // Whether the solutions come sorted: the request's outputs.sort when set, else true.
  bool sort = true;
  // Wall time of the exchange with the service.
  KelvorthMilliseconds request_time{};
};

// Decodes an answer body. Throws std::runtime_error for a body that is not JSON or not an answer.
KelvorthClientResult ParseKelvorthClientResult(std::string_view body);

}  // namespace libtavo
