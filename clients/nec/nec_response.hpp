// The answer of the NEC Vector Annealing service: the solution entries with their spins and the
// service's timing, their decoding and their JSON text forms.
#pragma once

#include "core/runtime/secret.hpp"

#include "clients/nec/nec_parameters.hpp"
#include "net/json_write.hpp"

#include <rapidjson/rapidjson.h>
#include <tsl/ordered_map.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

// Spins by variable key, in the order of the answer.
using NECVA2SpinMap = tsl::ordered_map<std::string, std::int32_t>;

namespace detail {

// A member whose value is a number; NaN and infinities are refused as in every text form.
template <class Writer>
void WriteNumberMember(Writer& w, std::string_view key, double value) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  WriteFiniteDouble(w, value);
}

}  // namespace detail

// One solution entry of the answer.
struct NECVA2ClientResultResult {
  bool constraint = false;
  double energy = 0.0;
  double memory_usage = 0.0;
  NECVA2SpinMap spin;
  double time = 0.0;  // seconds

  // The members of the text forms.
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("constraint");
    w.Bool(constraint);
    detail::WriteNumberMember(w, "energy", energy);
    detail::WriteNumberMember(w, "memory_usage", memory_usage);
    w.Key("spin");
    w.StartObject();
    for (const auto& [key, value] : spin) {
      w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      w.Int(value);
    }
    w.EndObject();
    detail::WriteNumberMember(w, "time", time);
  }
};

// The service's timing, in seconds.
struct NECVA2ClientResultTiming {
  double execution_time = 0.0;
  double solve_qubo_time = 0.0;
  double queue_time = 0.0;

  template <class Writer>
  void WriteJson(Writer& w) const {
    detail::WriteNumberMember(w, "execution_time", execution_time);
    detail::WriteNumberMember(w, "solve_qubo_time", solve_qubo_time);
    detail::WriteNumberMember(w, "queue_time", queue_time);
  }
};

struct NECVA2ClientResult {
  std::vector<NECVA2ClientResultResult> result;
  NECVA2ClientResultTiming timing;
  // The exchange with the service in milliseconds, measured by the client; not in the text forms.
  double request_time = 0.0;

  // "result" and "timing"; the measured time is not written.
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("result");
    w.StartArray();
    for (const NECVA2ClientResultResult& entry : result) WriteSettings(w, entry);
    w.EndArray();
    w.Key("timing");
    WriteSettings(w, timing);
  }
};

// Decodes an answer body, its spin keys masked of `secrets` where the service quotes them
// (SecretMask::Apply); any failure throws std::runtime_error "failed to parse JSON response: {}"
// with the body quoted (QuoteServiceText with `secrets`). The only reader of the answer: the
// records are read unmasked inside it alone.
NECVA2ClientResult ParseNECVA2ClientResult(std::string_view body, const SecretMask& secrets);

}  // namespace libtavo
