// The answer of the NEC Vector Annealing service: the solution entries with their spins and the
// service's timing, their decoding and their JSON text forms.
#pragma once

#include "clients/nec/nec_parameters.hpp"

#include <rapidjson/document.h>
#include <tsl/ordered_map.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

// Spins by variable key, in the order of the answer.
using NECVA2SpinMap = tsl::ordered_map<std::string, std::int32_t>;

// One solution entry of the answer.
struct NECVA2ClientResultResult {
  bool constraint = false;
  double energy = 0.0;
  double memory_usage = 0.0;
  NECVA2SpinMap spin;
  double time = 0.0;  // seconds

  // Throws std::runtime_error for a value that is not an object or holds a member of another kind.
  static NECVA2ClientResultResult FromJson(const rapidjson::Value& value);
};

// The service's timing, in seconds.
struct NECVA2ClientResultTiming {
  double execution_time = 0.0;
  double solve_qubo_time = 0.0;
  double queue_time = 0.0;

  static NECVA2ClientResultTiming FromJson(const rapidjson::Value& value);
};

struct NECVA2ClientResult {
  std::vector<NECVA2ClientResultResult> result;
  NECVA2ClientResultTiming timing;
  // The exchange with the service in milliseconds, measured by the client; not in the text forms.
  double request_time = 0.0;

  static NECVA2ClientResult FromJson(const rapidjson::Value& value);
};

// Decodes an answer body; any failure throws std::runtime_error "failed to parse JSON response: {}"
// with the body (control characters escaped).
NECVA2ClientResult ParseNECVA2ClientResult(std::string_view body);

// Compact ("") or indented ("p") JSON texts of the three records.
std::string NECVA2ClientResultJson(const NECVA2ClientResult& result, bool indented);
std::string NECVA2ClientResultResultJson(const NECVA2ClientResultResult& entry, bool indented);
std::string NECVA2ClientResultTimingJson(const NECVA2ClientResultTiming& timing, bool indented);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::NECVA2ClientResult>
    : libtavo::detail::JsonTextFormatter<libtavo::NECVA2ClientResult, libtavo::NECVA2ClientResultJson> {};
template <>
struct fmt::formatter<libtavo::NECVA2ClientResultResult>
    : libtavo::detail::JsonTextFormatter<libtavo::NECVA2ClientResultResult, libtavo::NECVA2ClientResultResultJson> {};
template <>
struct fmt::formatter<libtavo::NECVA2ClientResultTiming>
    : libtavo::detail::JsonTextFormatter<libtavo::NECVA2ClientResultTiming, libtavo::NECVA2ClientResultTimingJson> {};
