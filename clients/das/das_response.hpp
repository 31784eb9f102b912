// What one DAS solve returns: the package's answer and the time measured around its solve call.
#pragma once

#include "clients/das/das_parameters.hpp"

#include <cstdint>
#include <vector>

namespace libtavo {

struct DASClientResult {
  // Milliseconds measured around the package's solve call; not in the JSON text.
  double elapsed = 0.0;
  // Seconds, as the package reports them.
  double execution_time = 0.0;
  double energy = 0.0;
  // One value per variable index of the model, in the package's order.
  std::vector<std::int8_t> spins;

  // "execution_time", "energy", "spins"; a NaN or infinite number fails with "write JSON error: nan or
  // inf number is not allowed".
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("execution_time");
    detail::WriteSettingValue(w, execution_time, SettingText::Plain);
    w.Key("energy");
    detail::WriteSettingValue(w, energy, SettingText::Plain);
    w.Key("spins");
    w.StartArray();
    for (const std::int8_t s : spins) w.Int(s);
    w.EndArray();
  }
};

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::DASClientResult> : libtavo::SettingsJsonFormatter<libtavo::DASClientResult> {};
