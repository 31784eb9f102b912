// The answer of the maker's annealing service and its decoding.
//
// The body is read as strict JSON in one pass straight into the records (no document tree, so a
// large "spins" table costs its own bytes only). Every key is optional; unknown keys are skipped; a
// repeated key replaces the earlier value. A value of the wrong kind, a number outside its field's
// range (a spin outside -128..127 among them), a nested record that is not an object or nesting
// deeper than kMaxJsonDepth (net/json_read.hpp) fails with std::runtime_error, and no partial record
// is returned. A null "message" or "version" reads as the empty text.
#pragma once

#include "core/runtime/secret.hpp"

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

  // Every member, in the answer's keys (the text forms).
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("annealing_time");
    w.Double(annealing_time.count());
    w.Key("queue_time");
    w.Double(queue_time.count());
    w.Key("cpu_time");
    w.Double(cpu_time.count());
    w.Key("time_stamps");
    w.StartArray();
    for (const KelvorthMilliseconds t : time_stamps) w.Double(t.count());
    w.EndArray();
  }
};

struct KelvorthClientResultExecutionParameters {
  std::int32_t num_gpus = 0;
  std::chrono::duration<std::int64_t, std::milli> timeout{};
  std::int32_t num_iterations = 0;
  bool penalty_calibration = false;
  std::vector<double> penalty_multipliers;
  std::string version;

  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("num_gpus");
    w.Int(num_gpus);
    w.Key("timeout");
    w.Int64(timeout.count());
    w.Key("num_iterations");
    w.Int(num_iterations);
    w.Key("penalty_calibration");
    w.Bool(penalty_calibration);
    w.Key("penalty_multipliers");
    w.StartArray();
    for (const double m : penalty_multipliers) w.Double(m);
    w.EndArray();
    w.Key("version");
    w.String(version.data(), static_cast<unsigned>(version.size()));
  }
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

  // The answer's keys; `sort` and `request_time` are not written.
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("execution_time");
    w.StartObject();
    execution_time.WriteJson(w);
    w.EndObject();
    w.Key("energies");
    w.StartArray();
    for (const double e : energies) w.Double(e);
    w.EndArray();
    w.Key("spins");
    w.StartArray();
    for (const auto& row : spins) {
      w.StartArray();
      for (const std::int8_t s : row) w.Int(s);
      w.EndArray();
    }
    w.EndArray();
    w.Key("feasibilities");
    w.StartArray();
    for (const bool f : feasibilities) w.Bool(f);
    w.EndArray();
    w.Key("execution_parameters");
    w.StartObject();
    execution_parameters.WriteJson(w);
    w.EndObject();
    w.Key("message");
    w.String(message.data(), static_cast<unsigned>(message.size()));
  }
};

// Decodes an answer body, its text fields ("message", "version") masked of `secrets` where the
// service quotes them (SecretMask::Apply), so that no form of the record shows them. Throws
// std::runtime_error for a body that is not JSON or not an answer.
KelvorthClientResult ParseKelvorthClientResult(std::string_view body, const SecretMask& secrets);

}  // namespace libtavo
